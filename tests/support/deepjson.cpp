/*
 * Builds deeply nested empty arrays, either as text or as a json value.
 */
#include "support/deepjson.h"

namespace testsupport {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

cf::json deep_value(std::size_t depth) {
    cf::json root = cf::json::array();
    cf::json* inner = &root;
    // Starts at 1 because the root is already one level; depth 3 gives [[[]]], and depth 0 or 1
    // gives [].
    for (std::size_t level = 1; level < depth; ++level) {
        inner->push_back(cf::json::array());
        inner = &inner->back();
    }
    return root;
}

}  // namespace testsupport
