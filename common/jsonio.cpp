/*
 * Writes JSON text from ordered_json trees with its own recursive writer and parses with nlohmann,
 * turning the parser's exceptions into its own messages. dump_json, append_json and the
 * append_json_* pieces all go through write, write_string and append_integer, so a value comes out
 * the same from any of them. parse_json and read_json_file both go through parse_named: first
 * too_deep, then json::parse, then fault on failure. to_value and to_json convert between the tree
 * and Value.
 */
#include "common/jsonio.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/textcodec.h"

namespace cf {

namespace {

// The whole text is checked before its opening quote is appended, so a bad text throws without
// leaving a half-written string. Bytes from 0x80 up are copied unchanged, which keeps non-ASCII
// characters as UTF-8.
void write_string(std::string& out, std::string_view s) {
    if (!valid_utf8(s)) throw std::invalid_argument("JSON text is not valid UTF-8");
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// A whole number in decimal, signed or unsigned, every digit kept.
template <class Integer>
void append_integer(std::string& out, Integer n) {
    // 24 bytes hold the longest output, the 20 characters of INT64_MIN or UINT64_MAX, so to_chars
    // cannot fail and r.ptr always marks the end.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

}  // namespace

void append_json_number(std::string& out, std::int64_t n) { append_integer(out, n); }

void append_json_number(std::string& out, double d) {
    // Not-a-number and the infinities have no JSON form: they are written null, as the page's
    // JSON.stringify does, so that every document we write can be read back.
    if (std::isfinite(d))
        append_double(out, d);
    else
        out += "null";
}

void append_json_text(std::string& out, std::string_view text) { write_string(out, text); }

namespace {

void newline(std::string& out, int indent, int depth) {
    out.push_back('\n');
    // Depth levels of `indent` blanks each: indent 2 at depth 3 gives a newline and 6 blanks.
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// One-line output puts ", " between members and no newlines. Indented output puts "," and then a
// newline at depth + 1, and the closer goes on its own line at the parent's depth. With indent 2,
// {"a":[1]} becomes {, newline, 2 blanks, "a": [, newline, 4 blanks, 1, newline, 2 blanks, ],
// newline, }.
void write(std::string& out, const json& j, int indent, int depth) {
    switch (j.type()) {
        case json::value_t::null: out += "null"; break;
        case json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
        // Signed and unsigned integers are written from their own types, so an unsigned value
        // above INT64_MAX keeps every digit.
        case json::value_t::number_integer: append_integer(out, j.get<std::int64_t>()); break;
        case json::value_t::number_unsigned: append_integer(out, j.get<std::uint64_t>()); break;
        case json::value_t::number_float: append_json_number(out, j.get<double>()); break;
        case json::value_t::string: write_string(out, j.get_ref<const std::string&>()); break;
        case json::value_t::array: {
            if (j.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : j) {
                if (!first) out += indent < 0 ? ", " : ",";
                first = false;
                if (indent >= 0) newline(out, indent, depth + 1);
                write(out, e, indent, depth + 1);
            }
            if (indent >= 0) newline(out, indent, depth);
            out.push_back(']');
            break;
        }
        case json::value_t::object: {
            if (j.empty()) {
                out += "{}";
                break;
            }
            out.push_back('{');
            bool first = true;
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!first) out += indent < 0 ? ", " : ",";
                first = false;
                if (indent >= 0) newline(out, indent, depth + 1);
                write_string(out, it.key());
                out += ": ";
                write(out, it.value(), indent, depth + 1);
            }
            if (indent >= 0) newline(out, indent, depth);
            out.push_back('}');
            break;
        }
        // Binary and discarded values have no JSON text; throwing here makes dump_json throw for
        // the whole value.
        case json::value_t::binary:
        case json::value_t::discarded: throw std::invalid_argument("value cannot be written as JSON");
    }
}

}  // namespace

std::string dump_json(const json& j, int indent) {
    std::string out;
    write(out, j, indent, 0);
    return out;
}

void append_json(std::string& out, const json& j) { write(out, j, -1, 0); }

std::string js_string_literal(std::string_view text) {
    const bool utf8 = cf::valid_utf8(text);
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    static const char* const kHex = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (c >= 0x80 && !utf8) {
            out += "\\ufffd";
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // Reached only for valid UTF-8, where E2 80 A8 and E2 80 A9 encode U+2028 and U+2029.
            // The i + 2 bound keeps the reads inside the text, and i += 2 skips the two
            // continuation bytes.
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

namespace {

// The nesting depth of a JSON text, read byte by byte without recursion: brackets inside texts do
// not count. Stops at the first level past the limit and says so; nothing when the text is within it.
std::optional<std::string> too_deep(std::string_view text) {
    // One counter and a flag suffice because only bracket bytes outside texts change the depth;
    // bracket order and every other syntax rule are left to the parser.
    std::size_t depth = 0;
    bool in_text = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_text) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the text
            else if (c == '"')
                in_text = false;
            continue;
        }
        switch (c) {
            case '"': in_text = true; break;
            case '[':
            case '{':
                // The first level past the limit fails at once: with kMaxJsonDepth 256, "["
                // written 257 times reports byte 256, the index of the last one.
                if (++depth > kMaxJsonDepth)
                    return "has arrays and objects nested deeper than " + std::to_string(kMaxJsonDepth) +
                           " levels (at byte " + std::to_string(i) + ")";
                break;
            case ']':
            case '}':
                // A stray closer at depth 0 is ignored rather than wrapping the unsigned counter;
                // the parser reports it afterwards.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::nullopt;
}

// What is wrong with a text that the parser refused, in our own words (the parser's texts name
// its internals): a phrase that follows the name of the text.
std::string fault(std::string_view text, const json::exception& e) {
    // Encoding is tested first, so a text with a bad byte is reported as not UTF-8 whatever the
    // parser's exception says.
    if (!valid_utf8(text)) {
        // The codec names the first byte that is not UTF-8.
        try {
            (void)decode(text, Encoding::Utf8);
        } catch (const CodecError& bad) {
            std::string why = bad.what();
            // Only the part after the first ": " of the codec's message is kept, so it reads as a
            // phrase inside the parentheses.
            if (const std::size_t colon = why.find(": "); colon != std::string::npos) why.erase(0, colon + 2);
            return "is not UTF-8 text (" + why + ")";
        }
        return "is not UTF-8 text";
    }
    if (dynamic_cast<const json::out_of_range*>(&e) != nullptr) return "holds a number too large for a double";
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "is empty: it holds no JSON value";
    const auto* syntax = dynamic_cast<const json::parse_error*>(&e);
    if (syntax == nullptr || syntax->byte == 0) return "is not valid JSON";
    if (syntax->byte > text.size()) return "is not valid JSON: it ends before its value is complete";
    // The parser counts the bytes it has read: up to the end of the value or mark it stopped at.
    const std::size_t at = syntax->byte - 1;
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t line = 1;
    for (std::size_t i = 0; i < at; ++i)
        if (text[i] == '\n') ++line;
    std::string what;
    // Printable ASCII other than space is shown quoted; anything else as two upper-case hex
    // digits, so a tab reads "byte 0x09".
    if (c > 0x20 && c < 0x7F) {
        what = std::string("'") + static_cast<char>(c) + "'";
    } else {
        static const char hex[] = "0123456789ABCDEF";
        what = std::string("byte 0x") + hex[c >> 4] + hex[c & 15];
    }
    return "is not valid JSON at byte " + std::to_string(at) + " (line " + std::to_string(line) + "), near " + what;
}

// Parses `text`, which `name` names in errors.
json parse_named(std::string_view text, const std::string& name) {
    // The depth check runs on the raw text before json::parse, so no tree is built from a text
    // past kMaxJsonDepth; both kinds of failure start with `name`.
    if (auto deep = too_deep(text)) throw std::runtime_error(name + " " + *deep);
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        throw std::runtime_error(name + " " + fault(text, e));
    }
}

}  // namespace

bool json_deeper_than(const json& j, std::size_t limit) {
    if (!j.is_structured()) return false;
    // A structured value is level 1 by itself, so a zero limit is exceeded by any array or object.
    if (limit == 0) return true;
    // Each stack entry: a structured value whose children have not been visited yet, and its level.
    std::vector<std::pair<const json*, std::size_t>> pending{{&j, 1}};
    while (!pending.empty()) {
        const auto [v, level] = pending.back();
        pending.pop_back();
        for (const json& child : *v) {
            if (!child.is_structured()) continue;
            // Levels are checked as children are pushed, so the walk stops at the first container
            // past the limit. With limit 2, [[[]]] pushes [[]] at level 2 and returns true on
            // meeting [] at level 3.
            if (level + 1 > limit) return true;
            pending.emplace_back(&child, level + 1);
        }
    }
    return false;
}

json parse_json(std::string_view text) { return parse_named(text, "bad JSON: the text"); }

// `path` is the name parse_named puts first, so every error begins with the path.
json read_json_file(const std::string& path) { return parse_named(read_file_bytes(path), path); }

void write_json_file(const std::string& path, const json& j, int indent) {
    // dump_json runs before write_file_atomic is called, so a value it refuses leaves the file as
    // it was.
    write_file_atomic(path, dump_json(j, indent));
}

bool truthy(const json& j) noexcept {
    switch (j.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return *j.get_ptr<const json::boolean_t*>();
        case json::value_t::number_integer: return *j.get_ptr<const json::number_integer_t*>() != 0;
        case json::value_t::number_unsigned: return *j.get_ptr<const json::number_unsigned_t*>() != 0;
        // NaN compares unequal to 0.0, so a NaN counts as true, while -0.0 counts as false.
        case json::value_t::number_float: return *j.get_ptr<const json::number_float_t*>() != 0.0;
        case json::value_t::string: return !j.get_ptr<const json::string_t*>()->empty();
        case json::value_t::array:
        case json::value_t::object: return !j.empty();
        case json::value_t::binary:
        case json::value_t::discarded: break;
    }
    return true;
}

Value to_value(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return Value();
        case json::value_t::boolean: return Value(j.get<bool>());
        case json::value_t::number_integer: return Value(j.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            // Unsigned values that fit stay integers; larger ones become doubles and lose digits,
            // so 18446744073709551615 becomes 2^64.
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
            return Value(static_cast<double>(u));
        }
        case json::value_t::number_float: return Value(j.get<double>());
        case json::value_t::string: return Value(j.get_ref<const std::string&>());
        case json::value_t::array: {
            List items;
            items.reserve(j.size());
            for (const auto& e : j) items.push_back(to_value(e));
            return Value(std::move(items));
        }
        case json::value_t::object: {
            Map entries;
            entries.reserve(j.size());
            for (auto it = j.begin(); it != j.end(); ++it) entries.emplace_back(it.key(), to_value(it.value()));
            return Value(std::move(entries));
        }
        case json::value_t::binary:
        case json::value_t::discarded: break;
    }
    throw std::invalid_argument("JSON value has no plain counterpart");
}

json to_json(const Value& v) {
    switch (v.kind()) {
        case Kind::None: return nullptr;
        case Kind::Bool: return v.as_bool();
        case Kind::Int: return v.raw_int();
        case Kind::Double: return v.raw_double();
        case Kind::Text: return std::string(v.text());
        case Kind::List: {
            json a = json::array();
            for (const Value& e : v.as_list()) a.push_back(to_json(e));
            return a;
        }
        case Kind::Map: {
            json o = json::object();
            for (const auto& [k, e] : v.as_map()) o[k] = to_json(e);
            return o;
        }
    }
    return nullptr;
}

}  // namespace cf
