/*
 * Turns libcurl results, HTTP statuses and response headers into download decisions through pure
 * functions that share no state. The two classifiers sort failures into transient and final.
 * ParseRetryAfter feeds RetryWait, which uses the server's delay when one parsed and doubling
 * back-off otherwise. DecideResume uses ParseContentRange to check that a 206 continues exactly
 * the bytes already written.
 */
#include "download/DownloadPolicy.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace download {

namespace {

// Reached at the fifth retry, where 2^4 is already 16; every later retry waits this long before
// jitter.
constexpr std::uint64_t kLongestBackoffSeconds = 16;
constexpr std::uint64_t kLongestRetryAfterSeconds = 30;
// Jitter of ±1 becomes ±20 % of the base wait.
constexpr double kJitterShare = 0.2;

// Decimal digits only, without sign or spaces; no value when empty or beyond 64 bits.
std::optional<std::uint64_t> ParseDigits(std::string_view text)
{
    // Nineteen decimal digits stay below 2^64, so the loop cannot overflow; longer text is refused
    // outright.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Spaces and tabs go at both ends, CR and LF only at the back, so a value passed with its line end
// still parses.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

FailureKind ClassifyCurlCode(CURLcode code)
{
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        // A connection reset during the TLS handshake, or an HTTP/2 stream the server reset,
        // is the same lost connection as over plain HTTP. A certificate that does not verify
        // has its own codes and stays final.
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return FailureKind::Transient;
        default:
            return FailureKind::Final;
    }
}

FailureKind ClassifyHttpStatus(long status)
{
    switch (status) {
        case 408:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
            return FailureKind::Transient;
        default:
            return FailureKind::Final;
    }
}

std::optional<std::uint64_t> ParseRetryAfter(std::string_view value)
{
    // Any number of digits is still the integer form; one too large for 64 bits is simply long.
    value = Trim(value);
    // The all-digits check here decides the integer form; ParseDigits then fails only on more than
    // 19 digits, which becomes the largest 64-bit value and later waits the 30-second cap.
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return ParseDigits(value).value_or(std::numeric_limits<std::uint64_t>::max());
}

std::chrono::milliseconds RetryWait(int k, double jitter,
                                    std::optional<std::uint64_t> retryAfterSeconds)
{
    // Retry-After replaces back-off and gets no jitter; 120 is capped to 30 and gives 30000 ms.
    if (retryAfterSeconds) {
        const std::uint64_t seconds = std::min(*retryAfterSeconds, kLongestRetryAfterSeconds);
        return std::chrono::milliseconds(seconds * 1000);
    }
    // k below 1 counts as 1. Example: k = 3 and jitter 0.5 give exponent 2, base 4 s, stretch 1.1
    // and 4400 ms. Capping at exponent 4 keeps the shift small for any large k.
    const int exponent = std::max(k, 1) - 1;
    const std::uint64_t base =
        exponent >= 4 ? kLongestBackoffSeconds : std::uint64_t{1} << exponent;
    const double stretch = 1.0 + kJitterShare * std::clamp(jitter, -1.0, 1.0);
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(std::llround(static_cast<double>(base) * 1000.0 * stretch)));
}

std::optional<ContentRange> ParseContentRange(std::string_view value)
{
    value = Trim(value);
    constexpr std::string_view kUnit = "bytes ";
    if (value.substr(0, kUnit.size()) != kUnit)
        return std::nullopt;
    value.remove_prefix(kUnit.size());
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    const auto first = ParseDigits(value.substr(0, dash));
    const auto last = ParseDigits(value.substr(dash + 1, slash - dash - 1));
    const auto total = ParseDigits(value.substr(slash + 1));
    // "bytes 100-199/1000" gives 100, 199, 1000. A reversed range, one ending at or past the
    // total, or a "*" total is refused.
    if (!first || !last || !total || *first > *last || *last >= *total)
        return std::nullopt;
    return ContentRange{*first, *last, *total};
}

ResumeAction DecideResume(long status, std::optional<std::string_view> contentRange,
                          std::optional<std::uint64_t> contentLength, std::uint64_t offset,
                          std::uint64_t firstLength, bool sameFile, bool restartUsed)
{
    // A 200 sends the whole body, so the file starts over whatever the other arguments say.
    if (status == 200)
        return ResumeAction::Restart;
    // firstLength > 0 keeps firstLength - 1 from wrapping below zero.
    if (status == 206 && sameFile && contentRange && firstLength > 0) {
        const auto range = ParseContentRange(*contentRange);
        // A body that announces another length than its range would end short or run over.
        const bool lengthFits = !contentLength || *contentLength == firstLength - offset;
        // Example: offset 400 and firstLength 1000 need "bytes 400-999/1000" and, when sent, a
        // Content-Length of 600.
        if (range && range->first == offset && range->last == firstLength - 1 &&
            range->total == firstLength && lengthFits)
            return ResumeAction::Append;
    }
    // Every other answer, including a 206 that fails any check, spends the single restart, or
    // fails once it is used.
    return restartUsed ? ResumeAction::Fail : ResumeAction::RestartOnce;
}

}  // namespace download
