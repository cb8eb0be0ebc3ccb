// Small market-data stores for tests.
//
// A test describes the store (storegen::Store: securities with their bars, stock-list rows,
// ex-rights files, indicator tables, prediction rows), writes it into its temporary folder with
// `write_store` and works inside that folder through `ScopedChdir`, since every store path is
// relative to the working directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/tempdir.h"
#include "tools/store_synth.h"
#include "tools/store_writer.h"

namespace testsupport {

using storegen::Bar;
using storegen::CharsTable;
using storegen::CqFile;
using storegen::CqRow;
using storegen::NameRow;
using storegen::PredRow;
using storegen::Security;
using storegen::Store;

// Writes `store` below root/stockhis.
void write_store(const std::string& root, const Store& store);

// Makes `dir` the working directory for the object's lifetime; the previous one comes back
// when it goes away.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& dir);
    ~ScopedChdir();
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

private:
    std::string previous_;
};

// A temporary store folder that is the working directory while the object lives, with
// stockhis/chars/ made. For files a Store does not describe (malformed tables, prediction files
// with other columns), tests write the bytes themselves.
class StoreFolder {
public:
    StoreFolder();

    // stockhis/chars/<date>.csv holding exactly `bytes`.
    void chars(const std::string& date, std::string_view bytes) const;
    // stockhis/preds.csv holding exactly `bytes`.
    void preds(std::string_view bytes) const;
    // Makes the folder `name` (and its parents) below the store folder.
    void make_dir(std::string_view name) const;
    // Removes the file or folder `name` below the store folder, with everything in it.
    void remove(std::string_view name) const;

    const TempDir& dir() const noexcept { return tmp_; }

private:
    TempDir tmp_;
    ScopedChdir cd_;
};

// `n` weekdays (Monday to Friday) from `start` on, as "%Y-%m-%d" texts.
std::vector<std::string> weekdays(std::string_view start, int n);

// Bars with the given closes on the given dates: open = close, high = close + 0.1,
// low = close - 0.1, volume 1000000. The two sequences must have the same length.
std::vector<Bar> bars_from_closes(const std::vector<std::string>& dates, const std::vector<double>& closes);

// A security whose day file is exactly `text` (header and rows as given).
Security raw_security(std::string code, std::string text);

}  // namespace testsupport
