#include "app/accounts/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <vector>

#include "app/page/reply.h"
#include "common/atomic_file.h"
#include "common/csv.h"
#include "common/password.h"
#include "common/textcodec.h"
#include "common/value.h"

namespace app {

namespace fs = std::filesystem;

namespace {

using cf::truthy;

const json* member(const json& obj, const std::string& key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// `users` or `roles` of the document: an empty object where the member is missing.
const json& section(const json& doc, const char* name) {
    static const json empty = json::object();
    const json* s = member(doc, name);
    if (s == nullptr) return empty;
    if (!s->is_object())
        throw std::runtime_error(std::string("the member \"") + name + "\" of the users-and-roles document is not an object");
    return *s;
}

const json& record_object(const json& record, const char* kind, const std::string& key) {
    if (!record.is_object())
        throw std::runtime_error(std::string("the ") + kind + " record \"" + key + "\" is not an object");
    return record;
}

// A role's permission list as the comparisons see it: an empty array where it is missing.
json permissions_or_empty(const json& role_record, const std::string& key) {
    const json* p = member(record_object(role_record, "role", key), "permissions");
    return p != nullptr ? *p : json::array();
}

std::string hint_for(const fs::path& config_file) {
    const fs::path dir = config_file.parent_path().parent_path();
    return " Create it with the tool `init_config " + dir.string() +
           "`, which makes the user \"admin\" in the administrator role and asks for its password "
           "(or takes it from the environment variable TAVREL_ADMIN_PASSWORD).";
}

}  // namespace

bool is_secret_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr const char* kWords[] = {"pass", "pwd", "secret", "token", "apikey", "api_key", "credential", "private"};
    for (const char* word : kWords)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

namespace {

// One value of the parameters' text form; `nested` inside an array or object, where texts are
// quoted. The form is that of cf::to_text for a cf::Value, written here from the JSON itself
// because a Value holds no whole number above 2^63 - 1, and a logged one keeps every digit. `hide_secrets` leaves out the object members that is_secret_name marks.
void append_params(std::string& out, const json& v, bool nested, bool hide_secrets) {
    switch (v.type()) {
        case json::value_t::null: out += "None"; break;
        case json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: {
            char buf[24];
            const auto r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>())
                                                  : std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
            out.append(buf, r.ptr);
            break;
        }
        case json::value_t::number_float: cf::append_double(out, v.get<double>()); break;
        case json::value_t::string:
            if (nested)
                cf::append_quoted_text(out, v.get_ref<const std::string&>());
            else
                out += v.get_ref<const std::string&>();
            break;
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const json& e : v) {
                if (!first) out += ", ";
                first = false;
                append_params(out, e, true, hide_secrets);
            }
            out.push_back(']');
            break;
        }
        case json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (hide_secrets && is_secret_name(it.key())) continue;
                if (!first) out += ", ";
                first = false;
                cf::append_quoted_text(out, it.key());
                out += ": ";
                append_params(out, it.value(), true, hide_secrets);
            }
            out.push_back('}');
            break;
        }
        case json::value_t::binary:
        case json::value_t::discarded: throw std::invalid_argument("the parameters hold a value that has no text form");
    }
}

std::string params_text(const json& params, bool hide_secrets) {
    if (cf::json_deeper_than(params))
        throw std::invalid_argument("the parameters nest arrays and objects deeper than " +
                                    std::to_string(cf::kMaxJsonDepth) + " levels");
    std::string out;
    append_params(out, params, false, hide_secrets);
    return out;
}

}  // namespace

std::string operation_params_text(const json& params) { return params_text(params, false); }
std::string log_params_text(const json& params) { return params_text(params, true); }

std::string now_timestamp() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

// ---------------------------------------------------------------------------------------------
// Users-and-roles document and login state

AccountStore::AccountStore(fs::path config_file) : config_file_(std::move(config_file)) { load_config(); }

void AccountStore::load_config() {
    std::error_code ec;
    if (!fs::is_regular_file(config_file_, ec))
        throw std::runtime_error("cannot start: the users-and-roles document " + config_file_.string() +
                                 " does not exist or is not a file." + hint_for(config_file_));
    json doc;
    try {
        doc = cf::read_json_file(config_file_.string());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot start: the users-and-roles document cannot be read: ") +
                                 e.what() + "." + hint_for(config_file_));
    }
    if (!doc.is_object())
        throw std::runtime_error("cannot start: the users-and-roles document " + config_file_.string() +
                                 " must hold a JSON object with the members \"users\" and \"roles\"." +
                                 hint_for(config_file_));
    std::lock_guard lock(mutex_);
    config_data_ = std::move(doc);
}

std::string AccountStore::operator_name_locked() const {
    return current_user_ && !current_user_->empty() ? *current_user_ : std::string("unknown");
}

AccountStore::Admission AccountStore::admission() const {
    std::lock_guard lock(mutex_);
    return Admission{logged_in_locked(), operator_name_locked()};
}

std::string AccountStore::operator_name() const {
    std::lock_guard lock(mutex_);
    return operator_name_locked();
}

std::optional<std::string> AccountStore::current_user() const {
    std::lock_guard lock(mutex_);
    return current_user_;
}

std::optional<std::string> AccountStore::current_role() const {
    std::lock_guard lock(mutex_);
    return current_role_;
}

json AccountStore::document() const {
    std::lock_guard lock(mutex_);
    return config_data_;
}

void AccountStore::commit(json doc) {
    cf::write_json_file(config_file_.string(), doc);
    config_data_ = std::move(doc);
}

namespace {

// The reply of login and of the current-user query for `user` in role `role_key`. Throws when
// the role or its permission list is missing from the document.
json user_reply(const json& doc, const std::string& user, const std::string& role_key) {
    const json& roles = section(doc, "roles");
    auto it = roles.find(role_key);
    if (it == roles.end())
        throw std::runtime_error("the role \"" + role_key + "\" of the user \"" + user + "\" does not exist");
    const json& record = record_object(*it, "role", role_key);
    const json* permissions = member(record, "permissions");
    if (permissions == nullptr) throw std::runtime_error("the role \"" + role_key + "\" has no permission list");
    const json* name = member(record, "name");
    return json{{"success", true},
                {"user", user},
                {"role", role_key},
                {"role_name", name != nullptr ? *name : json(role_key)},
                {"permissions", *permissions}};
}

}  // namespace

json AccountStore::login(const json& username, const json& password) {
    std::lock_guard lock(mutex_);
    json refused = reply(false, "用户名或密码错误");
    // A password that is not a text matches no user; it is refused like a wrong one.
    static const std::string kNoPassword;
    const std::string& pw = password.is_string() ? password.get_ref<const std::string&>() : kNoPassword;
    const json& users = section(config_data_, "users");
    const json* record = nullptr;
    if (username.is_string())
        if (auto it = users.find(username.get_ref<const std::string&>()); it != users.end())
            record = &record_object(*it, "user", it.key());
    const json* stored = record != nullptr ? member(*record, "password") : nullptr;
    const bool salted = stored != nullptr && stored->is_string() && cf::is_salted_hash(stored->get_ref<const std::string&>());

    // Every attempt spends one slow verification, so that the time of a refusal does not tell
    // whether the name exists: without a salted hash of the user's own, a dummy one serves.
    cf::PasswordCheck check = cf::PasswordCheck::NoMatch;
    if (!salted || !password.is_string()) cf::verify_dummy_password(pw);
    if (record != nullptr && password.is_string() && stored != nullptr && stored->is_string())
        check = cf::verify_password(stored->get_ref<const std::string&>(), pw);
    if (check == cf::PasswordCheck::NoMatch) return refused;
    const std::string& name = username.get_ref<const std::string&>();

    // The whole reply is formed before the login state changes: a call that fails here leaves
    // the state as it was.
    const json* role = member(*record, "role");
    if (role == nullptr || !role->is_string())
        throw std::runtime_error("the user \"" + name + "\" has no role text in the users-and-roles document");
    const std::string role_key = role->get<std::string>();
    json reply = user_reply(config_data_, name, role_key);

    if (check == cf::PasswordCheck::MatchLegacy) {
        // The old digest is replaced by the salted form; a failure here does not stop the login.
        try {
            json doc = config_data_;
            doc["users"][name]["password"] = cf::hash_password(pw);
            commit(std::move(doc));
        } catch (const std::exception& e) {
            print_line(std::string("密码存储形式升级失败: ") + e.what());
        }
    }
    current_user_ = name;
    current_role_ = role_key;
    return reply;
}

json AccountStore::logout() {
    std::lock_guard lock(mutex_);
    current_user_.reset();
    current_role_.reset();
    return json{{"success", true}};
}

json AccountStore::get_current_user() {
    std::lock_guard lock(mutex_);
    print_line("获取当前用户信息: current_user=" + current_user_.value_or("None") +
               ", current_role=" + current_role_.value_or("None"));
    if (!current_user_ || current_user_->empty()) return json{{"success", false}};
    json reply = user_reply(config_data_, *current_user_, current_role_.value_or(""));
    print_line("用户权限: " + operation_params_text(reply["permissions"]));
    return reply;
}

json AccountStore::get_users(const json& keyword, const json& role) const {
    if (truthy(keyword) && !keyword.is_string()) throw std::invalid_argument("get_users: keyword must be a text");
    const std::string kw = keyword.is_string() ? keyword.get<std::string>() : std::string();
    std::lock_guard lock(mutex_);
    json data = json::array();
    for (const auto& [name, record] : section(config_data_, "users").items()) {
        if (!kw.empty() && name.find(kw) == std::string::npos) continue;
        const json* user_role = member(record_object(record, "user", name), "role");
        if (user_role == nullptr) throw std::runtime_error("the user \"" + name + "\" has no role");
        if (truthy(role) && *user_role != role) continue;
        data.push_back(json{{"username", name}, {"role", *user_role}});
    }
    const std::size_t total = data.size();
    return json{{"success", true}, {"data", std::move(data)}, {"total", total}};
}

json AccountStore::get_roles() const {
    std::lock_guard lock(mutex_);
    json data = json::array();
    for (const auto& [key, record] : section(config_data_, "roles").items()) {
        const json& r = record_object(record, "role", key);
        const json* name = member(r, "name");
        const json* description = member(r, "description");
        data.push_back(json{{"role", key},
                            {"name", name != nullptr ? *name : json(key)},
                            {"description", description != nullptr ? *description : json("")}});
    }
    const std::size_t total = data.size();
    return json{{"success", true}, {"data", std::move(data)}, {"total", total}};
}

json AccountStore::get_role_permissions(const json& role) const {
    std::lock_guard lock(mutex_);
    const json& roles = section(config_data_, "roles");
    if (!role.is_string()) return reply(false, "角色不存在");
    const std::string& key = role.get_ref<const std::string&>();
    auto it = roles.find(key);
    if (it == roles.end()) return reply(false, "角色不存在");
    return json{{"success", true}, {"permissions", permissions_or_empty(*it, key)}};
}

Change AccountStore::add_user(const json& user_data) {
    if (!user_data.is_object())
        throw std::invalid_argument("add_user: user_data must be an object with username, password and role");
    const json* username = member(user_data, "username");
    if (username == nullptr || !username->is_string())
        throw std::invalid_argument("add_user: user_data.username must be a text");
    const std::string name = username->get<std::string>();
    const json* role = member(user_data, "role");
    const json* password = member(user_data, "password");
    // The slow hash is formed before the lock is taken; a password that is not a text fails the
    // call only once the refusals below have had their turn.
    std::optional<std::string> stored;
    if (password != nullptr && password->is_string()) stored = cf::hash_password(password->get<std::string>());

    std::lock_guard lock(mutex_);
    if (section(config_data_, "users").contains(name)) return {reply(false, "用户名已存在"), std::nullopt};
    if (role == nullptr || !role->is_string() || !section(config_data_, "roles").contains(role->get<std::string>()))
        return {reply(false, "角色不存在"), std::nullopt};
    if (!stored) throw std::invalid_argument("add_user: the password must be a text");

    json doc = config_data_;
    doc["users"][name] = json{{"password", *stored}, {"role", *role}};
    commit(std::move(doc));

    // The log writer leaves the password members out.
    return {reply(true, "添加用户成功"), LogRequest{"add_user", "添加用户", user_data}};
}

Change AccountStore::delete_user(const json& user_id) {
    std::lock_guard lock(mutex_);
    if (user_id == "admin") return {reply(false, "admin用户不能删除"), std::nullopt};
    if (!user_id.is_string() || !section(config_data_, "users").contains(user_id.get<std::string>()))
        return {reply(false, "用户不存在"), std::nullopt};
    const std::string name = user_id.get<std::string>();
    json doc = config_data_;
    doc["users"].erase(name);
    commit(std::move(doc));
    // An account that no longer exists is no longer logged in.
    if (current_user_ == name) {
        current_user_.reset();
        current_role_.reset();
    }
    return {reply(true, "删除用户成功"), LogRequest{"delete_user", "删除用户", user_id}};
}

Change AccountStore::add_role(const json& role_data) {
    if (!role_data.is_object()) throw std::invalid_argument("add_role: role_data must be an object with role and permissions");
    const json* role = member(role_data, "role");
    if (role == nullptr || !role->is_string()) throw std::invalid_argument("add_role: role_data.role must be a text");
    const std::string key = role->get<std::string>();
    const json* sent = member(role_data, "permissions");
    const json permissions = sent != nullptr ? *sent : json::array();

    std::lock_guard lock(mutex_);
    const json& roles = section(config_data_, "roles");
    if (roles.contains(key)) return {reply(false, "角色已存在"), std::nullopt};
    for (const auto& [other, record] : roles.items())
        if (permissions_or_empty(record, other) == permissions) return {reply(false, "权限与现有角色重复"), std::nullopt};

    json doc = config_data_;
    doc["roles"][key] = json{{"permissions", permissions}, {"description", ""}};
    commit(std::move(doc));
    return {reply(true, "增加角色成功"), LogRequest{"add_role", "增加角色", role_data}};
}

Change AccountStore::update_role(const json& role, const json& role_data) {
    if (!role_data.is_object()) throw std::invalid_argument("update_role: role_data must be an object with permissions");
    const json* sent = member(role_data, "permissions");
    const json permissions = sent != nullptr ? *sent : json::array();

    std::lock_guard lock(mutex_);
    const json& roles = section(config_data_, "roles");
    if (!role.is_string() || !roles.contains(role.get<std::string>())) return {reply(false, "角色不存在"), std::nullopt};
    const std::string key = role.get<std::string>();
    for (const auto& [other, record] : roles.items()) {
        if (other == key) continue;
        if (permissions_or_empty(record, other) == permissions) return {reply(false, "权限与现有角色重复"), std::nullopt};
    }

    json doc = config_data_;
    json& record = doc["roles"][key];
    record_object(record, "role", key);
    record["permissions"] = permissions;
    commit(std::move(doc));
    return {reply(true, "修改角色成功"), LogRequest{"update_role", "修改角色", role_data}};
}

// ---------------------------------------------------------------------------------------------
// Operation log

OperationLog::OperationLog(fs::path file) : file_(std::move(file)) {}

void OperationLog::append(const std::string& operator_name, const std::string& function_name,
                          const std::string& operation_name, const std::string& params_text) {
    std::lock_guard lock(mutex_);
    fs::create_directories(file_.parent_path());
    const std::string row =
        cf::csv_format_row({operator_name, function_name, operation_name, now_timestamp(), params_text});
    const std::string path = file_.string();
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot read the size of " + path + ": " + std::strerror(err));
    }
    // A new (or empty) file gets the header row in the same write as its first entry; a file whose
    // last row lacks its line end (cut short, or edited by hand) gets one first, so that the new
    // row starts a line of its own.
    std::string bytes;
    if (st.st_size == 0) {
        bytes = cf::csv_format_row({kLogColumns[0], kLogColumns[1], kLogColumns[2], kLogColumns[3], kLogColumns[4]});
    } else {
        char last = 0;
        const ssize_t got = ::pread(fd, &last, 1, st.st_size - 1);
        if (got != 1) {
            const int err = got < 0 ? errno : EIO;
            ::close(fd);
            throw std::runtime_error("cannot read the end of " + path + ": " + std::strerror(err));
        }
        if (last != '\n' && last != '\r') bytes = "\r\n";
    }
    bytes += row;
    // One write, so that the row reaches the file whole or, when the process is ended during it,
    // as the one torn last row that the next start cuts off (repair_tail). A write that stops
    // short is taken back, so that no later row follows a torn one.
    ssize_t wrote;
    do {
        wrote = ::write(fd, bytes.data(), bytes.size());
    } while (wrote < 0 && errno == EINTR);
    if (wrote < 0 || static_cast<std::size_t>(wrote) != bytes.size()) {
        const int err = wrote < 0 ? errno : EIO;
        if (wrote > 0 && ::ftruncate(fd, st.st_size) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path + ", and the part of the row written stays: " +
                                     std::strerror(err));
        }
        ::close(fd);
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
    }
    if (::close(fd) != 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

namespace {

// The length of the leading part of a log's bytes made of whole rows, each with its line end, as
// cf::csv_parse reads them: fields are quoted as cf::csv_format_row writes them, and a line end
// inside a quoted field belongs to the field and ends no row. What follows that part is a row
// cut short: one without its line end, or with a quoted field that is never closed.
std::size_t whole_rows_end(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::size_t whole = 0;
    while (i < n) {
        // The fields of one row, up to the line end that closes it.
        for (;;) {
            if (text[i] == '"') {
                for (++i;;) {
                    const std::size_t quote = text.find('"', i);
                    if (quote == std::string_view::npos) return whole;  // never closed
                    if (quote + 1 < n && text[quote + 1] == '"') {
                        i = quote + 2;  // a quote inside the field
                        continue;
                    }
                    i = quote + 1;
                    break;
                }
            }
            // Up to the comma or line end; after a closing quote this text belongs to the field.
            const std::size_t stop = text.find_first_of(",\r\n", i);
            if (stop == std::string_view::npos) return whole;  // no line end
            i = stop;
            if (text[i] != ',') break;
            if (++i == n) return whole;
        }
        // CR LF, LF or a lone CR.
        if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
        whole = ++i;
    }
    return whole;
}

}  // namespace

void OperationLog::repair_tail() noexcept {
    try {
        std::lock_guard lock(mutex_);
        const std::string path = file_.string();
        const std::string folder = file_.parent_path().string();
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            if (errno == ENOENT) return;
            throw std::runtime_error("cannot open " + folder + ": " + std::strerror(errno));
        }
        // A symbolic link in the log's place is not followed.
        const int fd = ::openat(dir, file_.filename().c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const int open_err = errno;
        ::close(dir);
        if (fd < 0) {
            if (open_err == ENOENT) return;
            if (open_err == ELOOP) throw std::runtime_error(path + " is a symbolic link; it is not followed");
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(open_err));
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw std::runtime_error("cannot read the size of " + path + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        bytes.resize(got);
        // A log that ends with a line end has no torn last row: whatever an older version left
        // inside it stays as it is (cutting there could take whole rows with it).
        if (bytes.empty() || bytes.back() == '\n' || bytes.back() == '\r') return;
        const std::size_t keep = whole_rows_end(bytes);
        if (keep < bytes.size() && ::ftruncate(fd, static_cast<off_t>(keep)) != 0)
            throw std::runtime_error("cannot cut the torn last row of " + path + ": " + std::strerror(errno));
    } catch (const std::exception& e) {
        print_line(std::string("修复操作日志末尾失败: ") + e.what());
    } catch (...) {
        print_line("修复操作日志末尾失败: unknown error");
    }
}

namespace {

// A filter argument: none when it is not given or blank after trimming.
std::optional<std::string> filter_text(const json& f, const char* name) {
    if (f.is_string()) {
        const std::string_view s = cf::strip(f.get_ref<const std::string&>());
        if (s.empty()) return std::nullopt;
        return std::string(s);
    }
    if (!truthy(f)) return std::nullopt;
    throw std::invalid_argument(std::string(name) + " must be a text");
}

std::int64_t whole_number(const json& v, const char* name) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    throw std::invalid_argument(std::string(name) + " must be a whole number");
}

struct LogTable {
    std::vector<std::string> header;
    std::vector<cf::CsvRow> rows;

    // Column of a title; the last one where a changed header repeats it.
    std::size_t column(const char* title) const {
        for (std::size_t i = header.size(); i-- > 0;)
            if (header[i] == title) return i;
        throw std::runtime_error(std::string("the log has no column ") + title);
    }
    static const std::string& field(const cf::CsvRow& row, std::size_t col, const char* title) {
        if (col >= row.size()) throw std::runtime_error(std::string("an entry of the log lacks the field ") + title);
        return row[col];
    }
};

}  // namespace

json OperationLog::query(const json& page, const json& page_size, const json& operator_filter,
                         const json& operation_name, const json& start_time, const json& end_time) const {
    std::error_code ec;
    if (!fs::exists(file_, ec))
        return json{{"success", true}, {"data", json::array()}, {"total", 0}, {"page", page}, {"page_size", page_size}};

    std::string bytes;
    {
        std::lock_guard lock(mutex_);  // an append in progress is seen whole or not at all
        bytes = cf::read_file_bytes(file_.string());
    }
    if (!cf::valid_utf8(bytes)) throw std::runtime_error(file_.string() + " is not UTF-8 text");
    std::vector<cf::CsvRow> rows = cf::csv_parse(bytes);

    LogTable t;
    std::size_t r = 0;
    while (r < rows.size() && rows[r].empty()) ++r;
    if (r < rows.size()) t.header = std::move(rows[r++]);
    for (; r < rows.size(); ++r)
        if (!rows[r].empty()) t.rows.push_back(std::move(rows[r]));

    const auto by_operator = filter_text(operator_filter, "operator");
    const auto by_name = filter_text(operation_name, "operation_name");
    const auto from = filter_text(start_time, "start_time");
    const auto to = filter_text(end_time, "end_time");
    auto keep = [&](std::optional<std::string> const& want, const char* title, auto&& test) {
        if (!want) return;
        const std::size_t col = t.column(title);
        std::vector<cf::CsvRow> kept;
        for (auto& row : t.rows)
            if (test(cf::strip(LogTable::field(row, col, title)), std::string_view(*want))) kept.push_back(std::move(row));
        t.rows = std::move(kept);
    };
    keep(by_operator, kLogColumns[0], [](std::string_view a, std::string_view b) { return a == b; });
    keep(by_name, kLogColumns[2], [](std::string_view a, std::string_view b) { return a == b; });
    keep(from, kLogColumns[3], [](std::string_view a, std::string_view b) { return a >= b; });
    keep(to, kLogColumns[3], [](std::string_view a, std::string_view b) { return a <= b; });

    if (t.rows.size() >= 2) {
        const std::size_t col = t.column(kLogColumns[3]);
        for (const auto& row : t.rows) LogTable::field(row, col, kLogColumns[3]);
        // Newest first; entries of the same second keep their file order.
        std::stable_sort(t.rows.begin(), t.rows.end(),
                         [col](const cf::CsvRow& a, const cf::CsvRow& b) { return a[col] > b[col]; });
    }

    const std::int64_t p = whole_number(page, "page");
    const std::int64_t size = whole_number(page_size, "page_size");
    const auto total = static_cast<std::int64_t>(t.rows.size());
    json data = json::array();
    // Pages count from 1; a page or page size below 1 holds no entry.
    if (p >= 1 && size >= 1 && p - 1 <= total / size) {
        const std::int64_t start = (p - 1) * size;
        const std::int64_t end = start + std::min(size, total - start);
        for (std::int64_t i = start; i < end; ++i) {
            const cf::CsvRow& row = t.rows[static_cast<std::size_t>(i)];
            json entry = json::object();
            for (std::size_t c = 0; c < t.header.size(); ++c)
                entry[t.header[c]] = c < row.size() ? json(row[c]) : json(nullptr);
            data.push_back(std::move(entry));
        }
    }
    return json{{"success", true}, {"data", std::move(data)}, {"total", total}, {"page", page}, {"page_size", page_size}};
}

}  // namespace app
