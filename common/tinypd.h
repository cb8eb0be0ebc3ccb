// tinypd: the in-memory table for header-row CSV files.
//
// The whole file is read at construction into named columns of cells; a list of current row
// ids selects the rows that the table shows. Filters only shrink that list and never remove a
// cell. A load that goes wrong never fails towards the caller: it prints one line
// ("Exception create tinypd <error>") to standard output and leaves a table without rows.
//
// Positions taken by the read operations (`row`, `startid`, `endid`, the `inids` of `get_ids`)
// index the current `ids`; row ids (the elements of `ids`, the `inids` of `filter_ids`) index
// the cell sequences of the columns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/compare.h"
#include "common/orderedmap.h"
#include "common/value.h"

namespace cf {

// How the typed mode of `tinypd` keeps the cells of a column.
enum class CellStore : std::uint8_t {
    number,  // doubles
    text,    // texts
    shape,   // only the number of cells and which of them are the empty text
};

// One column read in the typed mode. Every cell is converted as the cell table converts it (the
// column's converter, else a number when it reads as one, else the text); the column keeps the
// results by its `store`:
// - number: `nums` holds every cell, a not-a-number standing in for a cell whose value is not a
//   double; those cells are listed in `others` with their values.
// - text: `texts` holds every cell, the default text form standing in for a cell whose value is
//   not a text; those cells are listed in `others` with their values.
// - shape: `others` lists the cells whose value is the empty text; no other value is kept.
// `others` is in ascending cell order.
struct TypedColumn {
    CellStore store = CellStore::shape;
    std::size_t count = 0;  // number of cells
    std::vector<double> nums;
    std::vector<std::string> texts;
    std::vector<std::pair<std::size_t, Value>> others;

    std::size_t size() const noexcept { return count; }
    // The value listed for cell i in `others`, or nullptr.
    const Value* other(std::size_t i) const noexcept;
    // The value of cell i (i < count). Throws std::logic_error for a shape column.
    Value cell(std::size_t i, std::string_view name) const;
    // Whether cell i (i < count) is the empty text.
    bool empty_text(std::size_t i) const noexcept;
};

class tinypd {
public:
    // Turns one stripped cell text into the value stored for it. May throw: that fails the load.
    using Converter = std::function<Value(std::string_view)>;
    using Dtype = OrderedMap<std::string, Converter>;
    using Column = std::vector<Value>;
    using Row = std::vector<Value>;
    using Names = std::vector<std::string>;

    // The converter that keeps the stripped cell as text.
    static Value text(std::string_view cell) { return Value(cell); }
    // The converters used when none are given: {date: text, code: text}.
    static Dtype default_dtype();

    // Column name -> how the typed mode keeps its cells; unnamed columns are kept as `shape`.
    using Layout = OrderedMap<std::string, CellStore>;

    // Loads `file`, decoded with the encoding named by `endcoding` (strictly). Never throws for a
    // bad file: see the class comment.
    explicit tinypd(std::string file, std::string_view endcoding = "gbk", std::optional<Dtype> dtype = std::nullopt);
    // The typed mode: the same file read, header, rows, conversions, failures and printed line,
    // but the cells go straight into `typed` by `layout` and `data` stays empty. Every read and
    // filter below works on the typed columns, except that a shape column answers only whether a
    // cell is the empty text (the test `drops`/`drop`/`pick` with "=="/"!=" and "" make) and
    // throws std::logic_error for anything else.
    tinypd(std::string file, std::string_view endcoding, std::optional<Dtype> dtype, const Layout& layout);

    // Fields, in the order the constructor sets them.
    std::string file;
    std::int64_t len = 0;                        // number of current rows; always ids.size() after a load
    OrderedMap<std::string, Column> data;        // column name -> cells in file order
    std::vector<std::int64_t> ids;               // current row ids, in file order
    Dtype dtype;                                 // converters by exact column name
    std::optional<Names> columns;                // no value: the load stopped before the header
    std::string load_error;                      // why the load failed (the printed text); empty after a good load
    bool typed_mode = false;                     // built by the typed constructor
    OrderedMap<std::string, TypedColumn> typed;  // typed mode: column name -> cells, in file order

    // The cells of `col` at positions startid .. endid-1 (a negative endid counts from the end:
    // -1 is through the last row). Throws for a position outside the current rows, a missing
    // column or a row id past the end of a short column.
    Row get_col(std::string_view col, std::int64_t startid = 0, std::int64_t endid = -1) const;
    // The row at position `row` (negative counts from the end), cells in the order of `cols`
    // (default: `columns`); empty when `row` is out of range.
    Row get_row(std::int64_t row, const std::optional<Names>& cols = std::nullopt) const;
    // `get_row` for each position startid .. endid-1 (endid as in `get_col`).
    std::vector<Row> get_data(std::int64_t startid = 0, std::int64_t endid = -1,
                              const std::optional<Names>& cols = std::nullopt) const;
    // One cell; a none value where `get_row` would give an empty row.
    Value get_value(std::int64_t row, std::string_view col) const;
    // `get_row` for each position in `inids`.
    std::vector<Row> get_ids(const std::vector<std::int64_t>& inids,
                             const std::optional<Names>& cols = std::nullopt) const;
    bool empty() const noexcept { return len <= 0; }

    // Tests `v1 oprtype v2` for oprtype one of "==", ">=", "<=", "!=", "<", ">", "in", "not in";
    // no value for any other operator text. Throws for an order test between values that cannot
    // be ordered (a number against a text, a none) and for "in" with an unsuitable v2.
    static std::optional<bool> compare(const Value& v1, std::string_view oprtype, const Value& v2);
    // The same test with the operator already parsed (`Unknown` gives no value).
    static std::optional<bool> compare(const Value& v1, CompareOp op, const Value& v2);

    // Filters. Each builds the new id list in one pass and only then replaces `ids` and `len`:
    // an error leaves the table as it was.
    void drop(std::string_view col, std::string_view oprtype, const Value& value);
    void drops(const std::optional<Names>& cols, std::string_view oprtype, const Value& value);
    void pick(std::string_view col, std::string_view oprtype, const Value& value);
    // Removes the first occurrence of `col` from `columns` (the cells stay in `data`).
    void dropcol(std::string_view col);
    // The elements of `inids` (row ids) whose cell in `col` passes the test, in order.
    std::vector<std::int64_t> filter_ids(const std::vector<std::int64_t>& inids, std::string_view col,
                                         std::string_view oprtype, const Value& value) const;

private:
    // The cells of `names` at position `position` of the current rows; empty when out of range.
    Row row_cells(std::int64_t position, const Names& names) const;
    void construct(std::string_view endcoding, const Layout* layout);
    void load(std::string_view endcoding, const Layout* layout);
    const Names& names_or_throw(const std::optional<Names>& cols, const char* op) const;
    const Column& column_or_throw(std::string_view col) const;
    const TypedColumn& typed_or_throw(std::string_view col) const;
    // The cell of column `col` at row id `id` in either mode.
    Value cell_value(std::string_view col, std::int64_t id) const;
    template <bool Keep>
    void filter(std::string_view col, std::string_view oprtype, const Value& value);
};

}  // namespace cf
