// Randomized tests of the CSV table and of the text-to-number rule, with fixed seeds.
//
// The table is built from random files of CSV-like bytes (GBK and UTF-8 characters, commas,
// every kind of line end, digits, signs, underscores) and compared with a plain reference
// loader written from the loading rules; then random operations run on it, each of which must
// either work or throw std::runtime_error and keep the table's invariants.
#include "common/tinypd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/textcodec.h"
#include "support/tempdir.h"

namespace {

using cf::tinypd;
using cf::Value;
using Names = std::vector<std::string>;

// Texts are quoted so that a text cell and a number with the same digits show differently.
std::string show(const Value& v) {
    if (v.is_text()) return "'" + v.str() + "'";
    return cf::to_text(v);
}

// ---------------------------------------------------------------------------------------------
// Random CSV-like bytes

class Gen {
public:
    // A fixed seed makes every run produce the same files and operations.
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    // Uniform in [0, n - 1]; callers always pass n of at least 1.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

    // One piece of a file. `gbk` chooses which multi-byte characters appear.
    std::string piece(bool gbk) {
        // Commas and newlines appear more than once so that they come up more often than the other
        // tokens.
        static const char* const common[] = {",", ",", ",", "\n",  "\n",  "\r\n", "\r",   " ", "\t", "_",  "+",   "-",
                                             ".", "e", "E", "nan", "inf", "date", "code", "x", "\"", "\v", "\x1f"};
        // Out of ten draws: three pick a token from the list, three an ASCII digit, one a
        // multi-byte character or stray byte, one a fixed header word, and two any byte below
        // 0x80, control bytes included.
        switch (below(10)) {
            case 0:
            case 1:
            case 2: return common[below(std::size(common))];
            case 3:
            case 4:
            case 5: return std::string(1, static_cast<char>('0' + below(10)));
            case 6:
                if (gbk) {
                    // A GBK double-byte character (mostly valid) or a stray byte.
                    if (chance(90)) {
                        std::string s;
                        // Lead byte in 0x81 to 0xFE and trail byte in 0x40 to 0xFE. A trail of
                        // 0x7F is moved to 0x80 because the GBK double-byte range skips 0x7F.
                        s += static_cast<char>(0x81 + below(0x7E));
                        unsigned t = 0x40 + static_cast<unsigned>(below(0xBF));
                        if (t == 0x7F) t = 0x80;
                        s += static_cast<char>(t);
                        return s;
                    }
                    // A lone high byte, which may leave the file undecodable.
                    return std::string(1, static_cast<char>(0x80 + below(0x80)));
                } else {
                    static const char* const utf8[] = {"\xe3\x80\x80", "\xc2\xa0",     "\xef\xbc\x91",
                                                       "\xd9\xa3",     "\xe4\xb8\xad", "\xef\xbb\xbf",
                                                       "\xe2\x80\xa8", "\xc2\x85",     "\xf0\x9f\x98\x80"};
                    // Mostly one of the listed well-formed sequences; otherwise a stray high byte
                    // that breaks UTF-8.
                    if (chance(95)) return utf8[below(std::size(utf8))];
                    return std::string(1, static_cast<char>(0x80 + below(0x80)));
                }
            case 7: return gbk ? "\xb4\xfa\xc2\xeb" : "\xe4\xbb\xa3\xe7\xa0\x81";  // 代码
            // Values 8 and 9 of the switch give any byte below 0x80.
            default: return std::string(1, static_cast<char>(below(0x80)));
        }
    }

    // Between 0 and 59 pieces, so an empty file comes up too.
    std::string file(bool gbk) {
        std::string s;
        const std::size_t n = below(60);
        for (std::size_t i = 0; i < n; ++i) s += piece(gbk);
        return s;
    }

    // A header and rows of cells that mostly fit it, so that tables with rows come out.
    std::string structured_file(bool gbk) {
        // A blank name, a name with a leading space and a repeated a exercise the header rules.
        static const char* const names[] = {"date", "code", "x", "a", "", " b", "a"};
        static const char* const ends[] = {"\n", "\r\n", "\r", "\n\n", " \n"};
        // The header has one to four names.
        const std::size_t k = 1 + below(4);
        std::string s;
        for (std::size_t i = 0; i < k; ++i) {
            if (i > 0) s += ',';
            s += chance(10) ? (gbk ? std::string("\xb4\xfa\xc2\xeb") : std::string("\xe4\xbb\xa3\xe7\xa0\x81"))
                            : std::string(names[below(std::size(names))]);
        }
        // Zero to seven rows, each started by a line end drawn from ends.
        const std::size_t rows = below(8);
        for (std::size_t r = 0; r < rows; ++r) {
            s += ends[below(std::size(ends))];
            // Most rows have one to k cells. About three in a hundred get k + 1, which fails the
            // load.
            const std::size_t cells = chance(97) ? 1 + below(k) : k + 1;
            for (std::size_t c = 0; c < cells; ++c) {
                if (c > 0) s += ',';
                if (chance(60)) {
                    // Mostly decodable: an undecodable cell fails the whole file.
                    std::string t = number_text();
                    // In GBK mode an ASCII-only cell is sure to decode; in UTF-8 mode valid_utf8
                    // checks the cell.
                    const bool clean = gbk ? std::all_of(t.begin(), t.end(), [](char ch) { return (ch & 0x80) == 0; })
                                           : cf::valid_utf8(t);
                    // About one undecodable cell in twenty still gets through, so failing loads
                    // keep appearing.
                    if (clean || chance(5)) s += t;
                } else {
                    const std::size_t n = below(4);
                    for (std::size_t i = 0; i < n; ++i) {
                        std::string p = piece(gbk);
                        // Pieces holding a comma or a line end are skipped so the row keeps the
                        // cell count chosen for it.
                        if (p.find_first_of(",\r\n") == std::string::npos) s += p;
                    }
                }
            }
        }
        // Half the files end with a line end and half end on the last cell.
        if (chance(50)) s += ends[below(std::size(ends))];
        return s;
    }

    std::string number_text() {
        // Digits, underscores, signs, word fragments, non-ASCII digits, a truncated sequence, a
        // stray byte and long digit runs and exponents. Joined at random, they hit the edges of
        // the number rule.
        static const char* const parts[] = {"0",
                                            "1",
                                            "2",
                                            "9",
                                            "5",
                                            "_",
                                            "_",
                                            ".",
                                            ".",
                                            "e",
                                            "E",
                                            "+",
                                            "-",
                                            "inf",
                                            "INF",
                                            "inity",
                                            "nan",
                                            "NaN",
                                            "n",
                                            "a",
                                            "i",
                                            "f",
                                            "x",
                                            " ",
                                            "\xef\xbc\x91",
                                            "\xd9\xa3",
                                            "\xe0\xa5\xaa",
                                            "\xe4\xb8\xad",
                                            "\xe3\x80\x80",
                                            "\xef\xbc",
                                            "\xff",
                                            "00000000000000000000",
                                            "999999999999999999999",
                                            "e400",
                                            "e-400",
                                            "e99999999999999999999"};
        std::string s;
        // Zero to seven parts, so the empty text is drawn as well.
        const std::size_t n = below(8);
        for (std::size_t i = 0; i < n; ++i) s += parts[below(std::size(parts))];
        return s;
    }

private:
    std::mt19937_64 rng_;
};

// ---------------------------------------------------------------------------------------------
// Reference loader: the loading rules, written plainly.

struct Reference {
    // False when the load must print its failure line.
    bool ok = true;
    std::optional<Names> columns;
    std::vector<std::pair<std::string, std::vector<std::string>>> data;  // cells by `show`
    // Expected len after a successful load.
    std::int64_t len = 0;
};

// Rebuilds the expected table step by step, using the same decoding, stripping and number helpers
// the tests treat as the rules.
Reference reference_load(const std::string& bytes, cf::Encoding enc, const tinypd::Dtype& dtype) {
    Reference r;
    std::string text;
    try {
        text = cf::normalize_newlines(cf::decode(bytes, enc));
    } catch (const std::exception&) {
        // A file that doesn't decode fails before any header is read, so columns stays unset.
        r.ok = false;
        return r;
    }
    // An empty decoded file succeeds with no column list and no data.
    if (text.empty()) return r;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits on newlines after normalization. A final newline adds no empty line, because the loop
    // stops once start reaches the end: "a\n1\n" gives a and 1.
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos) lf = text.size();
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    // Keeps empty fields, so ",," gives three empty strings and a text without commas gives
    // itself.
    auto split = [](std::string_view s) {
        std::vector<std::string> out;
        std::size_t b = 0;
        for (;;) {
            const std::size_t c = s.find(',', b);
            out.emplace_back(s.substr(b, c == std::string_view::npos ? std::string_view::npos : c - b));
            if (c == std::string_view::npos) return out;
            b = c + 1;
        }
    };
    // The header comes from the stripped first line but its names aren't stripped again, so "
    // date , open " gives "date " and " open".
    const std::vector<std::string> header = split(cf::strip(lines[0]));
    // The raw header stands as the column list until the load succeeds, which is what a failed
    // load shows.
    r.columns = header;
    // Finds a column by name or appends it. This keeps first-seen order and lets a repeated name
    // share one column.
    auto column = [&](const std::string& name) -> std::vector<std::string>& {
        for (auto& e : r.data)
            if (e.first == name) return e.second;
        r.data.emplace_back(name, std::vector<std::string>{});
        return r.data.back().second;
    };
    // A name that strips to nothing gets no column.
    for (const std::string& h : header)
        if (!cf::strip(h).empty()) column(h);
    for (std::size_t l = 1; l < lines.size(); ++l) {
        const std::string_view line = cf::strip(lines[l]);
        // Lines that strip to nothing are skipped.
        if (line.empty()) continue;
        const std::vector<std::string> cells = split(line);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // A cell beyond the header width fails the whole load, with every cell stored so far,
            // this row's included, left in place.
            if (i >= header.size()) {
                r.ok = false;
                return r;
            }
            // Cells under a blank name are dropped.
            if (cf::strip(header[i]).empty()) continue;
            const std::string_view cell = cf::strip(cells[i]);
            Value v;
            // A converter named in the dtype decides the value, and its failure fails the load.
            // Otherwise the cell becomes a number if the number rule accepts it and text if not.
            if (const tinypd::Converter* conv = dtype.get(header[i])) {
                try {
                    v = (*conv)(cell);
                } catch (const std::exception&) {
                    r.ok = false;
                    return r;
                }
            } else if (auto num = cf::parse_number(cell)) {
                v = Value(*num);
            } else {
                v = Value(cell);
            }
            column(header[i]).push_back(show(v));
        }
    }
    // Only on success does the column list become the names that got a column.
    Names names;
    for (const auto& e : r.data) names.push_back(e.first);
    r.columns = names;
    // A header with no usable name fails even though nothing else went wrong. For example, "\n\n"
    // gives an empty name list.
    if (r.data.empty()) {
        r.ok = false;
        return r;
    }
    // len is the first column's cell count, even when later columns are shorter or a repeated name
    // made the first one longer.
    r.len = static_cast<std::int64_t>(r.data.front().second.size());
    return r;
}

// ids must have len entries, each a valid index into the first column, and must rise strictly.
void check_invariants(const tinypd& t) {
    ASSERT_EQ(t.len, static_cast<std::int64_t>(t.ids.size()));
    if (t.ids.empty()) return;
    ASSERT_FALSE(t.data.empty());
    // Bounds come from the first column only, the one that sets len at load time.
    const auto first = static_cast<std::int64_t>(t.data.begin()->second.size());
    for (std::size_t i = 0; i < t.ids.size(); ++i) {
        ASSERT_GE(t.ids[i], 0);
        ASSERT_LT(t.ids[i], first);
        if (i > 0) {
            ASSERT_LT(t.ids[i - 1], t.ids[i]);  // filters keep file order
        }
    }
}

// Mixes doubles, integers, empty text, random text, a list and none.
Value random_value(Gen& g, const tinypd& t) {
    switch (g.below(7)) {
        case 0: return Value(static_cast<double>(g.below(20)) - 5.0);
        case 1: return Value(static_cast<std::int64_t>(g.below(10)));
        case 2: return Value("");
        case 3: return Value(g.piece(false));
        case 4: return Value(cf::List{Value(1.0), Value(""), Value("x")});
        case 5: return Value();
        // The default branch takes an existing cell, so equality and in tests sometimes match.
        default: {
            // Some cell of the table, so that equality tests hit.
            if (t.data.empty()) return Value(1.0);
            const auto& col = (t.data.begin() + static_cast<std::ptrdiff_t>(g.below(t.data.size())))->second;
            if (col.empty()) return Value(1.0);
            return col[g.below(col.size())];
        }
    }
}

std::string random_column(Gen& g, const tinypd& t) {
    // About one name in seven is unknown, to reach the error paths.
    if (t.data.empty() || g.chance(15)) return "nope";
    return (t.data.begin() + static_cast<std::ptrdiff_t>(g.below(t.data.size())))->first;
}

std::optional<Names> random_names(Gen& g, const tinypd& t) {
    // nullopt means every listed column. Otherwise zero to two names, so an empty list also
    // occurs.
    if (g.chance(40)) return std::nullopt;
    Names n;
    const std::size_t k = g.below(3);
    for (std::size_t i = 0; i < k; ++i) n.push_back(random_column(g, t));
    return n;
}

// Runs one random operation; it either works or throws std::runtime_error, and a throwing
// filter leaves `ids` as it was.
void random_operation(Gen& g, tinypd& t) {
    // Includes "~", an operator compare doesn't know.
    static const char* const ops[] = {"==", ">=", "<=", "!=", "<", ">", "in", "not in", "~"};
    const std::string op = ops[g.below(std::size(ops))];
    // Positions run from -3 to ids.size() + 2, shifted down by len one time in five. With four
    // rows that gives -3 to 6, or -7 to 2.
    const auto pos = [&] {
        return static_cast<std::int64_t>(g.below(t.ids.size() + 6)) - 3 - (g.chance(20) ? t.len : 0);
    };
    // A snapshot for checking that a throwing or read-only call leaves ids alone.
    const std::vector<std::int64_t> before = t.ids;
    const int which = static_cast<int>(g.below(12));
    bool filter = false;
    try {
        switch (which) {
            case 0: (void)t.get_col(random_column(g, t), pos(), pos()); break;
            case 1: (void)t.get_row(pos(), random_names(g, t)); break;
            case 2: (void)t.get_data(pos(), pos(), random_names(g, t)); break;
            case 3: (void)t.get_value(pos(), random_column(g, t)); break;
            case 4: (void)t.get_ids({pos(), pos()}, random_names(g, t)); break;
            case 5: (void)tinypd::compare(random_value(g, t), op, random_value(g, t)); break;
            case 6:
                filter = true;
                t.drop(random_column(g, t), op, random_value(g, t));
                break;
            case 7:
                filter = true;
                t.pick(random_column(g, t), op, random_value(g, t));
                break;
            case 8:
                filter = true;
                t.drops(random_names(g, t), op, random_value(g, t));
                break;
            case 9: t.dropcol(random_column(g, t)); break;
            default: {
                // Starts from the current ids and sometimes adds a row number from -10 to 39,
                // which may not exist.
                std::vector<std::int64_t> in = t.ids;
                if (g.chance(30)) in.push_back(static_cast<std::int64_t>(g.below(50)) - 10);
                const auto out = t.filter_ids(in, random_column(g, t), op, random_value(g, t));
                ASSERT_LE(out.size(), in.size());
                // filter_ids returns its result and must never touch the table's own ids.
                ASSERT_EQ(t.ids, before);
                break;
            }
        }
        // A filter that succeeds may only remove rows.
        if (filter) {
            ASSERT_LE(t.ids.size(), before.size());
        }
    } catch (const std::runtime_error&) {
        ASSERT_EQ(t.ids, before) << "operation " << which << " threw and changed the table";
    }
    // Invariants must hold whether the call worked or threw.
    check_invariants(t);
}

void check_one_file(const testsupport::TempDir& dir, const std::string& bytes, bool gbk, int dtype_kind, Gen& g) {
    const std::string path = dir.write_bytes("f.csv", bytes);
    std::optional<tinypd::Dtype> dtype;
    // Kind 0 passes no dtype, 1 an empty one, 2 text converters for two names, and 3 a converter
    // for x that returns the cell length and throws on any 9.
    switch (dtype_kind) {
        case 0: break;
        case 1: dtype = tinypd::Dtype{}; break;
        case 2: dtype = tinypd::Dtype{{"x", tinypd::text}, {"代码", tinypd::text}}; break;
        default:
            dtype = tinypd::Dtype{{"x", [](std::string_view s) -> Value {
                                       if (s.find('9') != std::string_view::npos) throw std::runtime_error("nine");
                                       return Value(static_cast<std::int64_t>(s.size()));
                                   }}};
    }
    // The reference needs the converters actually in use; without a dtype that is the default set.
    const tinypd::Dtype used = dtype ? *dtype : tinypd::default_dtype();

    testing::internal::CaptureStdout();
    std::optional<tinypd> t;
    try {
        // A failed load must print, not throw, so any exception here fails the test.
        t.emplace(path, gbk ? "gbk" : "utf-8", dtype);
    } catch (...) {
        (void)testing::internal::GetCapturedStdout();
        FAIL() << "construction threw";
    }
    const std::string printed = testing::internal::GetCapturedStdout();

    const Reference ref = reference_load(bytes, gbk ? cf::Encoding::Gbk : cf::Encoding::Utf8, used);
    if (ref.ok) {
        ASSERT_EQ(printed, "");
    } else {
        // rfind with position 0 tests that printed starts with the prefix; the next check allows
        // only the final newline.
        ASSERT_EQ(printed.rfind("Exception create tinypd ", 0), 0u) << printed;
        ASSERT_EQ(printed.find('\n'), printed.size() - 1) << printed;
    }
    ASSERT_EQ(t->columns, ref.columns);
    // A failed load must leave len at 0 whatever the reference counted.
    ASSERT_EQ(t->len, ref.ok ? ref.len : 0);
    ASSERT_EQ(t->data.size(), ref.data.size());
    auto it = t->data.begin();
    for (const auto& [name, cells] : ref.data) {
        ASSERT_EQ(it->first, name);
        std::vector<std::string> got;
        for (const Value& v : it->second) got.push_back(show(v));
        ASSERT_EQ(got, cells) << "column " << name;
        ++it;
    }
    check_invariants(*t);

    // ASSERT inside a helper returns only from the helper, so the loop checks for a fatal failure
    // after each operation.
    for (int i = 0; i < 12; ++i) {
        random_operation(g, *t);
        if (testing::Test::HasFatalFailure()) return;
    }
}

// Printable ASCII other than backslash stays; every other byte becomes \xNN, so traces of binary
// files stay readable.
std::string escaped(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Files that once broke the table (or came close); kept so they keep being checked.
const char* const kFileRegressions[] = {
    "",
    "\n",
    "\r",
    "\r\n",
    "\n\r",
    "\r\r\n",
    ",",
    ",\n,,",
    "a\n,",
    "a,\n1,2,3\n",
    "a\n\xb4",
    "\x80",
    "a,a,a\n1,2,3\n4\n",
    " \n1\n",
    "\xef\xbb\xbf\n",
    "a\r\r1",
    "a\n\xe3\x80\x80\n1",
};

TEST(TinypdFuzz, RandomFilesLoadLikeTheReferenceAndOperationsKeepInvariants) {
    testsupport::TempDir dir;
    // One generator drives files, dtype kinds and operations alike, so this seed fixes the whole
    // run.
    Gen g(20240611);
    for (const char* reg : kFileRegressions) {
        for (int gbk = 0; gbk < 2; ++gbk) {
            SCOPED_TRACE("regression file \"" + escaped(reg) + "\"");
            // Each regression file is tried as GBK and as UTF-8, with no dtype.
            check_one_file(dir, reg, gbk == 1, 0, g);
            if (HasFatalFailure()) return;
        }
    }
    for (int round = 0; round < 1500; ++round) {
        const bool gbk = g.chance(50);
        // Half the rounds use loose random bytes and half use files shaped like a header with
        // rows.
        const std::string bytes = g.chance(50) ? g.file(gbk) : g.structured_file(gbk);
        const int dtype_kind = static_cast<int>(g.below(4));
        SCOPED_TRACE("round " + std::to_string(round) + (gbk ? " gbk" : " utf-8") + " dtype " +
                     std::to_string(dtype_kind) + " file \"" + escaped(bytes) + "\"");
        check_one_file(dir, bytes, gbk, dtype_kind, g);
        if (HasFatalFailure()) return;
    }
}

// Plain decimal cells take a shortcut in the loader; they must read exactly as the number rule
// reads them, at the edges of the shortcut too (19 and 20 digits, 2^53, 22 and 23 decimals).
TEST(TinypdFuzz, DecimalCellsReadAsTheNumberRuleReadsThem) {
    // Fixed texts at the edges the comment names, followed by random decimals.
    std::vector<std::string> texts = {"9007199254740992",
                                      "9007199254740993",
                                      "9007199254740991.5",
                                      "-0",
                                      "+0.",
                                      "-.0",
                                      "0.1",
                                      "0.30000000000000004",
                                      "1234567890123456789",
                                      "12345678901234567890",
                                      "0.0000000000000000000001",
                                      "0.00000000000000000000001",
                                      "4.35",
                                      "1e5",
                                      "00012.5000",
                                      "-9007199254740993.0"};
    std::mt19937_64 rng(4242);
    for (int i = 0; i < 20000; ++i) {
        std::string t;
        // A quarter of the texts get a sign.
        if (rng() % 4 == 0) t += (rng() % 2) ? '-' : '+';
        // Zero to twenty integer digits. The first is 0, 1 or 2, so leading zeros appear.
        const int int_digits = static_cast<int>(rng() % 21);
        // Texts such as "", "+" or "." come out too; the number rule rejects them and they must
        // load as text.
        const int frac_digits = rng() % 3 == 0 ? -1 : static_cast<int>(rng() % 24);  // -1: no point
        for (int d = 0; d < int_digits; ++d) t += static_cast<char>('0' + (rng() % (d == 0 ? 3 : 10)));
        if (frac_digits >= 0) {
            t += '.';
            for (int d = 0; d < frac_digits; ++d) t += static_cast<char>('0' + rng() % 10);
        }
        texts.push_back(t);
    }
    std::string csv = "k,v\n";
    // Each text is the second cell of its own row, under column v.
    for (const std::string& t : texts) csv += "r," + t + "\n";
    testsupport::TempDir dir;
    const std::string path = dir.write_bytes("d.csv", csv);
    testing::internal::CaptureStdout();
    tinypd table(path);
    // Nothing may be printed; every text here must load.
    ASSERT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto cells = table.get_col("v");
    std::size_t n = 0;
    for (const std::string& t : texts) {
        ASSERT_LT(n, cells.size());
        const Value& cell = cells[n++];
        const std::optional<double> want = cf::parse_number(t);
        SCOPED_TRACE("text \"" + t + "\"");
        if (!want) {
            ASSERT_TRUE(cell.is_text());
            continue;
        }
        ASSERT_TRUE(cell.is_double());
        const double got = cell.raw_double();
        // Bytes are compared, not values, so -0.0 and 0.0 are told apart.
        ASSERT_EQ(std::memcmp(&got, &*want, sizeof got), 0) << got << " vs " << *want;
    }
    // Every cell was matched to one text, none left over.
    ASSERT_EQ(n, cells.size());
}

// ---------------------------------------------------------------------------------------------
// Text-to-number rule against a reference grammar

int digit_value(char32_t cp) {
    if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
    if (cp >= 0xFF10 && cp <= 0xFF19) return static_cast<int>(cp - 0xFF10);  // full-width
    if (cp >= 0x0660 && cp <= 0x0669) return static_cast<int>(cp - 0x0660);  // Arabic-Indic
    if (cp >= 0x0966 && cp <= 0x096F) return static_cast<int>(cp - 0x0966);  // Devanagari
    return -1;
}

// The text as ASCII with every decimal digit mapped to '0'-'9'; nullopt when it holds any other
// non-ASCII character or is not well-formed UTF-8.
std::optional<std::string> ascii_form(std::string_view s) {
    if (!cf::valid_utf8(s)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        // next_code_point returns the code point at i and moves i past it.
        const char32_t cp = cf::next_code_point(s, i);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        const int d = digit_value(cp);
        if (d < 0) return std::nullopt;
        out += static_cast<char>('0' + d);
    }
    return out;
}

bool is_d(char c) { return c >= '0' && c <= '9'; }

// A run of digits with single underscores between digits; advances i past it.
bool digit_run(const std::string& s, std::size_t& i) {
    if (i >= s.size() || !is_d(s[i])) return false;
    ++i;
    while (i < s.size()) {
        if (is_d(s[i])) {
            ++i;
        } else if (s[i] == '_' && i + 1 < s.size() && is_d(s[i + 1])) {
            i += 2;
        } else {
            break;
        }
    }
    return true;
}

// Accepts an optional sign, then either inf, infinity or nan in any case, or digits with an
// optional point and fraction, at least one side present. An optional exponent may follow with its
// own sign and required digits. The whole text must be used, so ".5" and "12." pass and "." fails.
bool grammar_accepts(const std::string& s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::string word;
    for (std::size_t k = i; k < s.size(); ++k)
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
    // The word test covers the whole rest of the text, so "infi" falls through to the digit rule
    // and fails.
    if (word == "inf" || word == "infinity" || word == "nan") return true;
    const bool int_part = digit_run(s, i);
    bool frac_part = false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        frac_part = digit_run(s, i);
    }
    if (!int_part && !frac_part) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit_run(s, i)) return false;
    }
    return i == s.size();
}

void check_number(const std::string& text) {
    SCOPED_TRACE("text \"" + escaped(text) + "\"");
    // parse_number must accept a text exactly when its ASCII form passes the grammar.
    const std::optional<double> got = cf::parse_number(text);
    const std::optional<std::string> ascii = ascii_form(text);
    const bool accepts = ascii && grammar_accepts(*ascii);
    ASSERT_EQ(got.has_value(), accepts);
    if (!accepts) return;
    std::string plain;
    // strtod doesn't take underscores, so they are removed before the value is computed.
    for (char c : *ascii)
        if (c != '_') plain += c;
    // strtod reads inf, infinity and nan, and turns out-of-range exponents into infinity or zero,
    // giving the expected value for every accepted form.
    const double want = std::strtod(plain.c_str(), nullptr);
    if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(*got));
    } else {
        // A byte comparison also checks the sign of zero; NaN is compared only as NaN.
        ASSERT_EQ(std::memcmp(&want, &*got, sizeof want), 0) << *got << " vs " << want;
    }
}

// Texts that once broke the number rule (or came close).
const char* const kNumberRegressions[] = {
    "",
    "+",
    "-",
    ".",
    "+.",
    "-.e1",
    "e5",
    "1e",
    "1e+",
    "1_",
    "_1",
    "1__0",
    "1_.5",
    "1._5",
    "1e_5",
    "1_e5",
    "2_0e1_0",
    "12.",
    ".5",
    "１２",
    "1\xef\xbc",
    "\xff",
    "1e99999999999999999999",
    "-1e-99999999999999999999",
    "infinity",
    "-INFinity",
    "nAn",
    "infi",
    "0x10",
    "1 000",
    "12%",
    "\xd9\xa3.\xd9\xa3",
    "4.9e-324",
    "2.4703282292062328e-324",
    "1.7976931348623157e308",
    "1.7976931348623159e308",
    "00000000000000000000000000001.5",
};

TEST(TinypdFuzz, ParseNumberAgreesWithReferenceGrammar) {
    // Regression texts first, then random texts from number_text, then raw random bytes.
    for (const char* reg : kNumberRegressions) {
        check_number(reg);
        if (HasFatalFailure()) return;
    }
    Gen g(7);
    for (int round = 0; round < 20000; ++round) {
        check_number(g.number_text());
        if (HasFatalFailure()) return;
    }
    // Raw random bytes: must not crash; non-UTF-8 is never a number.
    std::mt19937_64 rng(99);
    for (int round = 0; round < 5000; ++round) {
        // Zero to eleven random bytes, mostly not well-formed UTF-8, which must never count as a
        // number.
        std::string s(rng() % 12, '\0');
        for (char& c : s) c = static_cast<char>(rng() & 0xFF);
        check_number(s);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
