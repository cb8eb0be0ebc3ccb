// The API object that the page reaches: the table of all its methods and the one dispatcher
// through which every page call (and every test) runs. It owns what the methods reach and hands
// each the part it uses: the session (app/accounts/session.h), the page channel
// (app/page_channel.h) and the run state (app/runs/run_state.h).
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounts/session.h"
#include "app/page_channel.h"
#include "app/runs/run_state.h"
#include "common/folder_lock.h"
#include "common/jsonio.h"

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
    bool has_body = true;                // false for the methods that answer null and do nothing
    TextHandler text_handler = nullptr;  // used by call_text where there is one
};

// The table of all methods, in the order the page relies on.
const std::vector<MethodSpec>& method_table();
// The table entry of `name`, or nullptr.
const MethodSpec* find_method(std::string_view name);
// The method names in table order (what the window offers to the page).
std::vector<std::string> method_names();

class Api {
public:
    // Builds the object for the program directory `dir` (made absolute). First it locks the
    // directory for its lifetime (common/folder_lock.h): while another object, in this process or
    // another, holds it, cf::FolderBusy naming the directory is thrown and nothing in it is read
    // or written. Then it loads `cfgs/config.json` below it. Throws std::runtime_error, saying how
    // to create the file, when it is missing or not a readable JSON object. Then finishes what an
    // interrupted earlier run left in the folders (app/recovery.h). Back-tests and simulations
    // spread their work in `run_form`.
    explicit Api(const std::filesystem::path& dir, RunForm run_form = RunForm::spread);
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

    // The program's directory.
    const std::filesystem::path& dir() const noexcept { return run_context_.dir(); }

    // What the methods reach, each handed the part it uses.
    Session& session() noexcept { return session_; }
    PageChannel& page() noexcept { return page_; }
    RunState& runs() noexcept { return runs_; }
    const Workspace& workspace() const noexcept { return run_context_; }
    const RunContext& run_context() const noexcept { return run_context_; }

private:
    // The dispatcher behind call and call_text: with `text`, a method that has a text handler
    // answers through it into `*text` (and null is returned).
    json dispatch(std::string_view method, const json& args, std::optional<std::string>* text);

    // The program's directory (absolute), with the members below that the methods reach. First,
    // so that everything below is built for its directory; it only names them and touches nothing.
    const RunContext run_context_;
    // Held before anything below touches the directory, released after them.
    cf::FolderLock folder_lock_;
    Session session_;
    PageChannel page_;
    RunState runs_;
};

// The command-line test run: builds the object for `dir`, runs the operation-log query once
// with its defaults and discards the reply. Construction errors pass to the caller.
void run_test_mode(const std::filesystem::path& dir);

}  // namespace app
