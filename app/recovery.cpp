#include "app/recovery.h"

#include "common/atomic_file.h"
#include "common/print_line.h"

#include <exception>
#include <string>

namespace app {

namespace fs = std::filesystem;

namespace {

// Completes the saves of the simulation runs below localdata/moni.
void recover_simulation_saves(const fs::path& dir) { cf::recover_journals((dir / "localdata" / "moni").string()); }

}  // namespace

void recover_program_files(const fs::path& dir) {
    // A journal that cannot be completed (damaged on the disk) does not keep the program from
    // starting: it stays with its temporary files, and every simulation reports it until the
    // user has dealt with it.
    bool saves_done = true;
    try {
        recover_simulation_saves(dir);
    } catch (const std::exception& e) {
        cf::print_line(std::string("完成中断的模拟交易保存失败: ") + e.what());
        saves_done = false;
    }
    // Only now, when no journal names them any more, can temporary files go.
    struct Folder {
        const char* name;
        bool recursive;
    };
    for (const Folder& f : {Folder{"cfgs", false}, Folder{"localdata", saves_done}, Folder{"celue", true},
                            Folder{"stockhis", true}, Folder{"tmp", false}})
        cf::remove_temp_files((dir / f.name).string(), f.recursive);
}

void recover_simulation_files(const fs::path& dir) {
    recover_simulation_saves(dir);
    cf::remove_temp_files((dir / "localdata" / "moni").string(), true);
}

}  // namespace app
