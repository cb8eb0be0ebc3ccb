// Whole-file writes that never leave a half-written file behind.
#pragma once

#include <string>
#include <string_view>

namespace cf {

// Writes `bytes` to a new temporary file in the folder of `path`, flushes it and renames it
// over `path`. On failure the temporary file is removed, `path` is left as it was, and a
// std::runtime_error naming the file is thrown.
void write_file_atomic(const std::string& path, std::string_view bytes);

// Writes all of `bytes` to the open descriptor `fd`, retrying short and interrupted writes.
// Returns 0, or the errno of the write that failed (the descriptor stays open either way).
int write_all(int fd, std::string_view bytes) noexcept;

// Reads a whole file as bytes; throws std::runtime_error when it cannot be opened or read.
std::string read_file_bytes(const std::string& path);

}  // namespace cf
