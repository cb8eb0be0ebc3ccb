#include "common/atomic_file.h"

#include "common/thread_pool.h"

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace cf {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempRandom = 6;  // the XXXXXX of mkstemp
constexpr std::string_view kJournalHeader = "batch-journal 1";
constexpr std::size_t kParallelFiles = 16;  // a batch of this many files or more is written on the pool

std::runtime_error io_error(const std::string& what, const std::string& path, int err) {
    return std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

// ---- Fault hook ----

class FaultCounter {
public:
    void arm(std::uint64_t k, int err = EIO) noexcept {
        at_.store(0);
        seen_.store(0);
        err_.store(err);
        at_.store(k);
    }
    // Counts one operation; true when it is the one that must fail.
    bool hit() noexcept {
        const std::uint64_t k = at_.load();
        return k != 0 && seen_.fetch_add(1) + 1 == k;
    }
    // The errno that the failing operation reports.
    int error() const noexcept { return err_.load(); }

private:
    std::atomic<std::uint64_t> at_{0};
    std::atomic<std::uint64_t> seen_{0};
    std::atomic<int> err_{EIO};
};

FaultCounter g_write_faults;
FaultCounter g_rename_faults;
std::atomic<bool> g_crash_at_fault{false};
std::atomic<bool> g_crashed{false};  // an injected failure happened in crash mode
std::atomic<bool> g_no_exchange{false};

// Counts one operation on `counter`; true when it must fail.
bool injected(FaultCounter& counter) noexcept {
    if (g_crashed.load()) return true;
    if (!counter.hit()) return false;
    if (g_crash_at_fault.load()) g_crashed.store(true);
    return true;
}
// Counts one write: 0, or the errno it must fail with.
int write_fault() noexcept { return injected(g_write_faults) ? g_write_faults.error() : 0; }
bool rename_fault() noexcept { return injected(g_rename_faults); }
// Truncations and removals fail only after a crash.
bool removal_fault() noexcept { return g_crashed.load(); }

// rename(2) through the fault hook: 0, or the errno of the failure.
int rename_file(const std::string& from, const std::string& to) noexcept {
    if (rename_fault()) return EIO;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// ---- Modes and folders ----

mode_t process_umask() {
    // "Umask:\t0022" in /proc/self/status; 022 when it cannot be read.
    std::FILE* f = std::fopen("/proc/self/status", "re");
    mode_t mask = 022;
    if (f == nullptr) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned m = 0;
        if (std::sscanf(line, "Umask: %o", &m) == 1) {
            mask = static_cast<mode_t>(m);
            break;
        }
    }
    std::fclose(f);
    return mask;
}

fs::path folder_of(const fs::path& file) {
    fs::path dir = file.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Flushes `folder` with `how`: ::fsync for the folder's own entries, ::syncfs for its whole
// file system.
void sync_folder(const fs::path& folder, int (*how)(int)) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw io_error("cannot open the folder", folder.string(), errno);
    const int err = how(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) throw io_error("cannot flush", folder.string(), err);
}

// ---- Temporary files ----

// A temporary file beside a target, open for writing. Removed when the object goes away unless
// it was renamed over its target or released.
class TempFile {
public:
    // Gives the file `mode`, or else the mode of the existing target, or else `new_file_mode`
    // (by default 0666 less the umask).
    explicit TempFile(const std::string& target, std::optional<mode_t> mode = std::nullopt,
                      std::optional<mode_t> new_file_mode = std::nullopt)
        : target_(target) {
        const fs::path t(target);
        path_ = (folder_of(t) / ("." + t.filename().string() + std::string(kTempMark) + "XXXXXX")).string();
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
        if (fd_ < 0) throw io_error("cannot create a temporary file for", target, errno);
        if (!mode) {
            struct stat old {};
            mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777)
                                                     : new_file_mode.value_or(0666 & ~process_umask());
        }
        if (::fchmod(fd_, *mode) != 0) {
            const int err = errno;
            ::close(fd_);
            ::unlink(path_.c_str());
            throw io_error("cannot set the mode of the temporary file for", target, err);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    void write(std::string_view bytes) { write(bytes, write_fault()); }
    // The same, with the fault hook's answer for this write taken beforehand.
    void write(std::string_view bytes, int fault) {
        const int err = fault != 0 ? fault : write_all(fd_, bytes);
        if (err != 0) fail("cannot write", err);
    }

    // Streams everything `in` (the open file `from`) holds into the file.
    void copy_from(int in, const std::string& from) {
        if (const int err = write_fault()) fail("cannot write", err);
        std::string buffer(1 << 16, '\0');
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot read " + from + " to copy it to", errno);
            if (n == 0) return;
            if (const int err = write_all(fd_, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
                fail("cannot write", err);
        }
    }

    void set_times(const struct timespec& atime, const struct timespec& mtime) {
        const struct timespec times[2] = {atime, mtime};
        if (::futimens(fd_, times) != 0) fail("cannot set the times of", errno);
    }

    // Closes the file, flushing it to the disk first when `durable`.
    void close(bool durable) {
        const bool synced = !durable || ::fsync(fd_) == 0;
        const int err = synced ? 0 : errno;
        const int closed = ::close(fd_);
        fd_ = -1;
        if (err != 0 || closed != 0) fail("cannot write", err != 0 ? err : errno);
    }

    void rename_over_target() {
        if (const int err = rename_file(path_, target_); err != 0) fail("cannot replace", err);
        path_.clear();
    }

    // Links the file as the target; false when the target's name is taken.
    bool link_as_target() {
        if (::link(path_.c_str(), target_.c_str()) == 0) return true;
        if (errno == EEXIST) return false;
        fail("cannot create", errno);
    }

    // Hands the file over to the caller, who removes or renames it.
    std::string release() { return std::exchange(path_, std::string()); }

private:
    [[noreturn]] void fail(const std::string& what, int err) { throw io_error(what, target_, err); }

    std::string target_;
    std::string path_;
    int fd_ = -1;
};

bool is_temp_suffix(std::string_view s) {
    if (s.size() != kTempMark.size() + kTempRandom || s.substr(0, kTempMark.size()) != kTempMark) return false;
    for (char c : s.substr(kTempMark.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// Whether `temp` is a temporary name of the writer for the target name `target`.
bool is_temp_name_of(std::string_view temp, std::string_view target) {
    return temp.size() == 1 + target.size() + kTempMark.size() + kTempRandom && temp[0] == '.' &&
           temp.substr(1, target.size()) == target && is_temp_suffix(temp.substr(1 + target.size()));
}

// The regular files below `root` whose name `wanted` accepts (symbolic links not followed).
std::vector<fs::path> find_files(const std::string& root, bool recursive, bool (*wanted)(std::string_view)) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!recursive) it.disable_recursion_pending();
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::regular && wanted(it->path().filename().native()))
            out.push_back(it->path());
    }
    if (ec) throw io_error("cannot list the files below", root, ec.value());
    return out;
}

bool is_journal_name(std::string_view name) { return name == kJournalName; }

// ---- Journal text ----

// Whether `p` is a relative path that stays inside its base folder.
bool inside_folder(const fs::path& p) {
    if (p.empty() || p.is_absolute()) return false;
    for (const fs::path& part : p)
        if (part == "..") return false;
    return true;
}

struct JournalEntry {
    fs::path temp;
    fs::path target;
};

// `p` relative to the folder of `journal`, as a journal line records it.
std::string journal_relative(const std::string& journal, const fs::path& p) {
    const fs::path base = fs::absolute(folder_of(journal)).lexically_normal();
    const fs::path r = fs::absolute(p).lexically_normal().lexically_relative(base);
    if (!inside_folder(r) || r.native().find_first_of("\t\n\r") != std::string::npos)
        throw std::runtime_error("cannot record the file " + p.string() + " in the journal " + journal);
    return r.native();
}

std::string journal_text(const std::string& journal, const std::vector<JournalEntry>& entries) {
    std::string out(kJournalHeader);
    out += '\n';
    for (const JournalEntry& e : entries)
        out += journal_relative(journal, e.temp) + '\t' + journal_relative(journal, e.target) + '\n';
    return out;
}

// The lines of a journal after its first line, which must be `header`; `damaged` makes the
// error for a journal that cannot be trusted.
template <class Damaged>
std::vector<std::string_view> journal_lines(const std::string& text, std::string_view header, Damaged damaged) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) throw damaged("no line end after its last line");
        lines.emplace_back(text.data() + pos, end - pos);
        pos = end + 1;
    }
    if (lines.empty()) throw damaged("empty");
    if (lines.front() != header) throw damaged("unknown first line");
    lines.erase(lines.begin());
    return lines;
}

// The renames of a journal, as paths below the journal's folder.
std::vector<JournalEntry> parse_journal(const std::string& journal) {
    const std::string text = read_file_bytes(journal);
    auto damaged = [&](const std::string& why) {
        return std::runtime_error("the journal " + journal + " is damaged (" + why + "); it is left as it is");
    };
    const fs::path base = folder_of(journal);
    std::vector<JournalEntry> out;
    for (const std::string_view line : journal_lines(text, kJournalHeader, damaged)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) throw damaged("a line without a tab");
        const fs::path temp(line.substr(0, tab));
        const fs::path target(line.substr(tab + 1));
        if (!inside_folder(temp) || temp.parent_path() != target.parent_path() ||
            !is_temp_name_of(temp.filename().native(), target.filename().native()))
            throw damaged("\"" + std::string(line) + "\" does not rename a temporary file over its target");
        out.push_back(JournalEntry{base / temp, base / target});
    }
    return out;
}

}  // namespace

// ---- Single files ----------------------------------------------------------------------------------

int write_all(int fd, std::string_view bytes) noexcept {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int write_piece(int fd, std::string_view bytes) noexcept {
    if (const int err = write_fault()) return err;
    return write_all(fd, bytes);
}

void write_file_atomic(const std::string& path, std::string_view bytes, bool durable) {
    TempFile tmp(path);
    tmp.write(bytes);
    tmp.close(durable);
    tmp.rename_over_target();
    if (durable) sync_folder(folder_of(path), ::fsync);
}

void copy_file_atomic(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw io_error("cannot open", from, errno);
    try {
        struct stat st {};
        if (::fstat(in, &st) != 0) throw io_error("cannot read the times of", from, errno);
        TempFile tmp(to);
        tmp.copy_from(in, from);
        tmp.set_times(st.st_atim, st.st_mtim);
        tmp.close(false);
        tmp.rename_over_target();
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
}

bool create_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
    TempFile tmp(path, mode);
    tmp.write(bytes);
    tmp.close(true);
    return tmp.link_as_target();
}

std::string read_file_bytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw io_error("cannot open", path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        throw io_error("cannot read", path, err);
    }
    // The bytes pass through a small buffer of the thread on their way into the string, so the
    // string's memory is written once, by the copy, instead of being cleared first and then read
    // into. The size is only the first guess: the file may have grown.
    constexpr std::size_t kChunk = std::size_t{64} * 1024;
    thread_local const std::unique_ptr<char[]> chunk(new char[kChunk]);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    for (;;) {
        const ssize_t n = ::read(fd, chunk.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw io_error("cannot read", path, err);
        }
        if (n == 0) break;
        out.append(chunk.get(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// ---- Temporary names -------------------------------------------------------------------------------

bool is_temp_name(std::string_view file_name) {
    const std::size_t suffix = kTempMark.size() + kTempRandom;
    return file_name.size() > 1 + suffix && file_name[0] == '.' &&
           is_temp_suffix(file_name.substr(file_name.size() - suffix));
}

std::size_t remove_temp_files(const std::string& root, bool recursive) {
    std::size_t removed = 0;
    for (const fs::path& p : find_files(root, recursive, is_temp_name)) removed += ::unlink(p.c_str()) == 0;
    return removed;
}

// ---- Batches -----------------------------------------------------------------------------------------

void FileBatch::add(const std::string& path, std::string bytes) {
    const auto [it, added] = index_.emplace(path, files_.size());
    if (!added) {
        files_[it->second].bytes = std::move(bytes);
        return;
    }
    files_.push_back(Pending{path, std::move(bytes), {}});
}

void FileBatch::absorb(FileBatch&& other) {
    for (Pending& f : other.files_) add(f.path, std::move(f.bytes));
    other.files_.clear();
    other.index_.clear();
}

void FileBatch::write_temps() {
    // The umask is read once per batch: reading /proc for each of the thousands of files a
    // simulation saves would cost more than writing them.
    const mode_t new_file_mode = 0666 & ~process_umask();
    // The fault hook is asked in file order, up to its first failure, as writing the files one
    // by one would ask it; the files up to there are then written on the worker pool (a big batch
    // spends most of its time creating files). The first failure in file order is the batch's.
    std::size_t count = 0;
    int faulted = 0;
    while (count < files_.size() && faulted == 0) {
        faulted = write_fault();
        ++count;
    }
    auto write_one = [&](std::size_t i) {
        Pending& f = files_[i];
        TempFile tmp(f.path, std::nullopt, new_file_mode);
        tmp.write(f.bytes, i + 1 == count ? faulted : 0);
        tmp.close(false);
        f.temp = tmp.release();
    };
    try {
        if (count < kParallelFiles) {
            for (std::size_t i = 0; i < count; ++i) write_one(i);
        } else {
            run_all(shared_pool(), count, write_one);
        }
    } catch (...) {
        discard();
        throw;
    }
}

void FileBatch::rename_all() {
    for (Pending& f : files_) {
        if (const int err = rename_file(f.temp, f.path); err != 0) {
            discard();  // the files renamed so far are complete; the rest keep their old content
            throw io_error("cannot replace", f.path, err);
        }
        f.temp.clear();
    }
}

void FileBatch::discard() noexcept {
    if (journaled_) return;  // the journal's recovery needs them
    for (Pending& f : files_)
        if (!f.temp.empty()) {
            ::unlink(f.temp.c_str());
            f.temp.clear();
        }
}

void FileBatch::commit() {
    write_temps();
    rename_all();
    files_.clear();
    index_.clear();
}

void FileBatch::commit(const std::string& journal) {
    if (files_.empty()) return;
    // An earlier batch of the folder that was left unfinished is completed first: its journal
    // is about to be replaced.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(journal, ec))) recover_journal(journal);
    write_temps();
    try {
        std::vector<JournalEntry> entries;
        for (const Pending& f : files_) entries.push_back(JournalEntry{f.temp, f.path});
        const std::string text = journal_text(journal, entries);
        // The temporary files reach the disk before the journal that names them.
        sync_folder(folder_of(journal), ::syncfs);
        write_file_atomic(journal, text, true);
    } catch (...) {
        discard();
        throw;
    }
    journaled_ = true;
    rename_all();
    ::unlink(journal.c_str());  // a journal left behind only names files that are gone
    files_.clear();
    index_.clear();
    journaled_ = false;
}

FileBatch::~FileBatch() { discard(); }

std::string journal_in(const std::string& folder) { return (fs::path(folder) / kJournalName).string(); }

void recover_journal(const std::string& journal) {
    for (const JournalEntry& e : parse_journal(journal)) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(e.temp, ec))) continue;  // renamed before the interruption
        if (const int err = rename_file(e.temp.string(), e.target.string()); err != 0)
            throw io_error("cannot finish the save recorded in " + journal + ": cannot replace", e.target.string(), err);
    }
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) throw io_error("cannot remove", journal, errno);
}

std::size_t recover_journals(const std::string& root) {
    const std::vector<fs::path> journals = find_files(root, true, is_journal_name);
    for (const fs::path& j : journals) recover_journal(j.string());
    return journals.size();
}

// ---- Streamed files and renames ------------------------------------------------------------------

struct StreamedFile::Impl {
    explicit Impl(const std::string& path) : tmp(path) {}
    TempFile tmp;
};

StreamedFile::StreamedFile(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}
StreamedFile::~StreamedFile() = default;
void StreamedFile::write(std::string_view bytes) { impl_->tmp.write(bytes); }
void StreamedFile::finish() {
    impl_->tmp.close(false);
    impl_->tmp.rename_over_target();
}

void rename_path(const std::string& from, const std::string& to) {
    if (const int err = rename_file(from, to); err != 0) throw io_error("cannot rename " + from + " to", to, err);
}

bool exchange_paths(const std::string& a, const std::string& b) {
    if (g_no_exchange.load()) return false;
    if (rename_fault()) throw io_error("cannot swap " + a + " and", b, EIO);
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
    const int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return false;
    throw io_error("cannot swap " + a + " and", b, err);
}

void flush_file_system(const std::string& folder) { sync_folder(folder, ::syncfs); }

// ---- Undoable changes -----------------------------------------------------------------------------

namespace {

constexpr std::string_view kUndoHeader = "undo-journal 1";

// A name in the temporary form for keeping `file` aside, not taken yet.
std::string aside_name(const std::string& file) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    const fs::path f(file);
    for (;;) {
        std::string name = "." + f.filename().string() + std::string(kTempMark);
        for (std::size_t i = 0; i < kTempRandom; ++i) name += kChars[random() % (sizeof kChars - 1)];
        std::string path = (folder_of(f) / name).string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
    }
}

std::optional<std::uint64_t> regular_file_size(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw io_error("cannot read the state of", path, errno);
    }
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a plain file");
    return static_cast<std::uint64_t>(st.st_size);
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

struct UndoEntry {
    enum Kind { size, absent, aside } kind;
    std::uint64_t bytes = 0;
    std::string kept;  // aside: the kept copy
    std::string file;
};

std::vector<UndoEntry> parse_undo_journal(const std::string& journal) {
    const std::string text = read_file_bytes(journal);
    auto damaged = [&](const std::string& why) {
        return std::runtime_error("the undo journal " + journal + " is damaged (" + why + "); it is left as it is");
    };
    const fs::path base = folder_of(journal);
    const auto path_in = [&](std::string_view rel) {
        const fs::path p(rel);
        if (!inside_folder(p)) throw damaged("\"" + std::string(rel) + "\" is not a file below its folder");
        return (base / p).string();
    };
    std::vector<UndoEntry> out;
    for (const std::string_view line : journal_lines(text, kUndoHeader, damaged)) {
        std::vector<std::string_view> f;
        for (std::size_t pos = 0;;) {
            const std::size_t tab = line.find('\t', pos);
            f.push_back(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
            if (tab == std::string_view::npos) break;
            pos = tab + 1;
        }
        UndoEntry e{};
        if (f.size() == 3 && f[0] == "size") {
            e.kind = UndoEntry::size;
            const auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), e.bytes);
            if (ec != std::errc() || end != f[1].data() + f[1].size() || f[1].empty())
                throw damaged("\"" + std::string(line) + "\" has no length");
            e.file = path_in(f[2]);
        } else if (f.size() == 2 && f[0] == "absent") {
            e.kind = UndoEntry::absent;
            e.file = path_in(f[1]);
        } else if (f.size() == 3 && f[0] == "aside") {
            e.kind = UndoEntry::aside;
            const fs::path kept(f[1]), file(f[2]);
            if (kept.parent_path() != file.parent_path() ||
                !is_temp_name_of(kept.filename().native(), file.filename().native()))
                throw damaged("\"" + std::string(line) + "\" does not keep a file aside beside it");
            e.kept = path_in(f[1]);
            e.file = path_in(f[2]);
        } else {
            throw damaged("\"" + std::string(line) + "\" is not a line of an undo journal");
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

UndoJournal::UndoJournal(std::string folder) : folder_(std::move(folder)) {}

UndoJournal::~UndoJournal() {
    if (!begun_) return;
    try {
        roll_back();
    } catch (...) {
        // The journal stays; recovery finishes the undoing.
    }
}

std::string UndoJournal::journal() const { return (fs::path(folder_) / kUndoJournalName).string(); }

UndoJournal::Covered& UndoJournal::covered(const std::string& path, Kind kind) {
    if (begun_) throw std::logic_error("the file " + path + " was named after the changes began");
    const auto [it, added] = index_.emplace(path, files_.size());
    if (added) files_.emplace_back(path, Covered{kind, std::nullopt, {}, false});
    Covered& c = files_[it->second].second;
    if (c.kind != kind) throw std::logic_error("the file " + path + " is named for two kinds of change");
    return c;
}

void UndoJournal::cover(const std::string& path) { covered(path, Kind::grow); }
void UndoJournal::cover_replacement(const std::string& path) { covered(path, Kind::replace); }

void UndoJournal::begin() {
    const std::string j = journal();
    if (path_exists(j)) roll_back_journal(j);
    std::string text(kUndoHeader);
    text += '\n';
    for (auto& [path, c] : files_) {
        c.size = regular_file_size(path);
        const std::string rel = journal_relative(j, path);
        if (!c.size) {
            text += "absent\t" + rel + '\n';
        } else if (c.kind == Kind::grow) {
            text += "size\t" + std::to_string(*c.size) + '\t' + rel + '\n';
        } else {
            c.aside = aside_name(path);
            text += "aside\t" + journal_relative(j, c.aside) + '\t' + rel + '\n';
        }
    }
    write_file_atomic(j, text, true);
    begun_ = true;
}

void UndoJournal::append(const std::string& path, std::string_view bytes) {
    const auto it = index_.find(path);
    if (!begun_ || it == index_.end() || files_[it->second].second.kind != Kind::grow)
        throw std::logic_error("appending to the file " + path + ", which the changes do not cover");
    if (const int err = write_fault()) throw io_error("cannot append to", path, err);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw io_error("cannot open", path, errno);
    const int err = write_all(fd, bytes);
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (err != 0 || closed != 0) throw io_error("cannot append to", path, err != 0 ? err : closed);
}

void UndoJournal::create(const std::string& path, std::string_view bytes) {
    const auto it = index_.find(path);
    if (!begun_ || it == index_.end() || files_[it->second].second.kind != Kind::grow ||
        files_[it->second].second.size)
        throw std::logic_error("creating the file " + path + ", which the changes do not cover as new");
    write_file_atomic(path, bytes);
}

void UndoJournal::replace_with_copy(const std::string& path, const std::string& from) {
    const auto it = index_.find(path);
    if (!begun_ || it == index_.end() || files_[it->second].second.kind != Kind::replace)
        throw std::logic_error("replacing the file " + path + ", which the changes do not cover");
    Covered& c = files_[it->second].second;
    if (c.size && !c.moved) {
        // The old file is kept under a second name, so that its own name never goes missing.
        if (rename_fault()) throw io_error("cannot keep a copy of", path, EIO);
        if (::link(path.c_str(), c.aside.c_str()) != 0) {
            const int err = errno;
            if (err != EPERM && err != ENOTSUP) throw io_error("cannot keep a copy of", path, err);
            if (::rename(path.c_str(), c.aside.c_str()) != 0) throw io_error("cannot keep a copy of", path, errno);
        }
        c.moved = true;
    }
    copy_file_atomic(from, path);
}

void UndoJournal::commit() {
    if (!begun_) return;
    const std::string j = journal();
    sync_folder(folder_, ::syncfs);
    if (removal_fault()) throw io_error("cannot remove", j, EIO);
    if (::unlink(j.c_str()) != 0) throw io_error("cannot remove", j, errno);
    begun_ = false;
    sync_folder(folder_, ::fsync);
    // Kept copies that stay behind (a crash right here) have the temporary form and go at the
    // next start.
    for (const auto& [path, c] : files_)
        if (c.moved) ::unlink(c.aside.c_str());
}

void UndoJournal::roll_back() {
    if (!begun_) return;
    roll_back_journal(journal());
    begun_ = false;
}

void roll_back_journal(const std::string& journal) {
    const std::vector<UndoEntry> entries = parse_undo_journal(journal);
    for (const UndoEntry& e : entries) {
        switch (e.kind) {
            case UndoEntry::size: {
                const std::optional<std::uint64_t> now = regular_file_size(e.file);
                if (!now || *now <= e.bytes) break;
                if (removal_fault() || ::truncate(e.file.c_str(), static_cast<off_t>(e.bytes)) != 0)
                    throw io_error("cannot truncate", e.file, removal_fault() ? EIO : errno);
                break;
            }
            case UndoEntry::absent:
                if (!path_exists(e.file)) break;
                if (removal_fault() || (::unlink(e.file.c_str()) != 0 && errno != ENOENT))
                    throw io_error("cannot remove", e.file, removal_fault() ? EIO : errno);
                break;
            case UndoEntry::aside:
                if (!path_exists(e.kept)) break;
                if (const int err = rename_file(e.kept, e.file); err != 0)
                    throw io_error("cannot put back the kept copy of", e.file, err);
                // Two names of one file (kept before the copy was made): rename leaves both.
                if (path_exists(e.kept)) ::unlink(e.kept.c_str());
                break;
        }
    }
    const fs::path folder = folder_of(journal);
    sync_folder(folder, ::syncfs);
    if (removal_fault()) throw io_error("cannot remove", journal, EIO);
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) throw io_error("cannot remove", journal, errno);
    sync_folder(folder, ::fsync);
}

// ---- Fault hook for tests ------------------------------------------------------------------------------

void testing_fail_write(std::uint64_t k) noexcept { g_write_faults.arm(k); }
void testing_fail_write_with(std::uint64_t k, int err) noexcept { g_write_faults.arm(k, err); }
void testing_fail_rename(std::uint64_t k) noexcept { g_rename_faults.arm(k); }
void testing_crash_at_fault(bool on) noexcept { g_crash_at_fault.store(on); }
void testing_disable_exchange(bool on) noexcept { g_no_exchange.store(on); }
void testing_clear_faults() noexcept {
    g_write_faults.arm(0);
    g_rename_faults.arm(0);
    g_crash_at_fault.store(false);
    g_crashed.store(false);
    g_no_exchange.store(false);
}

}  // namespace cf
