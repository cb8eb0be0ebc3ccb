// What the window tests of the whole program share: their pages and the way a page reports back
// (a row of the operation log written through the API object).
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/api.h"

namespace e2e {

// A page of tests/e2e/pages.
inline std::string source_page(const std::string& name) {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "pages" / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The parameters of the newest operation-log row written by function `fn`, if any.
inline std::optional<std::string> logged(app::Api& api, const std::string& fn) {
    const app::json r = api.call("get_operation_logs", app::json::array({1, 100}));
    for (const app::json& row : r["data"])
        if (row["函数名"] == fn) return row["操作参数"].get<std::string>();
    return std::nullopt;
}

}  // namespace e2e
