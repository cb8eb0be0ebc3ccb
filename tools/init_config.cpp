// Creates the users-and-roles document cfgs/config.json below a program directory, with one user
// "admin" in the administrator role. The password is read from the terminal without echo (asked
// twice), or taken from the environment variable TAVREL_ADMIN_PASSWORD. An existing document is
// never replaced. The program directory is locked as the program locks it (common/folder_lock.h):
// while the program runs on it, nothing is done.
//
//   init_config <program-directory>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/atomic_file.h"
#include "common/folder_lock.h"
#include "common/jsonio.h"
#include "common/password.h"

namespace {

namespace fs = std::filesystem;

int g_tty = -1;
termios g_saved{};
volatile std::sig_atomic_t g_echo_off = 0;

void restore_echo() {
    if (g_echo_off) {
        ::tcsetattr(g_tty, TCSAFLUSH, &g_saved);
        g_echo_off = 0;
    }
}

void on_signal(int sig) {
    restore_echo();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void tty_write(const std::string& s) { (void)cf::write_all(g_tty, s); }  // a prompt that cannot be shown is no error

// One line typed on the terminal with echo off (the line end dropped).
std::string read_hidden(const std::string& prompt) {
    tty_write(prompt);
    termios t = g_saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ICANON;
    g_echo_off = 1;
    if (::tcsetattr(g_tty, TCSAFLUSH, &t) != 0) {
        g_echo_off = 0;
        throw std::runtime_error(std::string("cannot switch off the terminal's echo: ") + std::strerror(errno));
    }
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(g_tty, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line.push_back(c);
    }
    restore_echo();
    tty_write("\n");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string ask_password() {
    if (const char* env = std::getenv("TAVREL_ADMIN_PASSWORD"); env != nullptr && *env != '\0') return env;
    g_tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (g_tty < 0) throw std::runtime_error("no terminal to ask for the password: set TAVREL_ADMIN_PASSWORD instead");
    if (::tcgetattr(g_tty, &g_saved) != 0)
        throw std::runtime_error("the terminal cannot be read without echo: set TAVREL_ADMIN_PASSWORD instead");
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    std::string first = read_hidden("Password for the user admin: ");
    const std::string second = read_hidden("The same password again: ");
    if (first != second) throw std::runtime_error("the two passwords differ");
    return first;
}

cf::json initial_document(const std::string& stored_password) {
    cf::json doc = cf::json::object();
    doc["users"]["admin"] = cf::json{{"password", stored_password}, {"role", "admin"}};
    doc["roles"]["admin"] = cf::json{
        {"name", "管理员"},
        {"permissions",
         {"user_management", "role_management", "strategy_management", "backtest", "simulation", "trade_settings",
          "data_update", "operation_logs"}},
        {"description", "系统管理员，拥有全部权限"},
    };
    return doc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr,
                     "usage: init_config <program-directory>\n"
                     "Creates <program-directory>/cfgs/config.json with the user \"admin\" (role \"admin\").\n"
                     "The password is asked on the terminal, or taken from TAVREL_ADMIN_PASSWORD.\n");
        return 2;
    }
    try {
        const fs::path dir = fs::absolute(argv[1]);
        if (!fs::is_directory(dir)) throw std::runtime_error(dir.string() + " is not a directory");
        const cf::FolderLock lock(dir);
        const fs::path target = dir / "cfgs" / "config.json";
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec)))
            throw std::runtime_error(target.string() + " already exists; it is left as it is");
        const std::string password = ask_password();
        if (password.empty()) throw std::runtime_error("the password must not be empty");
        const std::string stored = cf::hash_password(password);
        fs::create_directories(target.parent_path());
        // Created 0600 (the document holds password hashes), whole or not at all.
        if (!cf::create_file_atomic(target.string(), cf::dump_json(initial_document(stored), 2), 0600))
            throw std::runtime_error(target.string() + " already exists; it is left as it is");
        std::printf("created %s with the user admin\n", target.c_str());
        return 0;
    } catch (const std::exception& e) {
        restore_echo();
        std::fprintf(stderr, "init_config: %s\n", e.what());
        return 1;
    }
}
