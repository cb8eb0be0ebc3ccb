// Finishing what an interrupted run of the program left behind in its folders: saves that stopped
// half-way (their journals, see common/atomic_file.h) and the writer's temporary files.
#pragma once

#include <filesystem>

namespace app {

// At start-up, before the first page call: completes every simulation save that a journal
// records, then deletes the writer's left-over temporary files in cfgs/, localdata/, celue/,
// stockhis/ (with their sub-folders) and tmp/. A journal that cannot be completed is reported on
// standard output and left with its files (the folders below localdata/ are then not cleared).
void recover_program_files(const std::filesystem::path& dir);

// At the start of a simulation (its run lock held): the same for localdata/moni only, where no
// other operation writes meanwhile.
void recover_simulation_files(const std::filesystem::path& dir);

}  // namespace app
