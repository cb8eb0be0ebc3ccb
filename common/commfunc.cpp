/*
 * Gives the program its stateless helpers for text files, comma-separated record lists, rounding,
 * codes and dates, folders and the command line. Text files go through read_text and write_text,
 * so every reader decodes strictly and normalizes line ends to LF, and every writer encodes the
 * whole text before write_file_atomic replaces the file. Date helpers work on day numbers from
 * common/dates.h and format them back to text for comparison. Lookups in a Map scan its entries in
 * order and take the first matching key.
 */
#include "common/commfunc.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "common/atomic_file.h"
#include "common/dates.h"

namespace cf {

namespace {

// stat follows links, so a link whose target is gone counts as missing.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Creates one level only, with mode 0777 reduced by the umask; a missing parent or an existing
// entry makes it throw.
void make_dir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0777) != 0)
        throw std::runtime_error("cannot create the folder " + dir + ": " + std::strerror(errno));
}

// Linear scan in entry order; with duplicate keys the first entry wins.
const Value* find_in(const Map& dict, std::string_view key) noexcept {
    for (const auto& [k, v] : dict)
        if (k == key) return &v;
    return nullptr;
}

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

// ---- Text files ----------------------------------------------------------------------------

std::string read_text(const std::string& file, Encoding encoding) {
    // Read errors from read_file_bytes pass through unchanged; only decoding errors are rethrown
    // with the file name.
    const std::string bytes = read_file_bytes(file);
    try {
        std::string text = decode(bytes, encoding);
        normalize_newlines_in_place(text);
        return text;
    } catch (const CodecError& e) {
        throw CodecError("cannot read " + file + ": " + e.what());
    }
}

// The whole text is expanded and encoded in memory, so an unencodable character fails here before
// any byte reaches the disk.
std::string text_bytes(const std::string& file, std::string_view text, Encoding encoding) {
    try {
        return encode(expand_newlines(text), encoding);
    } catch (const CodecError& e) {
        throw CodecError("cannot write " + file + ": " + e.what());
    }
}

// Because the bytes are built first, an encoding error leaves the old file untouched.
void write_text(const std::string& file, std::string_view text, Encoding encoding) {
    write_file_atomic(file, text_bytes(file, text, encoding));
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t i = 0;
    // Example: "a\nb" gives {"a\n", "b"}, and "a\n" gives {"a\n"} with no empty last line.
    while (i < text.size()) {
        std::size_t lf = text.find('\n', i);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.emplace_back(text.substr(i, end - i));
        i = end;
    }
    return lines;
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> chunks;
    std::size_t i = 0;
    // Example with ',': "a,,b" gives {"a", "", "b"}, and "" gives {""}, so the result is never
    // empty.
    while (true) {
        const std::size_t at = text.find(sep, i);
        if (at == std::string_view::npos) {
            chunks.emplace_back(text.substr(i));
            return chunks;
        }
        chunks.emplace_back(text.substr(i, at - i));
        i = at + 1;
    }
}

std::string file_get_contents(const std::string& file, std::string_view encoding) {
    return read_text(file, encoding_from_name(encoding));
}

std::vector<std::string> file_get_contents(const std::string& file, as_lines_t, std::string_view encoding) {
    return split_lines(read_text(file, encoding_from_name(encoding)));
}

// Failures throw rather than return false, so the result is true whenever the call returns.
bool file_put_contents(const std::string& file, std::string_view s, std::string_view encoding) {
    write_text(file, s, encoding_from_name(encoding));
    return true;
}

void save_list(const std::vector<std::vector<Value>>& list, std::string_view title, const std::string& file,
               std::string_view encoding) {
    const Encoding enc = encoding_from_name(encoding);
    std::string text;
    // The title is tested stripped but written as given; a blank title writes no title line.
    if (!strip(title).empty()) {
        text.append(title);
        text += '\n';
    }
    for (const auto& record : list) {
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (i) text += ',';
            // Values are joined with no quoting or escaping.
            append_text(text, record[i]);
        }
        text += '\n';
    }
    write_text(file, text, enc);
}

std::vector<std::vector<std::string>> load_list(const std::string& file, std::int64_t start,
                                                std::string_view encoding) {
    const Encoding enc = encoding_from_name(encoding);
    std::vector<std::vector<std::string>> records;
    if (!path_exists(file)) return records;
    const std::string text = read_text(file, enc);
    // index counts every line, blank ones included, so the default start 1 skips exactly the first
    // line. A start of 0 or below keeps every line.
    std::int64_t index = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t lf = text.find('\n', i);
        const std::size_t end = lf == std::string::npos ? text.size() : lf;
        if (index >= start) {
            // After read_text there are no CR bytes left, so cutting at LF and stripping gives the
            // bare line.
            const std::string_view line = strip(std::string_view(text).substr(i, end - i));
            if (!line.empty()) records.push_back(split(line, ','));
        }
        if (lf == std::string::npos) break;
        i = lf + 1;
        ++index;
    }
    return records;
}

// ---- Rounding --------------------------------------------------------------------------------

std::optional<double> round_to(double v, double scale) noexcept {
    const double product = v * scale;
    if (!std::isfinite(product)) return std::nullopt;
    // Example: 0.125 at scale 100 gives the product 12.5, a tie, which rounds to the even 12, so
    // the result is 0.12.
    const double r = std::nearbyint(product) / scale;  // default rounding mode: ties to even
    // A negative result that rounds to zero, such as -0.001 at scale 100, yields -0.0; this turns
    // it into +0.0.
    return r == 0.0 ? 0.0 : r;
}

namespace {

Value rounded(const Value& value, double scale) noexcept {
    std::optional<double> r;
    if (value.is_double()) {
        r = round_to(value.raw_double(), scale);
    } else if (value.is_int() || value.is_bool()) {
        // An integer times the scale, rounded, divided by the scale is the integer itself; the
        // nearest double to it is the result (also past 2^53, where the product would round).
        r = static_cast<double>(value.as_int());
    }
    // Texts, none, lists and maps leave r empty, as does a non-finite product; all of them become
    // the integer 0, not a double.
    if (!r) return Value(std::int64_t{0});
    return Value(*r);
}

}  // namespace

Value float_2(const Value& value) noexcept { return rounded(value, 100.0); }
Value float_4(const Value& value) noexcept { return rounded(value, 10000.0); }

// ---- Codes, dates, folders, command line ---------------------------------------------------------

std::string code_6(const Value& code) {
    if (!code.is_text()) throw std::invalid_argument("code_6: the code must be a text, not " + to_text(code));
    const std::string_view s = code.text();
    std::size_t chars = 0;
    // Counts code points, not bytes, so a multi-byte character counts as one. Example: "1234" has
    // 4, giving "001234".
    for (std::size_t pos = 0; pos < s.size(); ++chars) next_code_point(s, pos);
    if (chars >= 6) return std::string(s);
    return std::string(6 - chars, '0') + std::string(s);
}

std::string _date_add(std::string_view date, std::int64_t n) { return add_days(date, n); }

std::string find_pre_date(const std::vector<std::string>& dates, std::string_view date) {
    if (dates.empty()) throw std::invalid_argument("find_pre_date: the sequence of dates is empty");
    const std::string* result = &dates.front();
    // Stops at the first element not below date; the scan assumes dates are in ascending text
    // order. Example: {"2020-01-02", "2020-01-05", "2020-01-09"} with "2020-01-06" gives
    // "2020-01-05".
    for (const std::string& d : dates) {
        if (d >= date) break;
        result = &d;
    }
    return *result;
}

std::string mksubdir(const Value& basedir, const Value& subdir, bool mkdir) {
    std::string dir = to_text(basedir);
    dir += '/';
    append_text(dir, subdir);
    // Only the last level is created; basedir has to exist already.
    if (mkdir && !path_exists(dir)) make_dir(dir);
    return dir;
}

Params _get_params(const std::vector<std::string>& words) {
    Params params;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        const std::size_t eq = w.find('=');
        if (eq == std::string::npos) {
            // Positions count every word, "k=v" ones included. Example: {"a", "x=1", "b"} gives 1
            // -> "a", "x" -> "1", 3 -> "b".
            params.set(ParamKey(static_cast<std::int64_t>(i + 1)), w);
        } else {
            const std::string_view sv(w);
            params.set(ParamKey(std::string(strip(sv.substr(0, eq)))), std::string(strip(sv.substr(eq + 1))));
        }
    }
    return params;
}

Params _get_params() {
    std::vector<std::string> words;
    try {
        const std::string raw = read_file_bytes("/proc/self/cmdline");
        // NUL-terminated words; the first is the program's own name.
        std::size_t i = 0;
        bool first = true;
        // The trailing NUL moves i to the end, so no empty last word is added; empty words inside
        // the list are kept.
        while (i < raw.size()) {
            std::size_t end = raw.find('\0', i);
            if (end == std::string::npos) end = raw.size();
            if (!first) words.emplace_back(raw, i, end - i);
            first = false;
            i = end + 1;
        }
    } catch (const std::exception&) {
        // No readable command line: no words.
    }
    return _get_params(words);
}

// ---- Further helpers ---------------------------------------------------------------------------

std::optional<std::string_view> day_folder(std::string_view code) noexcept {
    // substr clamps, so a code shorter than two characters just matches nothing.
    const std::string_view head = code.substr(0, 2);
    if (head == "60" || head == "68") return "shday";
    if (head == "00" || head == "30") return "szday";
    if (head == "sh" || head == "sz") return "zhishu";
    return std::nullopt;
}

std::string stock_dir(std::string_view head) {
    // "00", "30" and anything else: the Shenzhen folder.
    return "./stockhis/" + std::string(day_folder(head).value_or("szday"));
}

TextMap parse_param(const std::vector<std::string>& arr, std::size_t startidx) {
    TextMap out;
    for (std::size_t i = startidx; i < arr.size(); ++i) {
        const std::string& w = arr[i];
        const std::size_t eq = w.find('=');
        if (eq == std::string::npos)
            throw std::invalid_argument("parse_param: the word " + in_quotes(w) + " holds no '='");
        // Anything from a second '=' on is dropped. Example: "a=b=c" gives key "a" and value "b";
        // "=x" gives the empty key.
        const std::size_t eq2 = w.find('=', eq + 1);
        const std::size_t vend = eq2 == std::string::npos ? w.size() : eq2;
        out.set(w.substr(0, eq), w.substr(eq + 1, vend - eq - 1));
    }
    return out;
}

namespace {

// Index of the greatest element, the first one on ties; a not-a-number counts as the greatest
// (the first one found wins), as array arithmetic libraries do it.
std::size_t argmax_first(const std::vector<double>& v, std::size_t n) {
    // Only the first n elements are looked at, which lets cal_p_d search a prefix.
    std::size_t best = 0;
    for (std::size_t k = 1; k < n; ++k) {
        if (std::isnan(v[best])) break;
        if (std::isnan(v[k]) || v[k] > v[best]) best = k;
    }
    return best;
}

}  // namespace

double cal_p_d(const std::vector<double>& jz) {
    if (jz.empty()) throw std::invalid_argument("cal_p_d: the value curve is empty");
    const std::size_t n = jz.size();
    std::vector<double> fall(n);
    double peak = jz[0];
    for (std::size_t k = 0; k < n; ++k) {
        // Running maximum; a not-a-number, once met, stays.
        if (std::isnan(peak) || std::isnan(jz[k]))
            peak = std::numeric_limits<double>::quiet_NaN();
        else if (jz[k] > peak)
            peak = jz[k];
        // fall[k] is the drop of jz[k] below the highest value up to k.
        fall[k] = peak - jz[k];
    }
    // i is the point of the largest fall. Searching only jz[0 .. i-1] finds the peak before it,
    // which equals the running peak at i whenever that fall is positive. Example: {1, 3, 2, 4, 1}
    // gives falls {0, 0, 1, 0, 3}, i = 4, j = 3, and (4 - 1) / 4 = 0.75. With i = 0 the result is
    // 0 for any nonzero jz[0].
    const std::size_t i = argmax_first(fall, n);
    const std::size_t j = i == 0 ? 0 : argmax_first(jz, i);
    return (jz[j] - jz[i]) / jz[j];
}

void clear_dir(const std::string& dir) {
    if (!path_exists(dir)) {
        make_dir(dir);
        return;
    }
    // Remove a real folder with its contents, ignoring errors; a file, or a link, at the name
    // is left alone, so that the creation below fails on it.
    struct stat st {};
    // lstat does not follow links, so a link to a folder is not removed through. If the removal
    // leaves anything behind, the name still exists and make_dir throws.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    make_dir(dir);
}

OrderedMap<std::string, std::vector<std::string>> load_list_to_dict(const std::string& file, std::string_view key,
                                                                    std::string_view encoding) {
    const std::string text = read_text(file, encoding_from_name(encoding));
    // split returns at least one chunk, so lines[0] exists even for an empty file. A trailing LF
    // gives an empty last chunk, which the blank-line test skips.
    const std::vector<std::string> lines = split(text, '\n');
    const std::vector<std::string> titles = split(strip(lines[0]), ',');
    std::size_t pos = titles.size();
    for (std::size_t k = 0; k < titles.size(); ++k) {
        if (titles[k] == key) {
            pos = k;
            break;
        }
    }
    if (pos == titles.size())
        throw std::invalid_argument("load_list_to_dict: no title " + in_quotes(key) + " in " + file);
    OrderedMap<std::string, std::vector<std::string>> out;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        const std::string_view line = strip(lines[k]);
        if (line.empty()) continue;
        std::vector<std::string> record = split(line, ',');
        if (record.size() <= pos)
            throw std::out_of_range("load_list_to_dict: line " + std::to_string(k + 1) + " of " + file +
                                    " has no field " + std::to_string(pos + 1));
        std::string k_text = record[pos];
        out.set(std::move(k_text), std::move(record));
    }
    return out;
}

std::string list_to_str(const List& li) {
    std::string s;
    for (const Value& v : li) {
        // Example: {"", "", "a"} gives "a", while {"a", "", "b"} gives "a,,b".
        if (!s.empty()) s += ',';
        append_text(s, v);
    }
    return s;
}

std::string list_to_str(const std::vector<std::string>& li) {
    std::string s;
    for (const std::string& v : li) {
        if (!s.empty()) s += ',';
        s += v;
    }
    return s;
}

Value to_float(const Map& dict, std::string_view key, const Value& default_) {
    const Value* v = find_in(dict, key);
    // A falsy value, such as 0 or an empty text, returns default_ instead of a converted zero.
    if (!v || !v->truthy()) return default_;
    if (v->is_number()) return Value(v->as_double());
    if (v->is_text()) {
        if (auto d = parse_number(strip(v->text()))) return Value(*d);
        throw std::invalid_argument("could not convert string to float: " + in_quotes(v->text()));
    }
    throw std::invalid_argument("to_float: the value under " + in_quotes(key) + " is not a number: " + to_text(*v));
}

Value to_int(const Map& dict, std::string_view key, const Value& default_) {
    const Value* v = find_in(dict, key);
    if (!v || !v->truthy()) return default_;
    if (v->is_int() || v->is_bool()) return Value(v->as_int());
    if (v->is_double()) {
        // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        const double d = std::trunc(v->raw_double());
        // Every double in [-2^63, 2^63) is an int64; beyond that (and inf, nan) it is refused.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            throw std::invalid_argument("cannot convert " + to_text(*v) + " to an integer");
        return Value(static_cast<std::int64_t>(d));
    }
    if (v->is_text()) {
        if (auto i = parse_integer(strip(v->text()))) return Value(*i);
        throw std::invalid_argument("invalid literal for int() with base 10: " + in_quotes(v->text()));
    }
    throw std::invalid_argument("to_int: the value under " + in_quotes(key) + " is not a number: " + to_text(*v));
}

std::string strCrc(std::string_view s) {
    const char* secret = std::getenv("TAVREL_CRC_SECRET");
    if (!secret || !*secret)
        throw std::runtime_error(
            "strCrc: the environment variable TAVREL_CRC_SECRET (the check-code secret) is not set");
    if (!valid_utf8(s)) throw CodecError("strCrc: the text is not valid UTF-8");
    // The unique_ptr frees the digest context on every path, including the throw below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The secret bytes go in before the text, so the digest is over their concatenation; the
    // secret is read anew at each call.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), secret, std::strlen(secret)) != 1 ||
        EVP_DigestUpdate(ctx.get(), s.data(), s.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        throw std::runtime_error("strCrc: the MD5 digest failed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t{2} * len);
    // Each digest byte becomes two hex digits, high nibble first; MD5's 16 bytes give 32
    // characters.
    for (unsigned int k = 0; k < len; ++k) {
        out += hex[digest[k] >> 4];
        out += hex[digest[k] & 15];
    }
    return out;
}

TextMap _get_key_value(const std::vector<std::string>& input) {
    TextMap out;
    for (const std::string& raw : input) {
        // The whole text is stripped first, then cut at the first '=', so the value may itself
        // hold '='.
        const std::string_view t = strip(raw);
        const std::size_t eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        out.set(std::string(strip(t.substr(0, eq))), std::string(strip(t.substr(eq + 1))));
    }
    return out;
}

std::vector<std::int64_t> _get_equal_division(std::int64_t total, std::int64_t segs) {
    if (segs == 0) throw std::invalid_argument("_get_equal_division: segs is 0 (division by zero)");
    if (segs < 0) return {};  // no segment to make
    // Floor division; the remainder takes the sign of segs (here: positive).
    std::int64_t dv = total / segs;
    // In C++ the quotient truncates toward zero and the remainder takes the sign of total.
    // Example: -7 / 3 gives -2 remainder -1, adjusted to -3 remainder 2.
    std::int64_t rt = total % segs;
    if (rt != 0 && ((rt < 0) != (segs < 0))) {
        dv -= 1;
        rt += segs;
    }
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(segs));
    std::int64_t tick = 0;
    // The first rt segments get one extra element. Example: total 10, segs 3 gives dv 3, rt 1,
    // ends 4, 7, 10, and last indices {3, 6, 9}.
    for (std::int64_t k = 0; k < segs; ++k) {
        tick += dv;
        if (rt > 0) {
            tick += 1;
            rt -= 1;
        }
        std::int64_t last;
        if (__builtin_sub_overflow(tick, 1, &last))
            throw std::overflow_error("_get_equal_division: index out of range");
        out.push_back(last);
    }
    return out;
}

DateDicts date_dicts_where(std::string_view startdate, std::string_view enddate,
                           const std::function<bool(const std::string&)>& taken) {
    DateDicts out;
    std::int64_t day = parse_date_or_throw(startdate);
    std::int64_t number = 0;
    // Walks the day numbers one by one. Taken days get consecutive numbers from 0 and skipped days
    // get none. Example: start "2020-01-01", end "2020-01-04" with only 01 and 03 taken gives {01:
    // 0, 03: 1}. An end not after the start gives empty maps.
    while (true) {
        const std::string text = format_date(day);  // throws past 9999-12-31
        if (text >= enddate) return out;
        if (taken(text)) {
            out.date_to_idx.set(text, number);
            out.idx_to_date.set(number, text);
            ++number;
        }
        ++day;
    }
}

DateDicts _get_date_dict(std::string_view startdate, std::string_view enddate, const Map& dateidxs) {
    // One pass over the map up front, so that every day is a hash lookup.
    std::unordered_map<std::string_view, bool> truthy;
    // The string_view keys point into dateidxs, which outlives this call; date_dicts_where runs
    // the lambda only during the call.
    truthy.reserve(dateidxs.size());
    for (const auto& [k, v] : dateidxs) truthy.emplace(k, v.truthy());  // the first entry of a key wins
    return date_dicts_where(startdate, enddate, [&](const std::string& day) {
        auto it = truthy.find(day);
        return it != truthy.end() && it->second;
    });
}

void save_dict(const std::string& file, const Map& dict) {
    std::string text;
    // Keys are written as they are; a key holding '=' will be cut there by load_dict.
    for (const auto& [k, v] : dict) {
        text += k;
        text += '=';
        append_text(text, v);
        text += '\n';
    }
    write_text(file, text, Encoding::Gbk);
}

Map load_dict(const std::string& file) {
    if (!path_exists(file)) return {};
    OrderedMap<std::string, Value> out;
    // Values come back as texts, whatever type they were saved with.
    for (const std::string& raw : split_lines(read_text(file, Encoding::Gbk))) {
        const std::string_view line = strip(raw);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            out.set(line, Value(true));
        else
            out.set(line.substr(0, eq), Value(line.substr(eq + 1)));
    }
    return out.take_items();
}

bool is_empty_file(const std::string& file_path) {
    struct stat st {};
    // stat follows links, so the size is that of the target.
    if (::stat(file_path.c_str(), &st) != 0)
        throw std::runtime_error("cannot read the size of " + file_path + ": " + std::strerror(errno));
    return st.st_size < 8;
}

void _ex(const Value&) { std::exit(0); }

std::string add_a_day(std::string_view date_str, std::string_view date_format) {
    DateTime dt = parse_datetime(date_str, date_format);
    // Only the date fields change; time fields parsed by date_format are written back unchanged.
    // Example: "2021-12-31" gives "2022-01-01".
    const std::int64_t day = days_from_civil(dt.year, dt.month, dt.day) + 1;
    if (day > kLastDay) throw std::out_of_range("date value out of range: " + in_quotes(date_str) + " plus one day");
    const CivilDate c = civil_from_days(day);
    dt.year = c.year;
    dt.month = c.month;
    dt.day = c.day;
    return format_datetime(dt, date_format);
}

namespace {
double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

// ot is set at construction and again by start; cost reads nothing and reports nothing.
Costtime::Costtime() : ot(now_seconds()) {}
void Costtime::start() { ot = now_seconds(); }
void Costtime::cost(std::string_view) const {}

}  // namespace cf
