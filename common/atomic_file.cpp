#include "common/atomic_file.h"
#include "common/atomic_file_faults.h"

#include "common/fd.h"
#include "common/thread_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace cf {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempRandom = 6;  // the XXXXXX of mkstemp
constexpr std::string_view kJournalHeader = "batch-journal 1";
constexpr std::size_t kParallelFiles = 16;  // a batch of this many files or more is written on the pool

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

// Opens the folder `path`, following links (the caller's own folder).
Fd open_folder(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// Flushes the open folder `fd` (`shown` names it in errors) with `how`: ::fsync for the folder's
// own entries, ::syncfs for its whole file system.
void sync_fd(int fd, const std::string& shown, int (*how)(int)) {
    if (how(fd) != 0) throw io_error("cannot flush", shown, errno);
}

// Flushes `folder` with `how` (see sync_fd).
void sync_folder(const fs::path& folder, int (*how)(int)) {
    const Fd fd = open_folder(folder.string());
    if (!fd) throw io_error("cannot open the folder", folder.string(), errno);
    sync_fd(fd.get(), folder.string(), how);
}

// ---- Folders reached without following links ----
//
// Recovery, the clean-up and the emptying of folders act on paths that a journal or a listing
// names below a folder. Each such path is walked from the folder's own descriptor one part at a
// time with O_NOFOLLOW, and the file is then renamed, truncated or removed relative to the
// descriptor of its own folder, so that no symbolic link (planted, or swapped in meanwhile) can
// lead the change outside.

// What a walk from a folder met.
enum class Walk { ok, missing, link, not_folder, failed };

struct Reached {
    Walk how = Walk::ok;
    Fd folder;         // Walk::ok: the folder reached
    std::string stop;  // otherwise: the path, relative to the start, of the part that stopped the walk
    int err = 0;       // Walk::failed: the errno
};

// The sub-folder `name` of the open folder `at`, a link not followed.
Walk open_child(int at, const std::string& name, Fd& out, int& err) {
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        out = Fd(fd);
        return Walk::ok;
    }
    err = errno;
    if (err == ENOENT) return Walk::missing;
    if (err == ENOTDIR || err == ELOOP) {
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return S_ISLNK(st.st_mode) ? Walk::link : Walk::not_folder;
        err = errno;
        if (err == ENOENT) return Walk::missing;
    }
    return Walk::failed;
}

// Opens the folder `rel` (a relative path; "" is `base` itself) below the open folder `base`,
// one part at a time, following no link. Empty parts and "." are skipped; ".." is refused as
// not a folder.
Reached walk_below(int base, std::string_view rel) {
    Reached r;
    const int first = ::openat(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (first < 0) {
        r.how = Walk::failed;
        r.err = errno;
        return r;
    }
    r.folder = Fd(first);
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        std::size_t slash = rel.find('/', pos);
        if (slash == std::string_view::npos) slash = rel.size();
        const std::string part(rel.substr(pos, slash - pos));
        const std::size_t end = slash;
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        Fd next;
        r.how = part == ".." ? Walk::not_folder : open_child(r.folder.get(), part, next, r.err);
        if (r.how != Walk::ok) {
            r.folder.reset();
            r.stop = std::string(rel.substr(0, end));
            return r;
        }
        r.folder = std::move(next);
    }
    return r;
}

// Why a walk stopped, for messages: "<base>/<part> is a symbolic link" and the like.
std::string walk_failure(const std::string& shown_base, const Reached& r) {
    const std::string at = (fs::path(shown_base) / r.stop).string();
    switch (r.how) {
        case Walk::link: return at + " is a symbolic link";
        case Walk::not_folder: return at + " is not a folder";
        case Walk::missing: return at + " is missing";
        default: return "cannot open " + at + ": " + std::strerror(r.err);
    }
}

// The folder part and the last part of a relative path ("a/b/c" -> "a/b", "c").
std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Whether `path` exists, a link at its end not followed.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether a name in a folder exists (links not followed): 1, 0, or -errno.
int exists_at(int folder, const char* name) noexcept {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return 1;
    return errno == ENOENT ? 0 : -errno;
}

// renameat(2) within one folder through the fault hook: 0, or the errno of the failure.
int rename_in(int folder, const char* from, const char* to) noexcept {
    if (rename_fault()) return EIO;
    return ::renameat(folder, from, folder, to) == 0 ? 0 : errno;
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

// Called, in tests, after a folder has been listed and before anything listed in it is changed.
std::atomic<void (*)(const std::string&)> g_after_listing{nullptr};

struct Listing {
    std::vector<std::string> files;    // regular files whose name is wanted
    std::vector<std::string> folders;  // sub-folders (links excluded)
};

// Lists the open folder `fd`; `shown` names it in errors. With `every_kind`, `files` holds every
// entry that is not a folder (links, devices...), not only regular files.
Listing list_folder(int fd, const std::string& shown, bool (*wanted)(std::string_view), bool every_kind = false) {
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) throw io_error("cannot list the files below", shown, errno);
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
        const int err = errno;
        ::close(own);
        throw io_error("cannot list the files below", shown, err);
    }
    Listing out;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            const int err = errno;
            ::closedir(dir);
            if (err != 0) throw io_error("cannot list the files below", shown, err);
            return out;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
        }
        if (type == DT_DIR)
            out.folders.emplace_back(name);
        else if ((type == DT_REG || every_kind) && wanted(name))
            out.files.emplace_back(name);
    }
}

// Lists the open folder `fd` (`rel` below the start of the visit, shown in errors below
// `shown_base`) and, with `recursive`, every sub-folder, each reached from its parent's
// descriptor without following a link, and calls `visit(folder descriptor, rel, wanted files)`
// for each. A sub-folder that is no longer a folder when it is opened (a link swapped in
// meanwhile) or may not be read is skipped.
template <class Visit>
void visit_folders(int fd, const std::string& rel, const std::string& shown_base, bool recursive,
                   bool (*wanted)(std::string_view), Visit& visit) {
    const std::string shown = rel.empty() ? shown_base : (fs::path(shown_base) / rel).string();
    const Listing listing = list_folder(fd, shown, wanted);
    if (void (*hook)(const std::string&) = g_after_listing.load()) hook(shown);
    visit(fd, rel, listing.files);
    if (!recursive) return;
    for (const std::string& sub : listing.folders) {
        Fd child;
        int err = 0;
        const Walk how = open_child(fd, sub, child, err);
        if (how == Walk::failed && err != EACCES)
            throw io_error("cannot list the files below", (fs::path(shown) / sub).string(), err);
        if (how != Walk::ok) continue;
        std::string child_rel = rel;
        if (!child_rel.empty()) child_rel += '/';
        child_rel += sub;
        visit_folders(child.get(), child_rel, shown_base, recursive, wanted, visit);
    }
}

// Visits (see visit_folders) the folder `below` of the folder `base`, reached without following
// a link. A `below` that is missing, not a folder, a link or passes through one is skipped.
template <class Visit>
void visit_below(const std::string& base, const std::string& below, bool recursive, bool (*wanted)(std::string_view),
                 Visit&& visit) {
    const Fd base_fd = open_folder(base);
    if (!base_fd) {
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return;
        throw io_error("cannot list the files below", base, errno);
    }
    const Reached start = walk_below(base_fd.get(), below);
    if (start.how == Walk::failed && start.err != EACCES) throw std::runtime_error(walk_failure(base, start));
    if (start.how != Walk::ok) return;
    const std::string shown = below.empty() ? base : (fs::path(base) / below).string();
    visit_folders(start.folder.get(), std::string(), shown, recursive, wanted, visit);
}

bool is_journal_name(std::string_view name) { return name == kJournalName; }

// ---- Journal text ----

// Whether `rel`, a path as a journal line records it, names a file below the journal's folder:
// relative, without ".." parts, and ending in a file name.
bool names_file_below(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    for (std::size_t pos = 0; pos <= rel.size();) {
        std::size_t slash = rel.find('/', pos);
        if (slash == std::string_view::npos) slash = rel.size();
        if (rel.substr(pos, slash - pos) == "..") return false;
        pos = slash + 1;
    }
    const std::string_view name = split_last(rel).second;
    return !name.empty() && name != ".";
}

struct JournalEntry {
    std::string temp;
    std::string target;
};

// `p` relative to the folder of `journal`, as a journal line records it.
std::string journal_relative(const std::string& journal, const fs::path& p) {
    const fs::path base = fs::absolute(folder_of(journal)).lexically_normal();
    const fs::path r = fs::absolute(p).lexically_normal().lexically_relative(base);
    if (!names_file_below(r.native()) || r.native().find_first_of("\t\n\r") != std::string::npos)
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

// The text of the journal file `name` in the open folder `folder`, not followed when it is a
// symbolic link; `shown` names it in errors.
std::string read_journal(int folder, const char* name, const std::string& shown) {
    const Fd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw io_error("cannot open", shown, errno);
    return read_fd_bytes(fd.get(), shown);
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

// One rename of a batch's journal: views into the journal's text.
struct JournalLine {
    std::string_view line;
    std::string_view folder;  // relative to the journal's folder; empty: that folder itself
    std::string_view temp;    // names in `folder`
    std::string_view target;
};

// The renames of the journal text `text`; `damaged` makes the error for a journal that cannot
// be trusted.
template <class Damaged>
std::vector<JournalLine> parse_journal(const std::string& text, Damaged damaged) {
    std::vector<JournalLine> out;
    for (const std::string_view line : journal_lines(text, kJournalHeader, damaged)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) throw damaged("a line without a tab");
        const std::string_view temp = line.substr(0, tab);
        const std::string_view target = line.substr(tab + 1);
        const auto [temp_folder, temp_name] = split_last(temp);
        const auto [target_folder, target_name] = split_last(target);
        if (!names_file_below(temp) || !names_file_below(target) || temp_folder != target_folder ||
            !is_temp_name_of(temp_name, target_name))
            throw damaged("\"" + std::string(line) + "\" does not rename a temporary file over its target");
        out.push_back(JournalLine{line, temp_folder, temp_name, target_name});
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
    const Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw io_error("cannot open", from, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw io_error("cannot read the times of", from, errno);
    TempFile tmp(to);
    tmp.copy_from(in.get(), from);
    tmp.set_times(st.st_atim, st.st_mtim);
    tmp.close(false);
    tmp.rename_over_target();
}

bool create_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
    TempFile tmp(path, mode);
    tmp.write(bytes);
    tmp.close(true);
    return tmp.link_as_target();
}

std::string read_fd_bytes(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
        throw io_error("cannot read", path, S_ISDIR(st.st_mode) ? EISDIR : errno);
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
            throw io_error("cannot read", path, errno);
        }
        if (n == 0) break;
        out.append(chunk.get(), static_cast<std::size_t>(n));
    }
    return out;
}

std::string read_file_bytes(const std::string& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw io_error("cannot open", path, errno);
    return read_fd_bytes(fd.get(), path);
}

// ---- Temporary names -------------------------------------------------------------------------------

bool is_temp_name(std::string_view file_name) {
    const std::size_t suffix = kTempMark.size() + kTempRandom;
    return file_name.size() > 1 + suffix && file_name[0] == '.' &&
           is_temp_suffix(file_name.substr(file_name.size() - suffix));
}

std::size_t remove_temp_files(const std::string& base, const std::string& below, bool recursive) {
    std::size_t removed = 0;
    // Each file goes relative to the folder it was listed in, never by its path.
    visit_below(base, below, recursive, is_temp_name,
                [&](int folder, const std::string&, const std::vector<std::string>& files) {
                    for (const std::string& name : files) removed += ::unlinkat(folder, name.c_str(), 0) == 0;
                });
    return removed;
}

namespace {

bool any_name(std::string_view) { return true; }

// Removes everything in the open folder `folder` (shown as `shown`), each entry relative to the
// descriptor of the folder it was listed in.
void empty_folder(int folder, const std::string& shown) {
    const Listing listing = list_folder(folder, shown, any_name, true);
    if (void (*hook)(const std::string&) = g_after_listing.load()) hook(shown);
    for (const std::string& name : listing.files)
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
            throw io_error("cannot remove", (fs::path(shown) / name).string(), errno);
    for (const std::string& sub : listing.folders) {
        const std::string sub_shown = (fs::path(shown) / sub).string();
        Fd child;
        int err = 0;
        const Walk how = open_child(folder, sub, child, err);
        if (how == Walk::failed) throw io_error("cannot open the folder", sub_shown, err);
        if (how == Walk::ok) {
            empty_folder(child.get(), sub_shown);
            child.reset();
        }
        // A folder swapped for a link or a file meanwhile: only that entry goes.
        if (how != Walk::missing && ::unlinkat(folder, sub.c_str(), how == Walk::ok ? AT_REMOVEDIR : 0) != 0 &&
            errno != ENOENT)
            throw io_error("cannot remove", sub_shown, errno);
    }
}

}  // namespace

void remove_folder_contents(const std::string& base, const std::string& below) {
    const Fd base_fd = open_folder(base);
    if (!base_fd) throw io_error("cannot open the folder", base, errno);
    const Reached start = walk_below(base_fd.get(), below);
    if (start.how == Walk::missing) return;
    if (start.how != Walk::ok) throw std::runtime_error(walk_failure(base, start));
    empty_folder(start.folder.get(), below.empty() ? base : (fs::path(base) / below).string());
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
    if (path_exists(journal)) recover_journal(journal);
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

namespace {

// The folder of the last journal line walked to, reached again only when a line names another.
class FolderCache {
public:
    explicit FolderCache(int base) : base_(base) {}
    const Reached& reach(std::string_view rel) {
        if (!valid_ || rel != rel_) {
            reached_ = walk_below(base_, rel);
            rel_ = rel;
            valid_ = true;
        }
        return reached_;
    }

private:
    int base_;
    bool valid_ = false;
    std::string_view rel_;
    Reached reached_;
};

// Checks the folder `at` that a walk reached for the journal line `line`, before anything
// changes: one behind a symbolic link or a file makes the journal damaged (`damaged` makes that
// error), one that could not be opened throws as well; a missing one passes, holding none of the
// line's files.
template <class Damaged>
void check_line_folder(const Reached& at, std::string_view line, const std::string& shown, Damaged damaged) {
    if (at.how == Walk::link || at.how == Walk::not_folder)
        throw damaged("\"" + std::string(line) + "\": " + walk_failure(shown, at));
    if (at.how == Walk::failed) throw std::runtime_error(walk_failure(shown, at));
}

// Finishes the batch whose journal lies in the open folder `folder`; `journal` names it.
void recover_journal_at(int folder, const std::string& journal) {
    const std::string text = read_journal(folder, kJournalName.data(), journal);
    const auto damaged = [&](const std::string& why) {
        return std::runtime_error("the journal " + journal + " is damaged (" + why + "); it is left as it is");
    };
    const std::vector<JournalLine> lines = parse_journal(text, damaged);
    const std::string shown = folder_of(journal).string();
    const auto quoted = [](std::string_view line) { return "\"" + std::string(line) + "\""; };

    // Every line is checked before the first rename, so that a journal found damaged changes
    // nothing. A line's temporary file is renamed unless it is gone; then its target must exist
    // (renamed before the interruption), or nothing of that line is left.
    std::vector<char> waiting(lines.size(), 0);
    {
        FolderCache folders(folder);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const JournalLine& l = lines[i];
            const Reached& at = folders.reach(l.folder);
            check_line_folder(at, l.line, shown, damaged);
            int temp = 0, target = 0;
            if (at.how == Walk::ok) {
                temp = exists_at(at.folder.get(), std::string(l.temp).c_str());
                if (temp == 0) target = exists_at(at.folder.get(), std::string(l.target).c_str());
                if (temp < 0 || target < 0)
                    throw io_error("cannot read the state of the files of", quoted(l.line),
                                   -(temp < 0 ? temp : target));
            }
            if (temp == 0 && target == 0)
                throw damaged(quoted(l.line) + ": neither its temporary file nor its target exists");
            waiting[i] = static_cast<char>(temp);
        }
    }
    FolderCache folders(folder);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!waiting[i]) continue;
        const JournalLine& l = lines[i];
        const Reached& at = folders.reach(l.folder);
        if (at.how != Walk::ok) throw std::runtime_error(walk_failure(shown, at));
        const std::string target(l.target);
        if (const int err = rename_in(at.folder.get(), std::string(l.temp).c_str(), target.c_str()); err != 0)
            throw io_error("cannot finish the save recorded in " + journal + ": cannot replace",
                           (fs::path(shown) / l.folder / target).string(), err);
    }
    if (::unlinkat(folder, kJournalName.data(), 0) != 0 && errno != ENOENT)
        throw io_error("cannot remove", journal, errno);
}

}  // namespace

void recover_journal(const std::string& journal) {
    const fs::path folder = folder_of(journal);
    const Fd fd = open_folder(folder.string());
    if (!fd) throw io_error("cannot open", journal, errno);
    recover_journal_at(fd.get(), journal);
}

std::size_t recover_journals(const std::string& base, const std::string& below) {
    // The folders that hold a journal, found first: recovering changes the folders listed.
    std::vector<std::string> found;
    visit_below(base, below, true, is_journal_name,
                [&](int, const std::string& rel, const std::vector<std::string>& files) {
                    if (!files.empty()) found.push_back(rel);
                });
    if (found.empty()) return 0;
    const Fd base_fd = open_folder(base);
    if (!base_fd) throw io_error("cannot open the folder", base, errno);
    const std::string shown = below.empty() ? base : (fs::path(base) / below).string();
    for (const std::string& rel : found) {
        std::string below_rel = below;
        below_rel += '/';
        below_rel += rel;
        const Reached at = walk_below(base_fd.get(), below_rel);
        if (at.how != Walk::ok) throw std::runtime_error(walk_failure(base, at));
        recover_journal_at(at.folder.get(), (fs::path(shown) / rel / kJournalName).string());
    }
    return found.size();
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

void rename_below(const std::string& base, const std::string& from, const std::string& to) {
    const std::string shown_from = (fs::path(base) / from).string();
    const std::string shown_to = (fs::path(base) / to).string();
    const Fd base_fd = open_folder(base);
    if (!base_fd) throw io_error("cannot rename " + shown_from + " to", shown_to, errno);
    const auto [from_folder, from_name] = split_last(from);
    const auto [to_folder, to_name] = split_last(to);
    const Reached a = walk_below(base_fd.get(), from_folder);
    const Reached b = walk_below(base_fd.get(), to_folder);
    for (const Reached* r : {&a, &b})
        if (r->how != Walk::ok) {
            std::string message = "cannot rename " + shown_from;
            message += " to ";
            message += shown_to;
            message += ": ";
            message += walk_failure(base, *r);
            throw std::runtime_error(message);
        }
    if (rename_fault()) throw io_error("cannot rename " + shown_from + " to", shown_to, EIO);
    if (::renameat(a.folder.get(), std::string(from_name).c_str(), b.folder.get(), std::string(to_name).c_str()) != 0)
        throw io_error("cannot rename " + shown_from + " to", shown_to, errno);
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

struct UndoEntry {
    enum Kind { size, absent, aside } kind;
    std::uint64_t bytes = 0;
    std::string_view line;
    std::string_view folder;  // relative to the journal's folder
    std::string kept;         // aside: the name of the kept copy in `folder`
    std::string file;         // the name of the file in `folder`
};

// The lines of the undo journal text `text`; `damaged` makes the error for a journal that cannot
// be trusted.
template <class Damaged>
std::vector<UndoEntry> parse_undo_journal(const std::string& text, Damaged damaged) {
    const auto path_in = [&](std::string_view rel) {
        if (!names_file_below(rel)) throw damaged("\"" + std::string(rel) + "\" is not a file below its folder");
        return split_last(rel);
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
        e.line = line;
        std::string_view file;
        if (f.size() == 3 && f[0] == "size") {
            e.kind = UndoEntry::size;
            const auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), e.bytes);
            if (ec != std::errc() || end != f[1].data() + f[1].size() || f[1].empty())
                throw damaged("\"" + std::string(line) + "\" has no length");
            file = f[2];
        } else if (f.size() == 2 && f[0] == "absent") {
            e.kind = UndoEntry::absent;
            file = f[1];
        } else if (f.size() == 3 && f[0] == "aside") {
            e.kind = UndoEntry::aside;
            const auto [kept_folder, kept_name] = path_in(f[1]);
            const auto [file_folder, file_name] = split_last(f[2]);
            if (kept_folder != file_folder || !is_temp_name_of(kept_name, file_name))
                throw damaged("\"" + std::string(line) + "\" does not keep a file aside beside it");
            e.kept = std::string(kept_name);
            file = f[2];
        } else {
            throw damaged("\"" + std::string(line) + "\" is not a line of an undo journal");
        }
        const auto [folder, name] = path_in(file);
        e.folder = folder;
        e.file = std::string(name);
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
    if (!begun_ || it == index_.end() || files_[it->second].second.kind != Kind::grow || files_[it->second].second.size)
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

namespace {

// Undoes the changes of the undo journal in the open folder `folder`; `journal` names it.
void roll_back_journal_at(int folder, const std::string& journal) {
    const std::string text = read_journal(folder, kUndoJournalName.data(), journal);
    const auto damaged = [&](const std::string& why) {
        return std::runtime_error("the undo journal " + journal + " is damaged (" + why + "); it is left as it is");
    };
    const std::vector<UndoEntry> entries = parse_undo_journal(text, damaged);
    const std::string shown = folder_of(journal).string();
    {
        // Every line's folder is checked before anything changes.
        FolderCache folders(folder);
        for (const UndoEntry& e : entries) check_line_folder(folders.reach(e.folder), e.line, shown, damaged);
    }
    FolderCache folders(folder);
    for (const UndoEntry& e : entries) {
        const Reached& at = folders.reach(e.folder);
        if (at.how == Walk::missing) continue;
        if (at.how != Walk::ok) throw std::runtime_error(walk_failure(shown, at));
        const int dir = at.folder.get();
        const std::string file = (fs::path(shown) / e.folder / e.file).string();
        switch (e.kind) {
            case UndoEntry::size: {
                struct stat st {};
                if (::fstatat(dir, e.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) break;
                    throw io_error("cannot read the state of", file, errno);
                }
                if (!S_ISREG(st.st_mode)) throw std::runtime_error(file + " is not a plain file");
                if (static_cast<std::uint64_t>(st.st_size) <= e.bytes) break;
                if (removal_fault()) throw io_error("cannot truncate", file, EIO);
                const Fd fd(::openat(dir, e.file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (!fd) throw io_error("cannot truncate", file, errno);
                if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
                    throw std::runtime_error(file + " is not a plain file");
                if (::ftruncate(fd.get(), static_cast<off_t>(e.bytes)) != 0)
                    throw io_error("cannot truncate", file, errno);
                break;
            }
            case UndoEntry::absent:
                if (exists_at(dir, e.file.c_str()) == 0) break;
                if (removal_fault() || (::unlinkat(dir, e.file.c_str(), 0) != 0 && errno != ENOENT))
                    throw io_error("cannot remove", file, removal_fault() ? EIO : errno);
                break;
            case UndoEntry::aside:
                if (exists_at(dir, e.kept.c_str()) == 0) break;
                if (const int err = rename_in(dir, e.kept.c_str(), e.file.c_str()); err != 0)
                    throw io_error("cannot put back the kept copy of", file, err);
                // Two names of one file (kept before the copy was made): rename leaves both.
                if (exists_at(dir, e.kept.c_str()) == 1) ::unlinkat(dir, e.kept.c_str(), 0);
                break;
        }
    }
    sync_fd(folder, shown, ::syncfs);
    if (removal_fault()) throw io_error("cannot remove", journal, EIO);
    if (::unlinkat(folder, kUndoJournalName.data(), 0) != 0 && errno != ENOENT)
        throw io_error("cannot remove", journal, errno);
    sync_fd(folder, shown, ::fsync);
}

}  // namespace

void roll_back_journal(const std::string& journal) {
    const Fd fd = open_folder(folder_of(journal).string());
    if (!fd) throw io_error("cannot open", journal, errno);
    roll_back_journal_at(fd.get(), journal);
}

bool roll_back_journal_below(const std::string& base, const std::string& journal) {
    const fs::path shown = fs::path(base) / journal;
    const Fd base_fd = open_folder(base);
    if (!base_fd) throw io_error("cannot open", shown.string(), errno);
    const auto [folder, name] = split_last(journal);
    if (name != kUndoJournalName) throw std::logic_error(shown.string() + " is not an undo journal");
    const Reached at = walk_below(base_fd.get(), folder);
    if (at.how == Walk::missing) return false;
    // A folder on the way that cannot be opened may hold a journal: that is no "nothing to undo".
    if (at.how == Walk::failed) throw std::runtime_error(walk_failure(base, at));
    if (at.how != Walk::ok) {
        // Nothing to undo when no journal is there, even behind a link, which is not followed.
        if (!path_exists(shown.string())) return false;
        throw std::runtime_error("the undo journal " + shown.string() + " is left as it is: " + walk_failure(base, at));
    }
    if (exists_at(at.folder.get(), kUndoJournalName.data()) == 0) return false;
    roll_back_journal_at(at.folder.get(), shown.string());
    return true;
}

// ---- Fault hook for tests ------------------------------------------------------------------------------

void testing_fail_write(std::uint64_t k) noexcept { g_write_faults.arm(k); }
void testing_fail_write_with(std::uint64_t k, int err) noexcept { g_write_faults.arm(k, err); }
void testing_fail_rename(std::uint64_t k) noexcept { g_rename_faults.arm(k); }
void testing_crash_at_fault(bool on) noexcept { g_crash_at_fault.store(on); }
void testing_disable_exchange(bool on) noexcept { g_no_exchange.store(on); }
void testing_after_listing(void (*hook)(const std::string& folder)) noexcept { g_after_listing.store(hook); }
void testing_clear_faults() noexcept {
    g_after_listing.store(nullptr);
    g_write_faults.arm(0);
    g_rename_faults.arm(0);
    g_crash_at_fault.store(false);
    g_crashed.store(false);
    g_no_exchange.store(false);
}

}  // namespace cf
