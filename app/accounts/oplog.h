// The operation log `localdata/oprators.csv`: the rows written for the changes of the page, the
// text form of their parameters (secrets left out) and the log query of the page.
//
// Only the start-up repair (repair_tail) declines a symbolic link in the log's place; appending
// and the log query open the log by its path, so a link there is followed.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/jsonio.h"

namespace app {

using json = cf::json;

// One row that a successful change asks to be written to the operation log. The operator is the
// one the dispatcher admitted the call for (see Session::write_log).
struct LogRequest {
    std::string function_name;
    std::string operation_name;
    json params;
};

// The operation log: a UTF-8 CSV file with a header row, rows ending in CR LF, that only grows.
class OperationLog {
public:
    explicit OperationLog(std::filesystem::path file);

    OperationLog(const OperationLog&) = delete;
    OperationLog& operator=(const OperationLog&) = delete;

    const std::filesystem::path& file() const noexcept { return file_; }

    // Appends one entry stamped with the local time of now, the header first when the file is new,
    // creating the folder when it is missing. Each append reaches the file in one write call; one
    // that stops short is cut off again. Throws std::runtime_error when the folder or the file
    // cannot be made or written.
    void append(const std::string& operator_name, const std::string& function_name, const std::string& operation_name,
                const std::string& params_text);

    // Run at start-up, before any append: cuts a last row that an append left torn (the process
    // ended during its write) back to the end of the last whole row, so that every row of the log
    // ends in its line end; a log without a whole row (a torn header) becomes empty, and gets its
    // header again with the next entry. A line end inside a quoted field ends no row. A symbolic
    // link in the log's place is not followed. A failure is printed; the log is left as it was.
    void repair_tail() noexcept;

    // The query of the page: filters, newest first, one page. Throws on an unreadable file, text
    // that is not UTF-8, malformed CSV, a page or page size that is not a whole number, a filter
    // that is not a text, or an entry that lacks a field that is read.
    json query(const json& page, const json& page_size, const json& operator_filter, const json& operation_name,
               const json& start_time, const json& end_time) const;

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

// The column titles of the log, in order.
inline constexpr const char* kLogColumns[5] = {"操作人", "函数名", "操作名称", "操作时间", "操作参数"};

// The text form of parameters: a text as it is, whole numbers in decimal (all 64-bit values, signed
// and unsigned, with every digit), real numbers in their shortest round-trip form with a point or
// exponent, true/false/null as "True"/"False"/"None", arrays and objects in bracketed literal form
// with quoted texts. Throws std::invalid_argument for a value nested deeper than cf::kMaxJsonDepth.
std::string operation_params_text(const json& params);

// The same text form as the operation log stores it: every object member, at any depth, whose
// name marks a secret (see is_secret_name) is left out.
std::string log_params_text(const json& params);

// True when a member name, ignoring ASCII case, contains "pass", "pwd", "secret", "token",
// "apikey", "api_key", "credential" or "private".
bool is_secret_name(std::string_view name);

// Local time of now as "%Y-%m-%d %H:%M:%S".
std::string now_timestamp();

}  // namespace app
