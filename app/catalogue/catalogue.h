// The strategy catalogue and the trading settings: strategy configurations (`celue/cfgs/`), the
// strategy list with the metrics of saved back-tests (`celue/<id>/eval.txt`), the published list
// (`localdata/publish.json`) with enabling, disabling and deprecating, the indicator list, and the
// settings files `localdata/percent.json`, `zhishun.json`, `blacklist.json` and `brokers.json`.
//
// Every operation answers a reply object whose first member is `success`. All paths are formed
// from the program directory. Nothing is kept in memory: each call reads its files afresh, and
// every JSON document is written whole through a temporary file that is renamed into place.
//
// Locks: one mutex per file family, held across each read-modify-write (and each read) of it.
// When two are needed they are taken in this order: a settings family, then the published list,
// then the strategy files. The operation log's own lock is taken inside them and takes none of
// these.
#pragma once

#include <mutex>

#include "app/accounts/session.h"
#include "common/jsonio.h"

namespace app {

// True for a name that may become one component of a path: a non-empty text without "/", "\",
// ":" or a NUL character, and neither "." nor "..". Anything but a text is not a plain name.
bool is_plain_name(const json& name) noexcept;

// The lock of the strategy files: `celue/cfgs/*` and the folders `celue/<id>/`. Whoever else
// writes them (saving a back-test as a strategy) takes it around the write.
std::mutex& strategy_files_mutex();
// The lock of `localdata/publish.json`.
std::mutex& published_list_mutex();

// ---- Strategy configurations and list -------------------------------------------------------

// Stores `config` as `celue/cfgs/<config_file>` (the folder is made when missing; a failure to
// make it passes to the caller).
json save_strategy_config(const Workspace& ws, const json& config, const json& config_file);
// `config` = the stored JSON value of `celue/cfgs/<config_file>`.
json get_strategy_config(const Workspace& ws, const json& config_file);
// Every `*.json` of `celue/cfgs/` but `tmp.json`, in listing order, with its saved metrics.
json get_strategy_list(const Workspace& ws);
// The seven back-test results of `celue/<strategy_id>/eval.txt`.
json get_strategy_results(const Workspace& ws, const json& strategy_id);
// Removes `celue/cfgs/<strategy_id>.json` and the folder `celue/<strategy_id>/`.
json delete_strategy(const Workspace& ws, const json& strategy_id);

// ---- Publishing --------------------------------------------------------------------------------

json publish_strategy(const Workspace& ws, const json& strategy_id);
json get_published_strategies(const Workspace& ws);
json enable_strategy(const Workspace& ws, const json& strategy_id, const json& broker, const json& initial_amount,
                     const json& clone_count, const json& auto_trade, const json& trigger_interval);
json disable_strategy(const Workspace& ws, const json& strategy_id);
json deprecate_strategy(const Workspace& ws, const json& strategy_id);

// ---- Indicator list ----------------------------------------------------------------------------

// The names of the first indicator table's header (`code` left out), or a fixed fallback list,
// with the display names. A folder `stockhis/chars` that cannot be listed passes its error on.
json get_indicators(const Workspace& ws);

// ---- Position and stop-loss settings -------------------------------------------------------------

json save_position_config(const Workspace& ws, const json& config_data);
json get_position_configs(const Workspace& ws);
json delete_position_config(const Workspace& ws, const json& config_id);
json save_stop_loss_setting(const Workspace& ws, const json& setting_data);
json get_stop_loss_settings(const Workspace& ws);
json delete_stop_loss_setting(const Workspace& ws, const json& setting_id);

// ---- Stock blacklist -----------------------------------------------------------------------------

// Fails (its prefix, then kBlacklistRecordNotObject and the record) when a record of the list is
// not a JSON object; the simulation refuses to run on such a list.
json get_stock_blacklist(const Workspace& ws);
inline constexpr const char* kBlacklistRecordNotObject = "黑名单中有不是JSON对象的记录";
json add_stock_blacklist(const Workspace& ws, const json& stock_code);
json remove_stock_blacklist(const Workspace& ws, const json& stock_code);

// ---- Brokers ---------------------------------------------------------------------------------------

json get_brokers(const Workspace& ws);
json save_broker(const Workspace& ws, const json& trader);
json delete_broker(const Workspace& ws, const json& code);

}  // namespace app
