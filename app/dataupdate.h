// The market data update and the queries on the store.
//
// `update_data` asks the data server for the archives that are new since the last download date
// kept in `data_status.json`, streams them into the scratch folder `tmp/`, and works through them
// in the server's order: a full archive replaces the store `stockhis/`, an incremental archive is
// unpacked into `tmp/inc/` and merged into the store's files. While it downloads it keeps the
// process-wide download-status record current, which `get_download_status` reads at any time.
//
// Settings (environment variables, read at each update):
//   TAVREL_DATA_SERVER      the data server's address, scheme and host, e.g. http://127.0.0.1:8080
//                           (required: without it the update fails with a clear reason)
//   TAVREL_CONNECT_TIMEOUT  seconds allowed to connect, default 10
//   TAVREL_STALL_TIMEOUT    seconds a transfer may go without receiving a byte, default 30
//   TAVREL_UNPACK_LIMIT_MB  largest total unpacked size of one archive in MiB, default 4096
//
// Hardening beyond the plain procedure:
// - only http and https URLs are fetched; an archive's file name must be a plain name (ASCII
//   letters, digits, ".", "_", "-"; not "." or ".."), else that download fails; a body shorter
//   than its length header fails the download; `is_downloading` is reset on every way out;
// - archives never write outside their target folder: absolute names, drive letters, ".."
//   parts, links and archives whose unpacked size passes the limit are refused whole; a full
//   archive is unpacked into a staging folder, only its `stockhis/` entries are used, and the old
//   store is swapped out only after the unpacking succeeded; an incremental archive yields only
//   its `inc/` entries, into a freshly emptied `tmp/inc/`;
// - merging: a code of `inc.csv` is used only when it is six digits or "sh."/"sz." and six
//   digits; a day row is appended only when its date is later than the last date of the day
//   file; appended ex-rights and prediction rows that the target already holds are skipped, and
//   empty rows are not written; so re-running an update never duplicates rows.
//
// One update runs at a time: a second one started while another runs is refused at once.
#pragma once

#include <filesystem>
#include <string>

#include "common/jsonio.h"

namespace app {

using json = cf::json;
class Api;

// Page operation `update_data`: the reply {"success": ..., "message": ...}. `data_type` goes
// only into the operation-log entry. Never throws for a failed update (the reply says it).
json update_data(Api& api, const json& data_type);

// Page operation `get_data_update_status`: {"success": true, "last_download_date": <value>};
// creates `data_status.json` when it is missing (a failure of that write propagates).
json get_data_update_status(Api& api);

// Page operation `get_download_status`: {"success": true, "status": <record>}, a consistent copy
// of the process-wide record. Never fails.
json get_download_status(Api& api);

// A stock's close on a trade date from its day file (`<code>.txt` before `<code>.csv` in
// `stockhis/shday` or `stockhis/szday`), 0.0 when there is none or anything goes wrong. Only a
// six-digit code beginning with 00, 30, 60 or 68 is looked up; code and date are used exactly as
// given. Callable from any thread.
double get_stock_close_price(const Api& api, const json& code, const json& date);

// The index sh.000001 between two trade dates, both included, compared as text:
// {"dates": [...], "close_prices": [...] (as stored, points x 100), "net_values": [...]}, or {}
// when the index file is missing or the query fails. Callable from any thread.
json get_market_data(const Api& api, const json& start_date, const json& end_date);

// The download-status record as the page sees it (five members in their order).
json download_status_record();
// Puts the record back to its state at process start (false and zeros). For tests only.
void reset_download_status();

}  // namespace app
