// Finishing what an interrupted run of the program left behind in its folders: saves that stopped
// half-way (their journals, see common/atomic_file.h) and the writer's temporary files.
#pragma once

#include <filesystem>

namespace app {

// At start-up, before the first page call: puts the market-data store right (below), completes
// every simulation save that a journal records, then deletes the writer's left-over temporary
// files in cfgs/, localdata/, celue/, stockhis/ (with their sub-folders) and tmp/. A journal that
// cannot be completed or undone is reported on standard output and left with its files (the
// folders below it are then not cleared). Everything is reached from `dir` without following a
// symbolic link: a journal line that passes through one makes the journal damaged, and folders
// behind a link are neither searched for journals nor cleared.
void recover_program_files(const std::filesystem::path& dir);

// Puts back the market-data store that an interrupted data update left: when stockhis/ is missing
// and tmp/staging/old holds the old store (a full archive cut short between its two renames), that
// folder is renamed back first; then an increment whose undo journal is still in stockhis/ is
// undone. A symbolic link met where tmp/, tmp/staging or tmp/staging/old is expected is left
// alone and named in the error. Throws std::runtime_error when that fails (the journal stays).
// Called at start-up and at the start of every data update, before it makes the store folder.
void recover_market_store(const std::filesystem::path& dir);

// At the start of a simulation (its run lock held): the same for localdata/moni only, where no
// other operation writes meanwhile.
void recover_simulation_files(const std::filesystem::path& dir);

}  // namespace app
