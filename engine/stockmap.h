// The map of loaded stocks that runs trade and value.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/texthash.h"
#include "market/stocks.h"

namespace engine {

// The loaded stocks, stock code -> stockbase; shared by the caller and every run built on it.
using StockPtr = std::shared_ptr<const stocks::stockbase>;
using StockMap = std::unordered_map<std::string, StockPtr, cf::TextHash, std::equal_to<>>;

}  // namespace engine
