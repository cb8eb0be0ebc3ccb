// Writing a market-data store: day files, the stock list, ex-rights files, daily indicator
// tables and the prediction table, in the formats the market model and the screening read.
//
// Header-only so that the store generator (tools/gen_store), the test helpers and the
// benchmarks share it without a library of their own. It needs only the common library (for
// the GBK encoding of the stock list, the number text form and the day-file folders).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/commfunc.h"
#include "common/textcodec.h"
#include "common/value.h"

namespace storegen {

namespace fs = std::filesystem;

// ---- Rows --------------------------------------------------------------------------------------

// One trading day of a security. Index prices are given as stored (times 100).
struct Bar {
    std::string date;
    double open = 0;
    double high = 0;
    double low = 0;
    double close = 0;
    double volume = 0;
};

// A security's day file: its bars, or the exact file text when `raw` is set.
struct Security {
    std::string code;
    std::vector<Bar> bars;
    std::optional<std::string> raw;
};

// One row of stocknames.csv.
struct NameRow {
    std::string code;
    std::string name;
    std::string mark;
};

// One ex-rights row; the per-10 values and the ex-date are written as given (cell texts).
struct CqRow {
    std::string code;
    std::string zhuan;  // shares transferred per 10 held (position 3)
    std::string zeng;   // bonus shares per 10 held (position 4)
    std::string cash;   // cash dividend per 10 held (position 5)
    std::string date;   // ex-date (position 15)
};

struct CqFile {
    std::string name;  // file name inside stockhis/chuquan
    std::vector<CqRow> rows;
    std::optional<std::string> raw;  // exact file bytes instead of the rows
};

// stockhis/chars/<date>.csv: header cells (usually "code" and the indicator names) and rows.
struct CharsTable {
    std::string date;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

// One row of stockhis/preds.csv; codes joined by "|".
struct PredRow {
    std::string date;
    std::string buys;
    std::string sales;
};

// A whole store. Parts left empty (or without value) are not written.
struct Store {
    std::vector<Security> securities;
    std::optional<std::vector<NameRow>> names;
    std::optional<std::string> names_raw;  // exact bytes of stocknames.csv instead of `names`
    bool chuquan_folder = true;            // create stockhis/chuquan even without files
    std::vector<CqFile> chuquan;
    std::vector<CharsTable> chars;
    std::optional<std::vector<PredRow>> preds;
};

// ---- Writing --------------------------------------------------------------------------------------

// Writes `bytes` to `path` (creating its folders) through a temporary file in the same folder
// renamed into place.
inline void write_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    cf::write_file_atomic(path.string(), bytes);
}

// Folder of a code's day file below stockhis (cf::day_folder); a code the market model would
// not look for is refused, so that no store holds a day file nobody reads.
inline std::string day_folder(std::string_view code) {
    if (const std::optional<std::string_view> folder = cf::day_folder(code)) return std::string(*folder);
    throw std::invalid_argument("no day-file folder for the code '" + std::string(code) + "'");
}

// A number cell: whole numbers without a decimal part, others in shortest round-trip form.
inline void append_number(std::string& out, double v) {
    if (v == static_cast<double>(static_cast<std::int64_t>(v)) && v > -1e15 && v < 1e15) {
        out += std::to_string(static_cast<std::int64_t>(v));
        return;
    }
    cf::append_double(out, v);
}

inline std::string day_file_text(const std::vector<Bar>& bars, std::string_view eol = "\n") {
    std::string s = "date,open,high,low,close,volume";
    s += eol;
    for (const Bar& b : bars) {
        s += b.date;
        for (double v : {b.open, b.high, b.low, b.close, b.volume}) {
            s += ',';
            append_number(s, v);
        }
        s += eol;
    }
    return s;
}

inline std::string join(const std::vector<std::string>& cells, char sep = ',') {
    std::string s;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) s += sep;
        s += cells[i];
    }
    return s;
}

// stocknames.csv text (UTF-8; encode to GBK before writing).
inline std::string names_text(const std::vector<NameRow>& rows) {
    std::string s = "代码,名称,mark\n";
    for (const NameRow& r : rows) s += r.code + "," + r.name + "," + r.mark + "\n";
    return s;
}

// An ex-rights file with 17 named columns; only positions 0, 3, 4, 5 and 15 carry data.
inline std::string cq_text(const std::vector<CqRow>& rows) {
    std::string s =
        "代码,名称,报告期,每10股转增,每10股送股,每10股派息,预案公告日,股东大会日,实施公告日,方案进度,"
        "股权登记日,最后交易日,派息日,红股上市日,分配对象,除权除息日,备注\n";
    for (const CqRow& r : rows)
        s += r.code + ",x,2021," + r.zhuan + "," + r.zeng + "," + r.cash + ",,,,实施,,,,,全体股东," + r.date + ",\n";
    return s;
}

inline std::string chars_text(const CharsTable& t) {
    std::string s = join(t.header) + "\n";
    for (const auto& row : t.rows) s += join(row) + "\n";
    return s;
}

inline std::string preds_text(const std::vector<PredRow>& rows) {
    std::string s = "date,buys,sales\n";
    for (const PredRow& r : rows) s += r.date + "," + r.buys + "," + r.sales + "\n";
    return s;
}

// Writes every part of `store` below root/stockhis.
inline void write_store(const fs::path& root, const Store& store) {
    const fs::path base = root / "stockhis";
    fs::create_directories(base);
    for (const Security& sec : store.securities) {
        const fs::path p = base / day_folder(sec.code) / (sec.code + ".csv");
        write_file(p, sec.raw ? *sec.raw : day_file_text(sec.bars));
    }
    if (store.names_raw)
        write_file(base / "stocknames.csv", *store.names_raw);
    else if (store.names)
        write_file(base / "stocknames.csv", cf::encode(names_text(*store.names), cf::Encoding::Gbk));
    if (store.chuquan_folder || !store.chuquan.empty()) fs::create_directories(base / "chuquan");
    for (const CqFile& f : store.chuquan) write_file(base / "chuquan" / f.name, f.raw ? *f.raw : cq_text(f.rows));
    for (const CharsTable& t : store.chars) write_file(base / "chars" / (t.date + ".csv"), chars_text(t));
    if (store.preds) write_file(base / "preds.csv", preds_text(*store.preds));
}

}  // namespace storegen
