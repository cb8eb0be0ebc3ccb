// The HTTP client of the data update: one GET at a time over libcurl, with its time limits.
//
// Only http and https are fetched, also after a redirect (five at most). A transfer ends with a
// failure when it cannot connect within the connect timeout, when no byte (of the headers or
// the body) has arrived for the stall timeout, counted from its start, and when it has not ended
// within the download timeout, connecting included. The failure texts of the stall and overall
// limits name the settings that set them (TAVREL_STALL_TIMEOUT, TAVREL_DOWNLOAD_TIMEOUT). How
// large a body may be is for the caller's callbacks to decide.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// The time limits of one transfer, in seconds.
struct TransferLimits {
    long connect_timeout = 10;
    long stall_timeout = 30;
    long download_timeout = 1800;  // the whole of one request, connecting included
};

enum class HttpFailure { none, status, unreachable, other };

struct HttpOutcome {
    HttpFailure failure = HttpFailure::none;
    long status = 0;
    std::string reason;  // the reason phrase of a status failure, else the error text
};

// Whether `url` begins with http:// or https://, in any case.
bool is_http_url(std::string_view url);

using OnStart = std::function<void(const std::optional<std::string>& content_length)>;
using OnPiece = std::function<void(const char* data, std::size_t size)>;

// One HTTP GET of `url`. The body is handed on in pieces of at most 8192 bytes; `on_start` runs
// once, before the first piece (or after the transfer when the body is empty), with the final
// response's Content-Length header text when there is one. Either callback may throw: the
// transfer stops and the outcome is a failure with that error's text. A final status of 400 or
// above is a status failure and hands on no body (its reason phrase is the server's, else the
// standard one). Failing to connect or to resolve the host, a malformed URL, a refused scheme
// and a failed TLS handshake are `unreachable`; every other failure is `other`.
HttpOutcome http_get(const std::string& url, const TransferLimits& limits, const OnStart& on_start,
                     const OnPiece& on_piece);

}  // namespace app
