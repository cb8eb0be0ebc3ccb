/*
 * Keeps the users-and-roles JSON document in memory together with the process's login state, and
 * answers the page's account operations from them. The account operations hold the one mutex while
 * they read or change either. A change copies the document, edits the copy and hands it to commit.
 * commit writes the file first and only then replaces the document in memory, so a failed write
 * leaves memory as it was. Reads take a missing section or permission list as empty, but throw
 * where a member has the wrong type. A changing operation returns a Change whose log row is set
 * only when something was written.
 */
#include "app/accounts/accounts.h"

#include <stdexcept>

#include "app/reply.h"
#include "common/password.h"
#include "common/print_line.h"

namespace app {

using cf::print_line;

namespace fs = std::filesystem;

namespace {

using cf::truthy;

// Returns a pointer to the member `key` inside `obj`, or null when `obj` is not an object or lacks
// it; the pointer stays valid only while `obj` is unchanged.
const json* member(const json& obj, const std::string& key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// `users` or `roles` of the document: an empty object where the member is missing.
const json& section(const json& doc, const char* name) {
    // A static empty object lets callers keep a reference to a missing section without binding it
    // to a temporary that would dangle.
    static const json empty = json::object();
    const json* s = member(doc, name);
    if (s == nullptr) return empty;
    // A section that is present but of another type is an error, not an empty one.
    if (!s->is_object())
        throw std::runtime_error(std::string("the member \"") + name +
                                 "\" of the users-and-roles document is not an object");
    return *s;
}

// Returns `record` itself when it is an object, so lookups can chain on the result; otherwise it
// throws, naming `kind` and `key`.
const json& record_object(const json& record, const char* kind, const std::string& key) {
    if (!record.is_object())
        throw std::runtime_error(std::string("the ") + kind + " record \"" + key + "\" is not an object");
    return record;
}

// A role's permission list as the comparisons see it: an empty array where it is missing.
json permissions_or_empty(const json& role_record, const std::string& key) {
    const json* p = member(record_object(role_record, "role", key), "permissions");
    // Returns a copy, because the empty array is a temporary. The comparisons therefore treat a
    // role without a list as having [], so it clashes with a new role sent without permissions.
    return p != nullptr ? *p : json::array();
}

std::string hint_for(const fs::path& config_file) {
    // The directory two levels above the file is named: for example base/cfgs/config.json gives
    // base.
    const fs::path dir = config_file.parent_path().parent_path();
    return " Create it with the tool `init_config " + dir.string() +
           "`, which makes the user \"admin\" in the administrator role and asks for its password "
           "(or takes it from the environment variable TAVREL_ADMIN_PASSWORD).";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Users-and-roles document and login state

AccountStore::AccountStore(fs::path config_file) : config_file_(std::move(config_file)) { load_config(); }

void AccountStore::load_config() {
    std::error_code ec;
    // With an error code, a failed stat counts as "not a file" instead of throwing a filesystem
    // error.
    if (!fs::is_regular_file(config_file_, ec))
        throw std::runtime_error("cannot start: the users-and-roles document " + config_file_.string() +
                                 " does not exist or is not a file." + hint_for(config_file_));
    json doc;
    try {
        doc = cf::read_json_file(config_file_.string());
    } catch (const std::exception& e) {
        // Read and parse failures are rethrown with the same creation hint as a missing file.
        throw std::runtime_error(std::string("cannot start: the users-and-roles document cannot be read: ") + e.what() +
                                 "." + hint_for(config_file_));
    }
    if (!doc.is_object())
        throw std::runtime_error("cannot start: the users-and-roles document " + config_file_.string() +
                                 " must hold a JSON object with the members \"users\" and \"roles\"." +
                                 hint_for(config_file_));
    // The lock is taken only for the swap; the file is read and parsed without it.
    std::lock_guard lock(mutex_);
    config_data_ = std::move(doc);
}

std::string AccountStore::operator_name_locked() const {
    // An empty user name counts as nobody, as in logged_in_locked.
    return current_user_ && !current_user_->empty() ? *current_user_ : std::string("unknown");
}

AccountStore::Admission AccountStore::admission() const {
    std::lock_guard lock(mutex_);
    // Both values come from one lock, so a login or logout between them cannot make them disagree.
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
    // If write_json_file throws, the assignment below is skipped, the document in memory stays the
    // old one and the exception reaches the caller.
    cf::write_json_file(config_file_.string(), doc);
    config_data_ = std::move(doc);
}

namespace {

// The reply of login and of the current-user query for `user` in role `role_key`. Throws when
// the role or its permission list is missing from the document.
json user_reply(const json& doc, const std::string& user, const std::string& role_key) {
    // The role's display name falls back to its key. The permission list is returned as stored,
    // whatever its JSON type.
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
    // The same refusal answers an unknown name, a wrong password and a name or password that is
    // not text.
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
    // Whether the stored password is a text in the salted-hash form, as cf::is_salted_hash judges
    // it.
    const bool salted = stored != nullptr && stored->is_string() &&
                        cf::is_salted_hash(stored->get_ref<const std::string&>());

    // Every attempt spends one slow verification, so that the time of a refusal does not tell
    // whether the name exists: without a salted hash of the user's own, a dummy one serves.
    cf::PasswordCheck check = cf::PasswordCheck::NoMatch;
    // When the user has a salted hash and the password is text, the verification below is the slow
    // one; otherwise the dummy verification spends the time.
    if (!salted || !password.is_string()) cf::verify_dummy_password(pw);
    if (record != nullptr && password.is_string() && stored != nullptr && stored->is_string())
        check = cf::verify_password(stored->get_ref<const std::string&>(), pw);
    // A plain match and a legacy match both go on.
    if (check == cf::PasswordCheck::NoMatch) return refused;
    // The name is surely text here: a name that is not text leaves `record` null, and then the
    // check stays NoMatch.
    const std::string& name = username.get_ref<const std::string&>();

    // The whole reply is formed before the login state changes: a call that fails here leaves
    // the state as it was.
    const json* role = member(*record, "role");
    if (role == nullptr || !role->is_string())
        throw std::runtime_error("the user \"" + name + "\" has no role text in the users-and-roles document");
    const std::string role_key = role->get<std::string>();
    // If the role or its list is missing, this throws before anything changes.
    json reply = user_reply(config_data_, name, role_key);

    if (check == cf::PasswordCheck::MatchLegacy) {
        // The old digest is replaced by the salted form; a failure here does not stop the login.
        try {
            // The upgrade goes through a copy and commit, so a failed write leaves both the file
            // and the document untouched. The reply, formed from the old document, is unaffected.
            json doc = config_data_;
            doc["users"][name]["password"] = cf::hash_password(pw);
            commit(std::move(doc));
        } catch (const std::exception& e) {
            print_line(std::string("密码存储形式升级失败: ") + e.what());
        }
    }
    // The login state is set only after every step that can throw.
    current_user_ = name;
    current_role_ = role_key;
    return reply;
}

json AccountStore::logout() {
    std::lock_guard lock(mutex_);
    current_user_.reset();
    current_role_.reset();
    // Succeeds also when nobody is logged in.
    return json{{"success", true}};
}

json AccountStore::get_current_user() {
    std::lock_guard lock(mutex_);
    print_line("获取当前用户信息: current_user=" + current_user_.value_or("None") +
               ", current_role=" + current_role_.value_or("None"));
    // A refusal here carries no message, only success false.
    if (!current_user_ || current_user_->empty()) return json{{"success", false}};
    // The reply is formed from the current document, so permissions changed by update_role since
    // the login show here. It throws where the stored role no longer resolves.
    json reply = user_reply(config_data_, *current_user_, current_role_.value_or(""));
    print_line("用户权限: " + operation_params_text(reply["permissions"]));
    return reply;
}

json AccountStore::get_users(const json& keyword, const json& role) const {
    // A keyword that cf::truthy judges false means no filter; a true one that is not text is
    // refused.
    if (truthy(keyword) && !keyword.is_string()) throw std::invalid_argument("get_users: keyword must be a text");
    const std::string kw = keyword.is_string() ? keyword.get<std::string>() : std::string();
    std::lock_guard lock(mutex_);
    json data = json::array();
    for (const auto& [name, record] : section(config_data_, "users").items()) {
        // Case-sensitive substring match: the keyword "ad" keeps both "admin" and "road".
        if (!kw.empty() && name.find(kw) == std::string::npos) continue;
        const json* user_role = member(record_object(record, "user", name), "role");
        // One user without a role fails the whole listing, not just its row.
        if (user_role == nullptr) throw std::runtime_error("the user \"" + name + "\" has no role");
        // Roles are compared as JSON values, so a role filter of 1 does not match "1".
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
        // The name falls back to the key, and the description to "".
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
    // The section lookup above runs first, so a malformed roles member throws even for a role that
    // is not text.
    if (!role.is_string()) return reply(false, "角色不存在");
    const std::string& key = role.get_ref<const std::string&>();
    auto it = roles.find(key);
    if (it == roles.end()) return reply(false, "角色不存在");
    // A role without a permission list answers [].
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
    // The slow hash runs outside the lock, so other calls are not held up by it.
    if (password != nullptr && password->is_string()) stored = cf::hash_password(password->get<std::string>());

    std::lock_guard lock(mutex_);
    // Refusals come in this order: duplicate name, then unknown role, then a password that is not
    // text.
    if (section(config_data_, "users").contains(name)) return {reply(false, "用户名已存在"), std::nullopt};
    if (role == nullptr || !role->is_string() || !section(config_data_, "roles").contains(role->get<std::string>()))
        return {reply(false, "角色不存在"), std::nullopt};
    if (!stored) throw std::invalid_argument("add_user: the password must be a text");

    json doc = config_data_;
    // Only the hash is stored, with the role copied as sent; other members of user_data are
    // dropped.
    doc["users"][name] = json{{"password", *stored}, {"role", *role}};
    commit(std::move(doc));

    // The log writer leaves the password members out.
    return {reply(true, "添加用户成功"), LogRequest{"add_user", "添加用户", user_data}};
}

Change AccountStore::delete_user(const json& user_id) {
    std::lock_guard lock(mutex_);
    // "admin" is refused before the existence check, even when no such user exists; a non-text id
    // never equals it.
    if (user_id == "admin") return {reply(false, "admin用户不能删除"), std::nullopt};
    if (!user_id.is_string() || !section(config_data_, "users").contains(user_id.get<std::string>()))
        return {reply(false, "用户不存在"), std::nullopt};
    const std::string name = user_id.get<std::string>();
    json doc = config_data_;
    // The "users" member exists here, since contains found the name in it.
    doc["users"].erase(name);
    commit(std::move(doc));
    // An account that no longer exists is no longer logged in.
    if (current_user_ == name) {
        // Deleting the logged-in user logs them out.
        current_user_.reset();
        current_role_.reset();
    }
    return {reply(true, "删除用户成功"), LogRequest{"delete_user", "删除用户", user_id}};
}

Change AccountStore::add_role(const json& role_data) {
    if (!role_data.is_object())
        throw std::invalid_argument("add_role: role_data must be an object with role and permissions");
    const json* role = member(role_data, "role");
    if (role == nullptr || !role->is_string()) throw std::invalid_argument("add_role: role_data.role must be a text");
    const std::string key = role->get<std::string>();
    const json* sent = member(role_data, "permissions");
    // A missing permission list is stored as [].
    const json permissions = sent != nullptr ? *sent : json::array();

    std::lock_guard lock(mutex_);
    const json& roles = section(config_data_, "roles");
    if (roles.contains(key)) return {reply(false, "角色已存在"), std::nullopt};
    // Any existing role with an equal list refuses the new one. The comparison is of JSON values,
    // so order matters: ["a","b"] and ["b","a"] differ.
    for (const auto& [other, record] : roles.items())
        if (permissions_or_empty(record, other) == permissions)
            return {reply(false, "权限与现有角色重复"), std::nullopt};

    json doc = config_data_;
    // The new record has no name, so get_roles and user_reply show its key instead.
    doc["roles"][key] = json{{"permissions", permissions}, {"description", ""}};
    commit(std::move(doc));
    return {reply(true, "增加角色成功"), LogRequest{"add_role", "增加角色", role_data}};
}

Change AccountStore::update_role(const json& role, const json& role_data) {
    if (!role_data.is_object())
        throw std::invalid_argument("update_role: role_data must be an object with permissions");
    const json* sent = member(role_data, "permissions");
    // A missing permission list replaces the role's list with [].
    const json permissions = sent != nullptr ? *sent : json::array();

    std::lock_guard lock(mutex_);
    const json& roles = section(config_data_, "roles");
    if (!role.is_string() || !roles.contains(role.get<std::string>()))
        return {reply(false, "角色不存在"), std::nullopt};
    const std::string key = role.get<std::string>();
    for (const auto& [other, record] : roles.items()) {
        // The role's own list is skipped, so resending it unchanged is no clash.
        if (other == key) continue;
        if (permissions_or_empty(record, other) == permissions)
            return {reply(false, "权限与现有角色重复"), std::nullopt};
    }

    json doc = config_data_;
    json& record = doc["roles"][key];
    // Called for its throw: a stored record that is not an object fails with a named message
    // before anything is assigned.
    record_object(record, "role", key);
    // Only the permissions are replaced; the name and description stay.
    record["permissions"] = permissions;
    commit(std::move(doc));
    return {reply(true, "修改角色成功"), LogRequest{"update_role", "修改角色", role_data}};
}

}  // namespace app
