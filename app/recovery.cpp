#include "app/recovery.h"

#include "common/atomic_file.h"
#include "common/print_line.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace app {

namespace fs = std::filesystem;

namespace {

// Completes the saves of the simulation runs below localdata/moni.
void recover_simulation_saves(const fs::path& dir) { cf::recover_journals(dir.string(), "localdata/moni"); }

}  // namespace

void recover_market_store(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir / "stockhis", ec))) {
        // The old store that a full archive cut short left in tmp/staging/old. The folders on the
        // way are the update's own: a symbolic link met there is left alone and named.
        fs::path at = dir;
        bool found = true;
        for (const char* part : {"tmp", "staging", "old"}) {
            at /= part;
            const fs::file_status st = fs::symlink_status(at, ec);
            if (fs::is_symlink(st)) throw std::runtime_error(at.string() + " is a symbolic link; it is left as it is");
            if (!fs::is_directory(st)) {
                found = false;
                break;
            }
        }
        if (found) cf::rename_below(dir.string(), "tmp/staging/old", "stockhis");
    }
    cf::roll_back_journal_below(dir.string(), "stockhis/" + std::string(cf::kUndoJournalName));
}

void recover_program_files(const fs::path& dir) {
    // A journal that cannot be completed or undone (damaged on the disk) does not keep the program
    // from starting: it stays with its files, printed here, and every update or simulation that
    // needs it reports it until the user has dealt with it.
    const auto recovered = [](const char* failure_line, auto&& recover) {
        try {
            recover();
            return true;
        } catch (const std::exception& e) {
            cf::print_line(std::string(failure_line) + e.what());
            return false;
        }
    };
    const bool store_done = recovered("恢复中断的数据更新失败: ", [&] { recover_market_store(dir); });
    const bool saves_done = recovered("完成中断的模拟交易保存失败: ", [&] { recover_simulation_saves(dir); });
    // Only now, when no journal names them any more, can temporary files go.
    struct Folder {
        const char* name;
        bool recursive;
    };
    for (const Folder& f : {Folder{"cfgs", false}, Folder{"localdata", saves_done}, Folder{"celue", true},
                            Folder{"stockhis", store_done}, Folder{"tmp", false}})
        cf::remove_temp_files(dir.string(), f.name, f.recursive);
}

void recover_simulation_files(const fs::path& dir) {
    recover_simulation_saves(dir);
    cf::remove_temp_files(dir.string(), "localdata/moni", true);
}

}  // namespace app
