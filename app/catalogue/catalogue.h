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

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/accounts/session.h"
#include "app/reply.h"
#include "common/jsonio.h"

namespace app {

// ---- Readers ---------------------------------------------------------------------------------------
//
// The catalogue's documents as values, for the page operations below and for the simulation.
// Each reader takes the program directory, holds the lock of its file family while it reads, and
// gives the document as stored, or throws one of the refusals below (any error while reading
// becomes the reader's refusal).

// Why a reader gives no document. what() is the message of the page operation's failure reply;
// report() prints the failure as that operation does and gives its reply.
class CatalogueRefusal : public std::runtime_error {
public:
    // The reply says `prefix` + `error`; `echo` as for failure(), or nothing for a refusal that is
    // answered without printing.
    CatalogueRefusal(std::string_view prefix, std::string_view error, const char* where, std::optional<ErrorEcho> echo);
    json report() const;

private:
    std::string prefix_;
    std::string error_;
    const char* where_;
    std::optional<ErrorEcho> echo_;
};

// `localdata/publish.json` cannot be read.
struct PublishedListUnreadable : CatalogueRefusal {
    using CatalogueRefusal::CatalogueRefusal;
};
// A settings file (`percent.json`, `zhishun.json`) or the published list cannot be read.
struct SettingsUnreadable : CatalogueRefusal {
    using CatalogueRefusal::CatalogueRefusal;
};
// `localdata/blacklist.json` cannot be read.
struct BlacklistUnreadable : CatalogueRefusal {
    using CatalogueRefusal::CatalogueRefusal;
};
// A record of the blacklist is not a JSON object.
struct BlacklistRecordNotObject : CatalogueRefusal {
    using CatalogueRefusal::CatalogueRefusal;
};
// A configuration file name that is not a plain name (see is_plain_name).
struct StrategyConfigBadName : CatalogueRefusal {
    using CatalogueRefusal::CatalogueRefusal;
};
// A configuration that cannot be read.
struct StrategyConfigUnreadable : CatalogueRefusal {
    using CatalogueRefusal::CatalogueRefusal;
};
// `localdata/brokers.json` cannot be read.
struct BrokersUnreadable : CatalogueRefusal {
    using CatalogueRefusal::CatalogueRefusal;
};

// The stored JSON value of `celue/cfgs/<config_file>`.
json read_strategy_config(const std::filesystem::path& dir, const json& config_file);
// The published list as stored (a missing file is an empty list; `localdata` is made when missing).
json read_published_strategies(const std::filesystem::path& dir);
// The two settings families, with the same operations: the position records
// (`localdata/percent.json`) and the stop-loss records (`localdata/zhishun.json`).
enum class Setting { position, stop_loss };
// The records of a family, each with the `strategyName` of its published strategy.
json read_settings(const std::filesystem::path& dir, Setting family);
// The blacklist as stored (a missing file is an empty list).
json read_stock_blacklist(const std::filesystem::path& dir);
// The broker list as stored (a missing file is an empty list; `localdata` is made when missing).
json read_brokers(const std::filesystem::path& dir);

// True for a name that may become one component of a path: a non-empty text without "/", "\",
// ":" or a NUL character, and neither "." nor "..". Anything but a text is not a plain name.
bool is_plain_name(const json& name) noexcept;

// The lock of the strategy files: `celue/cfgs/*` and the folders `celue/<id>/`. Whoever else
// writes them (saving a back-test as a strategy) takes it around the write.
std::mutex& strategy_files_mutex();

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

// The page's save_position_config, get_position_configs, delete_position_config and the same of
// the stop-loss settings. A record is saved in place of the record of the same strategy, else at
// the end; it is deleted by its `id`.
json save_setting(const Workspace& ws, Setting family, const json& record);
json get_settings(const Workspace& ws, Setting family);
json delete_setting(const Workspace& ws, Setting family, const json& id);

// ---- Stock blacklist -----------------------------------------------------------------------------

// Fails (its prefix, then "黑名单中有不是JSON对象的记录" and the record) when a record of the list
// is not a JSON object; the simulation refuses to run on such a list.
json get_stock_blacklist(const Workspace& ws);
json add_stock_blacklist(const Workspace& ws, const json& stock_code);
json remove_stock_blacklist(const Workspace& ws, const json& stock_code);

// ---- Brokers ---------------------------------------------------------------------------------------

json get_brokers(const Workspace& ws);
json save_broker(const Workspace& ws, const json& trader);
json delete_broker(const Workspace& ws, const json& code);

}  // namespace app
