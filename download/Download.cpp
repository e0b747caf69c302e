#include "download/Download.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "download/CInstallerFile.h"
#include "download/DownloadKeeper.h"
#include "download/DownloadPolicy.h"
#include "download/InOrderDigest.h"
#include "download/OverlappedSha256.h"
#include "download/RangePlan.h"
#include "download/RangedTransfer.h"
#include "platform/Platform.h"

namespace download {

namespace {

void Note(const Tuning& tuning, const std::string& line)
{
    if (tuning.note)
        tuning.note(line);
    else
        std::fprintf(stderr, "download: %s\n", line.c_str());
}

std::string HostOf(const std::string& url)
{
    std::string host = "(none)";
    if (CURLU* parsed = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part)
            host = part;
        curl_free(part);
        curl_url_cleanup(parsed);
    }
    return host;
}

// Why `missing` more bytes cannot be written, when free space says so: in the file's folder,
// and, when a kept file leaves the cache for another file system at the end, all `size` bytes
// in the target's folder too.
std::optional<std::string> LackOfSpace(const Tuning& tuning, const CInstallerFile& file,
                                       std::uint64_t missing, std::uint64_t size)
{
    const auto check = [&tuning](const std::string& folder,
                                 std::uint64_t needed) -> std::optional<std::string> {
        const auto free = tuning.freeSpace ? tuning.freeSpace(folder) : platform::FreeSpace(folder);
        if (!free || *free >= needed)
            return std::nullopt;
        return "not enough free space in " + folder + ": " + std::to_string(*free) +
               " bytes free, " + std::to_string(needed) + " needed";
    };
    if (auto lack = check(file.Folder(), missing))
        return lack;
    if (file.CommitCopies())
        return check(file.TargetFolder(), size);
    return std::nullopt;
}

// One download on one connection: the attempts, the resume rules and the checks.
class SingleConnection : public RangedTransfer::Sink
{
public:
    // What the first full answer showed when it allows a split: it was stopped before its body.
    struct Split
    {
        std::uint64_t size = 0;
        std::string validator;
    };

    // `split`: a first full answer that allows several connections ends this download at its
    // head. `freshUsed`: the one fresh request after a wrong length or digest is spent.
    SingleConnection(const Request& request, ProgressSink& progress, CancelToken& cancel,
                     Result& result, CInstallerFile& file, DownloadKeeper& keeper, bool split,
                     bool freshUsed)
        : m_request(request),
          m_progress(progress),
          m_cancel(cancel),
          m_result(result),
          m_file(file),
          m_keeper(keeper),
          m_transfer(cancel),
          m_bMaySplit(split),
          m_bFreshUsed(freshUsed)
    {
    }

    void Run();
    const std::optional<Split>& SplitFound() const { return m_split; }

private:
    enum class AttemptEnd
    {
        Complete,     // every byte is in the file
        Transient,    // worth another attempt after a wait
        RestartOnce,  // the resumed answer did not fit: one fresh request at once
        Mismatch,     // wrong length or digest: one fresh request at once
        Final,        // the download has failed
        Abandoned,    // cancelled
        Split,        // the first full answer allows several connections
    };

    // One request and what became of it.
    struct Attempt
    {
        bool ranged = false;  // sent "Range: bytes=<offset>-" with If-Range
        std::uint64_t offset = 0;
        std::optional<AttemptEnd> end;  // decided by a callback, which then stopped the transfer
        std::string cause;
        std::string retryAfter;
    };

    AttemptEnd RunAttempt(Attempt& attempt);
    RangedTransfer::Verdict OnHead(const ResponseHead& head) override;
    bool OnBody(const char* data, std::size_t size) override;
    bool OnProgress() override;
    // What no answer may run past: the expected size, else the first full answer's length.
    std::optional<std::uint64_t> LengthBound() const;
    bool StartOver();
    bool DigestMatches();
    bool Cancelled() const { return m_cancel.IsCancelled(); }

    const Request& m_request;
    ProgressSink& m_progress;
    CancelToken& m_cancel;
    Result& m_result;
    CInstallerFile& m_file;
    DownloadKeeper& m_keeper;
    RangedTransfer m_transfer;
    // The SHA-256 of the file's bytes, read back beside the transfer; only with an expected
    // digest.
    std::unique_ptr<InOrderDigest> m_pDigest;
    std::uint64_t m_nOffset = 0;       // bytes in the file
    std::uint64_t m_nFirstLength = 0;  // the length the first full answer announced; 0: none
    std::string m_strValidator;        // its strong ETag, else its Last-Modified
    bool m_bRestartUsed = false;       // the one fresh request after an unfit resumed answer
    bool m_bMaySplit = false;
    bool m_bFreshUsed = false;      // the one fresh request after a wrong length or digest
    Attempt* m_pAttempt = nullptr;  // the attempt the callbacks serve
    std::optional<Split> m_split;
};

void SingleConnection::Run()
{
    const Tuning& tuning = m_request.tuning;
    // Always from byte 0, whatever an earlier way of fetching left in the file.
    if (!StartOver()) {
        m_result.cause = "cannot write " + m_file.Folder();
        return;
    }
    if (const CURLcode code =
            m_transfer.Setup(m_request.payload.url, tuning.connectTimeout, tuning.stallTime);
        code != CURLE_OK) {
        m_result.cause = curl_easy_strerror(code);
        return;
    }
    if (m_request.payload.sha256) {
        m_pDigest = std::make_unique<InOrderDigest>(m_file);
        if (!m_pDigest->Reset()) {
            m_result.cause = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
            return;
        }
    }
    if (m_request.payload.size) {
        if (auto lack =
                LackOfSpace(tuning, m_file, *m_request.payload.size, *m_request.payload.size)) {
            m_result.cause = *lack;
            return;
        }
    }

    const int attempts = std::max(1, tuning.attempts);
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    int waits = 0;
    int made = 0;
    for (;;) {
        ++made;
        ++m_result.attempts;
        Attempt attempt;
        AttemptEnd end = RunAttempt(attempt);
        m_result.cause = attempt.cause;
        if (m_nOffset > 0)
            m_keeper.NotePrefix(m_strValidator, m_nOffset);  // the last bytes of the attempt too
        if (end == AttemptEnd::Split)
            return;  // nothing was written: the ranged requests fill the file
        if (end == AttemptEnd::Complete) {
            if (DigestMatches()) {
                if (m_file.Commit(m_request.payload.size, m_request.payload.sha256,
                                  &m_result.cause))
                    m_result.outcome = Result::Outcome::Complete;
                return;
            }
            end = AttemptEnd::Mismatch;
            m_result.cause = "SHA-256 mismatch, expected " + *m_request.payload.sha256;
        }
        if (end == AttemptEnd::Mismatch)
            m_keeper.Restarted();  // bytes that do not make the payload are not worth keeping
        if (end == AttemptEnd::Abandoned || Cancelled()) {
            m_result.outcome = Result::Outcome::Abandoned;
            return;
        }
        if (end == AttemptEnd::Final || made >= attempts)
            return;
        if (end == AttemptEnd::Mismatch) {
            if (m_bFreshUsed)
                return;
            m_bFreshUsed = true;
            m_strValidator.clear();  // what the server sent before is not to be trusted
            m_nFirstLength = 0;
        } else if (end == AttemptEnd::RestartOnce) {
            m_bRestartUsed = true;
        } else {
            const double jitter = tuning.jitter ? tuning.jitter() : spread(random);
            const auto planned = RetryWait(++waits, jitter, ParseRetryAfter(attempt.retryAfter));
            if (!m_cancel.WaitFor(tuning.wait ? tuning.wait(planned) : planned)) {
                m_result.outcome = Result::Outcome::Abandoned;
                return;
            }
            continue;  // resumes where it can
        }
        if (!StartOver()) {
            m_result.cause = "cannot write " + m_file.Folder();
            return;
        }
    }
}

SingleConnection::AttemptEnd SingleConnection::RunAttempt(Attempt& attempt)
{
    // A resume needs a validator and the first answer's length; without them start again.
    attempt.ranged = m_nOffset > 0 && !m_strValidator.empty() && m_nFirstLength > 0 &&
                     m_nOffset < m_nFirstLength;
    if (!attempt.ranged && m_nOffset > 0 && !StartOver()) {
        attempt.cause = "cannot write " + m_file.Folder();
        return AttemptEnd::Final;
    }
    attempt.offset = m_nOffset;
    RangedTransfer::Request request;
    if (attempt.ranged) {
        request.first = m_nOffset;
        request.ifRange = m_strValidator;
    }

    m_pAttempt = &attempt;
    const RangedTransfer::Outcome outcome = m_transfer.Perform(request, *this);
    m_pAttempt = nullptr;
    attempt.retryAfter = outcome.head.retryAfter;

    if (Cancelled())
        return AttemptEnd::Abandoned;
    if (attempt.end)
        return *attempt.end;
    // A proxy that refuses the tunnel (407, 403) says so once; asking again changes nothing.
    if (outcome.connectStatus >= 400 && outcome.connectStatus < 500) {
        attempt.cause =
            "the proxy refused the tunnel with HTTP " + std::to_string(outcome.connectStatus);
        return AttemptEnd::Final;
    }
    if (outcome.code != CURLE_OK) {
        attempt.cause = outcome.error;
        return ClassifyCurlCode(outcome.code) == FailureKind::Transient ? AttemptEnd::Transient
                                                                        : AttemptEnd::Final;
    }
    // Nothing counts as downloaded unless the transfer's own final answer is the one that was
    // judged and written, and is a 200 or a 206.
    if (!outcome.written || (outcome.status != 200 && outcome.status != 206)) {
        attempt.cause = "HTTP " + std::to_string(outcome.status);
        return ClassifyHttpStatus(outcome.status) == FailureKind::Transient ? AttemptEnd::Transient
                                                                            : AttemptEnd::Final;
    }
    // A body without a length that ends early looks complete to libcurl; the size, or the
    // length the first answer announced, knows better.
    if (const auto bound = LengthBound(); bound && m_nOffset < *bound) {
        attempt.cause = "the transfer ended after " + std::to_string(m_nOffset) + " of " +
                        std::to_string(*bound) + " bytes";
        return AttemptEnd::Transient;
    }
    return AttemptEnd::Complete;
}

// Decides, before any byte of the body, whether it goes into the file.
RangedTransfer::Verdict SingleConnection::OnHead(const ResponseHead& head)
{
    using Verdict = RangedTransfer::Verdict;
    Attempt& attempt = *m_pAttempt;
    if (attempt.ranged && ClassifyHttpStatus(head.status) != FailureKind::Transient) {
        const std::string cause = "HTTP " + std::to_string(head.status) +
                                  " does not continue the file at byte " +
                                  std::to_string(attempt.offset);
        switch (DecideResume(head.status, head.contentRange, head.contentLength, attempt.offset,
                             m_nFirstLength, head.SameFileAs(m_strValidator), m_bRestartUsed)) {
            case ResumeAction::Append:
                return Verdict::Write;
            case ResumeAction::Restart:
                if (!StartOver()) {
                    attempt.end = AttemptEnd::Final;
                    attempt.cause = "cannot write " + m_file.Folder();
                    return Verdict::Stop;
                }
                break;  // a full answer: judged below like a first one
            case ResumeAction::RestartOnce:
                attempt.end = AttemptEnd::RestartOnce;
                attempt.cause = cause;
                return Verdict::Stop;
            case ResumeAction::Fail:
                attempt.end = AttemptEnd::Final;
                attempt.cause = cause;
                return Verdict::Stop;
        }
    }
    if (head.status != 200)
        return Verdict::Skip;  // not for the file: judged by its status once it is over
    const auto& expectedSize = m_request.payload.size;
    if (expectedSize && head.contentLength && *head.contentLength != *expectedSize) {
        attempt.end = AttemptEnd::Mismatch;
        attempt.cause = "Content-Length " + std::to_string(*head.contentLength) +
                        " differs from the expected size " + std::to_string(*expectedSize);
        return Verdict::Stop;
    }
    // Without a size from the version reply, the server's length is all there is to go by: the
    // disk must hold it before anything is written or planned.
    if (!expectedSize && head.contentLength) {
        if (auto lack =
                LackOfSpace(m_request.tuning, m_file, *head.contentLength, *head.contentLength)) {
            attempt.end = AttemptEnd::Final;
            attempt.cause = *lack;
            return Verdict::Stop;
        }
    }
    // The first full answer: what a later Range request must continue. Without a length of its
    // own it is as long as the version reply said.
    m_nFirstLength = head.contentLength.value_or(expectedSize.value_or(0));
    m_strValidator = head.Validator();
    // Ranges shown with a strong validator, and a size worth splitting: the body is left to
    // several ranged requests instead.
    if (m_bMaySplit && m_nOffset == 0 && head.OffersRanges() && !m_strValidator.empty() &&
        RangePlan(m_nFirstLength, m_request.tuning.connections).Parts() > 1) {
        m_split = Split{m_nFirstLength, m_strValidator};
        attempt.end = AttemptEnd::Split;
        return Verdict::Stop;
    }
    return Verdict::Write;
}

bool SingleConnection::OnBody(const char* data, std::size_t size)
{
    Attempt& attempt = *m_pAttempt;
    if (const auto bound = LengthBound(); bound && m_nOffset + size > *bound) {
        attempt.end = AttemptEnd::Mismatch;
        attempt.cause = (m_request.payload.size ? "more bytes than the expected size "
                                                : "more bytes than the first answer's length ") +
                        std::to_string(*bound);
        return false;
    }
    m_result.bytesReceived += size;
    if (!m_file.WriteAt(m_nOffset, data, size)) {
        attempt.end = AttemptEnd::Final;
        attempt.cause = "cannot write the file in " + m_file.Folder() + ": " + std::strerror(errno);
        return false;
    }
    m_nOffset += size;
    if (m_pDigest)
        m_pDigest->CatchUp(m_nOffset, false);
    return true;
}

bool SingleConnection::OnProgress()
{
    if (m_nOffset > 0)
        m_keeper.NotePrefix(m_strValidator, m_nOffset);
    // Overall bytes against the whole payload; 0 while nothing says how large it is.
    const std::uint64_t total = m_request.payload.size.value_or(m_nFirstLength);
    if (!m_progress.Progress(m_nOffset, total)) {
        m_cancel.Cancel();
        return false;
    }
    // Every byte of a known size is in while the server holds the connection open without
    // having said how long the body is: the digest decides, not the stall rule a minute later.
    if (Attempt* attempt = m_pAttempt; attempt && !attempt->end && m_request.payload.size &&
                                       m_nOffset == *m_request.payload.size) {
        attempt->end = AttemptEnd::Complete;
        return false;
    }
    return true;
}

std::optional<std::uint64_t> SingleConnection::LengthBound() const
{
    if (m_request.payload.size)
        return m_request.payload.size;
    if (m_nFirstLength > 0)
        return m_nFirstLength;
    return std::nullopt;
}

bool SingleConnection::StartOver()
{
    m_nOffset = 0;
    m_keeper.Restarted();
    if (m_pDigest && !m_pDigest->Reset())
        return false;
    return m_file.Truncate();
}

bool SingleConnection::DigestMatches()
{
    if (!m_request.payload.sha256)
        return true;
    // The digest is spent; a fresh attempt starts it again (StartOver). Bytes that cannot be
    // read back are not vouched for.
    return m_pDigest && m_pDigest->CatchUp(m_nOffset) &&
           m_pDigest->Finish() == m_request.payload.sha256;
}

// One download over several ranged requests at once, on one thread: the range plan says which
// connection fetches which bytes, each answer is written only when it is exactly the range asked
// for, and the digest follows the contiguous prefix.
class Segmented
{
public:
    enum class End
    {
        Complete,   // the file is at the target path
        Failed,     // `cause` in the result says why
        Abandoned,  // cancelled
        Single,     // no range worked: the download goes on as one plain request
        Fresh,      // a wrong digest, or the file changed on the server: start again at 0
    };

    // The whole file, after a first answer that allows a split.
    Segmented(const Request& request, ProgressSink& progress, CancelToken& cancel, Result& result,
              CInstallerFile& file, DownloadKeeper& keeper, const SingleConnection::Split& split)
        : Segmented(request, progress, cancel, result, file, keeper,
                    RangePlan(split.size, request.tuning.connections), split.validator)
    {
    }
    // The bytes an earlier run left out, asked for with the validator it kept.
    Segmented(const Request& request, ProgressSink& progress, CancelToken& cancel, Result& result,
              CInstallerFile& file, DownloadKeeper& keeper, const KeptDownload& kept)
        : Segmented(request, progress, cancel, result, file, keeper,
                    RangePlan(kept.size, request.tuning.connections, kept.ranges), kept.validator)
    {
    }
    ~Segmented();

    End Run();

private:
    Segmented(const Request& request, ProgressSink& progress, CancelToken& cancel, Result& result,
              CInstallerFile& file, DownloadKeeper& keeper, RangePlan plan, std::string validator)
        : m_request(request),
          m_progress(progress),
          m_cancel(cancel),
          m_result(result),
          m_file(file),
          m_keeper(keeper),
          m_plan(std::move(plan)),
          m_strValidator(std::move(validator)),
          m_random(std::random_device{}())
    {
    }

    enum class Head
    {
        None,
        Accepted,  // a 206 for exactly the range asked
        Refused,   // anything else that is not worth asking again
        Changed,   // a 200 with another validator: the file is not the one the ranges belong to
    };

    struct Connection : RangedTransfer::Sink
    {
        Connection(Segmented& owner, int index)
            : owner(owner), index(index), transfer(owner.m_cancel)
        {
        }
        RangedTransfer::Verdict OnHead(const ResponseHead& head) override
        {
            return owner.OnHead(*this, head);
        }
        bool OnBody(const char* data, std::size_t size) override
        {
            return owner.OnBody(*this, data, size);
        }
        bool OnProgress() override { return !owner.m_cancel.IsCancelled(); }

        Segmented& owner;
        int index;
        RangedTransfer transfer;
        CURL* running = nullptr;             // the handle in the multi handle, while it runs
        std::optional<std::uint64_t> range;  // the plan's range it fetches (by its begin)
        std::uint64_t first = 0, last = 0;   // what the running request asked for
        Head head = Head::None;
        bool reachedEnd = false;   // its range is complete (perhaps shortened by a take-over)
        bool writeFailed = false;  // the file refused bytes: the download fails
        bool used = false;
        bool closed = false;  // not opened again
        int failures = 0;     // failures since the last one that followed 1 MiB of bytes
        std::uint64_t sinceFailure = 0;
        std::chrono::steady_clock::time_point notBefore{};
    };

    struct MultiCleanup
    {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };

    bool Start(Connection& connection);
    void Finish(Connection& connection, CURLcode code);
    void Fail(Connection& connection, const std::string& cause, const std::string& retryAfter,
              bool keepRange);
    RangedTransfer::Verdict OnHead(Connection& connection, const ResponseHead& head);
    bool OnBody(Connection& connection, const char* data, std::size_t size);
    void StopAll();

    const Request& m_request;
    ProgressSink& m_progress;
    CancelToken& m_cancel;
    Result& m_result;
    CInstallerFile& m_file;
    DownloadKeeper& m_keeper;
    RangePlan m_plan;
    std::string m_strValidator;
    std::unique_ptr<InOrderDigest> m_pDigest;
    std::unique_ptr<CURLM, MultiCleanup> m_pMulti;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::mt19937 m_random;
    bool m_bChanged = false;
    std::optional<std::string> m_finalCause;  // a failure that ends the whole download
};

Segmented::~Segmented()
{
    StopAll();
}

void Segmented::StopAll()
{
    for (auto& connection : m_connections) {
        if (connection->running) {
            curl_multi_remove_handle(m_pMulti.get(), connection->running);
            connection->transfer.End(CURLE_ABORTED_BY_CALLBACK);
            connection->running = nullptr;
        }
    }
}

Segmented::End Segmented::Run()
{
    const Tuning& tuning = m_request.tuning;
    if (auto lack = LackOfSpace(tuning, m_file, m_plan.Size() - m_plan.Done(), m_plan.Size())) {
        m_result.cause = *lack;
        return End::Failed;
    }
    if (m_request.payload.sha256) {
        m_pDigest = std::make_unique<InOrderDigest>(m_file);
        if (!m_pDigest->Reset()) {
            m_result.cause = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
            return End::Failed;
        }
    }
    m_pMulti.reset(curl_multi_init());
    if (!m_pMulti) {
        m_result.cause = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
        return End::Failed;
    }
    // Each connection is a TCP connection of its own: ranges multiplexed as HTTP/2 streams onto
    // one would share its congestion window, and one loss would stall them all.
    curl_multi_setopt(m_pMulti.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    for (int k = 0; k < m_plan.Connections(); ++k) {
        auto connection = std::make_unique<Connection>(*this, k);
        if (const CURLcode code = connection->transfer.Setup(
                m_request.payload.url, tuning.connectTimeout, tuning.stallTime);
            code != CURLE_OK) {
            m_result.cause = curl_easy_strerror(code);
            return End::Failed;
        }
        m_connections.push_back(std::move(connection));
    }

    for (;;) {
        if (m_cancel.IsCancelled())
            return End::Abandoned;
        if (m_pDigest && !m_pDigest->CatchUp(m_plan.Prefix(), false)) {
            m_result.cause = "cannot read back the file in " + m_file.Folder();
            m_keeper.Restarted();  // bytes that cannot be read back cannot be vouched for
            return End::Failed;
        }
        m_keeper.Note(m_strValidator, m_plan.DoneRanges());
        if (!m_progress.Progress(m_plan.Done(), m_plan.Size())) {
            m_cancel.Cancel();
            return End::Abandoned;
        }
        if (m_finalCause) {
            m_result.cause = *m_finalCause;
            return End::Failed;
        }
        if (m_bChanged) {
            m_result.cause = "the file changed on the server";
            return End::Fresh;
        }
        if (m_plan.Complete())
            break;

        const auto now = std::chrono::steady_clock::now();
        int running = 0;
        std::optional<std::chrono::steady_clock::time_point> nextStart;
        for (auto& connection : m_connections) {
            if (!connection->running && !connection->closed) {
                if (connection->notBefore > now)
                    nextStart =
                        std::min(nextStart.value_or(connection->notBefore), connection->notBefore);
                else if (!Start(*connection) && connection->range)
                    nextStart = now;  // a range kept without a request: try again soon
            }
            running += connection->running != nullptr;
        }
        if (running == 0) {
            if (!nextStart) {
                // Every connection is closed for good and bytes are missing.
                const bool exhausted = std::any_of(
                    m_connections.begin(), m_connections.end(), [&tuning](const auto& c) {
                        return c->failures >= std::max(1, tuning.attempts);
                    });
                return exhausted ? End::Failed : End::Single;
            }
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(*nextStart - now);
            if (!m_cancel.WaitFor(std::max(wait, std::chrono::milliseconds(0))))
                return End::Abandoned;
            continue;
        }
        int stillRunning = 0;
        curl_multi_perform(m_pMulti.get(), &stillRunning);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_pMulti.get(), &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            for (auto& connection : m_connections) {
                if (connection->running == message->easy_handle) {
                    curl_multi_remove_handle(m_pMulti.get(), connection->running);
                    connection->running = nullptr;
                    Finish(*connection, message->data.result);
                    break;
                }
            }
        }
        // Short, so that a cancel and a connection due to start again are seen soon.
        int wait = 100;
        if (nextStart)
            wait = static_cast<int>(std::clamp<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*nextStart - now).count(), 0,
                100));
        if (stillRunning > 0)
            curl_multi_poll(m_pMulti.get(), nullptr, 0, wait, nullptr);
    }

    // Every byte is in: whatever still runs (a server holding a connection) is not waited for.
    StopAll();
    if (m_pDigest) {
        if (!m_pDigest->CatchUp(m_plan.Size())) {
            m_result.cause = "cannot read back the file in " + m_file.Folder();
            m_keeper.Restarted();  // bytes that cannot be read back cannot be vouched for
            return End::Failed;
        }
        if (m_pDigest->Finish() != m_request.payload.sha256) {
            m_result.cause = "SHA-256 mismatch, expected " + *m_request.payload.sha256;
            return End::Fresh;
        }
    }
    if (!m_file.Commit(m_plan.Size(), m_request.payload.sha256, &m_result.cause))
        return End::Failed;
    return End::Complete;
}

// Gives an idle connection its next request: its own range left after a cut, else the lowest
// free range, else the upper half of the largest one still being fetched.
bool Segmented::Start(Connection& connection)
{
    if (!connection.range)
        connection.range = m_plan.Take(connection.index);
    if (!connection.range)
        connection.range = m_plan.TakeOver(connection.index);
    if (!connection.range)
        return false;
    const RangePlan::Range& range = m_plan.At(*connection.range);
    connection.first = range.Next();
    connection.last = range.end - 1;
    connection.head = Head::None;
    connection.reachedEnd = false;
    RangedTransfer::Request request;
    request.first = connection.first;
    request.last = connection.last;
    request.ifRange = m_strValidator;
    CURL* curl = connection.transfer.Begin(request, connection);
    if (!curl || curl_multi_add_handle(m_pMulti.get(), curl) != CURLM_OK) {
        connection.transfer.End(CURLE_FAILED_INIT);
        return false;
    }
    connection.running = curl;
    if (!connection.used)
        m_result.connections = std::max(m_result.connections, connection.index + 1);
    connection.used = true;
    ++m_result.attempts;
    return true;
}

void Segmented::Finish(Connection& connection, CURLcode code)
{
    const RangedTransfer::Outcome outcome = connection.transfer.End(code);
    if (m_cancel.IsCancelled())
        return;
    if (connection.writeFailed) {
        m_finalCause = "cannot write the file in " + m_file.Folder();
        return;
    }
    if (connection.reachedEnd || (connection.head == Head::Accepted && code == CURLE_OK &&
                                  connection.range && m_plan.At(*connection.range).Left() == 0)) {
        connection.range.reset();  // done; the connection takes new work
        return;
    }
    if (connection.head == Head::Changed) {
        m_bChanged = true;
        return;
    }
    if (connection.head == Head::Refused) {
        // Not asked again on this connection; its range goes back to the plan.
        if (connection.range)
            m_plan.Release(*connection.range);
        connection.range.reset();
        connection.closed = true;
        m_result.cause = "HTTP " + std::to_string(outcome.status) + " to bytes " +
                         std::to_string(connection.first) + "-" + std::to_string(connection.last);
        return;
    }
    // A proxy that refuses the tunnel says so once; asking again changes nothing.
    if (outcome.connectStatus >= 400 && outcome.connectStatus < 500) {
        m_finalCause =
            "the proxy refused the tunnel with HTTP " + std::to_string(outcome.connectStatus);
        return;
    }
    if (code != CURLE_OK) {
        if (ClassifyCurlCode(code) == FailureKind::Final) {
            m_finalCause = outcome.error;
            return;
        }
        Fail(connection, outcome.error, outcome.head.retryAfter, true);
        return;
    }
    if (connection.head != Head::Accepted) {
        // A 408, 429 or 5xx: this connection waits, and its range is free for the others.
        Fail(connection, "HTTP " + std::to_string(outcome.status), outcome.head.retryAfter, false);
        return;
    }
    Fail(connection,
         "the transfer ended after " + std::to_string(m_plan.At(*connection.range).Next()) +
             " of " + std::to_string(connection.last + 1) + " bytes",
         outcome.head.retryAfter, true);
}

// A failure that another request may heal: the connection waits as a single one would, and is
// closed for good after as many failures in a row as a single download has attempts. A failure
// after at least 1 MiB of new bytes on that connection starts its count again.
void Segmented::Fail(Connection& connection, const std::string& cause,
                     const std::string& retryAfter, bool keepRange)
{
    const Tuning& tuning = m_request.tuning;
    m_result.cause = cause;
    if (connection.sinceFailure >= RangePlan::kMinTakeOver)
        connection.failures = 0;
    connection.sinceFailure = 0;
    ++connection.failures;
    if (!keepRange && connection.range) {
        m_plan.Release(*connection.range);
        connection.range.reset();
    }
    if (connection.failures >= std::max(1, tuning.attempts)) {
        if (connection.range)
            m_plan.Release(*connection.range);
        connection.range.reset();
        connection.closed = true;
        return;
    }
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    const double jitter = tuning.jitter ? tuning.jitter() : spread(m_random);
    const auto planned = RetryWait(connection.failures, jitter, ParseRetryAfter(retryAfter));
    connection.notBefore =
        std::chrono::steady_clock::now() + (tuning.wait ? tuning.wait(planned) : planned);
}

// Only a 206 for exactly the range asked, with the same total and validator, is written.
RangedTransfer::Verdict Segmented::OnHead(Connection& connection, const ResponseHead& head)
{
    using Verdict = RangedTransfer::Verdict;
    const std::string validator = head.Validator();
    if (head.status == 206) {
        const auto range = head.contentRange ? ParseContentRange(*head.contentRange) : std::nullopt;
        const std::uint64_t length = connection.last - connection.first + 1;
        if (range && range->first == connection.first && range->last == connection.last &&
            range->total == m_plan.Size() &&
            (!head.contentLength || *head.contentLength == length) &&
            head.SameFileAs(m_strValidator)) {
            connection.head = Head::Accepted;
            return Verdict::Write;
        }
        connection.head = Head::Refused;
        return Verdict::Stop;
    }
    if (head.status == 200) {
        connection.head =
            !validator.empty() && validator != m_strValidator ? Head::Changed : Head::Refused;
        return Verdict::Stop;
    }
    if (ClassifyHttpStatus(head.status) == FailureKind::Transient)
        return Verdict::Skip;  // judged once it is over
    connection.head = Head::Refused;
    return Verdict::Stop;
}

bool Segmented::OnBody(Connection& connection, const char* data, std::size_t size)
{
    if (!connection.range)
        return false;
    const std::uint64_t begin = *connection.range;
    const RangePlan::Range& range = m_plan.At(begin);
    const std::uint64_t offset = range.Next();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, range.Left()));
    m_result.bytesReceived += size;
    if (n > 0) {
        if (!m_file.WriteAt(offset, data, n)) {
            connection.writeFailed = true;
            return false;
        }
        m_plan.Advance(begin, n);
        connection.sinceFailure += n;
    }
    if (m_plan.At(begin).Left() > 0)
        return true;
    connection.reachedEnd = true;
    // The range may have been shortened by a take-over: what follows belongs to another
    // connection, so the transfer ends here. At the end it asked for, it ends by itself.
    return n == size && connection.last + 1 == m_plan.At(begin).end;
}

// The whole file from byte 0: one request first, and several ranged ones when its answer allows.
void RunWhole(const Request& request, ProgressSink& progress, CancelToken& cancel, Result& result,
              CInstallerFile& file, DownloadKeeper& keeper)
{
    bool freshUsed = false;
    std::optional<SingleConnection::Split> split;
    {
        SingleConnection single(request, progress, cancel, result, file, keeper, true, false);
        single.Run();
        split = single.SplitFound();
    }
    if (!split)
        return;
    switch (Segmented(request, progress, cancel, result, file, keeper, *split).Run()) {
        case Segmented::End::Complete:
            result.outcome = Result::Outcome::Complete;
            return;
        case Segmented::End::Abandoned:
            result.outcome = Result::Outcome::Abandoned;
            return;
        case Segmented::End::Failed:
            return;
        case Segmented::End::Fresh:
            freshUsed = true;
            [[fallthrough]];
        case Segmented::End::Single:
            // Today's download on one connection, from byte 0, with a budget of its own.
            SingleConnection(request, progress, cancel, result, file, keeper, false, freshUsed)
                .Run();
            return;
    }
}

}  // namespace

std::string Result::FailureLine() const
{
    return "download failed: " + cause + "; host: " + host +
           "; bytes received: " + std::to_string(bytesReceived) +
           "; attempts: " + std::to_string(attempts) +
           "; connections: " + std::to_string(connections);
}

Library::Library() : m_bReady(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {}

Library::~Library()
{
    curl_global_cleanup();
}

Result Run(const Request& request, ProgressSink& progress, CancelToken& cancel)
{
    Result result;
    result.host = HostOf(request.payload.url);
    if (cancel.IsCancelled()) {
        result.outcome = Result::Outcome::Abandoned;
        return result;
    }
    // Nothing to fetch is nothing to install: an empty file would be started and fail.
    if (request.payload.size == 0u) {
        result.cause = "the payload's size is 0 bytes";
        return result;
    }
    const Tuning& tuning = request.tuning;
    DownloadKeeper keeper(
        request.keptFolder, request.payload,
        tuning.keepEvery.count() > 0 ? tuning.keepEvery : std::chrono::milliseconds(2000));
    if (!keeper.Refusal().empty())
        Note(tuning, "not keeping the download for a later run: " + keeper.Refusal());
    std::optional<CInstallerFile> file;
    if (keeper.Active()) {
        file.emplace(request.targetPath, keeper.PartialFile());
        if (!file->Open()) {
            Note(tuning, "not keeping the download for a later run: cannot open " +
                             keeper.PartialFile().folderPath + "/" + keeper.PartialFile().name);
            keeper.Drop();  // downloaded as if nothing were kept
            file.reset();
        }
    }
    if (!file) {
        file.emplace(request.targetPath);
        if (!file->Open()) {
            result.cause = "cannot create the file in " + file->Folder();
            return result;
        }
    }

    // A kept file shorter than its record says (cut by hand, say) is not gone on from; one
    // longer than the payload loses its tail before any of it counts.
    if (keeper.Found()) {
        const std::uint64_t size = file->Size();
        if (size < keeper.Found()->ranges.back().end ||
            (size > keeper.Found()->size && !file->Truncate(keeper.Found()->size)))
            keeper.Restarted();
    }
    bool finished = false;
    if (const auto& kept = keeper.Found()) {
        // An earlier run's bytes: only the missing ones are asked for. A server that no longer
        // serves them as ranges of the same file means starting again from byte 0.
        const Segmented::End end =
            Segmented(request, progress, cancel, result, *file, keeper, *kept).Run();
        finished = end == Segmented::End::Complete || end == Segmented::End::Abandoned ||
                   end == Segmented::End::Failed;
        if (end == Segmented::End::Complete)
            result.outcome = Result::Outcome::Complete;
        else if (end == Segmented::End::Abandoned)
            result.outcome = Result::Outcome::Abandoned;
    }
    if (!finished)
        RunWhole(request, progress, cancel, result, *file, keeper);
    if (result.outcome == Result::Outcome::Failed && cancel.IsCancelled())
        result.outcome = Result::Outcome::Abandoned;
    keeper.Finish(result.outcome == Result::Outcome::Complete);
    return result;
}

}  // namespace download
