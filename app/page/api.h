// The API object that the page reaches: its fields, the table of all its methods and the one
// dispatcher through which every page call (and every test) runs.
//
// A page call names a method and passes a JSON array of arguments. The dispatcher finds the
// method in the table, applies the defaults of trailing parameters that were left out, refuses
// a wrong number of arguments, applies the login rule where the table asks for it, runs the
// method and hands back its JSON result (null for a method that answers nothing). An exception
// that leaves a method fails the call; the object stays usable.
//
// Calls run on threads of their own and may overlap. There is no lock around the object: each
// document or file family has its own (see app/accounts/accounts.h), so that a long call such as the data
// update never holds up the others.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/accounts/accounts.h"
#include "common/folder_lock.h"
#include "common/jsonio.h"
#include "engine/stockmap.h"

namespace engine {
class series;
}

namespace app {

class Api;

// The arguments of one call, one per parameter of the method, defaults applied.
using Args = std::vector<json>;
// The body of a method: receives the object and the full argument list.
using Handler = json (*)(Api& api, const Args& args);
// The same body answering with its reply's JSON text: cf::dump_json of what the Handler returns,
// byte for byte, throwing where that throws; for a reply too large to build as a tree first.
using TextHandler = std::string (*)(Api& api, const Args& args);

struct ParamSpec {
    std::string name;
    std::optional<json> default_value;  // none: the argument is required
};

struct MethodSpec {
    std::string name;
    std::vector<ParamSpec> params;
    std::string purpose;  // the method's own description text; shown nowhere
    bool needs_login = false;
    Handler handler = nullptr;
    bool has_body = true;  // false for the methods that answer null and do nothing
    TextHandler text_handler = nullptr;  // used by call_text where there is one
};

// The table of all methods, in the order the page relies on.
const std::vector<MethodSpec>& method_table();
// The table entry of `name`, or nullptr.
const MethodSpec* find_method(std::string_view name);
// The method names in table order (what the window offers to the page).
std::vector<std::string> method_names();

// Runs `script` in the page of the main window; false when it could not be delivered.
using PagePush = std::function<bool(const std::string& script)>;
// Receives whether the page ran a script handed over by a PagePost.
using PushDone = std::function<void(bool delivered)>;
// Hands `script` to the page of the main window without waiting for it to run, and calls `done`
// exactly once, from any thread (also its own, before returning), with what a PagePush would
// have answered. May wait while the page is too far behind.
using PagePost = std::function<void(std::string script, PushDone done)>;

class Api {
public:
    // Builds the object for the program directory `dir` (made absolute). First it locks the
    // directory for its lifetime (common/folder_lock.h): while another object, in this process or
    // another, holds it, cf::FolderBusy naming the directory is thrown and nothing in it is read
    // or written. Then it loads `cfgs/config.json` below it. Throws std::runtime_error, saying how
    // to create the file, when it is missing or not a readable JSON object. Then finishes what an
    // interrupted earlier run left in the folders (app/recovery.h).
    explicit Api(const std::filesystem::path& dir);
    ~Api();

    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // The dispatcher. `args` must be a JSON array. Throws std::invalid_argument for an unknown
    // method, arguments that are not an array, arrays and objects nested deeper than
    // cf::kMaxJsonDepth (the argument array counting as the first level), or a wrong number of
    // arguments; anything the method throws passes through.
    //
    // Admitting a call decides, once and together, whether a user is logged in and who the
    // operator of the call's log rows is. The table's `needs_login` flag, applied here, is the one
    // place of the login rule: the methods do not check it again, so a method called directly
    // (not through here) is not refused. The method runs on the calling thread, and the rows it
    // logs there name the admitted operator, whatever logins and logouts happen meanwhile.
    json call(std::string_view method, const json& args);
    // The same over JSON texts, as the window's page bridge calls it: the method's text handler
    // where it has one, under the same rules.
    std::string call_text(const std::string& method, const std::string& args_json);

    // The program's directory and paths below it.
    const std::filesystem::path& dir() const noexcept { return dir_; }
    std::filesystem::path path(std::string_view relative) const { return dir_ / relative; }

    // Page pushes: set by the start-up to the window. Without a sink, a push fails.
    // With a PagePush each push waits until the page has run the script and answers whether it
    // was delivered. With a PagePost (what the window offers) a push only hands the script over
    // and answers true, unless an earlier push of the same thread (within the call it makes, or
    // since the sink was set) was not delivered: then it fails at once. Pushes reach the page in
    // the order they were handed over. Setting either sink drops the other and forgets earlier
    // failures.
    void set_page_push(PagePush push);
    void set_page_post(PagePost post);
    bool push_script(const std::string& script) const;
    // Waits until every push the calling thread handed over has reached the page; false when one
    // of them could not be delivered. Within a call of the dispatcher: the pushes of that call.
    // The dispatcher itself waits so before a call's reply.
    bool wait_pushes() const;

    // Appends one row to the operation log. The operator is the one the dispatcher admitted the
    // running call for (on its thread), else the user logged in now. Never fails: an error is
    // printed and swallowed.
    void log_operation(const json& function_name, const json& operation_name, const json& operation_params);
    // Writes a row that a change asked for, with the operator as log_operation takes it. This is
    // the one writer of log rows: it leaves out every parameter member whose name marks a secret
    // (log_params_text).
    void write_log(const LogRequest& request);

    AccountStore& accounts() noexcept { return accounts_; }
    const AccountStore& accounts() const noexcept { return accounts_; }
    OperationLog& operation_log() noexcept { return oplog_; }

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

    // What the running program keeps between calls (null until first filled; app/runs/runs.h fills
    // and reads it). Each accessor takes the lock of the caches for the moment it reads or swaps a
    // pointer; the caller works on the pointer it got.
    //
    // The series of the last back-test, with the lock its run holds while it changes it.
    struct LiveSeries {
        explicit LiveSeries(std::shared_ptr<engine::series> s) : series(std::move(s)) {}
        std::shared_ptr<engine::series> series;
        std::mutex mutex;
    };
    std::shared_ptr<LiveSeries> last_backtest() const;
    void set_last_backtest(std::shared_ptr<LiveSeries> live);
    // Stock code -> its loaded day data: built once by the first back-test or simulation and only
    // read afterwards.
    std::shared_ptr<const engine::StockMap> stock_cache() const;
    void set_stock_cache(std::shared_ptr<const engine::StockMap> stocks);
    // The series of the last simulation.
    using SeriesList = std::vector<std::shared_ptr<engine::series>>;
    std::shared_ptr<const SeriesList> last_simulation() const;
    void set_last_simulation(std::shared_ptr<const SeriesList> list);

    // One back-test or simulation runs at a time: the lock of the run, or an unlocked one when
    // another run holds it. Held for the whole run.
    std::unique_lock<std::mutex> try_start_run();

private:
    // The dispatcher behind call and call_text: with `text`, a method that has a text handler
    // answers through it into `*text` (and null is returned).
    json dispatch(std::string_view method, const json& args, std::optional<std::string>* text);

    // The one writer of log rows (the parameters are not copied).
    void write_row(const std::string& function_name, const std::string& operation_name, const json& params);

    // Waits for the pushes of this thread; `forget`: then drops its record (the end of a call).
    void settle_pushes(bool forget) const noexcept;
    void forget_push_failures();

    std::filesystem::path dir_;
    // Held before anything below touches the directory, released last.
    cf::FolderLock folder_lock_;
    AccountStore accounts_;
    OperationLog oplog_;
    mutable std::mutex push_mutex_;
    PagePush push_;
    PagePost post_;
    // Per pushing thread: pushes handed over and not yet run, and whether one failed.
    struct PushStreams;
    std::shared_ptr<PushStreams> streams_;

    mutable std::mutex cache_mutex_;
    std::shared_ptr<LiveSeries> se_;
    std::shared_ptr<const engine::StockMap> alls_;
    std::shared_ptr<const SeriesList> selist_;
    std::mutex run_mutex_;
};

// The command-line test run: builds the object for `dir`, runs the operation-log query once
// with its defaults and discards the reply. Construction errors pass to the caller.
void run_test_mode(const std::filesystem::path& dir);

}  // namespace app
