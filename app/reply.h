// The replies the page receives from the operations that answer with an outcome:
//   {"success": <bool>, "message": <text>}   a done or refused operation,
//   {"success": true, "data": <value>}       a query's answer,
// and the one way a caught error becomes a failure reply.
//
// A message may quote a file name or an error text that is not UTF-8: such bytes become U+FFFD,
// so that the reply can always be written.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "common/jsonio.h"
#include "common/print_line.h"
#include "common/textcodec.h"

namespace app {

using json = cf::json;

inline json reply(bool success, std::string_view message) {
    return json{{"success", success}, {"message", cf::utf8_safe(message)}};
}

inline json reply_data(json data) { return json{{"success", true}, {"data", std::move(data)}}; }

// How a caught error is reported besides its reply.
enum class ErrorEcho { stdout_only, also_stderr };

// A caught error: `prefix` and the error's text go to standard output and, as the message, into a
// failure reply; with ErrorEcho::also_stderr the error also goes to standard error as
// "<where>: <error>".
inline json failure(std::string_view prefix, std::string_view error, const char* where,
                    ErrorEcho echo = ErrorEcho::also_stderr) {
    std::string message(prefix);
    message += error;
    cf::print_line(message);
    if (echo == ErrorEcho::also_stderr)
        std::fprintf(stderr, "%s: %.*s\n", where, static_cast<int>(error.size()), error.data());
    return reply(false, message);
}

// Runs `body` and turns any error it throws into the failure reply of `prefix` (see failure).
template <class Body>
json guarded(std::string_view prefix, const char* where, ErrorEcho echo, Body&& body) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& e) {
        return failure(prefix, e.what(), where, echo);
    } catch (...) {
        return failure(prefix, "unknown error", where, echo);
    }
}

template <class Body>
json guarded(std::string_view prefix, const char* where, Body&& body) {
    return guarded(prefix, where, ErrorEcho::also_stderr, std::forward<Body>(body));
}

}  // namespace app
