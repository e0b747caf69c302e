#include "Download.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "CInstallerFile.h"
#include "DownloadPolicy.h"
#include "OverlappedSha256.h"
#include "Platform.h"
#include "RangedTransfer.h"

namespace download {

namespace {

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

// One download on one connection: the attempts, the resume rules and the checks.
class SingleConnection : public RangedTransfer::Sink
{
public:
    SingleConnection(const Request& request, ProgressSink& progress, CancelToken& cancel,
                     Result& result)
        : m_request(request),
          m_progress(progress),
          m_cancel(cancel),
          m_result(result),
          m_file(request.targetPath),
          m_transfer(cancel)
    {
    }

    void Run();

private:
    enum class AttemptEnd
    {
        Complete,     // every byte is in the file
        Transient,    // worth another attempt after a wait
        RestartOnce,  // the resumed answer did not fit: one fresh request at once
        Mismatch,     // wrong length or digest: one fresh request at once
        Final,        // the download has failed
        Abandoned,    // cancelled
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
    CInstallerFile m_file;
    RangedTransfer m_transfer;
    // The SHA-256 of the file's bytes, hashed beside the transfer; only with an expected digest.
    std::unique_ptr<OverlappedSha256> m_pDigest;
    std::uint64_t m_nOffset = 0;       // bytes in the file
    std::uint64_t m_nFirstLength = 0;  // the length the first full answer announced; 0: none
    std::string m_strValidator;        // its strong ETag, else its Last-Modified
    bool m_bRestartUsed = false;       // the one fresh request after an unfit resumed answer
    bool m_bFreshUsed = false;         // the one fresh request after a wrong length or digest
    Attempt* m_pAttempt = nullptr;     // the attempt the callbacks serve
};

void SingleConnection::Run()
{
    const Tuning& tuning = m_request.tuning;
    if (!m_file.Open()) {
        m_result.cause = "cannot create the file in " + m_file.Folder();
        return;
    }
    if (const CURLcode code = m_transfer.Setup(m_request.url, tuning.connectTimeout);
        code != CURLE_OK) {
        m_result.cause = curl_easy_strerror(code);
        return;
    }
    if (m_request.expectedSha256) {
        m_pDigest = std::make_unique<OverlappedSha256>();
        if (!m_pDigest->Reset()) {
            m_result.cause = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
            return;
        }
    }
    const auto free =
        tuning.freeSpace ? tuning.freeSpace(m_file.Folder()) : platform::FreeSpace(m_file.Folder());
    if (m_request.expectedSize && free && *free < *m_request.expectedSize) {
        m_result.cause = "not enough free space in " + m_file.Folder() + ": " +
                         std::to_string(*free) + " bytes free, " +
                         std::to_string(*m_request.expectedSize) + " needed";
        return;
    }

    const int attempts = std::max(1, tuning.attempts);
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    int waits = 0;
    for (;;) {
        ++m_result.attempts;
        Attempt attempt;
        AttemptEnd end = RunAttempt(attempt);
        m_result.cause = attempt.cause;
        if (end == AttemptEnd::Complete) {
            if (DigestMatches()) {
                if (m_file.Commit())
                    m_result.outcome = Result::Outcome::Complete;
                else
                    m_result.cause = "cannot move the file to " + m_request.targetPath;
                return;
            }
            end = AttemptEnd::Mismatch;
            m_result.cause = "SHA-256 mismatch, expected " + *m_request.expectedSha256;
        }
        if (end == AttemptEnd::Abandoned || Cancelled()) {
            m_result.outcome = Result::Outcome::Abandoned;
            return;
        }
        if (end == AttemptEnd::Final || m_result.attempts >= attempts)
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
                             m_nFirstLength, m_bRestartUsed)) {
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
    const auto& expectedSize = m_request.expectedSize;
    if (expectedSize && head.contentLength && *head.contentLength != *expectedSize) {
        attempt.end = AttemptEnd::Mismatch;
        attempt.cause = "Content-Length " + std::to_string(*head.contentLength) +
                        " differs from the expected size " + std::to_string(*expectedSize);
        return Verdict::Stop;
    }
    // The first full answer: what a later Range request must continue. Without a length of its
    // own it is as long as the version reply said.
    m_nFirstLength = head.contentLength.value_or(expectedSize.value_or(0));
    m_strValidator = head.Validator();
    return Verdict::Write;
}

bool SingleConnection::OnBody(const char* data, std::size_t size)
{
    Attempt& attempt = *m_pAttempt;
    if (const auto bound = LengthBound(); bound && m_nOffset + size > *bound) {
        attempt.end = AttemptEnd::Mismatch;
        attempt.cause = (m_request.expectedSize ? "more bytes than the expected size "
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
    if (m_pDigest)
        m_pDigest->Update(data, size);
    m_nOffset += size;
    return true;
}

bool SingleConnection::OnProgress()
{
    // Overall bytes against the whole payload; 0 while nothing says how large it is.
    const std::uint64_t total = m_request.expectedSize.value_or(m_nFirstLength);
    if (!m_progress.Progress(m_nOffset, total)) {
        m_cancel.Cancel();
        return false;
    }
    // Every byte of a known size is in while the server holds the connection open without
    // having said how long the body is: the digest decides, not the stall rule a minute later.
    if (Attempt* attempt = m_pAttempt; attempt && !attempt->end && m_request.expectedSize &&
                                       m_nOffset == *m_request.expectedSize) {
        attempt->end = AttemptEnd::Complete;
        return false;
    }
    return true;
}

std::optional<std::uint64_t> SingleConnection::LengthBound() const
{
    if (m_request.expectedSize)
        return m_request.expectedSize;
    if (m_nFirstLength > 0)
        return m_nFirstLength;
    return std::nullopt;
}

bool SingleConnection::StartOver()
{
    m_nOffset = 0;
    if (m_pDigest && !m_pDigest->Reset())
        return false;
    return m_file.Truncate();
}

bool SingleConnection::DigestMatches()
{
    if (!m_request.expectedSha256)
        return true;
    // The digest is spent; a fresh attempt starts it again (StartOver).
    return m_pDigest && m_pDigest->Finish() == m_request.expectedSha256;
}

}  // namespace

std::string Result::FailureLine() const
{
    return "download failed: " + cause + "; host: " + host +
           "; bytes received: " + std::to_string(bytesReceived) +
           "; attempts: " + std::to_string(attempts);
}

Library::Library() : m_bReady(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {}

Library::~Library()
{
    curl_global_cleanup();
}

Result Run(const Request& request, ProgressSink& progress, CancelToken& cancel)
{
    Result result;
    result.host = HostOf(request.url);
    if (cancel.IsCancelled()) {
        result.outcome = Result::Outcome::Abandoned;
        return result;
    }
    SingleConnection(request, progress, cancel, result).Run();
    if (result.outcome == Result::Outcome::Failed && cancel.IsCancelled())
        result.outcome = Result::Outcome::Abandoned;
    return result;
}

}  // namespace download
