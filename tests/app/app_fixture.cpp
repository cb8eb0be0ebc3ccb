/*
 * Builds what the API tests share: a users-and-roles document with two hashed passwords, a fresh
 * API object over a temporary folder that holds that document, and readers for the config file and
 * the operation log. The PBKDF2 round count goes into the environment during static
 * initialization, before any test body runs.
 */
#include "app_fixture.h"

#include <cstdlib>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/csv.h"
#include "common/password.h"
#include "support/entries.h"

namespace apptest {

namespace fs = std::filesystem;

namespace {
// Before any test runs: few PBKDF2 rounds for the hashes the tests make.
const bool iterations_set = [] {
    ::setenv("TAVREL_PBKDF2_ITERATIONS", kTestIterations, 1);
    return true;
}();
}  // namespace

json sample_document() {
    (void)iterations_set;
    json doc = json::object();
    // The explicit count 1000 matches kTestIterations, so the sample hashes and the hashes the
    // code makes during tests cost the same.
    doc["users"]["admin"] = json{{"password", cf::hash_password("admin-pw", 1000)}, {"role", "admin"}};
    doc["users"]["alice"] = json{{"password", cf::hash_password("alice-pw", 1000)}, {"role", "trader"}};
    doc["roles"]["admin"] =
        json{{"name", "管理员"}, {"permissions", {"user_admin", "strategy_admin"}}, {"description", "全部权限"}};
    doc["roles"]["trader"] = json{{"permissions", {"view", "trade"}}};
    doc["extra"] = json{{"keep", true}};
    return doc;
}

std::map<std::string, std::string> snapshot(const std::string& dir) { return testsupport::entries_below(dir); }

void AppTest::SetUp() { start_with(sample_document()); }

void AppTest::start_with(const json& doc) {
    // The old object is destroyed before the file is rewritten, so two API objects over this
    // directory never exist at the same time.
    api.reset();
    tmp.write_bytes("cfgs/config.json", cf::dump_json(doc, 2));
    api = std::make_unique<app::Api>(tmp.path());
}

void AppTest::login_admin() {
    const json r = call("login", {"admin", "admin-pw"});
    ASSERT_EQ(r["success"], true) << r.dump();
}

json AppTest::file_document() const { return cf::read_json_file(config_path()); }

std::string AppTest::log_bytes() const {
    // A log that was never created reads as empty text, so a test can show that no row was
    // written.
    return fs::exists(log_path()) ? cf::read_file_bytes(log_path()) : std::string();
}

std::vector<std::vector<std::string>> AppTest::log_rows() const { return cf::csv_parse(log_bytes()); }

}  // namespace apptest
