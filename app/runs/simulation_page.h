// The simulation page: every series folder of `localdata/moni` with its clones, as the page shows
// them (`get_simulation_data`), and the reads
// of the store behind it: the closes of held stocks and the index curve.
//
// The page reads the engine's files of each series and clone (assets.txt, eval.txt, moneys.txt,
// stocks.txt, oprs.txt, prompt.txt). A missing file counts as empty; a line that cannot be read
// ends the reading of its file there, with a printed line saying why (an evaluation line that
// cannot be read counts as all zero). The clones of a series are read on the workers of
// app/runs/run_workers.h; their printed lines still come out in folder order.
//
// The page asks for the close of every held stock on its clone's last asset day and for the
// index curve over the asset days of every series and clone. A `StoreReads` answers each such
// lookup with the value and the printed lines that the single queries `get_stock_close_price`
// and `get_market_data` give for it, in the order of the lookups. One that reuses its reads
// opens each day file and the index file at most once in its life and answers every later
// lookup from what it read; one that does not reads the files again for every lookup, which is
// what the single queries are built on.
//
// A `StoreReads` belongs to one call, whose threads may look up at the same time (each lookup's
// lines are printed on the thread that asked); files that change while it lives may or may not
// be seen again.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/jsonio.h"

namespace app {

using json = cf::json;
struct RunContext;

class StoreReads {
public:
    // Reads the store below the program directory `dir`.
    explicit StoreReads(std::filesystem::path dir, bool reuse = true);
    ~StoreReads();
    StoreReads(const StoreReads&) = delete;
    StoreReads& operator=(const StoreReads&) = delete;

    // As `get_stock_close_price(dir, code, date)`.
    double close_price(const json& code, const json& date);
    // As `get_market_data(dir, start_date, end_date)`.
    json market_data(const json& start_date, const json& end_date);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The simulation page (`get_simulation_data`) with its closes and index curves read through
// `reads`: {"success": true, "data": [...]}, or {"success": false, "message": ...}.
json simulation_data(const RunContext& ctx, StoreReads& reads);
// The same reply as its JSON text (cf::dump_json of it, which it equals byte for byte, and throws
// where that throws), written straight from the files' records without the tree.
std::string simulation_text(const RunContext& ctx, StoreReads& reads);

// The simulation page: every series folder of `localdata/moni` with its clones.
json get_simulation_data(const RunContext& ctx);
// The same reply as its JSON text, written without the tree (what the window asks for).
std::string get_simulation_data_text(const RunContext& ctx);

// A stock's close on a trade date from its day file below the program directory `dir` (`<code>.txt` before `<code>.csv`
// in `stockhis/shday` or `stockhis/szday`), 0.0 when there is none or anything goes wrong. Only a six-digit code
// beginning with 00, 30, 60 or 68 is looked up; code and date are used exactly as given. Callable from any thread.
double get_stock_close_price(const std::filesystem::path& dir, const json& code, const json& date);

// The index sh.000001 of the store below `dir` between two trade dates, both included, compared as text:
// {"dates": [...], "close_prices": [...] (as stored, points x 100), "net_values": [...]}, or {}
// when the index file is missing or the query fails. Callable from any thread.
json get_market_data(const std::filesystem::path& dir, const json& start_date, const json& end_date);

}  // namespace app
