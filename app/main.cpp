// Start-up of the workbench. The window, the page bridge and the API object are wired here as
// they arrive; for now the program checks what it needs beside it and says what is missing.
#include <cstdio>
#include <filesystem>
#include <system_error>

int main() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    int missing = 0;
    for (const char* need : {"html/index.html", "cfgs/config.json"}) {
        if (!fs::exists(dir / need)) {
            std::printf("missing %s beside the program (%s)\n", need, dir.c_str());
            ++missing;
        }
    }
    std::printf("the main window is not part of this build yet\n");
    return missing == 0 ? 0 : 1;
}
