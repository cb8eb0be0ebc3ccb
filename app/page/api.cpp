/*
 * Turns each method's written signature into a table entry, and answers every page call through
 * one dispatcher. The table is built once, together with a name index over it. dispatch checks the
 * method name, the argument array, its nesting depth and the argument count, then fills in
 * trailing defaults and applies the login rule. It then runs the method inside a session call
 * scope, and the page channel is settled on the way out. call answers JSON; call_text takes JSON
 * text and answers text, using a method's text handler when it has one.
 */
#include "app/page/api.h"

#include <cstdio>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "app/catalogue/catalogue.h"
#include "app/recovery.h"
#include "app/reply.h"
#include "app/runs/runs.h"
#include "app/runs/simulation_page.h"
#include "app/update/dataupdate.h"
#include "common/textcodec.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Parameters written as in a signature: "name" for a required one, "name=<JSON>" for one with a
// default, separated by ",".
std::vector<ParamSpec> parse_params(std::string_view signature) {
    // Splits on every comma, so a default value cannot itself contain one. For example, `page=1,
    // keyword=""` gives two entries with defaults 1 and "", while an empty signature gives none.
    std::vector<ParamSpec> out;
    std::size_t pos = 0;
    while (pos < signature.size()) {
        std::size_t comma = signature.find(',', pos);
        if (comma == std::string_view::npos) comma = signature.size();
        const std::string_view item = cf::strip(signature.substr(pos, comma - pos));
        pos = comma + 1;
        // Empty items, as from a trailing comma or an empty signature, add no parameter.
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        ParamSpec p;
        p.name = std::string(cf::strip(item.substr(0, eq)));
        // Without "=", default_value stays empty and the parameter counts as required in dispatch.
        if (eq != std::string_view::npos) p.default_value = cf::parse_json(cf::strip(item.substr(eq + 1)));
        out.push_back(std::move(p));
    }
    return out;
}

// A method with a body.
MethodSpec method(const char* name, const char* params, const char* purpose, bool needs_login, Handler handler) {
    MethodSpec m;
    m.name = name;
    m.params = parse_params(params);
    m.purpose = purpose;
    m.needs_login = needs_login;
    m.handler = handler;
    return m;
}

// A method without a body: takes its parameters, does nothing and answers null.
MethodSpec no_body(const char* name, const char* params, const char* purpose) {
    // Always passes needs_login false, so a method without a body is never refused for login.
    MethodSpec m = method(name, params, purpose, false, [](Api&, const Args&) { return json(nullptr); });
    m.has_body = false;
    return m;
}

// `m` with a text handler.
MethodSpec with_text(MethodSpec m, TextHandler text_handler) {
    m.text_handler = text_handler;
    return m;
}

// Names the needs_login argument in the table entries below.
constexpr bool kLogin = true;

// The entries' order is the order method_names hands to the page. Each lambda has no captures, so
// it converts to the plain Handler or TextHandler function pointer. Two parameter forms are used:
// required-only ones such as "username, password", and all-defaulted ones such as "page=1,
// page_size=10". Defaults appear only after all required parameters, as dispatch needs.
std::vector<MethodSpec> build_table() {
    return {
        method("log_operation", "function_name, operation_name, operation_params", "记录操作日志", false,
               [](Api& a, const Args& x) {
                   a.session().log_operation(x[0], x[1], x[2]);
                   return json(nullptr);
               }),
        method("login", "username, password", "用户登录", false,
               [](Api& a, const Args& x) { return a.session().login(x[0], x[1]); }),
        method("logout", "", "用户退出", false, [](Api& a, const Args&) { return a.session().logout(); }),
        method("get_current_user", "", "获取当前用户信息", false,
               [](Api& a, const Args&) { return a.session().get_current_user(); }),
        method("get_users", R"(page=1, page_size=10, keyword="", role="")", "获取用户列表", false,
               [](Api& a, const Args& x) { return a.session().get_users(x[0], x[1], x[2], x[3]); }),
        method("add_user", "user_data", "添加用户", kLogin,
               [](Api& a, const Args& x) { return a.session().add_user(x[0]); }),
        no_body("update_user", "user_id, user_data", "更新用户"),
        method("delete_user", "user_id", "删除用户", kLogin,
               [](Api& a, const Args& x) { return a.session().delete_user(x[0]); }),
        method("get_roles", "", "获取角色列表", false, [](Api& a, const Args&) { return a.session().get_roles(); }),
        method("get_role_permissions", "role", "获取角色权限", false,
               [](Api& a, const Args& x) { return a.session().get_role_permissions(x[0]); }),
        method("add_role", "role_data", "增加角色", kLogin,
               [](Api& a, const Args& x) { return a.session().add_role(x[0]); }),
        method("update_role", "role, role_data", "修改角色", kLogin,
               [](Api& a, const Args& x) { return a.session().update_role(x[0], x[1]); }),
        no_body("assign_role", "user_id, role_id", "分配角色"),
        no_body("get_traders", "", "获取交易通道列表"),
        no_body("save_trader", "trader_data", "保存交易通道配置"),
        no_body("place_buy_order", "order_data", "提交买入订单"),
        no_body("place_sell_order", "order_data", "提交卖出订单"),
        no_body("get_entrusts", R"(page=1, page_size=10, status="")", "获取委托列表"),
        no_body("cancel_entrust", "entrust_id", "撤单"),
        no_body("get_transactions", R"(page=1, page_size=10, start_date="", end_date="", type="")", "获取成交记录"),
        no_body("save_auto_trade_setting", "setting_data", "保存自动交易设置"),
        no_body("get_trade_logs", R"(page=1, page_size=10, start_date="", end_date="")", "获取操作日志"),
        with_text(method("get_simulation_data", "", "获取模拟成交数据", false,
                         [](Api& a, const Args&) { return get_simulation_data(a.run_context()); }),
                  [](Api& a, const Args&) { return get_simulation_data_text(a.run_context()); }),
        method("get_stock_close_price", "code, date", "获取股票在指定日期的收盘价", false,
               [](Api& a, const Args& x) { return json(get_stock_close_price(a.dir(), x[0], x[1])); }),
        method("get_market_data", "start_date, end_date", "获取指定日期范围内的大盘指数数据", false,
               [](Api& a, const Args& x) { return get_market_data(a.dir(), x[0], x[1]); }),
        no_body("get_position_summary", "", "获取持仓概览"),
        no_body("get_positions", "page=1, page_size=10", "获取持仓明细"),
        no_body("close_position", "position_id", "平仓"),
        method("save_position_config", "config_data", "保存仓位配置", kLogin,
               [](Api& a, const Args& x) { return save_setting(a.workspace(), Setting::position, x[0]); }),
        method("get_position_configs", "", "获取仓位配置列表", false,
               [](Api& a, const Args&) { return get_settings(a.workspace(), Setting::position); }),
        method("delete_position_config", "config_id", "删除仓位配置", kLogin,
               [](Api& a, const Args& x) { return delete_setting(a.workspace(), Setting::position, x[0]); }),
        method("save_stop_loss_setting", "setting_data", "保存止损设置", kLogin,
               [](Api& a, const Args& x) { return save_setting(a.workspace(), Setting::stop_loss, x[0]); }),
        method("get_stop_loss_settings", "", "获取止损设置列表", false,
               [](Api& a, const Args&) { return get_settings(a.workspace(), Setting::stop_loss); }),
        method("delete_stop_loss_setting", "setting_id", "删除止损设置", kLogin,
               [](Api& a, const Args& x) { return delete_setting(a.workspace(), Setting::stop_loss, x[0]); }),
        no_body("save_stock_blacklist", "blacklist_data", "保存股票黑名单"),
        method("get_stock_blacklist", "", "获取股票黑名单", false,
               [](Api& a, const Args&) { return get_stock_blacklist(a.workspace()); }),
        method("add_stock_blacklist", "stock_code", "添加股票到黑名单", kLogin,
               [](Api& a, const Args& x) { return add_stock_blacklist(a.workspace(), x[0]); }),
        method("remove_stock_blacklist", "stock_code", "从黑名单中移除股票", kLogin,
               [](Api& a, const Args& x) { return remove_stock_blacklist(a.workspace(), x[0]); }),
        no_body("update_strategy_status", "strategy_id, status", "更新策略状态"),
        no_body("audit_auto_trade", "audit_id, status", "审核自动交易"),
        no_body("save_max_stock_setting", "setting_data", "保存最大持股数设置"),
        method("get_data_update_status", "", "获取数据更新状态", false,
               [](Api& a, const Args&) { return get_data_update_status(a.workspace()); }),
        method("get_download_status", "", "获取下载状态", false,
               [](Api&, const Args&) { return get_download_status(); }),
        method("update_data", "data_type", "更新数据", kLogin,
               [](Api& a, const Args& x) { return update_data(a.workspace(), x[0]); }),
        no_body("get_model_update_status", "", "获取模型更新状态"),
        no_body("update_model", "", "更新模型"),
        no_body("get_strategies", "page=1, page_size=10", "获取策略列表"),
        no_body("get_strategy_detail", "strategy_id", "获取策略详情"),
        no_body("get_strategy_net_value", "strategy_id", "获取策略净值"),
        method("get_indicators", "", "获取指标列表", false,
               [](Api& a, const Args&) { return get_indicators(a.workspace()); }),
        method("save_strategy_config", R"(config, config_file="tmp.json")", "保存策略配置到对应的配置文件", kLogin,
               [](Api& a, const Args& x) { return save_strategy_config(a.workspace(), x[0], x[1]); }),
        method("get_strategy_config", "config_file", "读取策略配置文件", false,
               [](Api& a, const Args& x) { return get_strategy_config(a.workspace(), x[0]); }),
        method("run_moni", "", "", kLogin, [](Api& a, const Args&) { return run_moni(a.run_context()); }),
        method("run_backtest", "config_file", "执行回测", false,
               [](Api& a, const Args& x) { return run_backtest(a.run_context(), x[0]); }),
        no_body("get_backtest_result", "backtest_id", "获取回测结果"),
        no_body("get_backtest_detail", "backtest_id", "获取回测详情"),
        method("get_backtest_details", "index", "获取回测详情数据", false,
               [](Api& a, const Args& x) { return get_backtest_details(a.run_context(), x[0]); }),
        method("save_backtest_strategy", "strategy_data", "保存回测策略", kLogin,
               [](Api& a, const Args& x) { return save_backtest_strategy(a.run_context(), x[0]); }),
        method("get_strategy_list", "", "获取策略列表", false,
               [](Api& a, const Args&) { return get_strategy_list(a.workspace()); }),
        method("delete_strategy", "strategy_id", "删除策略", kLogin,
               [](Api& a, const Args& x) { return delete_strategy(a.workspace(), x[0]); }),
        method("get_strategy_results", "strategy_id", "获取策略回测结果", false,
               [](Api& a, const Args& x) { return get_strategy_results(a.workspace(), x[0]); }),
        method("get_brokers", "", "获取交易通道列表", false,
               [](Api& a, const Args&) { return get_brokers(a.workspace()); }),
        method("save_broker", "trader", "保存交易通道信息", kLogin,
               [](Api& a, const Args& x) { return save_broker(a.workspace(), x[0]); }),
        method("delete_broker", "code", "删除交易通道", kLogin,
               [](Api& a, const Args& x) { return delete_broker(a.workspace(), x[0]); }),
        method("publish_strategy", "strategy_id", "发布策略", kLogin,
               [](Api& a, const Args& x) { return publish_strategy(a.workspace(), x[0]); }),
        method("get_published_strategies", "", "获取已发布的策略列表", false,
               [](Api& a, const Args&) { return get_published_strategies(a.workspace()); }),
        method(
            "enable_strategy", "strategy_id, broker, initial_amount, clone_count, auto_trade, trigger_interval",
            "启用策略", kLogin,
            [](Api& a, const Args& x) { return enable_strategy(a.workspace(), x[0], x[1], x[2], x[3], x[4], x[5]); }),
        method("disable_strategy", "strategy_id", "停用策略", kLogin,
               [](Api& a, const Args& x) { return disable_strategy(a.workspace(), x[0]); }),
        method("deprecate_strategy", "strategy_id", "弃用策略", kLogin,
               [](Api& a, const Args& x) { return deprecate_strategy(a.workspace(), x[0]); }),
        method(
            "get_operation_logs",
            "page=1, page_size=10, operator=null, operation_name=null, start_time=null, end_time=null", "获取操作日志",
            false,
            [](Api& a, const Args& x) { return a.session().get_operation_logs(x[0], x[1], x[2], x[3], x[4], x[5]); }),
    };
}

// For example, plural(1) gives "1 argument" and plural(3) gives "3 arguments".
std::string plural(std::size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

// The refusal is an ordinary reply rather than an exception, so the page sees it as a failed
// result.
json login_refusal() { return reply(false, kLoginRequiredMessage); }

}  // namespace

const std::vector<MethodSpec>& method_table() {
    // A function-local static, built on the first call; C++ makes that first initialization happen
    // once even when threads race to it.
    static const std::vector<MethodSpec> table = build_table();
    return table;
}

const MethodSpec* find_method(std::string_view name) {
    // The keys are string_views into the names held by the static table, which is never changed
    // afterwards, so they stay valid. For a duplicate name, emplace keeps the first entry.
    static const std::unordered_map<std::string_view, const MethodSpec*> index = [] {
        std::unordered_map<std::string_view, const MethodSpec*> m;
        for (const MethodSpec& entry : method_table()) m.emplace(entry.name, &entry);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

std::vector<std::string> method_names() {
    std::vector<std::string> names;
    for (const MethodSpec& m : method_table()) names.push_back(m.name);
    return names;
}

// ---------------------------------------------------------------------------------------------

Api::Api(const fs::path& dir, RunForm run_form)
    : run_context_{{fs::absolute(dir), session_}, page_, runs_}, folder_lock_(run_context_.dir()),
      session_(run_context_.dir()), runs_(run_form) {
    // The body runs after every member has been constructed, so the folder lock is already held.
    // Recovery comes before the operation log's tail is repaired.
    recover_program_files(run_context_.dir());
    session_.operation_log().repair_tail();
}

Api::~Api() = default;

// Passes no text slot, so a method's text handler is never used from here.
json Api::call(std::string_view name, const json& args) { return dispatch(name, args, nullptr); }

json Api::dispatch(std::string_view name, const json& args, std::optional<std::string>* text) {
    const MethodSpec* m = find_method(name);
    if (m == nullptr) throw std::invalid_argument("unknown method: " + std::string(name));
    // These checks run before the count check, so a wrong type is reported even when the count
    // would also be wrong.
    if (!args.is_array()) throw std::invalid_argument(m->name + ": the arguments must be a JSON array");
    // Before anything copies, converts, logs or stores them.
    if (cf::json_deeper_than(args))
        throw std::invalid_argument(m->name + ": the arguments nest arrays and objects deeper than " +
                                    std::to_string(cf::kMaxJsonDepth) + " levels");
    // Counts the parameters that have no default. For example, login has 2 required of 2, and
    // get_users has 0 required of 4.
    std::size_t required = 0;
    for (const ParamSpec& p : m->params)
        if (!p.default_value) ++required;
    const std::size_t given = args.size();
    const std::size_t total = m->params.size();
    if (given < required || given > total) {
        // For example, login called with one argument throws "login() takes 2 arguments, 1 given".
        // get_users called with five throws "get_users() takes from 0 to 4 arguments, 5 given".
        const std::string expected = required == total ? plural(total)
                                                       : "from " + std::to_string(required) + " to " + plural(total);
        throw std::invalid_argument(m->name + "() takes " + expected + ", " + std::to_string(given) + " given");
    }
    Args full(args.begin(), args.end());
    // Dereferences the default of every parameter from `given` on, which relies on defaults being
    // trailing. For example, get_transactions called with [2] runs with [2, 10, "", "", ""].
    for (std::size_t i = given; i < total; ++i) full.push_back(*m->params[i].default_value);

    // Login state and operator name are read once, together, so a login or logout during the call
    // changes neither.
    AccountStore::Admission admitted = session_.accounts().admission();
    // The refusal comes before the call scope and the settle guard exist, so a refused call opens
    // no scope and settles nothing.
    if (m->needs_login && !admitted.logged_in) return login_refusal();
    // The outermost call of this thread owns its pushes: the page sees them all before the
    // reply, and the next call on the thread starts with a clean record.
    const bool outermost = !session_.in_call();
    const Session::CallScope scope(session_, std::move(admitted.operator_name));
    // Also when the method throws.
    struct Settle {
        const PageChannel& page;
        bool outermost;
        ~Settle() { page.settle(outermost); }
    } settle{page_, outermost};
    // The text path is taken only when the caller supplied a slot and the method has a text
    // handler; otherwise the JSON handler answers.
    if (text != nullptr && m->text_handler != nullptr) {
        *text = m->text_handler(*this, full);
        return nullptr;
    }
    return m->handler(*this, full);
}

std::string Api::call_text(const std::string& method, const std::string& args_json) {
    std::optional<std::string> text;
    // Parse errors of the argument text and every dispatch error propagate to the window's bridge.
    const json tree = dispatch(method, cf::parse_json(args_json), &text);
    // A method without a text handler has its JSON tree dumped here, so both paths hand back the
    // same text.
    return text ? std::move(*text) : cf::dump_json(tree);
}

// The Api object, and with it the folder lock, lives only for this one call and is released on
// return.
void run_test_mode(const fs::path& dir) {
    Api api(dir);
    (void)api.call("get_operation_logs", json::array());
}

}  // namespace app
