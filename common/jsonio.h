// JSON text of the system's documents and replies.
//
// Parsing is nlohmann's; writing is our own, so that numbers keep their text forms: integers as
// digits, doubles in the default text form (shortest round trip, "1e+16", "0.0001"). Members
// keep their order, non-ASCII characters are written as they are, and not-a-number and the
// infinities (which JSON cannot hold) are written null.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "common/value.h"

namespace cf {

using json = nlohmann::ordered_json;

// indent < 0: one line, members separated by ", " and keys by ": ".
// indent >= 0: one member or element per line, nested levels indented by `indent` blanks.
// Throws std::invalid_argument for a text that is not well-formed UTF-8.
std::string dump_json(const json& j, int indent = -1);

// A JavaScript string literal holding `text`: JSON string escaping, plus U+2028 and U+2029
// (line ends in older script grammars) escaped; bytes of a text that is not UTF-8 become
// \ufffd. No text can end the literal early or change the script around it.
std::string js_string_literal(std::string_view text);

// Parses a JSON text; throws std::runtime_error with the parser's explanation on bad input.
json parse_json(std::string_view text);

// Reads and parses a UTF-8 JSON file; throws on a missing file or bad content.
json read_json_file(const std::string& path);
// Writes `j` with indent 2 (UTF-8) to a temporary file beside `path` and renames it into place.
void write_json_file(const std::string& path, const json& j, int indent = 2);

// Truth of a value as a condition sees it: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const json& j) noexcept;

// Conversions that keep integer versus double and the order of members.
Value to_value(const json& j);
json to_json(const Value& v);

}  // namespace cf
