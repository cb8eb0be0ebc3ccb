// The method table, the dispatcher (arity, defaults), the methods without a body, the login rule
// and the placeholders of services that are not built yet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "common/textcodec.h"
#include "services_fixture.h"
#include "support/deepjson.h"

namespace apptest {
namespace {

// The page's view of the object: every method in order with its parameters and defaults.
const char* const kSignatures[] = {
    "log_operation(function_name, operation_name, operation_params)",
    "login(username, password)",
    "logout()",
    "get_current_user()",
    R"(get_users(page=1, page_size=10, keyword="", role=""))",
    "add_user(user_data)",
    "update_user(user_id, user_data)",
    "delete_user(user_id)",
    "get_roles()",
    "get_role_permissions(role)",
    "add_role(role_data)",
    "update_role(role, role_data)",
    "assign_role(user_id, role_id)",
    "get_traders()",
    "save_trader(trader_data)",
    "place_buy_order(order_data)",
    "place_sell_order(order_data)",
    R"(get_entrusts(page=1, page_size=10, status=""))",
    "cancel_entrust(entrust_id)",
    R"(get_transactions(page=1, page_size=10, start_date="", end_date="", type=""))",
    "save_auto_trade_setting(setting_data)",
    R"(get_trade_logs(page=1, page_size=10, start_date="", end_date=""))",
    "get_simulation_data()",
    "get_stock_close_price(code, date)",
    "get_market_data(start_date, end_date)",
    "get_position_summary()",
    "get_positions(page=1, page_size=10)",
    "close_position(position_id)",
    "save_position_config(config_data)",
    "get_position_configs()",
    "delete_position_config(config_id)",
    "save_stop_loss_setting(setting_data)",
    "get_stop_loss_settings()",
    "delete_stop_loss_setting(setting_id)",
    "save_stock_blacklist(blacklist_data)",
    "get_stock_blacklist()",
    "add_stock_blacklist(stock_code)",
    "remove_stock_blacklist(stock_code)",
    "update_strategy_status(strategy_id, status)",
    "audit_auto_trade(audit_id, status)",
    "save_max_stock_setting(setting_data)",
    "get_data_update_status()",
    "get_download_status()",
    "update_data(data_type)",
    "get_model_update_status()",
    "update_model()",
    "get_strategies(page=1, page_size=10)",
    "get_strategy_detail(strategy_id)",
    "get_strategy_net_value(strategy_id)",
    "get_indicators()",
    R"(save_strategy_config(config, config_file="tmp.json"))",
    "get_strategy_config(config_file)",
    "run_moni()",
    "run_backtest(config_file)",
    "get_backtest_result(backtest_id)",
    "get_backtest_detail(backtest_id)",
    "get_backtest_details(index)",
    "save_backtest_strategy(strategy_data)",
    "get_strategy_list()",
    "delete_strategy(strategy_id)",
    "get_strategy_results(strategy_id)",
    "get_brokers()",
    "save_broker(trader)",
    "delete_broker(code)",
    "publish_strategy(strategy_id)",
    "get_published_strategies()",
    "enable_strategy(strategy_id, broker, initial_amount, clone_count, auto_trade, trigger_interval)",
    "disable_strategy(strategy_id)",
    "deprecate_strategy(strategy_id)",
    "get_operation_logs(page=1, page_size=10, operator=null, operation_name=null, start_time=null, end_time=null)",
};

const std::set<std::string> kNoBody = {
    "update_user",
    "assign_role",
    "get_traders",
    "save_trader",
    "place_buy_order",
    "place_sell_order",
    "get_entrusts",
    "cancel_entrust",
    "get_transactions",
    "save_auto_trade_setting",
    "get_trade_logs",
    "get_position_summary",
    "get_positions",
    "close_position",
    "save_stock_blacklist",
    "update_strategy_status",
    "audit_auto_trade",
    "save_max_stock_setting",
    "get_model_update_status",
    "update_model",
    "get_strategies",
    "get_strategy_detail",
    "get_strategy_net_value",
    "get_backtest_result",
    "get_backtest_detail",
};

const std::set<std::string> kNeedsLogin = {
    "add_user",
    "delete_user",
    "add_role",
    "update_role",
    "save_strategy_config",
    "delete_strategy",
    "publish_strategy",
    "enable_strategy",
    "disable_strategy",
    "deprecate_strategy",
    "save_position_config",
    "delete_position_config",
    "save_stop_loss_setting",
    "delete_stop_loss_setting",
    "add_stock_blacklist",
    "remove_stock_blacklist",
    "save_broker",
    "delete_broker",
    "update_data",
    "save_backtest_strategy",
    "run_moni",
};

std::string signature(const app::MethodSpec& m) {
    std::string s = m.name + "(";
    for (std::size_t i = 0; i < m.params.size(); ++i) {
        if (i) s += ", ";
        s += m.params[i].name;
        if (m.params[i].default_value) s += "=" + cf::dump_json(*m.params[i].default_value);
    }
    return s + ")";
}

std::size_t required_count(const app::MethodSpec& m) {
    std::size_t n = 0;
    for (const auto& p : m.params)
        if (!p.default_value) ++n;
    return n;
}

json args_of(std::size_t n, const json& value = "x") { return json(std::vector<json>(n, value)); }

TEST(MethodTable, NamesParametersAndDefaultsInOrder) {
    const auto& table = app::method_table();
    ASSERT_EQ(table.size(), std::size(kSignatures));
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(signature(table[i]), kSignatures[i]) << "row " << i + 1;
    EXPECT_EQ(app::method_names().front(), "log_operation");
    EXPECT_EQ(app::method_names().back(), "get_operation_logs");
    EXPECT_EQ(app::find_method("get_trade_logs")->purpose, "获取操作日志");
    EXPECT_EQ(app::find_method("nope"), nullptr);
}

TEST(MethodTable, NoBodyAndLoginFlags) {
    std::set<std::string> no_body, login;
    for (const auto& m : app::method_table()) {
        if (!m.has_body) no_body.insert(m.name);
        if (m.needs_login) login.insert(m.name);
        EXPECT_NE(m.handler, nullptr) << m.name;
    }
    EXPECT_EQ(no_body.size(), 25u);
    EXPECT_EQ(no_body, kNoBody);
    EXPECT_EQ(login.size(), 21u);
    EXPECT_EQ(login, kNeedsLogin);
}

using Dispatcher = AppTest;

TEST_F(Dispatcher, MethodsWithoutBodyAnswerNullAndChangeNothing) {
    login_admin();
    call("log_operation", {"f", "写一行", {{"k", 1}}});
    const auto before = snapshot(tmp.path());
    for (const auto& m : app::method_table()) {
        if (m.has_body) continue;
        SCOPED_TRACE(m.name);
        const std::size_t req = required_count(m), all = m.params.size();
        for (const json& v : {json("x"), json(nullptr), json(3.5), json::array({1, 2}), json{{"a", "b"}}}) {
            EXPECT_TRUE(call(m.name, args_of(req, v)).is_null());
            EXPECT_TRUE(call(m.name, args_of(all, v)).is_null());
        }
        EXPECT_THROW(call(m.name, args_of(all + 1)), std::invalid_argument);
        if (req > 0) {
            EXPECT_THROW(call(m.name, args_of(req - 1)), std::invalid_argument);
        }
        EXPECT_EQ(api->call_text(m.name, cf::dump_json(args_of(req))), "null");
    }
    EXPECT_EQ(snapshot(tmp.path()), before);
    // The log holds a row, and get_trade_logs still answers null.
    EXPECT_TRUE(call("get_trade_logs", {1, 10, "2000-01-01", "2999-01-01"}).is_null());
}

TEST_F(Dispatcher, ArityRuleAndDefaults) {
    struct Case {
        const char* method;
        json args;
        bool fails;
    };
    const Case cases[] = {
        {"get_users", json::array(), false},
        {"get_users", {1, 10, "", "", "extra"}, true},
        {"login", {"admin"}, true},
        {"login", json::array(), true},
        {"login", {"admin", "admin-pw", "x"}, true},
        {"logout", {1}, true},
        {"get_operation_logs", {1, 2, nullptr, nullptr, nullptr, nullptr}, false},
        {"get_operation_logs", {1, 2, nullptr, nullptr, nullptr, nullptr, nullptr}, true},
        {"save_strategy_config", json::array(), true},
        {"enable_strategy", {"1", "b", 1, 1, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + c.args.dump());
        if (c.fails) {
            EXPECT_THROW(call(c.method, c.args), std::invalid_argument);
        } else {
            EXPECT_NO_THROW(call(c.method, c.args));
        }
    }
    try {
        call("login", {"admin"});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "login() takes 2 arguments, 1 given");
    }
    try {
        call("get_users", {1, 2, 3, 4, 5});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "get_users() takes from 0 to 4 arguments, 5 given");
    }
    EXPECT_THROW(call("no_such_method"), std::invalid_argument);
    EXPECT_THROW(call("logout", json::object()), std::invalid_argument);
    EXPECT_THROW(api->call_text("logout", "[1,"), std::runtime_error);

    // Defaults fill what is left out: page 2 of size 10, no filters.
    EXPECT_EQ(call_text("get_operation_logs", {2}),
              R"({"success": true, "data": [], "total": 0, "page": 2, "page_size": 10})");
    EXPECT_EQ(call_text("get_operation_logs"),
              R"({"success": true, "data": [], "total": 0, "page": 1, "page_size": 10})");
    EXPECT_EQ(call_text("get_users"), call_text("get_users", {1, 10, "", ""}));
    EXPECT_EQ(api->call_text("logout", "[]"), R"({"success": true})");
}

TEST_F(Dispatcher, LoginRuleRefusesBeforeAnythingElse) {
    // A log file exists already, so that "no row was added" is visible.
    call("log_operation", {"f", "o", "p"});
    const auto before = snapshot(tmp.path());
    const json doc_before = api->session().accounts().document();
    for (const std::string& name : kNeedsLogin) {
        SCOPED_TRACE(name);
        const auto* m = app::find_method(name);
        ASSERT_NE(m, nullptr);
        // Arguments of every shape: the rule examines none of them.
        for (const json& v : {json("x"), json(nullptr), json{{"role", "r"}, {"username", "u"}}}) {
            EXPECT_EQ(cf::dump_json(call(name, args_of(required_count(*m), v))),
                      R"({"success": false, "message": "请先登录"})");
        }
    }
    EXPECT_EQ(snapshot(tmp.path()), before);
    EXPECT_EQ(api->session().accounts().document(), doc_before);
    EXPECT_FALSE(api->session().accounts().current_user().has_value());

    // The queries, login and run_backtest do not ask for a login (run_backtest reaches its body).
    call("logout");
    EXPECT_EQ(call("get_roles")["success"], true);
    EXPECT_EQ(call("get_users")["success"], true);
    EXPECT_EQ(call("get_operation_logs")["success"], true);
    EXPECT_EQ(cf::dump_json(call("run_backtest", {"a.json"})), R"({"success": false, "message": "读取策略配置失败"})");
}

using testsupport::deep_value;
using testsupport::nested_arrays;

TEST_F(Dispatcher, ArgumentsNestedPastTheLimitFailBeforeAnythingRuns) {
    // The argument array is level 1: an argument may nest 255 levels.
    EXPECT_EQ(api->call_text("log_operation", R"(["f", "o", )" + nested_arrays(255) + "]"), "null");
    EXPECT_EQ(log_rows().size(), 2u);
    const auto before = snapshot(tmp.path());
    const std::string too_deep = nested_arrays(256);
    struct Case {
        const char* method;
        std::string args;
    };
    const Case cases[] = {
        {"log_operation", R"(["f", "o", )" + too_deep + "]"},
        {"save_broker", "[{\"code\": \"1\", \"x\": " + too_deep + "}]"},
        {"add_role", "[{\"role\": \"r\", \"permissions\": " + too_deep + "}]"},
        {"log_operation", R"(["f", "o", )" + nested_arrays(40000) + "]"},  // as deep as a page can send
        {"get_users", nested_arrays(40000)},
    };
    for (bool logged_in : {false, true}) {
        if (logged_in) login_admin();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.method) + (logged_in ? " logged in" : ""));
            try {
                api->call_text(c.method, c.args);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("deeper than 256 levels"), std::string::npos) << e.what();
            }
        }
        // Direct callers of the dispatcher pass values: the same limit, checked without recursion.
        for (std::size_t depth : {256, 100000}) {
            json args = json::array({"f", "o"});
            args.push_back(deep_value(depth));  // moved, not copied
            try {
                api->call("log_operation", args);  // by reference: the test copies nothing either
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find("deeper than 256 levels"), std::string::npos) << e.what();
            }
        }
        json broker = json{{"code", "1"}};
        broker["x"] = deep_value(256);
        json args = json::array();
        args.push_back(std::move(broker));
        EXPECT_THROW(api->call("save_broker", args), std::invalid_argument);
    }
    EXPECT_EQ(snapshot(tmp.path()), before);  // nothing logged or stored
    EXPECT_EQ(call("get_brokers")["data"], json::array());
}

TEST_F(Dispatcher, AnErrorLeavesTheObjectUsable) {
    login_admin();
    EXPECT_THROW(call("add_user", {"not an object"}), std::invalid_argument);
    EXPECT_THROW(call("add_role", {"not an object"}), std::invalid_argument);
    EXPECT_EQ(call_text("add_user", {{{"username", "bob"}, {"password", "pw"}, {"role", "trader"}}}),
              R"({"success": true, "message": "添加用户成功"})");
    EXPECT_EQ(call("get_current_user")["user"], "admin");
}

TEST_F(Dispatcher, PagePushNeedsAWindow) {
    EXPECT_FALSE(api->page().push_script("displayProgress('x')"));
    std::vector<std::string> seen;
    api->page().set_page_push([&](const std::string& s) {
        seen.push_back(s);
        return true;
    });
    EXPECT_TRUE(api->page().push_script("refreshDisplay(1, 'a')"));
    EXPECT_EQ(seen, std::vector<std::string>{"refreshDisplay(1, 'a')"});
    api->page().set_page_push(nullptr);
    EXPECT_FALSE(api->page().push_script("x"));
}

// A page behind an asynchronous sink. Held, it runs nothing until the test settles what it
// holds; running, a thread of its own runs every script in the order handed over, taking its
// time over each so that a pusher that does not wait runs ahead of it. Scripts that hold "lost"
// never arrive.
class FakePage {
public:
    explicit FakePage(bool running) {
        if (running) thread_ = std::thread([this] { run(); });
    }
    ~FakePage() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    FakePage(const FakePage&) = delete;
    FakePage& operator=(const FakePage&) = delete;

    app::PagePost sink() {
        return [this](std::string script, app::PushDone done) {
            {
                std::lock_guard lock(mutex_);
                ++handed_;
                const bool lost = lost_at_ != 0 && handed_ == lost_at_;
                held_.push_back({lost ? script + " lost" : std::move(script), std::move(done)});
            }
            cv_.notify_all();
        };
    }
    void wait_held(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return held_.size() >= n; });
    }
    // Runs the held scripts that begin with `prefix`, in order; those holding "lost" never arrive.
    void settle(const std::string& prefix) {
        std::vector<Held> now;
        {
            std::lock_guard lock(mutex_);
            for (auto it = held_.begin(); it != held_.end();) {
                if (it->script.rfind(prefix, 0) != 0) {
                    ++it;
                    continue;
                }
                now.push_back(std::move(*it));
                it = held_.erase(it);
            }
        }
        for (Held& h : now) h.done(h.script.find("lost") == std::string::npos);
    }
    // The `n`-th push handed over from now on does not arrive (0: every one does).
    void lose(std::size_t n) {
        std::lock_guard lock(mutex_);
        lost_at_ = n == 0 ? 0 : handed_ + n;
    }
    std::size_t handed() {
        std::lock_guard lock(mutex_);
        return handed_;
    }
    std::size_t ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

private:
    struct Held {
        std::string script;
        app::PushDone done;
    };
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !held_.empty(); });
            if (held_.empty()) return;
            Held h = std::move(held_.front());
            held_.pop_front();
            lock.unlock();
            for (int i = 0; i < 2000; ++i) std::this_thread::yield();
            lock.lock();
            ++ran_;
            lock.unlock();
            h.done(h.script.find("lost") == std::string::npos);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Held> held_;
    std::size_t handed_ = 0, ran_ = 0, lost_at_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// What a thread's pushes answer, and its wait afterwards, with either kind of sink; every case
// sets a new sink, which forgets the failures of the case before.
TEST_F(Dispatcher, PushesAnswerAndWaitWithEitherSink) {
    struct Case {
        const char* name;
        bool handed_over;  // a sink that takes the script and answers later (here: at once)
        std::vector<std::string> scripts;
        std::vector<bool> answers;
        bool waited;
        std::vector<std::string> reached;
    };
    const Case cases[] = {
        {"handed over, all arrive", true, {"a", "b"}, {true, true}, true, {"a", "b"}},
        // After a lost push the thread's later pushes fail at once, without reaching the sink.
        {"handed over, one lost", true, {"a", "lost", "b"}, {true, true, false}, false, {"a", "lost"}},
        {"run and waited for, all arrive", false, {"a", "b"}, {true, true}, true, {"a", "b"}},
        {"run and waited for, one lost", false, {"a", "lost", "b"}, {true, false, true}, false, {"a", "lost", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reached;
        if (c.handed_over)
            api->page().set_page_post([&](std::string s, app::PushDone done) {
                reached.push_back(s);
                done(s != "lost");
            });
        else
            api->page().set_page_push([&](const std::string& s) {
                reached.push_back(s);
                return s != "lost";
            });
        std::vector<bool> answers;
        for (const std::string& s : c.scripts) answers.push_back(api->page().push_script(s));
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(api->page().wait_pushes(), c.waited);
        EXPECT_EQ(reached, c.reached);
    }
    api->page().set_page_push(nullptr);
    EXPECT_FALSE(api->page().push_script("x"));
    EXPECT_FALSE(api->page().wait_pushes());
}

// Two calls push at the same time: each waits for its own pushes only, and a lost push fails the
// wait of the thread that made it only.
TEST_F(Dispatcher, OverlappingPushersWaitEachForTheirOwnPushes) {
    FakePage page(false);
    api->page().set_page_post(page.sink());
    bool a_waited = false, b_waited = true, b_later = true;
    std::atomic<bool> b_returned{false};
    std::thread a([&] {
        EXPECT_TRUE(api->page().push_script("a1"));
        EXPECT_TRUE(api->page().push_script("a2"));
        a_waited = api->page().wait_pushes();
    });
    std::thread b([&] {
        EXPECT_TRUE(api->page().push_script("b1 lost"));
        EXPECT_TRUE(api->page().push_script("b2"));
        b_waited = api->page().wait_pushes();
        b_returned = true;
        b_later = api->page().push_script("b3");
    });
    page.wait_held(4);
    page.settle("a");
    a.join();
    EXPECT_TRUE(a_waited);
    EXPECT_FALSE(b_returned) << "b's pushes are still held by the page";
    page.settle("b");
    b.join();
    EXPECT_FALSE(b_waited);
    EXPECT_FALSE(b_later);
    EXPECT_EQ(page.handed(), 4u);  // b3 was never handed over
}

using PushingCall = ServicesTest;

// Back-tests on one thread through a slow page: a call ends (with its reply or its error) only
// after the page has run every push it handed over, and a lost push fails its own call only.
TEST_F(PushingCall, ACallEndsAfterThePageRanItsPushesAndALostPushFailsOnlyItsCall) {
    put_config("m.json", strategy_config(dates()[2], dates().back(), 2));
    FakePage page(true);
    api->page().set_page_post(page.sink());
    struct Case {
        const char* name;
        std::size_t lose;  // the n-th push of the call does not arrive (0: none)
        bool succeeds;
    };
    const Case cases[] = {{"all arrive", 0, true}, {"the third is lost", 3, false}, {"all arrive again", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page.lose(c.lose);
        bool succeeded = false;
        try {
            succeeded = call("run_backtest", {"m.json"})["success"] == true;
        } catch (const std::exception&) {
        }
        EXPECT_EQ(succeeded, c.succeeds);
        EXPECT_EQ(page.ran(), page.handed());
    }
}

// A call that fails at a push (the one before was lost) still ends only after the page has run
// the pushes it handed over before: here the page holds them until the test lets them run.
TEST_F(PushingCall, AFailingCallEndsOnlyAfterThePageRanWhatItHandedOver) {
    put_config("m.json", strategy_config(dates()[2], dates().back(), 2));
    FakePage page(false);
    std::mutex mutex;
    std::condition_variable cv;
    int handed = 0;
    bool ended = false;
    api->page().set_page_post([&, held = page.sink()](std::string s, app::PushDone done) {
        int n = 0;
        {
            std::lock_guard lock(mutex);
            n = ++handed;
        }
        cv.notify_all();
        if (n == 3)
            done(false);  // lost at once: the call's next push fails
        else
            held(std::move(s), std::move(done));
    });
    std::thread caller([&] {
        EXPECT_THROW(call("run_backtest", {"m.json"}), std::runtime_error);
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        cv.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return handed >= 3; });
        // Patience only: a call that does not wait ends well within it; one that waits never does.
        cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return ended; });
        EXPECT_FALSE(ended) << "the call ended while the page still held two of its pushes";
    }
    page.settle("");
    caller.join();
    EXPECT_EQ(page.handed(), 2u);
}

TEST_F(Dispatcher, CachesStartEmpty) {
    EXPECT_EQ(api->runs().last_backtest(), nullptr);
    EXPECT_EQ(api->runs().stock_cache(), nullptr);
    EXPECT_EQ(api->runs().last_simulation(), nullptr);
    EXPECT_TRUE(api->dir().is_absolute());
    EXPECT_EQ(api->workspace().path("cfgs/config.json"), std::filesystem::path(config_path()));
}

}  // namespace
}  // namespace apptest
