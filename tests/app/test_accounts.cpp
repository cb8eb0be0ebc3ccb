// Users, roles and login through the dispatcher: replies and member order, refusals, the
// document on disk, the login state, password forms and failed writes.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>

#include "app_fixture.h"
#include "common/atomic_file.h"
#include "common/password.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

// Runs the account operations through the API's call dispatcher and checks the exact reply texts,
// member order, login state, and the config file and operation log on disk. Each test starts from
// the sample document in a fresh temporary folder, and many rebuild the API with start_with on a
// changed copy. Refusals must leave both the file and the log untouched. A failed write, forced by
// a small file-size limit, must leave the file and the in-memory document as they were. Legacy MD5
// digests are checked for their one-time upgrade, and refused logins for the number of decoy
// verifications they spend.
struct ReplyCase {
    const char* method;
    json args;
    const char* reply;
};

// Compares the one-line JSON text of each reply, so member order and spelling both count;
// SCOPED_TRACE names the failing case by its method and arguments.
void run_cases(const std::vector<ReplyCase>& cases, const std::function<json(const char*, json)>& call) {
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
        EXPECT_EQ(cf::dump_json(call(c.method, c.args)), c.reply);
    }
}

using Accounts = AppTest;

// The cases run in order on one API object and share its login state. The first two run logged
// out, and every case after the admin login runs as admin.
TEST_F(Accounts, ReplyTextsAndMemberOrder) {
    // Read before any call, so the byte comparison at the end shows that no refusal rewrote the
    // config.
    const std::string config_before = cf::read_file_bytes(config_path());
    auto call_fn = [this](const char* m, json a) { return call(m, std::move(a)); };
    // For add_user, an existing name is reported before an unknown role or a null password.
    // update_role refuses to give admin exactly the trader's list.
    run_cases(
        {
            {"get_current_user", json::array(), R"({"success": false})"},
            {"logout", json::array(), R"({"success": true})"},
            {"login", {"nobody", "x"}, R"({"success": false, "message": "用户名或密码错误"})"},
            {"login", {"admin", "wrong"}, R"({"success": false, "message": "用户名或密码错误"})"},
            {"login", {"Admin", "admin-pw"}, R"({"success": false, "message": "用户名或密码错误"})"},
            {"login", {"nobody", nullptr}, R"({"success": false, "message": "用户名或密码错误"})"},
            {"login",
             {"alice", "alice-pw"},
             R"({"success": true, "user": "alice", "role": "trader", "role_name": "trader", "permissions": ["view", "trade"]})"},
            {"login",
             {"admin", "admin-pw"},
             R"({"success": true, "user": "admin", "role": "admin", "role_name": "管理员", "permissions": ["user_admin", "strategy_admin"]})"},
            {"get_current_user", json::array(),
             R"({"success": true, "user": "admin", "role": "admin", "role_name": "管理员", "permissions": ["user_admin", "strategy_admin"]})"},
            {"get_users", json::array(),
             R"({"success": true, "data": [{"username": "admin", "role": "admin"}, {"username": "alice", "role": "trader"}], "total": 2})"},
            {"get_users",
             {2, 1},
             R"({"success": true, "data": [{"username": "admin", "role": "admin"}, {"username": "alice", "role": "trader"}], "total": 2})"},
            {"get_users",
             {1, 10, "dm"},
             R"({"success": true, "data": [{"username": "admin", "role": "admin"}], "total": 1})"},
            {"get_users",
             {1, 10, "", "trader"},
             R"({"success": true, "data": [{"username": "alice", "role": "trader"}], "total": 1})"},
            {"get_users", {1, 10, "A"}, R"({"success": true, "data": [], "total": 0})"},
            {"get_roles", json::array(),
             R"({"success": true, "data": [{"role": "admin", "name": "管理员", "description": "全部权限"}, {"role": "trader", "name": "trader", "description": ""}], "total": 2})"},
            {"get_role_permissions", {"trader"}, R"({"success": true, "permissions": ["view", "trade"]})"},
            {"get_role_permissions", {"Trader"}, R"({"success": false, "message": "角色不存在"})"},
            {"get_role_permissions", {5}, R"({"success": false, "message": "角色不存在"})"},
            {"add_user",
             {{{"username", "alice"}, {"password", "p"}, {"role", "nope"}}},
             R"({"success": false, "message": "用户名已存在"})"},
            {"add_user",
             {{{"username", "alice"}, {"password", nullptr}, {"role", "trader"}}},
             R"({"success": false, "message": "用户名已存在"})"},
            {"add_user",
             {{{"username", "bob"}, {"password", "p"}, {"role", "nope"}}},
             R"({"success": false, "message": "角色不存在"})"},
            {"add_user", {{{"username", "bob"}, {"password", "p"}}}, R"({"success": false, "message": "角色不存在"})"},
            {"delete_user", {"admin"}, R"({"success": false, "message": "admin用户不能删除"})"},
            {"delete_user", {"carol"}, R"({"success": false, "message": "用户不存在"})"},
            {"add_role",
             {{{"role", "trader"}, {"permissions", json::array()}}},
             R"({"success": false, "message": "角色已存在"})"},
            {"add_role",
             {{{"role", "viewer"}, {"permissions", {"view", "trade"}}}},
             R"({"success": false, "message": "权限与现有角色重复"})"},
            {"update_role", {"ghost", {{"permissions", {"a"}}}}, R"({"success": false, "message": "角色不存在"})"},
            {"update_role",
             {"admin", {{"permissions", {"view", "trade"}}}},
             R"({"success": false, "message": "权限与现有角色重复"})"},
        },
        call_fn);
    // None of the refusals wrote anything.
    EXPECT_FALSE(fs::exists(log_path()));
    EXPECT_EQ(cf::read_file_bytes(config_path()), config_before);
}

TEST_F(Accounts, FailedLoginKeepsTheStateAndLoginReplacesTheUser) {
    ASSERT_EQ(call("login", {"alice", "alice-pw"})["success"], true);
    // A wrong password after alice's login leaves alice logged in; she is not logged out.
    EXPECT_EQ(call("login", {"admin", "bad"})["success"], false);
    EXPECT_EQ(call("get_current_user")["user"], "alice");
    // A password that is not a text is refused like a wrong one.
    EXPECT_EQ(call_text("login", {"admin", 5}), R"({"success": false, "message": "用户名或密码错误"})");
    EXPECT_EQ(call("get_current_user")["user"], "alice");
    // A successful login replaces alice without an explicit logout.
    login_admin();
    EXPECT_EQ(api->session().accounts().current_role(), "admin");
    EXPECT_EQ(call_text("logout"), R"({"success": true})");
    EXPECT_EQ(call_text("get_current_user"), R"({"success": false})");
    // After logout, current_role is an empty optional, not a blank string.
    EXPECT_FALSE(api->session().accounts().current_role().has_value());
}

// Each case reads the global decoy counter before and after one refused login; the difference is
// the number of dummy hash checks that login spent.
TEST_F(Accounts, EveryRefusedLoginSpendsOneSlowVerification) {
    // Without a salted hash of the user's own to check, a login checks a dummy one instead, so
    // that an unknown name takes as long to refuse as a wrong password.
    json doc = sample_document();
    // An MD5 digest, the legacy form. Its check is fast, so a refusal still adds one decoy check,
    // as the old case below expects.
    doc["users"]["old"] = json{{"password", cf::generate_md5("old-pw")}, {"role", "trader"}};
    // A user record with no password member at all.
    doc["users"]["bare"] = json{{"role", "trader"}};
    start_with(doc);
    // Alice stays logged in throughout, so each case can show that a refused login does not change
    // the current user.
    ASSERT_EQ(call("login", {"alice", "alice-pw"})["success"], true);
    struct Case {
        json username;
        json password;
        std::uint64_t dummy_checks;
    };
    const Case cases[] = {
        // the user's own salted hash is checked
        {"admin", "wrong", 0},
        // an unknown name
        {"nobody", "wrong", 1},
        // names are exact
        {"Admin", "admin-pw", 1},
        // a name that is not a text
        {7, "admin-pw", 1},
        // a password that is not a text, for a known and an unknown name
        {"admin", 5, 1},
        {"admin", nullptr, 1},
        {"nobody", json::array(), 1},
        // an old digest is checked quickly
        {"old", "wrong", 1},
        // a user without a stored password
        {"bare", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.username.dump() + " " + c.password.dump());
        const std::uint64_t before = cf::dummy_verification_count();
        EXPECT_EQ(call_text("login", {c.username, c.password}), R"({"success": false, "message": "用户名或密码错误"})");
        EXPECT_EQ(cf::dummy_verification_count() - before, c.dummy_checks);
        EXPECT_EQ(call("get_current_user")["user"], "alice");
    }
    // A successful login against the user's own salted hash spends no decoy check.
    const std::uint64_t before = cf::dummy_verification_count();
    login_admin();
    EXPECT_EQ(cf::dummy_verification_count(), before);
}

// A user whose role does not exist, and a role with no permissions member, both make login throw
// instead of replying. In either case no one ends up logged in.
TEST_F(Accounts, LoginWithABrokenRoleFailsWithoutLoggingIn) {
    json doc = sample_document();
    doc["users"]["ghost"] = json{{"password", cf::hash_password("g", 1000)}, {"role", "missing"}};
    doc["roles"]["bare"] = json{{"name", "无权限"}};
    doc["users"]["bare"] = json{{"password", cf::hash_password("b", 1000)}, {"role", "bare"}};
    start_with(doc);
    EXPECT_THROW(call("login", {"ghost", "g"}), std::runtime_error);
    EXPECT_THROW(call("login", {"bare", "b"}), std::runtime_error);
    EXPECT_EQ(call_text("get_current_user"), R"({"success": false})");
    // A role without permissions still lists, with an empty list.
    EXPECT_EQ(call_text("get_role_permissions", {"bare"}), R"({"success": true, "permissions": []})");
}

// The argument mixes password-like keys and an unknown note, to check separately what is stored
// and what is logged.
TEST_F(Accounts, AddUserStoresASaltedHashAndLogsNoPassword) {
    login_admin();
    const json user = {{"username", "bob"}, {"Password2", "x"}, {"password", "bob-pw"},
                       {"role", "trader"},  {"note", "hi"},     {"old_PASSWORD", "y"}};
    EXPECT_EQ(call_text("add_user", {user}), R"({"success": true, "message": "添加用户成功"})");
    const json doc = file_document();
    EXPECT_EQ(doc, api->session().accounts().document());
    const json& rec = doc["users"]["bob"];
    // Only password and role are stored, password first; note and the other password-like keys are
    // not kept in the record.
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec.begin().key(), "password");
    EXPECT_EQ(rec["role"], "trader");
    const std::string stored = rec["password"];
    // rfind at position 0 tests for a prefix: the stored text names its scheme and the round count
    // taken from the environment.
    EXPECT_EQ(stored.rfind(std::string("pbkdf2_sha256$") + kTestIterations + "$", 0), 0u) << stored;
    EXPECT_EQ(cf::verify_password(stored, "bob-pw"), cf::PasswordCheck::Match);
    // The new user comes last; unknown members survive.
    EXPECT_EQ(std::prev(doc["users"].end()).key(), "bob");
    EXPECT_EQ(doc["extra"], (json{{"keep", true}}));

    // Two rows: the header and this change. Columns checked are 0 operator, 1 function, 2
    // operation and 4 params.
    const auto rows = log_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][0], "admin");
    EXPECT_EQ(rows[1][1], "add_user");
    EXPECT_EQ(rows[1][2], "添加用户");
    // Params are logged as a Python-style dict. Every key that contains password in any letter
    // case is dropped, while the unknown note is kept.
    EXPECT_EQ(rows[1][4], "{'username': 'bob', 'role': 'trader', 'note': 'hi'}");
    // The plain password appears nowhere in the raw log bytes.
    EXPECT_EQ(log_bytes().find("bob-pw"), std::string::npos);

    // trader has no name, so role_name falls back to the role key.
    EXPECT_EQ(call("login", {"bob", "bob-pw"})["role_name"], "trader");
}

// A non-text or missing password, or a missing username, throws invalid_argument instead of
// replying. The folder snapshot shows nothing was written.
TEST_F(Accounts, AddUserWithAPasswordThatIsNotATextStoresNothing) {
    login_admin();
    const auto before = snapshot(tmp.path());
    EXPECT_THROW(call("add_user", {{{"username", "bob"}, {"password", 123}, {"role", "trader"}}}),
                 std::invalid_argument);
    EXPECT_THROW(call("add_user", {{{"username", "bob"}, {"role", "trader"}}}), std::invalid_argument);
    EXPECT_THROW(call("add_user", {{{"password", "p"}, {"role", "trader"}}}), std::invalid_argument);
    EXPECT_EQ(snapshot(tmp.path()), before);
    EXPECT_FALSE(api->session().accounts().document()["users"].contains("bob"));
}

// Names are case-sensitive: a user called Admin can be deleted, and only the exact name admin is
// protected.
TEST_F(Accounts, DeleteUser) {
    json doc = sample_document();
    doc["users"]["Admin"] = json{{"password", cf::hash_password("A", 1000)}, {"role", "admin"}};
    start_with(doc);
    login_admin();
    EXPECT_EQ(call_text("delete_user", {"Admin"}), R"({"success": true, "message": "删除用户成功"})");
    EXPECT_FALSE(file_document()["users"].contains("Admin"));
    // For delete_user the params column holds the bare name, not a dict.
    EXPECT_EQ(log_rows().back()[4], "Admin");

    // "admin" is refused even where no such user exists.
    json no_admin = sample_document();
    no_admin["users"].erase("admin");
    start_with(no_admin);
    ASSERT_EQ(call("login", {"alice", "alice-pw"})["success"], true);
    // With no admin record, deleting admin is still refused by name instead of being reported as a
    // missing user.
    EXPECT_EQ(call_text("delete_user", {"admin"}), R"({"success": false, "message": "admin用户不能删除"})");
}

// carol has the admin role, so she may delete users, herself included.
TEST_F(Accounts, DeletingTheLoggedInUserLogsThemOut) {
    json doc = sample_document();
    doc["users"]["carol"] = json{{"password", cf::hash_password("c", 1000)}, {"role", "admin"}};
    start_with(doc);
    ASSERT_EQ(call("login", {"carol", "c"})["success"], true);
    EXPECT_EQ(call("delete_user", {"carol"})["success"], true);
    EXPECT_EQ(call_text("get_current_user"), R"({"success": false})");
    // With no one logged in, a change is refused with the login prompt.
    EXPECT_EQ(call("delete_user", {"alice"})["message"], "请先登录");
    // The row names who deleted the account.
    EXPECT_EQ(log_rows().back()[0], "carol");
}

// Permission lists are compared as ordered arrays, and a role without a permissions member counts
// as the empty list.
TEST_F(Accounts, AddRoleAndTheEqualityOfPermissionLists) {
    json doc = sample_document();
    doc["roles"]["empty"] = json{{"name", "空"}};  // no permissions: counts as an empty list
    start_with(doc);
    login_admin();
    // The role empty has no permissions member and so counts as the empty list; both a missing
    // list and an explicit empty list collide with it.
    EXPECT_EQ(call("add_role", {{{"role", "r1"}}})["message"], "权限与现有角色重复");
    EXPECT_EQ(call("add_role", {{{"role", "r1"}, {"permissions", json::array()}}})["message"], "权限与现有角色重复");
    // The same words in another order are another list.
    EXPECT_EQ(call_text("add_role",
                        {{{"role", "r1"}, {"name", "N"}, {"description", "D"}, {"permissions", {"trade", "view"}}}}),
              R"({"success": true, "message": "增加角色成功"})");
    // The stored record keeps only permissions and an empty description; the given name N and
    // description D appear only in the log row.
    EXPECT_EQ(cf::dump_json(file_document()["roles"]["r1"]),
              R"({"permissions": ["trade", "view"], "description": ""})");
    EXPECT_EQ(log_rows().back()[4],
              "{'role': 'r1', 'name': 'N', 'description': 'D', 'permissions': ['trade', 'view']}");
    // Index 3 is r1, appended after admin, trader and empty. With no stored name, get_roles shows
    // the role key as its name.
    EXPECT_EQ(call("get_roles")["data"][3], (json{{"role", "r1"}, {"name", "r1"}, {"description", ""}}));

    ASSERT_EQ(call("add_user", {{{"username", "u1"}, {"password", "pw"}, {"role", "r1"}}})["success"], true);
    EXPECT_EQ(call("login", {"u1", "pw"})["role_name"], "r1");
}

TEST_F(Accounts, UpdateRole) {
    json doc = sample_document();
    doc["roles"]["noperm"] = json{{"name", "无"}, {"description", "d"}, {"other", 1}};
    start_with(doc);
    login_admin();
    // Its own permissions again: accepted, written and logged.
    const std::string before = cf::read_file_bytes(config_path());
    // Removing the file first shows that an update to the same list still writes the whole
    // document, and that the rewrite reproduces the original bytes.
    fs::remove(config_path());
    EXPECT_EQ(call_text("update_role", {"trader", {{"permissions", {"view", "trade"}}}}),
              R"({"success": true, "message": "修改角色成功"})");
    EXPECT_EQ(cf::read_file_bytes(config_path()), before);
    EXPECT_EQ(log_rows().back()[2], "修改角色");
    EXPECT_EQ(log_rows().back()[4], "{'permissions': ['view', 'trade']}");

    // Only the permission list changes; a record without one gains it at its end.
    EXPECT_EQ(call("update_role", {"noperm", {{"permissions", {"x"}}}})["success"], true);
    EXPECT_EQ(cf::dump_json(file_document()["roles"]["noperm"]),
              R"({"name": "无", "description": "d", "other": 1, "permissions": ["x"]})");
    // A changed role is reported as it now stands.
    EXPECT_EQ(call("update_role", {"admin", {{"permissions", {"all"}}}})["success"], true);
    // The logged-in admin's reply shows the new list at once, without logging in again.
    EXPECT_EQ(call("get_current_user")["permissions"], json::array({"all"}));
    // role_data without permissions means an empty list.
    EXPECT_EQ(call("update_role", {"trader", json::object()})["success"], true);
    EXPECT_EQ(file_document()["roles"]["trader"]["permissions"], json::array());
}

TEST_F(Accounts, LegacyDigestIsUpgradedAtTheNextLogin) {
    json doc = sample_document();
    doc["users"]["admin"]["password"] = cf::generate_md5("old-pw");
    std::string upper = cf::generate_md5("alice-old");
    // An upper-case hex digest of the correct password, to show that digests are compared exactly.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    doc["users"]["alice"]["password"] = upper;
    start_with(doc);

    EXPECT_EQ(call("login", {"alice", "alice-old"})["success"], false);  // upper case never matches
    // A wrong password against a legacy digest fails and leaves the digest unchanged on disk.
    EXPECT_EQ(call("login", {"admin", "wrong"})["success"], false);
    EXPECT_EQ(file_document()["users"]["admin"]["password"], cf::generate_md5("old-pw"));  // no upgrade yet

    // A correct password against the digest replaces it with a PBKDF2 hash, in both the file and
    // memory.
    EXPECT_EQ(call("login", {"admin", "old-pw"})["success"], true);
    const std::string stored = file_document()["users"]["admin"]["password"];
    EXPECT_EQ(stored.rfind("pbkdf2_sha256$", 0), 0u);
    EXPECT_EQ(cf::verify_password(stored, "old-pw"), cf::PasswordCheck::Match);
    EXPECT_EQ(api->session().accounts().document(), file_document());
    EXPECT_EQ(file_document()["users"].begin().key(), "admin");  // the record keeps its place
    call("logout");
    EXPECT_EQ(call("login", {"admin", "old-pw"})["success"], true);
    // The second login matches the salted hash, so the stored text is not hashed again with a new
    // salt.
    EXPECT_EQ(file_document()["users"]["admin"]["password"], stored);  // upgraded once only
    EXPECT_FALSE(fs::exists(log_path()));                              // login writes no log row
}

// Files larger than `limit` bytes cannot be written while the guard lives (also as root).
class FileSizeLimit {
public:
    // Saves the current limits, then ignores SIGXFSZ so that an oversized write fails with an
    // error instead of ending the process. Only the soft limit is lowered.
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved_;
        r.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    // Restores the saved limits first, then the previous SIGXFSZ handler.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(Accounts, AFailedWriteLeavesFileAndMemoryAsTheyWere) {
    login_admin();
    // Writing one row first makes the log part of the snapshot, so a row added by a failed change
    // would show in the comparison.
    call("log_operation", {"f", "o", "p"});  // the log exists; a failed change adds no row
    const auto files = snapshot(tmp.path());
    const json memory = api->session().accounts().document();
    {
        // 64 bytes is less than the sample document with its two hashes, so every rewrite of the
        // config fails inside this block.
        FileSizeLimit limit(64);
        EXPECT_THROW(call("add_user", {{{"username", "bob"}, {"password", "pw"}, {"role", "trader"}}}),
                     std::runtime_error);
        EXPECT_THROW(call("add_role", {{{"role", "r"}, {"permissions", {"p"}}}}), std::runtime_error);
        EXPECT_THROW(call("update_role", {"trader", {{"permissions", {"q"}}}}), std::runtime_error);
        EXPECT_THROW(call("delete_user", {"alice"}), std::runtime_error);
    }
    // All files, and the in-memory document, match the state before the four failed changes.
    EXPECT_EQ(snapshot(tmp.path()), files);
    EXPECT_EQ(api->session().accounts().document(), memory);
    // The next change goes through whole.
    EXPECT_EQ(call("add_user", {{{"username", "bob"}, {"password", "pw"}, {"role", "trader"}}})["success"], true);
    EXPECT_EQ(file_document(), api->session().accounts().document());
}

// The upgrade write fails under the limit, yet the login still succeeds. The file and memory both
// keep the MD5 digest.
TEST_F(Accounts, AFailedUpgradeWriteDoesNotStopTheLogin) {
    json doc = sample_document();
    doc["users"]["admin"]["password"] = cf::generate_md5("old-pw");
    start_with(doc);
    const std::string before = cf::read_file_bytes(config_path());
    {
        FileSizeLimit limit(64);
        EXPECT_EQ(call("login", {"admin", "old-pw"})["success"], true);
    }
    EXPECT_EQ(cf::read_file_bytes(config_path()), before);
    EXPECT_EQ(api->session().accounts().document()["users"]["admin"]["password"], cf::generate_md5("old-pw"));
}

// Building the API throws runtime_error when the config is missing, and the message names both the
// file path and init_config.
TEST(AccountStart, AMissingOrBrokenDocumentStopsTheStartWithAClearMessage) {
    testsupport::TempDir tmp;
    try {
        app::Api api(tmp.path());
        FAIL() << "built without a document";
    } catch (const std::runtime_error& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("cfgs/config.json"), std::string::npos) << msg;
        EXPECT_NE(msg.find("init_config"), std::string::npos) << msg;
    }
    // Three broken forms: JSON cut off mid-object, a top-level array instead of an object, and
    // bytes that are not valid UTF-8.
    for (const char* bad : {"{\"users\": ", "[1, 2]", "\xff\xfe"}) {
        tmp.write_bytes("cfgs/config.json", bad);
        try {
            app::Api api(tmp.path());
            ADD_FAILURE() << "built with " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("init_config"), std::string::npos) << e.what();
        }
    }
    // An object without users or roles is a valid, empty document.
    tmp.write_bytes("cfgs/config.json", "{}");
    // An empty object is accepted. Users and roles read as empty, so any login fails with the
    // normal reply instead of throwing.
    app::Api api(tmp.path());
    EXPECT_EQ(cf::dump_json(api.call("get_users", json::array())), R"({"success": true, "data": [], "total": 0})");
    EXPECT_EQ(api.call("login", {"admin", "x"})["success"], false);
}

TEST(AccountStart, NewUsersAndRolesCreateTheirSectionsAtTheEnd) {
    testsupport::TempDir tmp;
    // The first document has a users section but no roles section.
    json doc = {{"meta", 1}};
    doc["users"]["root"] = json{{"password", cf::hash_password("r", 1000)}, {"role", "boss"}};
    tmp.write_bytes("cfgs/config.json", cf::dump_json(doc, 2));
    {
        app::Api api(tmp.path());
        // Without a roles section the user's role cannot be found, so login throws, as it does for
        // a missing role.
        EXPECT_THROW(api.call("login", {"root", "r"}), std::runtime_error);  // role "boss" does not exist
    }
    // With no "roles" there is no role to log in with; add one through the store's own rules.
    json with_role = doc;
    with_role["roles"]["boss"] = json{{"permissions", {"all"}}};
    tmp.write_bytes("cfgs/config.json", cf::dump_json(with_role, 2));
    app::Api api2(tmp.path());
    ASSERT_EQ(api2.call("login", {"root", "r"})["success"], true);
    EXPECT_EQ(api2.call("add_role", {{{"role", "r2"}, {"permissions", {"x"}}}})["success"], true);
    const json written = cf::read_json_file(tmp.file("cfgs/config.json"));
    // r2 is appended after boss with its permissions and an empty description, the same record
    // shape that add_role makes in the other tests.
    EXPECT_EQ(cf::dump_json(written["roles"]),
              R"({"boss": {"permissions": ["all"]}, "r2": {"permissions": ["x"], "description": ""}})");
    // The file is written with indent 2 and non-ASCII characters as they are.
    EXPECT_EQ(cf::read_file_bytes(tmp.file("cfgs/config.json")), cf::dump_json(written, 2));
}

}  // namespace
}  // namespace apptest
