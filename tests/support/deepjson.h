// Deeply nested JSON for the tests of the nesting limit.
#pragma once

#include <cstddef>
#include <string>

#include "common/jsonio.h"

namespace testsupport {

// The text of `depth` nested empty arrays.
std::string nested_arrays(std::size_t depth);

// A value of `depth` nested arrays, built without recursion.
cf::json deep_value(std::size_t depth);

}  // namespace testsupport
