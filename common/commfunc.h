// The module's small free functions: whole text files, the comma-separated record list,
// rounding, stock codes and trade dates, folders, the command line, key-value files and a
// few sequence helpers.
//
// Nothing here keeps state between calls. Text files are decoded and encoded strictly
// (textcodec.h); they are read with CR LF, LF and a lone CR each as one line end and written
// with CR LF. Every file written whole goes to a temporary file in the same folder first and
// is renamed over the target, so a failed save leaves the old file as it was.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/orderedmap.h"
#include "common/textcodec.h"
#include "common/value.h"

namespace cf {

// ---- Maps of texts and of the command line (cf::OrderedMap, common/orderedmap.h) ----------------

using TextMap = OrderedMap<std::string, std::string>;

// Command-line map of `_get_params`: position keys (integers) and text keys never collide.
using ParamKey = std::variant<std::int64_t, std::string>;
class Params : public OrderedMap<ParamKey, std::string> {
public:
    const std::string* get(std::string_view key) const { return OrderedMap::get(ParamKey(std::string(key))); }
    const std::string* get(std::int64_t position) const { return OrderedMap::get(ParamKey(position)); }
};

// ---- Text files ----------------------------------------------------------------------------

// The whole file, decoded strictly in `encoding`, line ends normalized to LF. Throws
// std::runtime_error when the file cannot be read and CodecError when it does not decode.
std::string read_text(const std::string& file, Encoding encoding);
// The bytes `write_text` writes for `text` into `file`: LF written as CR LF, encoded whole.
// Throws CodecError naming `file` when the text cannot be encoded.
std::string text_bytes(const std::string& file, std::string_view text, Encoding encoding);
// Encodes `text` whole (LF written as CR LF), then replaces `file` with it atomically.
void write_text(const std::string& file, std::string_view text, Encoding encoding);

// Splits at every occurrence of `sep` (n separators give n + 1 chunks, empty ones included).
std::vector<std::string> split(std::string_view text, char sep);

// `read_text` with the encoding given by its name.
std::string file_get_contents(const std::string& file, std::string_view encoding = "gbk");

// Records of the lines from index `start` on (blank lines skipped), each split at every ",".
// A missing file gives no record.
std::vector<std::vector<std::string>> load_list(const std::string& file, std::int64_t start = 1,
                                                std::string_view encoding = "gbk");

// ---- Rounding --------------------------------------------------------------------------------

// v * scale rounded to the nearest integer (a tie to the even one), divided by scale; a zero
// result is +0.0. No value when the product is not finite.
std::optional<double> round_to(double v, double scale) noexcept;

// The double rounded to 2 (4) decimals, or the integer 0 when the value cannot be rounded
// (a text, none, a list or map, not-a-number, an infinity, an overflowing product).
Value float_2(const Value& value) noexcept;
Value float_4(const Value& value) noexcept;

// ---- Codes, dates, folders, command line ---------------------------------------------------------

// `code` left-padded with "0" to six characters (longer codes unchanged); throws
// std::invalid_argument when `code` is not a text.
std::string code_6(const Value& code);

// `date` ("%Y-%m-%d", month and day of one or two digits) plus `n` days, as "%Y-%m-%d".
std::string _date_add(std::string_view date, std::int64_t n = 1);

// The element of `dates` just before the first one that is >= `date` (text order); the first
// element when there is none before it. Throws std::invalid_argument for an empty `dates`.
std::string find_pre_date(const std::vector<std::string>& dates, std::string_view date);

// basedir + "/" + subdir (text forms); creates that one folder when `mkdir` is true and
// nothing exists there. Throws std::runtime_error when the folder cannot be created.
std::string mksubdir(const Value& basedir, const Value& subdir, bool mkdir = true);

// The command line's words after the program's name (read from /proc/self/cmdline): "k=v"
// words under the text key k (both stripped), other words under their position (1 = first).
Params _get_params();
Params _get_params(const std::vector<std::string>& words_after_program_name);

// The folder below stockhis that holds a code's day file, by the code's first two characters:
// "shday" for 60 and 68, "szday" for 00 and 30, "zhishu" for the indices (sh, sz); nothing for
// any other code. The one table of this choice in the program.
std::optional<std::string_view> day_folder(std::string_view code) noexcept;

// ==== Kept for callers =========================================================================
// Nothing in the program calls the helpers from here on (its tests do). They are kept because
// they belong to the helper set that callers of this module use.

// ---- Text files ----------------------------------------------------------------------------

inline constexpr struct as_lines_t {
} as_lines{};

// Splits a text into lines that keep their "\n"; a last line without one is kept as it is,
// and an empty text gives no line.
std::vector<std::string> split_lines(std::string_view text);

// The whole file as `split_lines` gives it.
std::vector<std::string> file_get_contents(const std::string& file, as_lines_t, std::string_view encoding = "gbk");
bool file_put_contents(const std::string& file, std::string_view s, std::string_view encoding = "gbk");

// Records are written with the default text form of each value, joined by ",".
void save_list(const std::vector<std::vector<Value>>& list, std::string_view title, const std::string& file,
               std::string_view encoding = "gbk");

// ---- Folders ---------------------------------------------------------------------------------

// Day-file folder of the market-data store for a code's first two characters (`day_folder`);
// the Shenzhen folder for any other code.
std::string stock_dir(std::string_view head);

// ---- Further helpers ---------------------------------------------------------------------------

// "k=v" words from index `startidx` on: key the first chunk, value the second (later chunks
// dropped, nothing stripped). Throws std::invalid_argument for a word without "=".
TextMap parse_param(const std::vector<std::string>& arr, std::size_t startidx = 0);

// Largest fall of a value curve below its running peak, as a fraction of that peak.
// Throws std::invalid_argument for an empty curve.
double cal_p_d(const std::vector<double>& jz);

// Creates `dir`, or removes it with its contents and creates it again, empty.
void clear_dir(const std::string& dir);

// Records of a titled file, keyed by the field under the title `key`.
OrderedMap<std::string, std::vector<std::string>> load_list_to_dict(const std::string& file, std::string_view key,
                                                                    std::string_view encoding = "gbk");

// Text forms joined by ","; no "," is put in while the text built so far is empty.
std::string list_to_str(const List& li);
std::string list_to_str(const std::vector<std::string>& li);

// The value under `key` as a double (integer), when present and truthy; else `default_`
// unchanged. A text is parsed (white space around it allowed); one that does not convert
// throws std::invalid_argument.
Value to_float(const Map& dict, std::string_view key, const Value& default_);
Value to_int(const Map& dict, std::string_view key, const Value& default_);

// Keyed check code: MD5 over the UTF-8 of secret + s, 32 lower-case hex digits. The secret is
// read from the environment variable TAVREL_CRC_SECRET at each call.
std::string strCrc(std::string_view s);

// Texts "k = v" (stripped, cut at the first "=", both parts stripped); texts without "=" skipped.
TextMap _get_key_value(const std::vector<std::string>& input);

// The last index of each of `segs` near-equal consecutive segments of 0 .. total-1.
// Throws std::invalid_argument for `segs` 0.
std::vector<std::int64_t> _get_equal_division(std::int64_t total, std::int64_t segs);

// Compact calendar of the days from `startdate` (included) to `enddate` (excluded, text
// order) that the date map holds with a truthy value.
struct DateDicts {
    OrderedMap<std::string, std::int64_t> date_to_idx;
    OrderedMap<std::int64_t, std::string> idx_to_date;
};
DateDicts date_dicts_where(std::string_view startdate, std::string_view enddate,
                           const std::function<bool(const std::string&)>& taken);
DateDicts _get_date_dict(std::string_view startdate, std::string_view enddate, const Map& dateidxs);

namespace detail {
inline bool truthy_of(const Value& v) noexcept { return v.truthy(); }
template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>
bool truthy_of(T v) noexcept {
    return v != 0;
}
inline bool truthy_of(const std::string& v) noexcept { return !v.empty(); }
}  // namespace detail

// Any associative container of date text -> number or Value (std::map, std::unordered_map,
// OrderedMap).
template <class M>
DateDicts _get_date_dict(std::string_view startdate, std::string_view enddate, const M& dateidxs) {
    return date_dicts_where(startdate, enddate, [&](const std::string& day) {
        auto it = dateidxs.find(day);
        return it != dateidxs.end() && detail::truthy_of(it->second);
    });
}

// First index i with v <= arr[i]; the last index when there is none.
template <class T, class U>
std::int64_t _array_pos(const std::vector<T>& arr, const U& v) {
    if (arr.empty()) throw std::invalid_argument("_array_pos: empty sequence");
    for (std::size_t i = 0; i < arr.size(); ++i)
        if (v <= arr[i]) return static_cast<std::int64_t>(i);
    return static_cast<std::int64_t>(arr.size()) - 1;
}

// One "key=value" line per entry, in entry order, GBK, CR LF.
void save_dict(const std::string& file, const Map& dict);
// Entries of a key-value file: "k=v" lines give the text v, other lines (the whole stripped
// line as key) the value true. A missing file gives an empty map.
Map load_dict(const std::string& file);

// True when the file holds fewer than 8 bytes; throws std::runtime_error when it is missing.
bool is_empty_file(const std::string& file_path);

// `n` copies of `v` (empty for n <= 0). Values are copied, not shared; since they are
// immutable, n copies behave as n references to one object would.
template <class T>
std::vector<T> null_list(std::int64_t n, const T& v) {
    if (n <= 0) return {};
    return std::vector<T>(static_cast<std::size_t>(n), v);
}

// Ends the program with exit status 0; `msg` is not used.
[[noreturn]] void _ex(const Value& msg);

// Index of the first element equal to `el`, else -1.
template <class T, class U>
std::int64_t find_el_in_list(const std::vector<T>& lst, const U& el) {
    for (std::size_t i = 0; i < lst.size(); ++i)
        if (lst[i] == el) return static_cast<std::int64_t>(i);
    return -1;
}

// `date_str` read by `date_format`, plus one day, written by `date_format` (directives
// %Y %m %d %H %M %S %%).
std::string add_a_day(std::string_view date_str, std::string_view date_format = "%Y-%m-%d");

// A stopwatch whose report is silent.
class Costtime {
public:
    double ot;  // start time, seconds since the epoch

    Costtime();
    void start();
    void cost(std::string_view msg = "") const;
};

}  // namespace cf
