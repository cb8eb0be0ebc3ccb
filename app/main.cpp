// Start-up of the workbench: reads the command line, builds the API object and runs the main
// window (app/page/main_window.h) until it is closed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "app/page/api.h"
#include "app/page/main_window.h"
#include "common/commfunc.h"
#include "common/folder_lock.h"
#include "common/print_line.h"
#include "platform/quiet.h"

namespace {

std::filesystem::path program_dir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute("tavrel");
    return exe.parent_path();
}

// Ends the process without running static destructors: page calls may still be running on
// their own threads, and every file they write is replaced whole, so nothing is left half-done.
[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// Another program has the folder: says so in one line and ends, having touched nothing in it.
[[noreturn]] void refuse(const cf::FolderBusy& busy) {
    cf::print_line(busy.what());
    finish(1);
}

}  // namespace

int main() try {
    platform::quiet_library_warnings();

    const cf::Params params = cf::_get_params();
    const std::string* act = params.get("act");

    const std::filesystem::path dir = program_dir();
    // Paths are formed from the program's directory or relative to the working directory, so
    // the two must be the same.
    if (::chdir(dir.c_str()) != 0) {
        std::cerr << "cannot change to the program's directory " << dir << '\n';
        return 1;
    }

    if (act != nullptr && *act == "test") {
        app::run_test_mode(dir);
    } else {
        app::Api api(dir);
        app::open_main_window(api)->run();
    }
    finish(0);
} catch (const cf::FolderBusy& e) {
    refuse(e);
} catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    finish(1);
} catch (...) {
    std::cerr << "unexpected error\n";
    finish(1);
}
