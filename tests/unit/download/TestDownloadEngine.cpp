// The download engine against a real loopback server: the resume and retry rules as one table,
// each row checking the file byte for byte, the requests' Range and If-Range, the waits and the
// failure's cause; then the cancel signal in a transfer and in a wait.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/Download.h"
#include "tests/support/ByteRanges.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/PortProbe.h"
#include "tests/support/ProgressLog.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/Sha256Hex.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestFiles.h"

using namespace download;

namespace {

using std::chrono::milliseconds;
using Outcome = download::Result::Outcome;

// The size the version reply names, against the payload's.
enum class Size
{
    Unchecked,  // none named
    Right,
    Larger,   // one byte more
    Smaller,  // one byte less
};

// The SHA-256 the version reply names.
enum class Digest
{
    None,
    Right,
    Wrong,  // another file's
};

std::optional<std::uint64_t> SizeFor(Size size, std::uint64_t payload)
{
    switch (size) {
        case Size::Unchecked:
            return std::nullopt;
        case Size::Right:
            return payload;
        case Size::Larger:
            return payload + 1;
        case Size::Smaller:
            return payload - 1;
    }
    return std::nullopt;
}

std::optional<std::string> DigestFor(Digest digest, const std::string& payload)
{
    switch (digest) {
        case Digest::None:
            return std::nullopt;
        case Digest::Right:
            return Sha256Hex(payload);
        case Digest::Wrong:
            return Sha256Hex(payload + "x");
    }
    return std::nullopt;
}

// The most memory this process has held so far.
long PeakMemoryKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class DownloadEngineTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { s_server = new LoopbackServer; }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.empty());
        s_server->ClearHits();
    }
    // Ready for the next row of a table: nothing in the folder, no waits logged.
    void Reset()
    {
        m_scratch.Empty();
        std::lock_guard lock(m_mutex);
        m_waits.clear();
    }

    // The request for `route` with waits logged and not kept.
    download::Request MakeRequest(const std::string& route)
    {
        download::Request request;
        request.payload.url = s_server->Url(route);
        request.targetPath = m_dir + "/Setup.run";
        request.tuning.jitter = [] { return 0.0; };
        request.tuning.wait = [this](milliseconds planned) {
            std::lock_guard lock(m_mutex);
            m_waits.push_back(planned);
            return milliseconds(0);
        };
        return request;
    }

    static LoopbackServer* s_server;
    ScratchFolder m_scratch{"vantora-engine"};
    const std::string m_dir = m_scratch.Path();
    std::mutex m_mutex;
    std::vector<milliseconds> m_waits;
    download::Library m_library;
};

LoopbackServer* DownloadEngineTest::s_server = nullptr;

TEST_F(DownloadEngineTest, ResumeAndRetryTable)
{
    const std::string& payload = s_server->Payload();
    const std::uint64_t n = payload.size();
    const std::string half = std::to_string(n / 2);
    const std::string etag = LoopbackServer::kEtag;
    const int drops = static_cast<int>(8 * 1024 * 1024 / LoopbackServer::kDropEvery) + 1;

    // How the planned waits run.
    enum class Waits
    {
        Backoff,        // no jitter: 1, 2, 4, 8, 16 s
        RetryAfterOne,  // the server's Retry-After: 1 s each
    };
    // What the file holds after a download that completes.
    enum class File
    {
        Payload,
        FirstHalf,  // a body without a length, cut at half, taken as it came
    };
    struct Row
    {
        const char* name;
        std::string route;
        Size size = Size::Right;
        Digest digest = Digest::Right;
        int attempts = 6;
        std::optional<std::uint64_t> freeSpace = std::nullopt;
        Outcome outcome = Outcome::Complete;
        std::string cause = "";  // in a failure's cause
        int hits = 1;            // GETs the server saw
        int waits = 0;           // retry waits planned
        Waits schedule = Waits::Backoff;
        std::string asked = "";  // each GET's "Range;If-Range"; empty: not checked
        File file = File::Payload;
        // A resume fetches only what is missing, and the bar never goes back.
        bool fetchesOnlyWhatIsMissing = false;
        bool nothingReceived = false;  // a failure before any byte was taken
    };
    const Row rows[] = {
        {.name = "drop every 1 MiB with Range: resumes to a byte-identical file",
         .route = "flaky",
         .attempts = 20,
         .hits = drops,
         .waits = drops - 1,
         .fetchesOnlyWhatIsMissing = true},
        {.name = "drops with Range and nothing known: resumes too",
         .route = "flaky",
         .size = Size::Unchecked,
         .digest = Digest::None,
         .attempts = 20,
         .hits = drops,
         .waits = drops - 1,
         .fetchesOnlyWhatIsMissing = true},
        {.name = "drops beyond the attempts: fails",
         .route = "flaky",
         .attempts = 3,
         .outcome = Outcome::Failed,
         .cause = "transfer closed with",
         .hits = 3,
         .waits = 2},
        {.name = "no Range support: restarts from 0 until the attempts run out",
         .route = "norange",
         .attempts = 4,
         .outcome = Outcome::Failed,
         .cause = "transfer closed with",
         .hits = 4,
         .waits = 3},
        {.name = "503 twice, then OK",
         .route = "503twice",
         .hits = 3,
         .waits = 2,
         .schedule = Waits::RetryAfterOne,
         .fetchesOnlyWhatIsMissing = true},
        {.name = "503 twice with two attempts: fails naming the status",
         .route = "503twice",
         .attempts = 2,
         .outcome = Outcome::Failed,
         .cause = "HTTP 503",
         .hits = 2,
         .waits = 1,
         .schedule = Waits::RetryAfterOne},
        {.name = "404: final after one attempt",
         .route = "404",
         .outcome = Outcome::Failed,
         .cause = "HTTP 404",
         .nothingReceived = true},
        {.name = "302 is not followed: final",
         .route = "302",
         .size = Size::Unchecked,
         .digest = Digest::None,
         .outcome = Outcome::Failed,
         .cause = "HTTP 302"},
        {.name = "Content-Length other than the size: fails before writing, once more fresh",
         .route = "ok",
         .size = Size::Larger,
         .outcome = Outcome::Failed,
         .cause = "differs from the expected size",
         .hits = 2,
         .nothingReceived = true},
        {.name = "truncated without a length, size known: fails",
         .route = "truncated",
         .attempts = 3,
         .outcome = Outcome::Failed,
         .cause = "ended after",
         .hits = 3,
         .waits = 2},
        {.name = "truncated without a length, size unknown: accepted as before",
         .route = "truncated",
         .size = Size::Unchecked,
         .digest = Digest::None,
         .attempts = 3,
         .file = File::FirstHalf},
        {.name = "wrong hash: one fresh attempt, then fails",
         .route = "ok",
         .digest = Digest::Wrong,
         .outcome = Outcome::Failed,
         .cause = "SHA-256 mismatch",
         .hits = 2},
        {.name = "wrong hash with a single attempt: no fresh one",
         .route = "ok",
         .digest = Digest::Wrong,
         .attempts = 1,
         .outcome = Outcome::Failed,
         .cause = "SHA-256 mismatch"},
        {.name = "not enough free space: fails before the transfer",
         .route = "ok",
         .freeSpace = 1024,
         .outcome = Outcome::Failed,
         .cause = "not enough free space",
         .hits = 0,
         .nothingReceived = true},
        {.name = "exactly enough free space", .route = "ok", .freeSpace = n},
        {.name = "more bytes than the size, without a length: fails like a mismatch",
         .route = "nolength",
         .size = Size::Smaller,
         .digest = Digest::None,
         .outcome = Outcome::Failed,
         .cause = "more bytes than the expected size",
         .hits = 2},
        // Each first answer below is cut at half; what the retry asks for depends on the
        // validators.
        {.name = "only a Last-Modified: the retry resumes with the date in If-Range",
         .route = "lastmod",
         .hits = 2,
         .waits = 1,
         .asked = "-;- | bytes=" + half + "-;" + LoopbackServer::kLastModified,
         .fetchesOnlyWhatIsMissing = true},
        {.name = "only a weak ETag: the retry starts again without a Range",
         .route = "weaketag",
         .hits = 2,
         .waits = 1,
         .asked = "-;- | -;-"},
        {.name = "a 200 to the Range request: the file and the digest start again",
         .route = "rangeto200",
         .hits = 2,
         .waits = 1,
         .asked = "-;- | bytes=" + half + "-;" + etag},
        {.name = "no length but the size known: the retry resumes",
         .route = "nolengthresume",
         .hits = 2,
         .waits = 1,
         .asked = "-;- | bytes=" + half + "-;" + etag},
        {.name = "a 206 that does not continue the file: one fresh request at once",
         .route = "badrange",
         .hits = 3,
         .waits = 1,
         .asked = "-;- | bytes=" + half + "-;" + etag + " | -;-"},
        {.name = "a weak ETag beside a date: the retry starts again without a Range",
         .route = "weakdate",
         .hits = 2,
         .waits = 1,
         .asked = "-;- | -;-"},
        // Nothing known from the reply: the first answer's length bounds every later one.
        {.name = "no size, a 206 running past the first length: one fresh request at once",
         .route = "runover",
         .size = Size::Unchecked,
         .digest = Digest::None,
         .hits = 3,
         .waits = 1,
         .asked = "-;- | bytes=" + half + "-;" + etag + " | -;-"},
        {.name = "no size, a 206 ending inside its range: a cut transfer, resumed after it",
         .route = "short",
         .size = Size::Unchecked,
         .digest = Digest::None,
         .hits = 3,
         .waits = 2,
         .asked = "-;- | bytes=" + half + "-;" + etag + " | bytes=" + std::to_string(n / 2 + 11) +
                  "-;" + etag},
        {.name = "every byte of the size in, then the connection held: the digest decides",
         .route = "hold"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        s_server->ClearHits();
        download::Request request = MakeRequest(row.route);
        request.payload.size = SizeFor(row.size, n);
        request.payload.sha256 = DigestFor(row.digest, payload);
        request.tuning.attempts = row.attempts;
        if (row.freeSpace)
            request.tuning.freeSpace = [free = *row.freeSpace](const std::string&) {
                return std::optional<std::uint64_t>(free);
            };
        ProgressLog progress;
        CancelToken cancel;
        const download::Result result = download::Run(request, progress, cancel);

        EXPECT_EQ(s_server->Hits(row.route), row.hits);
        if (!row.asked.empty()) {
            EXPECT_EQ(s_server->Asked(row.route), row.asked);
        }
        {
            std::lock_guard lock(m_mutex);
            ASSERT_EQ(static_cast<int>(m_waits.size()), row.waits);
            for (std::size_t k = 0; k < m_waits.size(); ++k)
                EXPECT_EQ(m_waits[k].count(), row.schedule == Waits::RetryAfterOne
                                                  ? 1000
                                                  : 1000 << std::min<int>(k, 4));
        }
        EXPECT_EQ(result.host, "127.0.0.1");
        EXPECT_EQ(result.outcome, row.outcome) << result.cause;
        if (row.outcome == Outcome::Complete) {
            const std::string expected =
                row.file == File::FirstHalf ? payload.substr(0, n / 2) : payload;
            EXPECT_TRUE(ReadFile(request.targetPath) == expected)
                << "the file differs from the payload";
            EXPECT_EQ(Entries(m_dir), std::vector<std::string>{"Setup.run"});
            if (row.fetchesOnlyWhatIsMissing) {
                EXPECT_EQ(s_server->Served(), n);
                EXPECT_EQ(result.bytesReceived, n);
                EXPECT_TRUE(progress.NeverWentBack());
                ASSERT_FALSE(progress.reports.empty());
                EXPECT_EQ(progress.reports.back(), std::make_pair(n, n));
            }
        } else {
            EXPECT_NE(result.cause.find(row.cause), std::string::npos) << result.cause;
            EXPECT_EQ(result.attempts, row.hits);
            if (row.nothingReceived) {
                EXPECT_EQ(result.bytesReceived, 0u);
            }
            const std::string line = result.FailureLine();
            EXPECT_EQ(line, "download failed: " + result.cause +
                                "; host: 127.0.0.1; bytes "
                                "received: " +
                                std::to_string(result.bytesReceived) +
                                "; attempts: " + std::to_string(row.hits) + "; connections: 1");
            EXPECT_EQ(Entries(m_dir), std::vector<std::string>{});
        }
    }
}

// Several connections against servers that honour ranges, refuse them, honour only the first,
// cut every answer, refuse a third connection, change the file between two requests, or answer
// a range with bytes from elsewhere.
TEST_F(DownloadEngineTest, SegmentedTable)
{
    constexpr std::uint64_t MiB = 1u << 20;
    LoopbackServer server(24 * MiB + 5);
    const std::string& payload = server.Payload();
    const std::uint64_t n = payload.size();
    const std::string etag = LoopbackServer::kEtag;
    // The four quarters of the payload, as Range headers.
    std::vector<std::string> quarters;
    for (std::uint64_t k = 0, begin = 0; k < 4; ++k) {
        const std::uint64_t length = n / 4 + (k < n % 4 ? 1 : 0);
        quarters.push_back("bytes=" + std::to_string(begin) + "-" +
                           std::to_string(begin + length - 1));
        begin += length;
    }

    // What the file holds after a download that completes.
    enum class File
    {
        Payload,
        Changed,  // the version the server changed to
    };
    struct Requests
    {
        int least = 0;
        int most = INT_MAX;
    };
    struct Row
    {
        const char* name;
        std::string route;
        int connections = 4;
        int attempts = 6;  // each connection's budget of failures in a row
        Digest digest = Digest::Right;
        Outcome outcome = Outcome::Complete;
        std::string cause = "";                // in a failure's cause
        std::vector<std::string> ranges = {};  // every request's Range, sorted; empty: not checked
        Requests requests = {};                // bounds on the requests made
        File file = File::Payload;
        bool noByteTwice = false;          // received and served within size + 1 MiB each
        bool everyConnectionUsed = false;  // the result counts them all
        bool barNeverGoesBack = false;
        bool waitsAreRetryAfter = false;  // some connection waited, always 1 s
        bool takesOverTheFirstRange = false;
    };
    std::vector<std::string> split = {"-"};
    split.insert(split.end(), quarters.begin(), quarters.end());
    std::vector<std::string> refused = {"-", "-"};
    refused.insert(refused.end(), quarters.begin(), quarters.end());
    std::vector<std::string> twice = split;
    twice.insert(twice.end(), split.begin(), split.end());
    std::sort(split.begin(), split.end());
    std::sort(twice.begin(), twice.end());
    std::sort(refused.begin(), refused.end());
    const Row rows[] = {
        {.name = "ranges honoured: the first answer's head, then one range per connection",
         .route = "ranges",
         .ranges = split,
         .noByteTwice = true,
         .everyConnectionUsed = true,
         .barNeverGoesBack = true},
        {.name = "one connection: today's single request",
         .route = "ranges",
         .connections = 1,
         .ranges = {"-"},
         .noByteTwice = true,
         .everyConnectionUsed = true,
         .barNeverGoesBack = true},
        {.name = "ranges refused: each range once, then today's single request",
         .route = "refuse",
         .ranges = refused},
        {.name = "only the first Range honoured: the file is still right", .route = "firstrange"},
        {.name = "every answer cut after 1 MiB: each connection resumes its own range, each MiB "
                 "renewing its budget of two",
         .route = "cutranges",
         .attempts = 2,
         .requests = {.least = 1 + 4 * 2 + 1},
         .barNeverGoesBack = true},
        {.name = "a 503 beyond two connections: the two that work carry the download",
         .route = "busy2",
         .barNeverGoesBack = true,
         .waitsAreRetryAfter = true},
        {.name = "the file changed between two requests: started again over every connection, "
                 "nothing mixed",
         .route = "changed",
         .digest = Digest::None,
         .file = File::Changed},
        {.name = "one slow connection: the idle ones take over the upper half of its range",
         .route = "slowfirst",
         .noByteTwice = true,
         .takesOverTheFirstRange = true},
        {.name = "every Range answered 503: each connection closed after its budget; a failure",
         .route = "busyall",
         .attempts = 3,
         .outcome = Outcome::Failed,
         .cause = "HTTP 503",
         .requests = {.least = 1 + 4 * 3, .most = 1 + 4 * 3},
         .everyConnectionUsed = true},
        {.name = "a digest mismatch: one fresh start, split over every connection as the first, "
                 "then a failure",
         .route = "ranges",
         .digest = Digest::Wrong,
         .outcome = Outcome::Failed,
         .cause = "SHA-256 mismatch",
         .ranges = twice,
         .requests = {.least = 2 * (1 + 4), .most = 2 * (1 + 4)},
         .everyConnectionUsed = true},
        // Nothing but the range check stands between those bytes and the file: no digest, no
        // length, the right end and total.
        {.name = "206s whose Content-Range starts later than asked, chunked, no digest: refused, "
                 "then one plain request",
         .route = "shifted206chunked",
         .digest = Digest::None,
         .ranges = refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        server.ClearHits();
        download::Request request = MakeRequest(row.route);
        request.payload.url = server.Url(row.route);
        request.payload.size = n;
        request.payload.sha256 = DigestFor(row.digest, payload);
        request.tuning.connections = row.connections;
        request.tuning.attempts = row.attempts;
        ProgressLog progress;
        CancelToken cancel;
        const download::Result result = download::Run(request, progress, cancel);

        // Every request after the first that carries a Range carries the first answer's ETag;
        // after a change on the server, the new version's, over every connection again.
        const std::vector<AskedRequest> asked = SplitAsked(server.Asked(row.route));
        const std::vector<std::string> ranges = server.Ranges(row.route);
        // A take-over of a lagging connection's upper part is the machine's timing, not the
        // row's: the counts and ranges below leave those out.
        const std::vector<std::string> planned = WithoutTakeOvers(ranges);
        const int takeOvers = static_cast<int>(ranges.size() - planned.size());
        int changedRanges = 0;
        for (const AskedRequest& one : asked) {
            if (row.file == File::Changed && one.range != "-" &&
                one.ifRange == LoopbackServer::kChangedEtag) {
                changedRanges += !IsTakeOver(one.range, ranges);
                continue;
            }
            EXPECT_EQ(one.ifRange, one.range == "-" ? "-" : etag) << one.range;
        }
        if (row.file == File::Changed) {
            EXPECT_EQ(changedRanges, row.connections);
        }
        EXPECT_EQ(result.attempts, static_cast<int>(asked.size()));
        EXPECT_GE(result.attempts, row.requests.least);
        EXPECT_LE(result.attempts - takeOvers, row.requests.most);
        if (!row.ranges.empty()) {
            EXPECT_EQ(planned, row.ranges);
        }
        if (row.noByteTwice) {
            const std::uint64_t bound = n + MiB * static_cast<std::uint64_t>(row.connections);
            EXPECT_LE(result.bytesReceived, bound);
            EXPECT_LE(server.Served(), bound);
        }
        if (row.everyConnectionUsed) {
            EXPECT_EQ(result.connections, row.connections);
        }
        EXPECT_EQ(result.outcome, row.outcome) << result.cause;
        if (row.outcome == Outcome::Complete) {
            const std::string file = ReadFile(request.targetPath);
            EXPECT_TRUE(file == (row.file == File::Changed ? server.ChangedPayload() : payload))
                << "the file differs from the payload";
            EXPECT_EQ(Entries(m_dir), std::vector<std::string>{"Setup.run"});
            // The bar goes back only when the download starts again from 0.
            if (row.barNeverGoesBack) {
                EXPECT_TRUE(progress.NeverWentBack());
            }
            ASSERT_FALSE(progress.reports.empty());
            EXPECT_EQ(progress.reports.back(), std::make_pair(n, n));
        } else {
            EXPECT_NE(result.cause.find(row.cause), std::string::npos) << result.cause;
            EXPECT_EQ(Entries(m_dir), std::vector<std::string>{});
        }
        if (row.takesOverTheFirstRange) {
            // A request for bytes inside the first quarter, after the first one: a take-over.
            const std::uint64_t quarter = n / 4 + 1;
            EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), [quarter](const std::string& r) {
                if (r.rfind("bytes=", 0) != 0 || r.rfind("bytes=0-", 0) == 0)
                    return false;
                return std::stoull(r.substr(6)) < quarter;
            })) << ::testing::PrintToString(ranges);
        }
        if (row.waitsAreRetryAfter) {
            // A 503 keeps its connection closed for the Retry-After.
            std::lock_guard lock(m_mutex);
            EXPECT_FALSE(m_waits.empty()) << "no connection was refused";
            for (const milliseconds wait : m_waits)
                EXPECT_EQ(wait.count(), 1000);
        }
    }
}

// Without pieces, the payload's addresses one at a time, in order, against several servers of
// the same bytes at once: each row checks the file byte for byte, which server served which
// bytes, the requests per address and the host the result names.
TEST_F(DownloadEngineTest, FallbackOrderTable)
{
    constexpr std::uint64_t MiB = 1u << 20;
    // Three servers of the same payload, and one of a file one byte longer under the same name;
    // large enough for four connections, and for the half held before a cut to outweigh what
    // loopback buffers swallow of an answer stopped at its head.
    constexpr std::size_t kSize = 24 * MiB + 5;
    LoopbackServer servers[3] = {LoopbackServer(kSize), LoopbackServer(kSize),
                                 LoopbackServer(kSize)};
    LoopbackServer other(kSize + 1);
    const std::string& payload = servers[0].Payload();
    const std::uint64_t n = payload.size();
    ASSERT_TRUE(servers[1].Payload() == payload && servers[2].Payload() == payload);
    RefusingPort refusing[2];
    ASSERT_NE(refusing[0].Port(), 0);
    ASSERT_NE(refusing[1].Port(), 0);
    constexpr int kRefused = -1;   // the first refusing port
    constexpr int kRefused2 = -2;  // the second
    constexpr int kOther = 3;
    // And one over TLS with a certificate nobody vouches for, for 127.0.0.1.
    constexpr int kUntrusted = 4;
    const PKey key = NewTestKey();
    ASSERT_TRUE(key);
    const Certificate selfSigned =
        IssueTestCertificate(key.get(), "127.0.0.1", nullptr, nullptr, false);
    ASSERT_TRUE(selfSigned);
    LoopbackServer untrusted(selfSigned.get(), key.get(), kSize);
    ASSERT_TRUE(untrusted.IsValid());
    const auto serverAt = [&](int k) -> LoopbackServer& {
        return k == kOther ? other : k == kUntrusted ? untrusted : servers[k];
    };

    struct Address
    {
        int server;  // kRefused, kRefused2: a port that refuses every connection
        std::string route = "ranges";
        bool localhost = false;  // named "localhost" rather than 127.0.0.1
        int hits = -1;           // GETs of the route; -1: not checked
    };
    // How the serving server's bytes went into the file.
    enum class Fetch
    {
        Whole,  // the whole file from it, its first request from byte 0
        Rest,   // only what the address before left out: every request a Range with the
                // first version's ETag, and no byte fetched twice
    };
    struct Row
    {
        const char* name;
        std::vector<Address> addresses;
        std::string outageEtag = "";  // the first server's "kept" route: its ETag, down at half
        std::optional<std::uint64_t> freeSpace = std::nullopt;
        bool firstGaveBytes = false;  // the first server handed out a whole other version
        milliseconds stallTime{0};    // 0: the default
        Outcome outcome = Outcome::Complete;
        std::string cause = "";  // in a failure's cause
        std::string host = "127.0.0.1";
        int attempts = -1;  // requests over every address; -1: not checked
        int servedBy = -1;  // the address whose server gave the bytes the file lacked
        Fetch fetch = Fetch::Whole;
        std::string tried = "";  // the end of the failure line
    };
    // Two attempts per address: a refused connection costs two requests and one wait.
    const Row rows[] = {
        {.name = "the first refused, then the second: the third serves",
         .addresses = {{kRefused}, {kRefused2}, {2, "ranges", true}},
         .host = "localhost",
         .attempts = 2 + 2 + 1 + 4,
         .servedBy = 2},
        {.name = "a 404 at the first: final there, the second serves",
         .addresses = {{0, "404", false, 1}, {1}},
         .attempts = 1 + 1 + 4,
         .servedBy = 1},
        {.name = "503 always at the first: its attempts, then the second serves",
         .addresses = {{0, "503long", false, 2}, {1}},
         .attempts = 2 + 1 + 4,
         .servedBy = 1},
        {.name = "the first serves a file of another length: its fresh request, then the second",
         .addresses = {{kOther, "ranges", false, 2}, {1}},
         .attempts = 2 + 1 + 4,
         .servedBy = 1},
        {.name = "a certificate nobody vouches for at the first: refused at once, the second "
                 "serves",
         .addresses = {{kUntrusted, "ranges", false, 0}, {1}},
         .attempts = 1 + 1 + 4,
         .servedBy = 1},
        {.name = "the first stalls: its attempts, then the second serves",
         .addresses = {{0, "trickle", false, 2}, {1}},
         .stallTime = std::chrono::seconds(1),
         .attempts = 2 + 1 + 4,
         .servedBy = 1},
        {.name = "the first serves another version after its first answer: its fresh start over "
                 "every connection, a wrong digest, then the second from byte 0",
         .addresses = {{0, "changed"}, {1}},
         .firstGaveBytes = true,
         .attempts = (1 + 4) + (1 + 4) + (1 + 4),
         .servedBy = 1},
        {.name = "the first down for good at half, the second under the same ETag: goes on from "
                 "the bytes held, none fetched twice",
         .addresses = {{0, "kept"}, {1}},
         .outageEtag = LoopbackServer::kEtag,
         .servedBy = 1,
         .fetch = Fetch::Rest},
        {.name = "the first down for good at half, a 404 at the second, the third under the same "
                 "ETag: the bytes held outlast the address between",
         .addresses = {{0, "kept"}, {1, "404"}, {2}},
         .outageEtag = LoopbackServer::kEtag,
         .servedBy = 2,
         .fetch = Fetch::Rest},
        {.name = "the first down for good at half, the second under another ETag: from byte 0",
         .addresses = {{0, "kept"}, {1}},
         .outageEtag = "\"another\"",
         .servedBy = 1},
        {.name = "every address down: fails at the last, the line says every one was tried",
         .addresses = {{kRefused}, {1, "404", false, 1}, {kRefused2, "ranges", true}},
         .outcome = Outcome::Failed,
         .cause = "onnect",
         .host = "localhost",
         .attempts = 2 + 1 + 2,
         .tried = "; connections: 1; addresses: every one of 3 tried"},
        {.name = "a full disk is no server's fault: the next address is not asked",
         .addresses = {{0, "ranges", false, 0}, {1, "ranges", false, 0}},
         .freeSpace = 1024,
         .outcome = Outcome::Failed,
         .cause = "not enough free space",
         .attempts = 0,
         .tried = "; connections: 1; addresses: 1 of 2 tried"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        for (LoopbackServer& server : servers)
            server.ClearHits();
        other.ClearHits();
        untrusted.ClearHits();
        if (!row.outageEtag.empty())
            servers[0].SetKept(row.outageEtag, n / 2, false);
        download::Request request = MakeRequest("ranges");
        request.payload.url.clear();
        std::vector<std::string> mirrors;
        for (const Address& address : row.addresses) {
            const int port = address.server < 0 ? refusing[-1 - address.server].Port()
                                                : serverAt(address.server).Port();
            const std::string url =
                std::string(address.server == kUntrusted ? "https://" : "http://") +
                (address.localhost ? "localhost" : "127.0.0.1") + ":" + std::to_string(port) + "/" +
                address.route + "/Setup.run";
            if (request.payload.url.empty())
                request.payload.url = url;
            else
                mirrors.push_back(url);
        }
        request.payload.mirrors = mirrors;
        request.payload.size = n;
        request.payload.sha256 = Sha256Hex(payload);
        request.tuning.attempts = 2;
        request.tuning.connections = 4;
        request.tuning.stallTime = row.stallTime;
        if (row.freeSpace)
            request.tuning.freeSpace = [free = *row.freeSpace](const std::string&) {
                return std::optional<std::uint64_t>(free);
            };
        std::vector<std::string> notes;
        request.tuning.note = [&notes](const std::string& line) { notes.push_back(line); };
        ProgressLog progress;
        CancelToken cancel;
        const download::Result result = download::Run(request, progress, cancel);

        EXPECT_EQ(result.outcome, row.outcome) << result.FailureLine();
        EXPECT_EQ(result.host, row.host);
        if (row.attempts >= 0) {
            // Take-overs of a lagging connection come with the machine's timing.
            int takeOvers = 0;
            for (const Address& address : row.addresses) {
                if (address.server >= 0) {
                    const std::vector<std::string> ranges =
                        serverAt(address.server).Ranges(address.route);
                    takeOvers += static_cast<int>(ranges.size() - WithoutTakeOvers(ranges).size());
                }
            }
            EXPECT_GE(result.attempts, row.attempts) << result.FailureLine();
            EXPECT_LE(result.attempts - takeOvers, row.attempts) << result.FailureLine();
        }
        for (const Address& address : row.addresses) {
            if (address.server >= 0 && address.hits >= 0) {
                EXPECT_EQ(serverAt(address.server).Hits(address.route), address.hits)
                    << address.route;
            }
        }
        // No server but the serving one and one cut at half handed out more payload bytes than
        // loopback buffers take of an answer stopped at its head.
        for (int k = 0; k <= kUntrusted; ++k) {
            const bool serving = row.servedBy >= 0 && row.addresses[row.servedBy].server == k;
            if (!serving && (k != 0 || (row.outageEtag.empty() && !row.firstGaveBytes))) {
                EXPECT_LE(serverAt(k).Served(), 4 * MiB) << "server " << k;
            }
        }
        if (row.outcome == Outcome::Complete) {
            EXPECT_TRUE(ReadFile(request.targetPath) == payload)
                << "the file differs from the payload";
            EXPECT_EQ(Entries(m_dir), std::vector<std::string>{"Setup.run"});
            ASSERT_GE(row.servedBy, 0);
            LoopbackServer& serving = serverAt(row.addresses[row.servedBy].server);
            const std::vector<AskedRequest> asked =
                SplitAsked(serving.Asked(row.addresses[row.servedBy].route));
            ASSERT_FALSE(asked.empty());
            if (row.fetch == Fetch::Whole) {
                EXPECT_GE(serving.Served(), n);
                EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const AskedRequest& one) {
                    return one.range == "-";
                })) << "no request from byte 0";
            } else {
                for (const AskedRequest& one : asked) {
                    EXPECT_NE(one.range, "-");
                    EXPECT_EQ(one.ifRange, LoopbackServer::kEtag) << one.range;
                }
                // At most 1 MiB per connection past the payload (a range cut, a take-over); a
                // start from byte 0 would add the half held.
                EXPECT_LE(result.bytesReceived, n + 4 * MiB) << ::testing::PrintToString(notes);
            }
            // Each move to the next address is told, naming both hosts.
            EXPECT_EQ(static_cast<int>(notes.size()), row.servedBy)
                << ::testing::PrintToString(notes);
        } else {
            EXPECT_NE(result.cause.find(row.cause), std::string::npos) << result.cause;
            EXPECT_EQ(Entries(m_dir), std::vector<std::string>{});
            const std::string line = result.FailureLine();
            EXPECT_EQ(line, "download failed: " + result.cause + "; host: " + row.host +
                                "; bytes received: " + std::to_string(result.bytesReceived) +
                                "; attempts: " + std::to_string(result.attempts) + row.tried);
        }
    }
    servers[0].SetKept(LoopbackServer::kEtag, 0, false);
}

// A file of more than 16 MiB per connection goes out in more pieces than connections: each piece
// is asked once, lowest first, the connections go on with the next one (and a connection left
// without one takes over the tail of the last), and the digest follows.
TEST_F(DownloadEngineTest, MorePiecesThanConnections)
{
    constexpr std::uint64_t MiB = 1u << 20;
    LoopbackServer server(40 * MiB + 1);
    const std::string& payload = server.Payload();
    const std::uint64_t third = payload.size() / 3;
    download::Request request = MakeRequest("ranges");
    request.payload.url = server.Url("ranges");
    request.payload.size = payload.size();
    request.payload.sha256 = Sha256Hex(payload);
    request.tuning.connections = 2;
    ProgressLog progress;
    CancelToken cancel;
    const download::Result result = download::Run(request, progress, cancel);

    ASSERT_EQ(result.outcome, download::Result::Outcome::Complete) << result.cause;
    EXPECT_TRUE(ReadFile(request.targetPath) == payload) << "the file differs from the payload";
    const auto bytes = [](std::uint64_t first, std::uint64_t last) {
        return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    };
    std::vector<std::string> asked = server.Ranges("ranges");
    EXPECT_EQ(result.attempts, static_cast<int>(asked.size()));
    for (const std::string& piece :
         {std::string("-"), bytes(0, third), bytes(third + 1, 2 * third + 1),
          bytes(2 * third + 2, payload.size() - 1)}) {
        const auto at = std::find(asked.begin(), asked.end(), piece);
        ASSERT_NE(at, asked.end()) << piece << " not asked";
        asked.erase(at);
    }
    for (const std::string& takeOver : asked) {
        const std::uint64_t first = std::stoull(takeOver.substr(6));
        EXPECT_GT(first, 2 * third + 2) << takeOver;
        EXPECT_EQ(takeOver, bytes(first, payload.size() - 1));
    }
    EXPECT_EQ(result.connections, 2);
    EXPECT_LE(result.bytesReceived, payload.size() + 2 * MiB);
}

// What no server can make the download do: hold an attempt by trickling, make it plan for a
// length no disk holds, pass another version's bytes off under a weakened tag; and a payload of
// no bytes is nothing to start.
TEST_F(DownloadEngineTest, WhatNoServerCanMakeItDo)
{
    const std::string& payload = s_server->Payload();
    struct Row
    {
        const char* name;
        std::string route;
        std::optional<std::uint64_t> size;  // the version reply's
        Outcome outcome = Outcome::Failed;
        std::string cause = "";                  // in a failure's cause
        std::optional<int> hits = std::nullopt;  // GETs the server saw; none: not checked
    };
    const Row rows[] = {
        {.name = "100 B/s: the attempt ends as stalled",
         .route = "trickle",
         .size = payload.size(),
         .cause = "Less than 1024 bytes/sec",
         .hits = 1},
        {.name = "2^50 bytes offered in ranges without a size: refused on free space at the head",
         .route = "huge",
         .size = std::nullopt,
         .cause = "not enough free space",
         .hits = 1},
        {.name = "206s under the weakened ETag hold another version: refused, then one plain "
                 "request",
         .route = "weak206",
         .size = payload.size(),
         .outcome = Outcome::Complete},
        {.name = "a size of 0: a failure, without a request",
         .route = "ok",
         .size = 0,
         .cause = "size is 0 bytes",
         .hits = 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        s_server->ClearHits();
        download::Request request = MakeRequest(row.route);
        request.payload.size = row.size;
        request.tuning.attempts = 1;
        request.tuning.connections = 4;
        request.tuning.stallTime = std::chrono::seconds(2);
        ProgressLog progress;
        CancelToken cancel;
        const long peakBefore = PeakMemoryKiB();
        const download::Result result = download::Run(request, progress, cancel);
        // A plan for whatever length a server names would take gigabytes.
        EXPECT_LT(PeakMemoryKiB() - peakBefore, 256 * 1024) << "KiB more at the peak";
        EXPECT_EQ(result.outcome, row.outcome) << result.cause;
        if (row.outcome == Outcome::Complete) {
            EXPECT_TRUE(ReadFile(request.targetPath) == payload) << "the file is not the 200's";
        } else {
            EXPECT_NE(result.cause.find(row.cause), std::string::npos) << result.cause;
            EXPECT_EQ(Entries(m_dir), std::vector<std::string>{});
        }
        if (row.hits) {
            EXPECT_EQ(s_server->Hits(row.route), *row.hits);
        }
    }
}

TEST_F(DownloadEngineTest, CancelEndsAWaitAtOnce)
{
    // The server asks for 30 s; the wait is real here.
    download::Request request = MakeRequest("503long");
    request.tuning.wait = nullptr;
    ProgressLog progress;
    CancelToken cancel;
    std::thread canceller([&cancel] {
        while (s_server->Hits("503long") == 0)
            std::this_thread::yield();
        cancel.Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const download::Result result = download::Run(request, progress, cancel);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(result.outcome, download::Result::Outcome::Abandoned);
    EXPECT_EQ(s_server->Hits("503long"), 1);
    EXPECT_EQ(Entries(m_dir), std::vector<std::string>{});
}

TEST_F(DownloadEngineTest, ProgressThatRefusesEndsTheTransferLikeACancel)
{
    download::Request request = MakeRequest("endless");
    ProgressLog progress;
    progress.stopAt = 256 * 1024;
    CancelToken cancel;
    const download::Result result = download::Run(request, progress, cancel);
    EXPECT_EQ(result.outcome, download::Result::Outcome::Abandoned);
    EXPECT_TRUE(cancel.IsCancelled());
    EXPECT_EQ(s_server->Hits("endless"), 1);
    EXPECT_EQ(Entries(m_dir), std::vector<std::string>{});
}

}  // namespace
