// How the data server's archives change the market-data store `stockhis/`: a full archive
// replaces the store whole, an incremental archive is merged into it, all or nothing.
//
// A full archive's `stockhis/` folder is unpacked into a staging folder and flushed to the disk;
// only then does it take the old store's place, in one step (a swap of the two folders) where the
// file system allows, else by two renames with the old store in the staging folder's `old/`
// between them (app/recovery.h puts it back after a crash there).
//
// An incremental archive is unpacked to `tmp/inc/` by the update. The members of `tmp/inc/` are
// handled by name, in the order of their sorted names:
//   stocknames.csv                        replaces stockhis/stocknames.csv
//   other "*.csv" names holding a digit   copied to stockhis/chars/<name> (one day's indicators)
//   inc.csv                               day rows appended to stockhis/{szday,shday,zhishu}/<code>.csv
//   inc_cq.csv                            an ex-rights file in stockhis/chuquan/, copied or appended
//   preds.csv                             stockhis/preds.csv, copied or appended
// Anything else is ignored.
//
// Every member is read and checked before the store changes at all, so that a bad delivery
// cannot leave rows the store's readers trip over:
// - a row has exactly the cells of the header of the file it goes to (seven in inc.csv: the code
//   and the six cells of a day row); no cell holds a comma, a double quote, CR or LF, because
//   day, ex-rights and prediction files are read without quoting;
// - dates are real calendar days written YYYY-MM-DD; numbers are finite under the store
//   reader's text-to-number rule;
// - a code of inc.csv whose first two characters choose a day folder is six digits, or "sh."
//   or "sz." and six digits; rows of other codes are skipped;
// - stocknames.csv and the indicator tables load in tinypd with the columns their readers need.
// One bad row refuses the whole increment with "<member> 第<n>行: <reason>" (n counts the
// member's records from 1, the header being the first).
//
// The changes then go through an undo journal (common/atomic_file.h) kept in the store folder:
// a failure, or a crash and the recovery that follows, puts every file back as it was, and only
// the journal's removal makes the increment take effect.
//
// Rows are never duplicated when an increment comes again: a day row is appended only after
// the last day of its file, and ex-rights and prediction rows that the target already holds are
// skipped, as are empty rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace app {

// Puts the `stockhis/` folder of the full archive `archive` in the place of the store `store`,
// unpacked (at most `limit` bytes, app/update/archive.h) into `staging`/new; `staging` is emptied first
// and removed at the end. Throws std::runtime_error for an archive without a `stockhis/` folder
// or a failed step; a failure before the new store is in place leaves the old one there.
void replace_store(const std::filesystem::path& archive, const std::filesystem::path& store,
                   const std::filesystem::path& staging, std::uint64_t limit);

// Merges the members of `inc_dir` into the store `store`. Throws std::runtime_error for a
// refused increment or a failed change; the store is then as it was.
void merge_increment(const std::filesystem::path& inc_dir, const std::filesystem::path& store);

// Whether a member name's character `cp` counts as a digit for the indicator-table rule: the
// characters that Unicode 14 classes as digits (numeric type Decimal or Digit).
bool is_digit_character(char32_t cp);

// Whether `text` is a date as the store writes it: YYYY-MM-DD, a day that exists.
bool is_store_date(std::string_view text);

}  // namespace app
