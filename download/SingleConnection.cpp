#include "download/SingleConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "download/DownloadPolicy.h"
#include "download/RangePlan.h"

namespace download {

SingleConnection::SingleConnection(DownloadContext& context, bool maySplit, bool freshUsed)
    : m_context(context),
      m_payload(context.request.payload),
      m_file(context.File()),
      m_transfer(context.cancel),
      m_bMaySplit(maySplit),
      m_bFreshUsed(freshUsed)
{
}

SingleConnection::~SingleConnection()
{
    m_context.StopDigest();
}

void SingleConnection::Run()
{
    const Tuning& tuning = m_context.request.tuning;
    // Always from byte 0, whatever an earlier way of fetching left in the file.
    if (!StartOver()) {
        m_context.FailLocally("cannot write " + m_file.Folder());
        return;
    }
    if (const CURLcode code =
            m_transfer.Setup(m_context.Address(), tuning.connectTimeout, tuning.stallTime);
        code != CURLE_OK) {
        if (code == CURLE_OUT_OF_MEMORY)
            m_context.FailLocally(curl_easy_strerror(code));
        else
            m_context.result.cause = curl_easy_strerror(code);  // an address libcurl refuses
        return;
    }
    if (!m_context.StartDigest()) {
        m_context.FailLocally(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return;
    }
    if (m_payload.size) {
        if (auto lack = m_context.LackOfSpace(*m_payload.size, *m_payload.size)) {
            m_context.FailLocally(*lack);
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
        ++m_context.result.attempts;
        Attempt attempt;
        AttemptEnd end = RunAttempt(attempt);
        if (attempt.local)
            m_context.FailLocally(attempt.cause);
        else
            m_context.result.cause = attempt.cause;
        // The cause, when the answer's own line does not already say it.
        if (!attempt.cause.empty() && attempt.answer.find(attempt.cause) == std::string::npos)
            m_context.Log("attempt " + std::to_string(m_context.result.attempts) + ": " +
                          attempt.cause);
        if (m_nOffset > 0)
            m_context.keeper.NotePrefix(m_strValidator,
                                        m_nOffset);  // the last bytes of the attempt too
        if (end == AttemptEnd::Split)
            return;  // nothing was written: the ranged requests fill the file
        if (end == AttemptEnd::Complete) {
            if (DigestMatches()) {
                if (m_file.Commit(m_payload.size, m_payload.sha256, &m_context.result.cause))
                    m_context.result.outcome = Result::Outcome::Complete;
                else
                    m_context.FailLocally(m_context.result.cause);
                return;
            }
            end = AttemptEnd::Mismatch;
            m_context.result.cause = "SHA-256 mismatch, expected " + *m_payload.sha256;
        }
        if (end == AttemptEnd::Mismatch) {
            // Bytes that do not make the payload are not worth keeping, nor going on from.
            m_context.keeper.Restarted();
            m_context.DropHeld();
        }
        if (end == AttemptEnd::Abandoned || Cancelled()) {
            m_context.result.outcome = Result::Outcome::Abandoned;
            return;
        }
        if (end == AttemptEnd::Final || made >= attempts) {
            if (end != AttemptEnd::Mismatch && !attempt.local)
                HoldPrefix();
            return;
        }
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
            if (!m_context.cancel.WaitFor(tuning.wait ? tuning.wait(planned) : planned)) {
                m_context.result.outcome = Result::Outcome::Abandoned;
                return;
            }
            continue;  // resumes where it can
        }
        if (!StartOver()) {
            m_context.FailLocally("cannot write " + m_file.Folder());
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
        attempt.local = true;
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
    attempt.answer = "attempt " + std::to_string(m_context.result.attempts) + ", GET from byte " +
                     std::to_string(attempt.offset) + ": " + AnswerText(outcome);
    m_context.Log(attempt.answer);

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
                    attempt.local = true;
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
    const auto& expectedSize = m_payload.size;
    if (expectedSize && head.contentLength && *head.contentLength != *expectedSize) {
        attempt.end = AttemptEnd::Mismatch;
        attempt.cause = "Content-Length " + std::to_string(*head.contentLength) +
                        " differs from the expected size " + std::to_string(*expectedSize);
        return Verdict::Stop;
    }
    // Without a size from the version reply, the server's length is all there is to go by: the
    // disk must hold it before anything is written or planned.
    if (!expectedSize && head.contentLength) {
        if (auto lack = m_context.LackOfSpace(*head.contentLength, *head.contentLength)) {
            attempt.end = AttemptEnd::Final;
            attempt.local = true;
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
        RangePlan(m_nFirstLength, m_context.request.tuning.connections).Parts() > 1) {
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
        attempt.cause = (m_payload.size ? "more bytes than the expected size "
                                        : "more bytes than the first answer's length ") +
                        std::to_string(*bound);
        return false;
    }
    m_context.result.bytesReceived += size;
    if (!m_file.WriteAt(m_nOffset, data, size)) {
        attempt.end = AttemptEnd::Final;
        attempt.local = true;
        attempt.cause = m_context.WriteFailure();
        return false;
    }
    m_nOffset += size;
    if (InOrderDigest* digest = m_context.Digest())
        digest->CatchUp(m_nOffset, false);
    return true;
}

bool SingleConnection::OnProgress()
{
    if (m_nOffset > 0)
        m_context.keeper.NotePrefix(m_strValidator, m_nOffset);
    // Overall bytes against the whole payload; 0 while nothing says how large it is.
    const std::uint64_t total = m_payload.size.value_or(m_nFirstLength);
    if (!m_context.progress.Progress(m_nOffset, total)) {
        m_context.cancel.Cancel();
        return false;
    }
    // Every byte of a known size is in while the server holds the connection open without
    // having said how long the body is: the digest decides, not the stall rule a minute later.
    if (Attempt* attempt = m_pAttempt;
        attempt && !attempt->end && m_payload.size && m_nOffset == *m_payload.size) {
        attempt->end = AttemptEnd::Complete;
        return false;
    }
    return true;
}

std::optional<std::uint64_t> SingleConnection::LengthBound() const
{
    if (m_payload.size)
        return m_payload.size;
    if (m_nFirstLength > 0)
        return m_nFirstLength;
    return std::nullopt;
}

bool SingleConnection::StartOver()
{
    m_nOffset = 0;
    m_context.keeper.Restarted();
    m_context.DropHeld();
    if (InOrderDigest* digest = m_context.Digest(); digest && !digest->Reset())
        return false;
    return m_file.Truncate();
}

void SingleConnection::HoldPrefix()
{
    const auto bound = LengthBound();
    if (m_nOffset > 0 && bound && m_nOffset < *bound)
        m_context.Hold(m_strValidator, *bound, {ByteRange{0, m_nOffset}});
}

bool SingleConnection::DigestMatches()
{
    if (!m_payload.sha256)
        return true;
    // The digest is spent; a fresh attempt starts it again (StartOver). Bytes that cannot be
    // read back are not vouched for.
    InOrderDigest* digest = m_context.Digest();
    return digest && digest->CatchUp(m_nOffset) && digest->Finish() == m_payload.sha256;
}

// One download over several ranged requests at once, on one thread: the range plan says which
// connection fetches which bytes, each answer is written only when it is exactly the range asked
// for, and the digest follows the contiguous prefix.

}  // namespace download
