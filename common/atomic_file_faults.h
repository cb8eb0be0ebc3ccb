// The fault hook of the program's one writer of whole files (common/atomic_file.h), for tests
// only: the program itself never includes this header.
//
// `testing_fail_write(k)` makes the k-th file write and
// `testing_fail_rename(k)` the k-th rename of this writer, counted from the call, fail with EIO
// as if the disk had failed (`testing_fail_write_with(k, ENOSPC)` fails the write with another
// errno, here as if the disk were full); the writer then throws its usual error.
// `testing_clear_faults()` disarms both. The counters are atomic, so the hook may be armed while
// other threads write. A "write" is the writing of one file's content (temporary file, journal or
// copy), one piece of a StreamedFile, one append of an UndoJournal or one `write_piece`; a
// "rename" is every rename the writer makes, journal renames, recovery renames, swaps and the
// keeping aside of replaced files included.
#pragma once

#include <cstdint>
#include <string>

namespace cf {

// Makes the k-th file write (k >= 1) from now on fail with EIO; 0 disarms. Appends of an
// UndoJournal, writes of a StreamedFile and write_piece count as writes.
void testing_fail_write(std::uint64_t k) noexcept;
// The same, failing with the errno `err` (ENOSPC: a full disk).
void testing_fail_write_with(std::uint64_t k, int err) noexcept;
// Makes the k-th rename (k >= 1) from now on fail; 0 disarms. Swaps count as renames.
void testing_fail_rename(std::uint64_t k) noexcept;
// With `on`, the process behaves from the first injected failure on as if it had died there:
// every later write, rename, swap, truncation and removal of this writer fails as well, so
// nothing is cleaned up and only recovery can repair the files.
void testing_crash_at_fault(bool on) noexcept;
// With `on`, exchange_paths answers false, as on a file system that cannot swap.
void testing_disable_exchange(bool on) noexcept;
// Calls `hook` with the path of each folder that the clean-up (remove_temp_files,
// remove_folder_contents) has listed, before it deletes anything listed there; nullptr removes it.
void testing_after_listing(void (*hook)(const std::string& folder)) noexcept;
// Disarms every fault, the crash and swap settings and the listing hook.
void testing_clear_faults() noexcept;

}  // namespace cf
