// The form of the engine's text files that readers outside the engine rely on.
//
// The record files (stocks.txt, oprs.txt, assets.txt, prompt.txt of a clone; assets.txt of a
// run): one record a line, its fields joined by "," in the order of the record's struct (and of
// its positions below), each line ended. Each has one writer and one reader here; the reader
// reads either as the engine loads its own files or as the simulation page reads them
// (`Strictness`).
//
// The cash file (`moneys.txt` of a clone): the cash of each slot, one number a line, with no line
// end after the last. One reader, `read_moneys`, with the strictness of the record files.
//
// The evaluation line (`eval.txt` of a run or a clone): ten values joined by "," with no line end,
// in the order of `EvalField`. The engine writes it; one reader, `EvalLine`, reads it for the
// engine's loads, the simulation page and a saved back-test's results (`EvalReading`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"

namespace engine {

// ---- Record files ------------------------------------------------------------------------------

// Positions on a line of stocks.txt (a SlotRecord).
struct SlotField {
    enum : std::size_t { code, codename, buydate, buyprice, realprice, shares, zsprice };
};
// Positions on a line of oprs.txt (an OperationRecord). A line of the older form has 7 fields, no
// price: the fields from `shares` on stand one place earlier.
struct OprField {
    enum : std::size_t { date, code, codename, opr, price, shares, money, fees };
};
// Positions on a line of assets.txt (an AssetEntry).
struct AssetField {
    enum : std::size_t { date, asset };
};
// Positions on a line of prompt.txt (a PromptRecord); fields past these are kept as they stand.
struct PromptField {
    enum : std::size_t { opr, code };
};

static_assert(SlotField::zsprice + 1 == SlotRecord::kFields);
static_assert(OprField::fees + 1 == OperationRecord::kFields);

// How a record file is read. Both pass over blank lines (white space only) and give no record
// for a missing file.
enum class Strictness {
    // As the engine loads its own files: the file decoded whole (GBK); every line holds exactly
    // the record's fields (an operation line 8, or 7 in the older form); text fields as they
    // stand between the commas; numbers parsed as doubles, asset values rounded to 2 decimals.
    // Anything else throws, naming the file.
    exact,
    // As the simulation page reads them: each line decoded by itself (CR LF, LF and a lone CR
    // end a line) and every field stripped; a line with fewer fields than the record's is passed
    // over, and so is an asset line of any other number of fields than 2 and an operation line
    // of the older form; fields past the record's are ignored. Asset values are not rounded; the
    // shares of a slot or an operation are whole numbers (read through a double, cut toward
    // zero). The first line that cannot be decoded or read ends the reading.
    skip_short_lines,
};

// Each reader empties `records` and appends the records of `file` to it, in file order. A fault
// ends the reading with the records before it kept: reading exact, it throws; skipping short
// lines, the reader returns why (and otherwise nothing).
std::optional<std::string> read_slots(const std::string& file, Strictness strictness, std::vector<SlotRecord>& records);
std::optional<std::string> read_oprs(const std::string& file, Strictness strictness,
                                     std::vector<OperationRecord>& records);
std::optional<std::string> read_assets(const std::string& file, Strictness strictness,
                                       std::vector<AssetEntry>& records);
std::optional<std::string> read_prompts(const std::string& file, Strictness strictness,
                                        std::vector<PromptRecord>& records);
// The cash file: exact, the first field of each line; skipping short lines, the whole line must
// be one number.
std::optional<std::string> read_moneys(const std::string& file, Strictness strictness, std::vector<double>& cash);

// The text of a record file (LF line ends, as cf::write_text takes it).
std::string slots_text(std::span<const SlotRecord> slots);
std::string oprs_text(std::span<const OperationRecord> oprs);
std::string assets_text(std::span<const AssetEntry> assets);
std::string prompts_text(std::span<const PromptRecord> prompts);

// ---- The evaluation line -----------------------------------------------------------------------

// Positions on the evaluation line.
struct EvalField {
    enum : std::size_t {
        total_rate,   // total return of the strategy (a fraction)
        dp_rate,      // total return of the index
        annual_rate,  // annual return of the strategy
        p_d,          // maximum drawdown of the strategy
        dp_p_d,       // maximum drawdown of the index
        beta,         // beta against the index
        alpha,
        sharp,      // Sharpe ratio
        buycount,   // buys (of the clone; of the run, the average per clone)
        salecount,  // sales, stop-loss sales included
    };
};

// The metrics are the values before the counts.
inline constexpr std::size_t kEvalMetricCount = EvalField::buycount;
// How many values an evaluation line holds.
inline constexpr std::size_t kEvalFieldCount = EvalField::salecount + 1;

// How an evaluation line is read. Every reading splits the line at "," and reads a value with
// cf::parse_number, white space around it allowed; what fails throws std::invalid_argument or
// std::runtime_error with the reading's own wording.
enum class EvalReading {
    // As the engine loads its own line (the whole file): every value a number, and ten of them.
    exact,
    // As the simulation page reads the lines under localdata/moni: ten values, or eleven with the
    // index's annual return right after the strategy's (the values after it stand one place on);
    // a count is read through a double and cut toward zero.
    page,
    // As a saved back-test's results are read: ten values or more, those past ten ignored; a
    // count must be written as a whole number.
    results,
};

// One evaluation line split into its values, each read when asked for.
class EvalLine {
public:
    // `file` names the line's file in the messages of the exact reading.
    EvalLine(std::string_view line, EvalReading reading, std::string file = {});

    // The values as they stand between the commas.
    const std::vector<std::string>& fields() const { return fields_; }
    // Whether the line holds an evaluation by the rules of the reading (exact: throws unless
    // every value is a number and there are ten).
    bool holds() const;
    // The page's eleven-value form, which carries the index's annual return.
    bool with_market_annual() const;
    double market_annual() const;
    // The value at an `EvalField` position.
    double value(std::size_t field) const;
    // The count at `EvalField::buycount` or `salecount` (page and results readings).
    std::int64_t count(std::size_t field) const;

private:
    std::size_t position(std::size_t field) const;

    std::vector<std::string> fields_;
    EvalReading reading_;
    std::string file_;
};

}  // namespace engine
