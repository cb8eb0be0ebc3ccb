// The HTTP client of the data update (app/update/download.h): a libcurl easy transfer whose time limits
// are watched by its progress callback.
#include "app/update/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "common/textcodec.h"

namespace app {

namespace {

std::string standard_reason(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "1 second", "30 seconds".
std::string seconds_text(long n) { return std::to_string(n) + (n == 1 ? " second" : " seconds"); }

// One transfer of http_get: libcurl's handle and what its callbacks learn along the way.
class HttpGet {
public:
    HttpGet(const TransferLimits& limits, const OnStart& on_start, const OnPiece& on_piece)
        : limits_(limits), on_start_(on_start), on_piece_(on_piece) {}

    HttpOutcome run(const std::string& url) {
        curl_global();
        std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
        if (!handle) return HttpOutcome{HttpFailure::other, 0, "cannot start an HTTP transfer"};
        CURL* h = handle.get();
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits_.connect_timeout);
        // The time limits are watched by the progress callback, which libcurl calls after every
        // piece received and about once a second while nothing arrives; libcurl's own overall
        // limit, a little later, only backs it up (for phases that might not call it).
        curl_easy_setopt(h, CURLOPT_TIMEOUT, limits_.download_timeout + kTimeoutBackup);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpGet::progress_cb);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 8192L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "tavrel-data-update");
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpGet::header_cb);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpGet::write_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        handle_ = h;
        stall_limit_ = std::chrono::seconds(limits_.stall_timeout);

        const Clock::time_point start = Clock::now();
        last_data_ = start;
        deadline_ = start + std::chrono::seconds(limits_.download_timeout);
        const CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        handle_ = nullptr;

        if (error_) return HttpOutcome{HttpFailure::other, status, *error_};
        if (status >= 400) {
            std::string phrase = reason_.empty() ? standard_reason(status) : reason_;
            return HttpOutcome{HttpFailure::status, status, phrase};
        }
        if (rc != CURLE_OK) {
            // A time-out past our deadline is the backup of the overall limit (else it was the
            // connect time-out).
            if (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() >= deadline_)
                return HttpOutcome{HttpFailure::other, status, overall_timeout_text()};
            std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            switch (rc) {
                case CURLE_COULDNT_CONNECT:
                case CURLE_COULDNT_RESOLVE_HOST:
                case CURLE_COULDNT_RESOLVE_PROXY:
                case CURLE_URL_MALFORMAT:
                case CURLE_UNSUPPORTED_PROTOCOL:
                case CURLE_SSL_CONNECT_ERROR:
                case CURLE_PEER_FAILED_VERIFICATION: return HttpOutcome{HttpFailure::unreachable, status, text};
                default: return HttpOutcome{HttpFailure::other, status, text};
            }
        }
        if (!started_) {
            try {
                started_ = true;
                on_start_(content_length_);
            } catch (const std::exception& e) {
                return HttpOutcome{HttpFailure::other, status, e.what()};
            }
        }
        return HttpOutcome{HttpFailure::none, status, ""};
    }

private:
    static size_t header_cb(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<HttpGet*>(self_ptr);
        self->last_data_ = Clock::now();
        const std::size_t n = size * count;
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.substr(0, 5) == "HTTP/") {
            // A new response (after a redirect or an interim one): its headers replace the last.
            self->content_length_.reset();
            self->reason_.clear();
            const std::size_t sp1 = line.find(' ');
            if (sp1 != std::string_view::npos) {
                const std::size_t sp2 = line.find(' ', sp1 + 1);
                if (sp2 != std::string_view::npos) self->reason_ = std::string(cf::strip(line.substr(sp2 + 1)));
            }
            return n;
        }
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && cf::ascii_lower(cf::strip(line.substr(0, colon))) == "content-length")
            self->content_length_ = std::string(cf::strip(line.substr(colon + 1)));
        return n;
    }

    static size_t write_cb(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<HttpGet*>(self_ptr);
        self->last_data_ = Clock::now();
        const std::size_t n = size * count;
        try {
            if (!self->started_) {
                long status = 0;
                curl_easy_getinfo(self->handle_, CURLINFO_RESPONSE_CODE, &status);
                if (status >= 400) return 0;  // an error page is not a body: the status tells
                self->started_ = true;
                self->on_start_(self->content_length_);
            }
            for (std::size_t off = 0; off < n; off += 8192)
                self->on_piece_(data + off, std::min<std::size_t>(8192, n - off));
        } catch (const std::exception& e) {
            self->error_ = e.what();
            return 0;
        } catch (...) {
            self->error_ = "unknown error";
            return 0;
        }
        return n;
    }

    std::string overall_timeout_text() const {
        return "the transfer did not end within " + seconds_text(limits_.download_timeout) +
               " (TAVREL_DOWNLOAD_TIMEOUT)";
    }

    // Called often while data flows and about once a second while it does not: ends a transfer
    // past the download timeout, or one that has received nothing for longer than the stall
    // timeout.
    static int progress_cb(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<HttpGet*>(self_ptr);
        const Clock::time_point now = Clock::now();
        const bool overall = now >= self->deadline_;
        if (!overall && now - self->last_data_ <= self->stall_limit_) return 0;
        try {
            self->error_ = overall ? self->overall_timeout_text()
                                   : "no data received for " + seconds_text(self->limits_.stall_timeout) +
                                         " (TAVREL_STALL_TIMEOUT)";
        } catch (...) {
            self->error_.reset();  // the transfer still ends, with libcurl's text
        }
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    static constexpr long kTimeoutBackup = 5;  // seconds libcurl's overall limit lies past ours

    const TransferLimits& limits_;
    const OnStart& on_start_;
    const OnPiece& on_piece_;
    Clock::duration stall_limit_{};
    Clock::time_point last_data_;  // when the last byte arrived (the start before the first)
    Clock::time_point deadline_;   // the end of the download timeout
    CURL* handle_ = nullptr;
    bool started_ = false;
    std::optional<std::string> content_length_;
    std::string reason_;
    std::optional<std::string> error_;
};

}  // namespace

bool is_http_url(std::string_view url) {
    const std::string lower = cf::ascii_lower(url);
    return lower.starts_with("http://") || lower.starts_with("https://");
}

HttpOutcome http_get(const std::string& url, const TransferLimits& limits, const OnStart& on_start,
                     const OnPiece& on_piece) {
    return HttpGet(limits, on_start, on_piece).run(url);
}

}  // namespace app
