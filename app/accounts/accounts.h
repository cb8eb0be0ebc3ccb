// Accounts of the workbench: the users-and-roles document `cfgs/config.json`, the login state of
// the process, the account operations of the page, and the operation log `localdata/oprators.csv`.
//
// Locks: the document and the login state share one mutex, held across every read-modify-write,
// so that a change of either never interleaves with another change or a read of them. The
// operation log has a mutex of its own. Neither is held while the other is taken.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/jsonio.h"
#include "common/print_line.h"

namespace app {

using json = cf::json;

// Text of the login rule's refusal.
inline constexpr const char* kLoginRequiredMessage = "请先登录";

// One row that a successful change asks to be written to the operation log. The operator is the
// one the dispatcher admitted the call for (see Api::write_log).
struct LogRequest {
    std::string function_name;
    std::string operation_name;
    json params;
};

// A reply of a changing account operation and, when it changed something, its log row.
struct Change {
    json reply;
    std::optional<LogRequest> log;
};

class AccountStore {
public:
    // Loads the document from `config_file` (load_config).
    explicit AccountStore(std::filesystem::path config_file);

    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    const std::filesystem::path& config_file() const noexcept { return config_file_; }

    // What the dispatcher decides when it admits a call, read together under one lock: whether a
    // user is logged in (the login rule) and the operator that the call's log rows name.
    struct Admission {
        bool logged_in = false;
        std::string operator_name;
    };
    Admission admission() const;
    // The operator of a log row: the logged-in user's name, or "unknown".
    std::string operator_name() const;
    std::optional<std::string> current_user() const;
    std::optional<std::string> current_role() const;
    // A copy of the document in memory.
    json document() const;

    json login(const json& username, const json& password);
    json logout();
    json get_current_user();
    json get_users(const json& keyword, const json& role) const;
    json get_roles() const;
    json get_role_permissions(const json& role) const;
    Change add_user(const json& user_data);
    Change delete_user(const json& user_id);
    Change add_role(const json& role_data);
    Change update_role(const json& role, const json& role_data);

private:
    // Reads the users-and-roles document (UTF-8 JSON, an object) into memory, replacing what was
    // there. Throws std::runtime_error with a message that says how to create the file when it is
    // missing or unreadable.
    void load_config();
    // Writes `doc` to the file and, only when that succeeded, makes it the document in memory.
    // Called with mutex_ held.
    void commit(json doc);
    std::string operator_name_locked() const;
    bool logged_in_locked() const { return current_user_ && !current_user_->empty(); }

    std::filesystem::path config_file_;
    mutable std::mutex mutex_;
    json config_data_ = json::object();
    std::optional<std::string> current_user_;
    std::optional<std::string> current_role_;
};

// The operation log: a UTF-8 CSV file with a header row, rows ending in CR LF, that only grows.
class OperationLog {
public:
    explicit OperationLog(std::filesystem::path file);

    OperationLog(const OperationLog&) = delete;
    OperationLog& operator=(const OperationLog&) = delete;

    const std::filesystem::path& file() const noexcept { return file_; }

    // Appends one entry stamped with the local time of now, the header first when the file is new,
    // creating the folder when it is missing. Each append reaches the file in one write call; one
    // that stops short is cut off again. Throws std::runtime_error when the folder or the file
    // cannot be made or written.
    void append(const std::string& operator_name, const std::string& function_name,
                const std::string& operation_name, const std::string& params_text);

    // Run at start-up, before any append: cuts a last row that an append left torn (the process
    // ended during its write) back to the end of the last whole row, so that every row of the log
    // ends in its line end; a log without a whole row (a torn header) becomes empty, and gets its
    // header again with the next entry. A line end inside a quoted field ends no row. A symbolic
    // link in the log's place is not followed. A failure is printed; the log is left as it was.
    void repair_tail() noexcept;

    // The query of the page: filters, newest first, one page. Throws on an unreadable file, text
    // that is not UTF-8, malformed CSV, a page or page size that is not a whole number, a filter
    // that is not a text, or an entry that lacks a field that is read.
    json query(const json& page, const json& page_size, const json& operator_filter, const json& operation_name,
               const json& start_time, const json& end_time) const;

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

// The column titles of the log, in order.
inline constexpr const char* kLogColumns[5] = {"操作人", "函数名", "操作名称", "操作时间", "操作参数"};

// The text form of parameters: a text as it is, whole numbers in decimal (all 64-bit values, signed
// and unsigned, with every digit), real numbers in their shortest round-trip form with a point or
// exponent, true/false/null as "True"/"False"/"None", arrays and objects in bracketed literal form
// with quoted texts. Throws std::invalid_argument for a value nested deeper than cf::kMaxJsonDepth.
std::string operation_params_text(const json& params);

// The same text form as the operation log stores it: every object member, at any depth, whose
// name marks a secret (see is_secret_name) is left out.
std::string log_params_text(const json& params);

// True when a member name, ignoring ASCII case, contains "pass", "pwd", "secret", "token",
// "apikey", "api_key", "credential" or "private".
bool is_secret_name(std::string_view name);

// Local time of now as "%Y-%m-%d %H:%M:%S".
std::string now_timestamp();

// Writes one line to standard output in one piece (safe from any thread).
using cf::print_line;

}  // namespace app
