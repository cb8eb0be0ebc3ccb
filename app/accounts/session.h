// The session of the program: the accounts with the login state, the operation log, and the
// operator that each running page call writes its log rows for.
//
// The dispatcher admits a call by deciding, once and together, whether a user is logged in and
// who the operator of the call's log rows is (AccountStore::admission), and holds a CallScope for
// the call on its thread: the rows logged there name the admitted operator, whatever logins and
// logouts happen meanwhile. Outside any admitted call a row names the user logged in now.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "app/accounts/accounts.h"
#include "app/accounts/oplog.h"
#include "common/jsonio.h"

namespace app {

class Session {
public:
    // The document `cfgs/config.json` below `dir` (loaded now, see AccountStore) and the
    // operation log `localdata/oprators.csv` below it.
    explicit Session(const std::filesystem::path& dir);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    AccountStore& accounts() noexcept { return accounts_; }
    const AccountStore& accounts() const noexcept { return accounts_; }
    OperationLog& operation_log() noexcept { return oplog_; }

    // Makes a call admitted for `operator_name` the running call of this thread for its lifetime
    // (a call made inside another one stacks on it).
    class CallScope {
    public:
        CallScope(const Session& session, std::string operator_name);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        const Session* session_;
        std::string operator_name_;
        const CallScope* outer_;
        friend class Session;
    };
    // Whether a call of this session runs on the calling thread.
    bool in_call() const noexcept;

    // Appends one row to the operation log. The operator is the one the running call of this
    // thread was admitted for, else the user logged in now. Never fails: an error is printed and
    // swallowed.
    void log_operation(const json& function_name, const json& operation_name, const json& operation_params);

    // Account operations and the log query, as the page calls them.
    json login(const json& username, const json& password);
    json logout();
    json get_current_user();
    json get_users(const json& page, const json& page_size, const json& keyword, const json& role);
    json add_user(const json& user_data);
    json delete_user(const json& user_id);
    json get_roles();
    json get_role_permissions(const json& role);
    json add_role(const json& role_data);
    json update_role(const json& role, const json& role_data);
    json get_operation_logs(const json& page = 1, const json& page_size = 10, const json& operator_filter = nullptr,
                            const json& operation_name = nullptr, const json& start_time = nullptr,
                            const json& end_time = nullptr);

private:
    // Writes a row that a change asked for, as log_operation does.
    void write_log(const LogRequest& request);
    // The one writer of log rows, with the operator as log_operation takes it: it leaves out every
    // parameter member whose name marks a secret (log_params_text), and does not copy the
    // parameters. Throws what the writing throws; its callers print that.
    void write_row(const std::string& function_name, const std::string& operation_name, const json& params);
    json finish(Change change);

    AccountStore accounts_;
    OperationLog oplog_;
};

// What the catalogue and the data update reach: the program folder, and the session whose
// operation log their changes write to.
struct Workspace {
    Workspace(std::filesystem::path program_dir, Session& session)
        : program_dir_(std::move(program_dir)), session_(session) {}

    // The program's directory and paths below it.
    const std::filesystem::path& dir() const noexcept { return program_dir_; }
    std::filesystem::path path(std::string_view relative) const { return program_dir_ / relative; }
    // As Session::log_operation.
    void log_operation(const json& function_name, const json& operation_name, const json& operation_params) const {
        session_.log_operation(function_name, operation_name, operation_params);
    }

private:
    std::filesystem::path program_dir_;
    Session& session_;
};

}  // namespace app
