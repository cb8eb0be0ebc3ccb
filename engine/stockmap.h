// The map of loaded stocks that runs trade and value.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "market/stocks.h"

namespace engine {

// Hash of texts that also looks up by std::string_view.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The loaded stocks, stock code -> stockbase; shared by the caller and every run built on it.
using StockPtr = std::shared_ptr<const stocks::stockbase>;
using StockMap = std::unordered_map<std::string, StockPtr, TextHash, std::equal_to<>>;

}  // namespace engine
