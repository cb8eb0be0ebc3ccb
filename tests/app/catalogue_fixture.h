// Set-up shared by the catalogue and settings tests: a logged-in API object on a temporary
// program directory, with helpers to place files below it and to read the operation log.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app_fixture.h"
#include "common/jsonio.h"

namespace apptest {

// One operation-log entry without operator and time.
struct LogEntry {
    std::string function, operation, params;
    bool operator==(const LogEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogEntry& e) {
    return os << "{" << e.function << ", " << e.operation << ", " << e.params << "}";
}

class CatalogueTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        login_admin();
    }

    std::string put(std::string_view rel, std::string_view bytes) { return tmp.write_bytes(rel, bytes); }
    std::string bytes(std::string_view rel) const { return tmp.read_bytes(rel); }
    bool exists(std::string_view rel) const { return std::filesystem::exists(tmp.file(rel)); }
    json doc(std::string_view rel) const { return cf::read_json_file(tmp.file(rel)); }
    void put_json(std::string_view rel, const json& j) { put(rel, cf::dump_json(j, 2)); }

    // The entries of the operation log after the header row.
    std::vector<LogEntry> log_entries() const {
        std::vector<LogEntry> out;
        const auto rows = log_rows();
        for (std::size_t i = 1; i < rows.size(); ++i) out.push_back({rows[i][1], rows[i][2], rows[i][4]});
        return out;
    }
    static LogEntry entry(const std::string& function, const std::string& operation, const json& params) {
        return {function, operation, app::operation_params_text(params)};
    }
};

// "%Y-%m-%d %H:%M:%S"
inline bool is_timestamp(const json& v) {
    static const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    return v.is_string() && std::regex_match(v.get<std::string>(), form);
}

inline std::string text(const json& j) { return cf::dump_json(j); }

}  // namespace apptest
