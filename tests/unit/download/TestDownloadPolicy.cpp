// The download's decisions as tables: failure classes, waits, Content-Range and resume.
#include <gtest/gtest.h>

#include <limits>

#include "download/DownloadPolicy.h"

using namespace download;

namespace {

using std::chrono::milliseconds;

// Each curl code must fall into exactly one class. SCOPED_TRACE labels a failing row with
// libcurl's own message for that code, so the report says which row broke.
TEST(ClassifyCurlCode, RetriesOnlyWhatANetworkMayHealItself)
{
    struct Row
    {
        CURLcode code;
        FailureKind expected;
    };
    // Transport faults expect Transient: connect, resolve, timeout, short body, send or receive,
    // empty reply, TLS handshake and HTTP/2 framing. Local write failure, unusable URL or
    // protocol, certificate or CA-file problems, a callback abort and out-of-memory expect Final,
    // since repeating the request would meet the same cause.
    const Row rows[] = {
        {CURLE_COULDNT_CONNECT, FailureKind::Transient},
        {CURLE_COULDNT_RESOLVE_HOST, FailureKind::Transient},
        {CURLE_OPERATION_TIMEDOUT, FailureKind::Transient},  // also the stall limit
        {CURLE_PARTIAL_FILE, FailureKind::Transient},
        {CURLE_SEND_ERROR, FailureKind::Transient},
        {CURLE_RECV_ERROR, FailureKind::Transient},
        {CURLE_GOT_NOTHING, FailureKind::Transient},
        {CURLE_SSL_CONNECT_ERROR, FailureKind::Transient},  // a reset during the handshake
        {CURLE_HTTP2, FailureKind::Transient},
        {CURLE_HTTP2_STREAM, FailureKind::Transient},
        {CURLE_WRITE_ERROR, FailureKind::Final},
        {CURLE_UNSUPPORTED_PROTOCOL, FailureKind::Final},
        {CURLE_URL_MALFORMAT, FailureKind::Final},
        {CURLE_PEER_FAILED_VERIFICATION, FailureKind::Final},
        {CURLE_SSL_CACERT_BADFILE, FailureKind::Final},
        {CURLE_ABORTED_BY_CALLBACK, FailureKind::Final},
        {CURLE_OUT_OF_MEMORY, FailureKind::Final},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(curl_easy_strerror(row.code));
        EXPECT_EQ(ClassifyCurlCode(row.code), row.expected);
    }
}

// Only 408, 429, 500, 502, 503 and 504 expect a retry.
TEST(ClassifyHttpStatus, RetriesOnlyTheBusyAndTheBroken)
{
    for (long status : {408L, 429L, 500L, 502L, 503L, 504L}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(ClassifyHttpStatus(status), FailureKind::Transient);
    }
    // 501 and 505 sit beside the retried 5xx codes yet expect Final, as do the unknown 599 and a
    // status of 0. Redirects and success codes reaching the classifier are Final too.
    for (long status : {100L, 204L, 301L, 302L, 304L, 307L, 400L, 401L, 403L, 404L, 410L, 416L,
                        451L, 501L, 505L, 599L, 0L}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(ClassifyHttpStatus(status), FailureKind::Final);
    }
}

// RetryWait takes the attempt number k, a jitter in [-1, 1] and an optional Retry-After in
// seconds. Without Retry-After the rows expect 1000 ms doubled per attempt past the first, capped
// at 16000 ms, then scaled by 1 + 0.2·jitter. For example, k=3 with jitter 0.5 gives 4000 × 1.1 =
// 4400 ms, and k=5 with jitter -1 gives 16000 × 0.8 = 12800 ms.
TEST(RetryWait, DoublesUpToSixteenSecondsWithinTheJitter)
{
    struct Row
    {
        int k;
        double jitter;
        std::optional<std::uint64_t> retryAfter;
        milliseconds expected;
    };
    const Row rows[] = {
        {1, 0.0, std::nullopt, milliseconds(1000)},
        {2, 0.0, std::nullopt, milliseconds(2000)},
        {3, 0.0, std::nullopt, milliseconds(4000)},
        {4, 0.0, std::nullopt, milliseconds(8000)},
        {5, 0.0, std::nullopt, milliseconds(16000)},
        {6, 0.0, std::nullopt, milliseconds(16000)},
        {40, 0.0, std::nullopt, milliseconds(16000)},
        {1, 1.0, std::nullopt, milliseconds(1200)},
        {1, -1.0, std::nullopt, milliseconds(800)},
        {3, 0.5, std::nullopt, milliseconds(4400)},
        {5, -1.0, std::nullopt, milliseconds(12800)},
        {5, 1.0, std::nullopt, milliseconds(19200)},
        {2, 7.0, std::nullopt, milliseconds(2400)},  // jitter beyond its range is held to ±20 %
        {1, 0.9, 1u, milliseconds(1000)},            // Retry-After replaces, without jitter
        {6, 0.0, 0u, milliseconds(0)},
        {1, 0.0, 30u, milliseconds(30000)},
        {1, 0.0, 31u, milliseconds(30000)},
        {1, 0.0, 86400u, milliseconds(30000)},
        {1, 0.0, std::numeric_limits<std::uint64_t>::max(), milliseconds(30000)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "k=" << row.k << " jitter=" << row.jitter
                                        << " retryAfter=" << row.retryAfter.value_or(999));
        EXPECT_EQ(RetryWait(row.k, row.jitter, row.retryAfter), row.expected);
    }
}

// Surrounding spaces and CRLF are tolerated, but a sign, a fraction, an empty value or the
// HTTP-date form yield nothing. A digit run too large for uint64 saturates to its maximum rather
// than failing, and RetryWait then caps it.
TEST(ParseRetryAfter, TakesOnlyTheIntegerForm)
{
    struct Row
    {
        const char* value;
        std::optional<std::uint64_t> expected;
    };
    const Row rows[] = {
        {"1", 1u},
        {" 120\r\n", 120u},
        {"0", 0u},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"+3", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"99999999999999999999999", std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(ParseRetryAfter(row.value), row.expected);
    }
}

TEST(ParseContentRange, ReadsOnlyAWellFormedSatisfiedRange)
{
    struct Row
    {
        const char* value;
        bool parses;
        std::uint64_t first, last, total;
    };
    const Row rows[] = {
        {"bytes 100-999/1000", true, 100, 999, 1000},
        {"bytes 0-0/1", true, 0, 0, 1},
        {" bytes 5-9/10\r\n", true, 5, 9, 10},
        {"bytes */1000", false, 0, 0, 0},
        {"bytes 100-999/*", false, 0, 0, 0},
        {"bytes 100-1000/1000", false, 0, 0, 0},  // last beyond the total
        {"bytes 500-100/1000", false, 0, 0, 0},
        {"bytes 100-/1000", false, 0, 0, 0},
        {"bytes -999/1000", false, 0, 0, 0},
        {"bytes 100-999", false, 0, 0, 0},
        {"items 100-999/1000", false, 0, 0, 0},
        {"bytes=100-999/1000", false, 0, 0, 0},
        {"bytes 1a-999/1000", false, 0, 0, 0},
        {"bytes -1-999/1000", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        const auto range = ParseContentRange(row.value);
        // ASSERT ends the whole test at the first row whose parse success differs. The fields are
        // compared only for a successful parse.
        ASSERT_EQ(range.has_value(), row.parses);
        if (range) {
            EXPECT_EQ(range->first, row.first);
            EXPECT_EQ(range->last, row.last);
            EXPECT_EQ(range->total, row.total);
        }
    }
}

// The rows expect Append only for a 206 whose range is exactly 400-999/1000. Its Content-Length,
// when present, must equal 999 − 400 + 1 = 600, and the file must be the same one. A 200 always
// expects Restart, since its body is the whole file. Any other mismatch expects RestartOnce on the
// first try and Fail once restartUsed is set.
TEST(DecideResume, AppendsOnlyTheExactContinuation)
{
    struct Row
    {
        const char* name;
        long status;
        std::optional<std::string_view> contentRange;
        bool restartUsed;
        ResumeAction expected;
        // These defaults let most rows leave out Content-Length and assume the same file.
        std::optional<std::uint64_t> contentLength = std::nullopt;
        bool sameFile = true;
    };
    // The file holds 400 of the first answer's 1000 bytes.
    const Row rows[] = {
        {"206 continuing at 400", 206, "bytes 400-999/1000", false, ResumeAction::Append},
        {"206 after the fresh request was used", 206, "bytes 400-999/1000", true,
         ResumeAction::Append},
        {"200: the whole body again", 200, std::nullopt, false, ResumeAction::Restart},
        {"200 with a stray Content-Range", 200, "bytes 400-999/1000", true, ResumeAction::Restart},
        {"206 at the wrong start", 206, "bytes 0-999/1000", false, ResumeAction::RestartOnce},
        {"206 with another total", 206, "bytes 400-1199/1200", false, ResumeAction::RestartOnce},
        {"206 that ends early", 206, "bytes 400-799/1000", false, ResumeAction::RestartOnce},
        {"206 unsatisfied form", 206, "bytes */1000", false, ResumeAction::RestartOnce},
        {"206 malformed", 206, "bytes 400-x/1000", false, ResumeAction::RestartOnce},
        {"206 without Content-Range", 206, std::nullopt, false, ResumeAction::RestartOnce},
        {"416", 416, "bytes */1000", false, ResumeAction::RestartOnce},
        {"204", 204, std::nullopt, false, ResumeAction::RestartOnce},
        {"404", 404, std::nullopt, false, ResumeAction::RestartOnce},
        {"206 whose length is its range's", 206, "bytes 400-999/1000", false, ResumeAction::Append,
         600},
        {"206 whose body runs longer than its range", 206, "bytes 400-999/1000", false,
         ResumeAction::RestartOnce, 601},
        {"206 whose body ends before its range", 206, "bytes 400-999/1000", false,
         ResumeAction::RestartOnce, 11},
        {"wrong 206 a second time", 206, "bytes 0-999/1000", true, ResumeAction::Fail},
        {"416 a second time", 416, std::nullopt, true, ResumeAction::Fail},
        {"206 continuing at 400 under a weak or another tag", 206, "bytes 400-999/1000", false,
         ResumeAction::RestartOnce, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The 400 is the byte count already held and the 1000 is the total from the first answer,
        // matching the comment above the table.
        EXPECT_EQ(DecideResume(row.status, row.contentRange, row.contentLength, 400, 1000,
                               row.sameFile, row.restartUsed),
                  row.expected);
    }
}

}  // namespace
