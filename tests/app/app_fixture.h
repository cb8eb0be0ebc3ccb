// Shared set-up of the API tests: a program directory in a temporary folder with a small
// users-and-roles document, and the API object built on it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "app/page/api.h"
#include "support/tempdir.h"

namespace apptest {

using app::json;

// Hashes made in the tests use few rounds; the stored text names its own count.
inline constexpr const char* kTestIterations = "1000";

// admin (password "admin-pw", role "admin" named "管理员"), alice ("alice-pw", role "trader"
// without name or description), the top-level member "extra" that no operation knows.
json sample_document();

// Every regular file below `dir` (relative path -> bytes).
std::map<std::string, std::string> snapshot(const std::string& dir);

class AppTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Builds (or rebuilds) the API object after writing `doc` as cfgs/config.json.
    void start_with(const json& doc);
    json call(const std::string& method, json args = json::array()) { return api->call(method, args); }
    // The reply as one-line JSON text (members in order).
    std::string call_text(const std::string& method, json args = json::array()) {
        return cf::dump_json(call(method, std::move(args)));
    }
    void login_admin();
    std::string config_path() const { return tmp.file("cfgs/config.json"); }
    json file_document() const;
    std::string log_path() const { return tmp.file("localdata/oprators.csv"); }
    // The log's bytes, or "" when it does not exist.
    std::string log_bytes() const;
    // The log's rows (header included), parsed.
    std::vector<std::vector<std::string>> log_rows() const;

    testsupport::TempDir tmp;
    std::unique_ptr<app::Api> api;
};

}  // namespace apptest
