#include "app/recovery.h"

#include "common/atomic_file.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Completes the saves of the simulation runs below localdata/moni.
void recover_simulation_saves(const fs::path& dir) { cf::recover_journals((dir / "localdata" / "moni").string()); }

}  // namespace

void recover_program_files(const fs::path& dir) {
    recover_simulation_saves(dir);
    // Only now, when no journal names them any more, can temporary files go.
    struct Folder {
        const char* name;
        bool recursive;
    };
    for (const Folder& f : {Folder{"cfgs", false}, Folder{"localdata", true}, Folder{"celue", true},
                            Folder{"stockhis", true}, Folder{"tmp", false}})
        cf::remove_temp_files((dir / f.name).string(), f.recursive);
}

void recover_simulation_files(const fs::path& dir) {
    recover_simulation_saves(dir);
    cf::remove_temp_files((dir / "localdata" / "moni").string(), true);
}

}  // namespace app
