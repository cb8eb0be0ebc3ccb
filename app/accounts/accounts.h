// Accounts of the workbench: the users-and-roles document `cfgs/config.json`, the login state of
// the process and the account operations of the page. A change answers the log row it asks for
// (the operation log is app/accounts/oplog.h).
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

#include "app/accounts/oplog.h"
#include "common/jsonio.h"

namespace app {

using json = cf::json;

// Text of the login rule's refusal.
inline constexpr const char* kLoginRequiredMessage = "请先登录";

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

}  // namespace app
