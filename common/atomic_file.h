// The program's one writer of whole files: every file that is replaced, copied or created whole
// goes through here, so that no reader and no crash ever sees a half-written file.
//
// Temporary files. A file is first written completely to a temporary file in the target's own
// folder, named
//     .<target name>.tmp-XXXXXX        (XXXXXX: six letters or digits chosen by mkstemp)
// and then renamed over the target. This is the only form of temporary name the writer makes;
// `is_temp_name` recognises it, and `remove_temp_files` deletes the ones a crash left behind.
//
// Modes. A replaced file keeps its mode; a new file gets 0666 less the process's umask. The
// umask is read from /proc/self/status and never changed (changing it, even for a moment, would
// affect files that other threads create meanwhile).
//
// Durability. Single files are not flushed to the disk: the rename alone guarantees old-or-new
// after a failure of the process. Only the journal of a batch (below) is flushed.
//
// Batches and their journal. A `FileBatch` writes many files together: it first writes every
// temporary file, and only when all are complete renames them one by one. A batch committed
// with a journal path is all-or-nothing even across a crash or a power loss:
//   1. every temporary file is written (a failure here removes them all; no target is touched);
//   2. the file system is flushed once (syncfs), then a small journal listing the pending
//      renames is written through this writer and flushed together with its folder;
//   3. the temporary files are renamed over their targets;
//   4. the journal is removed.
// If a rename fails, the error reaches the caller and the journal stays behind together with the
// temporary files it lists (the batch never deletes those). `recover_journal` finishes such a
// batch: it renames every listed temporary file that is still present over its target and then
// removes the journal. The journal is a hidden file named `kJournalName` in a folder chosen by
// the caller (the engine uses the run's folder), so `recover_journals` finds it by scanning.
// Journal text: the line "batch-journal 1", then one line per rename: the temporary file, a TAB
// and the target, both relative to the journal's folder.
//
// Fault hook: tests make this writer's writes and renames fail through the test-only header
// common/atomic_file_faults.h; nothing in the program arms it.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cf {

// ---- Single files ------------------------------------------------------------------------------

// Writes `bytes` to a new temporary file in the folder of `path` and renames it over `path`.
// With `durable`, the file is flushed to the disk before the rename and the folder after it.
// On failure the temporary file is removed, `path` is left as it was, and a std::runtime_error
// naming the file is thrown.
void write_file_atomic(const std::string& path, std::string_view bytes, bool durable = false);

// Copies the bytes of `from` (streamed) to a temporary file beside `to`, gives it the access and
// modification times of `from` and renames it over `to`. Failures as for write_file_atomic.
void copy_file_atomic(const std::string& from, const std::string& to);

// Creates `path` with `bytes` and the mode `mode` only when nothing exists under that name: a
// complete, flushed temporary file is linked into place, so the file appears whole or not at
// all. False when the name is taken (nothing is written then); other failures throw.
bool create_file_atomic(const std::string& path, std::string_view bytes, mode_t mode);

// Writes all of `bytes` to the open descriptor `fd`, retrying short and interrupted writes.
// Returns 0, or the errno of the write that failed (the descriptor stays open either way).
int write_all(int fd, std::string_view bytes) noexcept;

// The same, counted as one write of the fault hook: for a file that grows where it lies instead of
// being replaced whole (a download in the scratch folder), so that tests can fail its writes too.
int write_piece(int fd, std::string_view bytes) noexcept;

// Reads a whole file as bytes; throws std::runtime_error when it cannot be opened or read.
std::string read_file_bytes(const std::string& path);
// Reads the open file `fd` as bytes from its offset to its end; `path` names it in errors. The
// descriptor stays open. Throws std::runtime_error when it cannot be read (a folder cannot).
std::string read_fd_bytes(int fd, const std::string& path);

// ---- Temporary names --------------------------------------------------------------------------

// Whether `file_name` (a name without folder) has the form of the writer's temporary files.
bool is_temp_name(std::string_view file_name);

// Deletes the regular files whose names have the temporary form in the folder `below` (a relative
// path, "" for `base` itself) of the folder `base`; with `recursive` in every sub-folder too.
// Symbolic links are never followed: every folder is reached from `base` part by part without
// following a link, and every file is deleted relative to the folder it was listed in, so a folder
// swapped for a link meanwhile cannot lead the deletion elsewhere. A `below` that is missing or
// passes through a link is skipped (0). Returns the number of files deleted.
std::size_t remove_temp_files(const std::string& base, const std::string& below, bool recursive);

// Deletes everything inside the folder `below` (relative) of the folder `base`, which stays:
// files, links (never followed) and folders with their contents, each relative to the folder it
// was listed in. A missing `below` is no error; one that is, or passes through, a symbolic link
// or a file throws std::runtime_error naming it, with nothing deleted.
void remove_folder_contents(const std::string& base, const std::string& below);

// ---- Batches ------------------------------------------------------------------------------------

// The file name of a batch's journal.
inline constexpr std::string_view kJournalName = ".batch-journal";

// A set of whole-file writes made together (see the top of this file).
class FileBatch {
public:
    FileBatch() = default;
    FileBatch(const FileBatch&) = delete;
    FileBatch& operator=(const FileBatch&) = delete;
    // Removes the temporary files of an unfinished commit, except those a journal lists.
    ~FileBatch();

    // Adds the content of `path`, replacing what an earlier add gave the same path.
    void add(const std::string& path, std::string bytes);
    // Adds every file of `other`, in its order, as `add` would; `other` is left empty.
    void absorb(FileBatch&& other);
    std::size_t size() const noexcept { return files_.size(); }

    // Writes every file added, then renames them into place. Throws std::runtime_error naming
    // the file that failed: before the renames every target is left as it was; a failed rename
    // leaves each target either old or new.
    void commit();
    // The same, all-or-nothing through the journal `journal` (a file named kJournalName in a
    // folder that holds every file of the batch, at any depth): a failed rename leaves the
    // journal and its temporary files for `recover_journal`. A journal already there (an
    // earlier batch left unfinished) is recovered first.
    void commit(const std::string& journal);

private:
    struct Pending {
        std::string path;
        std::string bytes;
        std::string temp;  // the temporary file while it exists
    };
    void write_temps();
    void rename_all();
    void discard() noexcept;

    std::vector<Pending> files_;
    std::unordered_map<std::string, std::size_t> index_;  // path -> its place in files_
    bool journaled_ = false;                              // the temporary files now belong to a journal
};

// The journal path of a batch kept in `folder`.
std::string journal_in(const std::string& folder);

// Finishes the batch of the journal `journal`: renames each listed temporary file that still
// exists over its target, then removes the journal. Throws std::runtime_error (leaving the
// journal) when the journal is damaged or a rename fails. Its lines are reached from the
// journal's folder without following a link; a journal is damaged (and nothing is renamed) when
// a line passes through a symbolic link or a file, or when neither its temporary file nor its
// target exists.
void recover_journal(const std::string& journal);

// Recovers every journal below the folder `below` (a relative path, "" for `base` itself) of the
// folder `base`, in all sub-folders; `below` is reached from `base` without following a link, and
// no symbolic link below it is followed. A `below` that is missing or passes through a link holds
// none. Returns the number of journals recovered; throws as recover_journal.
std::size_t recover_journals(const std::string& base, const std::string& below);

// ---- Streamed files and renames ----------------------------------------------------------------

// A file written piece by piece to a temporary file beside `path` and renamed over `path` by
// `finish`. Dropped unfinished, the temporary file is removed and `path` is left as it was.
// Each `write` is one write of the fault hook.
class StreamedFile {
public:
    explicit StreamedFile(const std::string& path);
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;
    ~StreamedFile();

    void write(std::string_view bytes);
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Renames `from` to `to`, replacing a file `to`. Throws std::runtime_error naming both.
void rename_path(const std::string& from, const std::string& to);
// The same for two paths relative to the folder `base`, whose folders are reached from `base`
// without following a link (one that passes through a link throws, naming it). A rename of the
// fault hook.
void rename_below(const std::string& base, const std::string& from, const std::string& to);

// Swaps the two existing paths `a` and `b` in one step, so that nothing ever sees neither.
// False, with nothing changed, when the file system cannot swap; other failures throw.
bool exchange_paths(const std::string& a, const std::string& b);

// Flushes the whole file system that holds `folder` to the disk (syncfs).
void flush_file_system(const std::string& folder);

// ---- Undoable changes ---------------------------------------------------------------------------

// The file name of an undo journal.
inline constexpr std::string_view kUndoJournalName = ".undo-journal";

// Changes to files below one folder that take effect all together or not at all, even across a
// crash: rows appended to files, files created whole, files replaced by copies.
//   1. Every file the changes may touch is named first (`cover`, `cover_replacement`).
//   2. `begin` writes the journal `<folder>/.undo-journal` through this writer and flushes it:
//      for each covered file its length, or that it did not exist; for each file to be replaced
//      the temporary name (in its folder) under which the old file is kept aside.
//   3. The changes are made through `append`, `create` and `replace_with_copy`.
//   4. `commit` flushes the file system (syncfs), removes the journal (flushed with its
//      folder) and then the kept copies. That removal is the moment the changes take effect.
// Undoing (`roll_back`, or `roll_back_journal` on the journal a crash left) truncates each
// covered file back to its length, removes the files that did not exist, puts the kept copies
// back, flushes, and removes the journal. Undoing twice is harmless. An object that goes away
// begun and uncommitted undoes its changes; if that fails, the journal stays for recovery.
// Journal text: the line "undo-journal 1", then per file one of the lines (paths relative to the
// journal's folder, fields separated by TAB): "size <bytes> <file>", "absent <file>",
// "aside <kept copy> <file>".
class UndoJournal {
public:
    explicit UndoJournal(std::string folder);
    UndoJournal(const UndoJournal&) = delete;
    UndoJournal& operator=(const UndoJournal&) = delete;
    ~UndoJournal();

    // A file that may grow or be created (`append`, `create`).
    void cover(const std::string& path);
    // A file that may be replaced whole (`replace_with_copy`).
    void cover_replacement(const std::string& path);

    // Writes the journal. A journal already there (changes left unfinished) is undone first.
    void begin();

    // Appends `bytes` to the covered file `path`, which must exist.
    void append(const std::string& path, std::string_view bytes);
    // Creates the covered file `path` whole with `bytes` (temporary file and rename).
    void create(const std::string& path, std::string_view bytes);
    // Replaces the file `path` (covered for replacement) by a copy of `from` with its times; an
    // existing `path` is first kept under its kept-aside name (a second link to it, or a rename
    // where the file system has no links), so that `path` itself never goes missing.
    void replace_with_copy(const std::string& path, const std::string& from);

    void commit();
    // Undoes every change now; throws std::runtime_error (the journal stays) when it cannot.
    void roll_back();

    std::string journal() const;

private:
    enum class Kind { grow, replace };
    struct Covered {
        Kind kind;
        std::optional<std::uint64_t> size;  // no value: the file did not exist
        std::string aside;                  // kind replace, existing file: its kept-aside path
        bool moved = false;                 // the existing file has been set aside
    };
    Covered& covered(const std::string& path, Kind kind);

    std::string folder_;
    std::vector<std::pair<std::string, Covered>> files_;
    std::unordered_map<std::string, std::size_t> index_;
    bool begun_ = false;
};

// Undoes the changes recorded in the undo journal `journal` (see UndoJournal) and removes it.
// Throws std::runtime_error, leaving the journal, when it is damaged or a step fails. Its files
// are reached from the journal's folder without following a link; a line that passes through a
// symbolic link makes the journal damaged.
void roll_back_journal(const std::string& journal);
// The same for the journal `journal`, a path relative to the folder `base` ending in
// kUndoJournalName, whose folder is reached from `base` without following a link. False, with
// nothing done, when there is no such journal; a journal that can only be reached through a
// symbolic link is left as it is and throws std::runtime_error naming the link. A folder on the
// way that cannot be opened (no permission, say) throws, naming it and the error.
bool roll_back_journal_below(const std::string& base, const std::string& journal);

}  // namespace cf
