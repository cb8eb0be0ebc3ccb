/*
 * Forwards the page's account calls to the AccountStore and writes the log rows that successful
 * changes ask for, naming the operator the running call was admitted for. A CallScope pushes
 * itself onto a thread-local chain when built and restores the previous scope when destroyed.
 * write_row reads the innermost scope and uses its operator only when that scope belongs to this
 * session; otherwise it uses the user logged in now. Failures to write a row are printed and
 * swallowed, so a change still answers with its own reply when its row could not be written.
 */
#include "app/accounts/session.h"

#include <exception>
#include <utility>

#include "app/reply.h"
#include "common/print_line.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Innermost admitted call of this thread. Each scope keeps the one it replaced in outer_, so
// nested scopes form a stack that unwinds in reverse order of construction.
thread_local const Session::CallScope* t_call = nullptr;

// Text of a log field that the caller passes: a text as it is, null as nothing, anything else
// in the parameters' text form.
std::string field_text(const json& v) {
    // A null field becomes an empty column rather than the text "None" that log_params_text would
    // give.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return log_params_text(v);
}

// Runs `write`, the writing of one row; its failure is printed and swallowed.
template <class Write>
void printing_failure(Write&& write) {
    try {
        std::forward<Write>(write)();
    } catch (const std::exception& e) {
        cf::print_line(std::string("记录操作日志失败: ") + e.what());
    } catch (...) {
        cf::print_line("记录操作日志失败: unknown error");
    }
}

}  // namespace

Session::Session(const fs::path& dir)
    : accounts_(dir / "cfgs" / "config.json"), oplog_(dir / "localdata" / "oprators.csv") {}

Session::CallScope::CallScope(const Session& session, std::string operator_name)
    : session_(&session), operator_name_(std::move(operator_name)), outer_(t_call) {
    // Must be undone in the destructor. Scopes are therefore expected to end in the reverse order
    // of their creation on the same thread.
    t_call = this;
}

Session::CallScope::~CallScope() { t_call = outer_; }

// Only the innermost scope is checked. A scope of another Session on top makes this false even
// when a scope of this session lies beneath it.
bool Session::in_call() const noexcept { return t_call != nullptr && t_call->session_ == this; }

void Session::log_operation(const json& function_name, const json& operation_name, const json& operation_params) {
    printing_failure([&] { write_row(field_text(function_name), field_text(operation_name), operation_params); });
}

void Session::write_log(const LogRequest& r) {
    printing_failure([&] { write_row(r.function_name, r.operation_name, r.params); });
}

void Session::write_row(const std::string& function_name, const std::string& operation_name, const json& params) {
    // t_call is dereferenced only after in_call has shown it is non-null and belongs to this
    // session.
    const std::string operator_name = in_call() ? t_call->operator_name_ : accounts_.operator_name();
    oplog_.append(operator_name, function_name, operation_name, log_params_text(params));
    cf::print_line("操作日志已记录: " + operator_name + " - " + operation_name);
}

json Session::login(const json& username, const json& password) { return accounts_.login(username, password); }
json Session::logout() { return accounts_.logout(); }
json Session::get_current_user() { return accounts_.get_current_user(); }

json Session::get_users(const json&, const json&, const json& keyword, const json& role) {
    // page and page_size are accepted and not applied: every matching user is listed.
    return accounts_.get_users(keyword, role);
}

// The reply is returned whether or not the row was written. A change that asks for no row has an
// empty log.
json Session::finish(Change change) {
    if (change.log) write_log(*change.log);
    return std::move(change.reply);
}

json Session::add_user(const json& user_data) { return finish(accounts_.add_user(user_data)); }
json Session::delete_user(const json& user_id) { return finish(accounts_.delete_user(user_id)); }
json Session::get_roles() { return accounts_.get_roles(); }
json Session::get_role_permissions(const json& role) { return accounts_.get_role_permissions(role); }
json Session::add_role(const json& role_data) { return finish(accounts_.add_role(role_data)); }
json Session::update_role(const json& role, const json& role_data) {
    return finish(accounts_.update_role(role, role_data));
}

json Session::get_operation_logs(const json& page, const json& page_size, const json& operator_filter,
                                 const json& operation_name, const json& start_time, const json& end_time) {
    // A query that throws becomes the failure reply that guarded builds from this prefix and name,
    // instead of reaching the page as an exception.
    return guarded("获取操作日志失败: ", "get_operation_logs", [&] {
        return oplog_.query(page, page_size, operator_filter, operation_name, start_time, end_time);
    });
}

}  // namespace app
