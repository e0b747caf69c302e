// The download's decisions, without Qt and without a transfer: which failures are worth another
// attempt, how long to wait before it, and whether an answer to a ranged request continues the
// file or starts it again.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace download {

enum class FailureKind
{
    Transient,  // worth another attempt
    Final,      // ends the download at once
};

// libcurl's result of a transfer. Lost connections (also during the TLS handshake or in an
// HTTP/2 stream), time-outs, stalls, short and empty answers are transient; everything else (a
// refused scheme, a write error, a certificate that does not verify) is final.
FailureKind ClassifyCurlCode(CURLcode code);

// An HTTP status that is not a usable answer: 408, 429, 500, 502, 503 and 504 are transient;
// every other one (3xx as redirects are not followed, 4xx, the remaining 5xx) is final.
FailureKind ClassifyHttpStatus(long status);

// Retry-After in its integer form (delay-seconds); no value for a date or anything else.
std::optional<std::uint64_t> ParseRetryAfter(std::string_view value);

// The wait before retry `k` (1, 2, ...): min(16, 2^(k-1)) seconds stretched by `jitter` in
// [-1, 1] to within ±20 %; a Retry-After replaces it, capped at 30 seconds.
std::chrono::milliseconds RetryWait(int k, double jitter,
                                    std::optional<std::uint64_t> retryAfterSeconds);

struct ContentRange
{
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};

// "bytes first-last/total" with first <= last < total; no value for anything else, including
// the unsatisfied form "bytes */total" and an unknown total "/*".
std::optional<ContentRange> ParseContentRange(std::string_view value);

enum class ResumeAction
{
    Append,       // a 206 that continues exactly where the file ends
    Restart,      // a 200: the whole body follows; start the file and the digest again
    RestartOnce,  // anything else: a fresh request from byte 0, allowed once per download
    Fail,         // anything else after the one fresh request was used
};

// The answer to "Range: bytes=offset-" (with If-Range) for a payload whose first answer was
// `firstLength` bytes long; a 206 continues the file only when it is of the same file
// (`sameFile`: no weak or other validator), its Content-Range is exactly the rest and its
// Content-Length, when sent, is that range's length. Transient statuses (a 503 while
// resuming) are retried as such and never reach here; any other status does, so a 416 or a 404 to a
// ranged request earns one fresh request before it counts.
ResumeAction DecideResume(long status, std::optional<std::string_view> contentRange,
                          std::optional<std::uint64_t> contentLength, std::uint64_t offset,
                          std::uint64_t firstLength, bool sameFile, bool restartUsed);

}  // namespace download
