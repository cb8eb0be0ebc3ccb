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
//   TAVREL_DOWNLOAD_TIMEOUT seconds one request or archive download may take in all, default 1800
//   TAVREL_UNPACK_LIMIT_MB  largest total unpacked size of one archive in MiB, default 4096;
//                           also the largest archive downloaded (its length header and its body)
//                           and the most that one update downloads, all its archives together
//
// The pieces: the HTTP client with its limits is app/update/download.h, the unpacking of archives and
// the checks of their entries app/update/archive.h, the changes of the store app/update/increment.h.
//
// Safety of the downloads and the store:
// - only http and https URLs are fetched; an archive's file name must be a plain name (ASCII
//   letters, digits, ".", "_", "-"; not "." or ".."), else that download fails; a body shorter
//   than its length header fails the download; a download that meets a full disk fails and its
//   file is removed; `is_downloading` is reset on every way out;
// - the dates of the server's listing are checked before anything is downloaded: empty, or a
//   day written YYYY-MM-DD (the last one becomes the next request's date);
// - archives never write outside their target folder: absolute names, drive letters, ".."
//   parts, links and archives whose unpacked size passes the limit are refused whole; every
//   unpacked file appears whole or not at all (app/update/archive.h); an incremental archive yields
//   only its `inc/` entries, into a freshly emptied `tmp/inc/`;
// - a full archive is unpacked into tmp/staging/new and flushed to the disk; only then does its
//   `stockhis/` take the old store's place, in one step (a swap of the two folders) where the
//   file system allows, else by two renames with the old store in tmp/staging/old between them;
// - an increment is checked whole and applied all or nothing (app/update/increment.h);
// - whatever an update cut short by a crash left is put right when the program starts and when
//   the next update starts (app/recovery.h).
//
// One update runs at a time: a second one started while another runs is refused at once.
#pragma once

#include <filesystem>
#include <string>

#include "common/jsonio.h"

namespace app {

using json = cf::json;
struct Workspace;

// The refusal text of an update asked for while another one runs.
inline constexpr const char* kUpdateBusyMessage = "数据更新失败: 已有数据更新正在运行，请等它结束后再试";

// Page operation `update_data`: the reply {"success": ..., "message": ...}. `data_type` goes
// only into the operation-log entry. Never throws for a failed update (the reply says it).
json update_data(const Workspace& ws, const json& data_type);

// Page operation `get_data_update_status`: {"success": true, "last_download_date": <value>};
// creates `data_status.json` when it is missing (a failure of that write propagates).
json get_data_update_status(const Workspace& ws);

// Page operation `get_download_status`: {"success": true, "status": <record>}, a consistent copy
// of the process-wide record. Never fails.
json get_download_status();

// The download-status record as the page sees it (five members in their order).
json download_status_record();
// Puts the record back to its state at process start (false and zeros). For tests only.
void reset_download_status();

}  // namespace app
