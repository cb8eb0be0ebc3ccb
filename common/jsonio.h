// JSON text of the system's documents and replies.
//
// Parsing is nlohmann's; writing is our own, so that numbers keep their text forms: integers as
// digits, doubles in the default text form (shortest round trip, "1e+16", "0.0001"). Members
// keep their order, non-ASCII characters are written as they are, and not-a-number and the
// infinities (which JSON cannot hold) are written null.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/value.h"

namespace cf {

using json = nlohmann::ordered_json;

// indent < 0: one line, members separated by ", " and keys by ": ".
// indent >= 0: one member or element per line, nested levels indented by `indent` blanks.
// Throws std::invalid_argument for a text that is not well-formed UTF-8.
std::string dump_json(const json& j, int indent = -1);

// The pieces of the one-line form, for a text written without a tree first: each appends to
// `out` what dump_json writes for the same value. A text that is not well-formed UTF-8 throws
// as dump_json does.
void append_json(std::string& out, const json& j);
void append_json_text(std::string& out, std::string_view text);
void append_json_number(std::string& out, std::int64_t n);
void append_json_number(std::string& out, double d);  // null when not finite

// A JavaScript string literal holding `text`: JSON string escaping, plus U+2028 and U+2029
// (line ends in older script grammars) escaped; bytes of a text that is not UTF-8 become
// \ufffd. No text can end the literal early or change the script around it.
std::string js_string_literal(std::string_view text);

// The deepest nesting of arrays and objects that any JSON text or value may have, counting the
// outermost array or object as level 1 (so a page call's argument array is a level of its own).
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses a JSON text; throws std::runtime_error on bad input, saying in its own words what is
// wrong and where (not UTF-8, not valid JSON at byte N, a number too large, empty), and for a text
// nested deeper than kMaxJsonDepth (checked before anything is built from it).
json parse_json(std::string_view text);

// True when arrays and objects in `j` nest deeper than `limit` levels (the outermost array or
// object is level 1; a scalar has depth 0). Walks the value without recursion, stopping at the
// first level past `limit`.
bool json_deeper_than(const json& j, std::size_t limit = kMaxJsonDepth);

// Reads and parses a UTF-8 JSON file; throws std::runtime_error on a missing file or bad content,
// with a message that starts with the path and says what is wrong, as parse_json does.
json read_json_file(const std::string& path);
// Writes `j` with indent 2 (UTF-8) to a temporary file beside `path` and renames it into place.
void write_json_file(const std::string& path, const json& j, int indent = 2);

// Truth of a value as a condition sees it: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const json& j) noexcept;

// Conversions that keep integer versus double and the order of members.
Value to_value(const json& j);
json to_json(const Value& v);

}  // namespace cf
