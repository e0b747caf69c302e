/*
 * Drives one libcurl easy handle. Setup sets its options once. Begin sets each request's range,
 * headers, error buffer and sink, and clears the head. The handle then runs either in Perform or
 * in a caller's multi handle, and End collects the status and connection facts and detaches the
 * sink. The three static callbacks find the object through the userdata pointer set in Setup. Each
 * returns the value that makes libcurl stop when there is no sink or the cancel token is set.
 */
#include "download/RangedTransfer.h"

#include "platform/DesktopProxy.h"
#include "platform/SystemAuthorities.h"

namespace download {

namespace {

constexpr long kBufferSize = 512 * 1024;  // large reads: the download keeps pace with curl(1)
// A transfer that moves less than 1 KiB per second for a minute has stalled: a server that
// trickles a few bytes a second must not hold an attempt for hours.
constexpr long kStallBytesPerSecond = 1024;
constexpr std::chrono::seconds kStallTime{60};
// A server that takes the connection and never finishes the handshake must not hold an attempt
// for libcurl's default five minutes.
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);

}  // namespace

RangedTransfer::RangedTransfer(CancelToken& cancel) : m_cancel(cancel) {}

RangedTransfer::~RangedTransfer() = default;

CURLcode RangedTransfer::Setup(const std::string& url, std::chrono::milliseconds connectTimeout,
                               std::chrono::milliseconds stallTime)
{
    // libcurl takes the low-speed time in whole seconds, so 1500 ms is rounded up to 2 s. Zero or
    // less keeps 60 s.
    const auto stall =
        stallTime.count() > 0 ? std::chrono::ceil<std::chrono::seconds>(stallTime) : kStallTime;
    m_pCurl.reset(curl_easy_init());
    CURL* curl = m_pCurl.get();
    if (!curl)
        return CURLE_FAILED_INIT;
    CURLcode code = CURLE_OK;
    // Each step runs only while every earlier one succeeded, so the first failing option is the
    // code returned.
    const auto run = [&](auto&& step) {
        if (code == CURLE_OK)
            code = step();
    };
    run([&] { return curl_easy_setopt(curl, CURLOPT_URL, url.c_str()); });
    // Keeps libcurl from using signals, which a process with several transfers on threads cannot
    // share.
    run([&] { return curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); });
    // Only http and https are allowed, for the address and for any redirect target.
    run([&] { return curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kBufferSize); });
    // With the next option: a transfer that stays below 1024 bytes per second for the whole stall
    // time is aborted.
    run([&] { return curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond); });
    run([&] {
        return curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
    });
    run([&] {
        const auto timeout = connectTimeout.count() > 0 ? connectTimeout : kConnectTimeout;
        return curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(timeout.count()));
    });
    // Behind a proxy the tunnel's own "200 Connection established" is not the server's answer.
    run([&] { return curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteCallback); });
    // The handle keeps this pointer, so the object must stay where it is while the handle is in
    // use; copying is deleted for that reason.
    run([&] { return curl_easy_setopt(curl, CURLOPT_WRITEDATA, this); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HeaderCallback); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_HEADERDATA, this); });
    // Without this, libcurl never calls the progress callback, and a cancel would only be seen
    // when data arrives.
    run([&] { return curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &ProgressCallback); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this); });
    run([&] { return UseSystemAuthorities(curl); });
    run([&] { return UseDesktopProxy(curl, url); });
    // A handle with any failed option is dropped: Begin then returns nullptr and Perform reports
    // CURLE_FAILED_INIT.
    if (code != CURLE_OK)
        m_pCurl.reset();
    return code;
}

RangedTransfer::Outcome RangedTransfer::Perform(const Request& request, Sink& sink)
{
    CURL* curl = Begin(request, sink);
    // Without a handle, End gets CURLE_FAILED_INIT and fills in only the error text.
    return End(curl ? curl_easy_perform(curl) : CURLE_FAILED_INIT);
}

CURL* RangedTransfer::Begin(const Request& request, Sink& sink)
{
    CURL* curl = m_pCurl.get();
    if (!curl)
        return nullptr;
    m_pHeaders.reset();
    m_strRange.clear();
    curl_slist* headers = nullptr;
    const auto add = [&headers](const std::string& line) {
        // When an append fails, that line is left out and the list built so far is kept.
        if (curl_slist* longer = curl_slist_append(headers, line.c_str()))
            headers = longer;
    };
    if (request.first) {
        // Example: first 100, last 199 gives "100-199"; with no last, "100-" asks up to the end.
        // If-Range goes only with a Range.
        m_strRange = std::to_string(*request.first) + "-" +
                     (request.last ? std::to_string(*request.last) : std::string());
        if (!request.ifRange.empty())
            add("If-Range: " + request.ifRange);
    }
    if (request.pastCaches)
        add("Cache-Control: no-cache");
    m_pHeaders.reset(headers);
    // A null value clears a range left on the reused handle by an earlier request.
    curl_easy_setopt(curl, CURLOPT_RANGE, m_strRange.empty() ? nullptr : m_strRange.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, m_pHeaders.get());
    // Emptied so that End can tell whether libcurl wrote a message for this request.
    m_error[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, m_error);
    m_pSink = &sink;
    m_head = ResponseHead();
    m_bWriting = false;
    return curl;
}

RangedTransfer::Outcome RangedTransfer::End(CURLcode code)
{
    Outcome outcome;
    outcome.code = code;
    // With the sink detached, any later callback on this handle aborts the transfer instead of
    // reaching the sink.
    m_pSink = nullptr;
    CURL* curl = m_pCurl.get();
    if (!curl) {
        outcome.error = curl_easy_strerror(code);
        return outcome;
    }
    // The options that point at this object's buffer and header list are unset before the list is
    // freed, so the handle keeps no pointer to freed memory.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    m_pHeaders.reset();

    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &outcome.connectStatus);
    // True only when the sink took a head for writing and the final status is that head's. A
    // status line after it clears m_bWriting.
    outcome.written = m_bWriting && outcome.status == m_head.status;
    // libcurl's detailed message comes first; without one, the generic text for the code.
    outcome.error = m_error[0] ? m_error : curl_easy_strerror(code);
    outcome.head = m_head;
    char* ip = nullptr;
    long port = 0;
    long connects = 0;
    if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
        curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK)
        outcome.peer = std::string(ip) + ":" + std::to_string(port);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    // A count of zero means the transfer ran over a connection that was already open.
    outcome.newConnection = connects > 0;
    return outcome;
}

std::size_t RangedTransfer::HeaderCallback(char* data, std::size_t size, std::size_t count,
                                           void* userdata)
{
    auto* self = static_cast<RangedTransfer*>(userdata);
    const std::size_t bytes = size * count;
    // Returning anything other than `bytes` makes libcurl end the transfer with a write error.
    if (!self->m_pSink || self->m_cancel.IsCancelled())
        return 0;
    switch (self->m_head.Feed(std::string_view(data, bytes))) {
        case ResponseHead::Line::Status:
            self->m_bWriting = false;  // a new answer is judged again
            break;
        case ResponseHead::Line::End:
            switch (self->m_pSink->OnHead(self->m_head)) {
                case Verdict::Write:
                    self->m_bWriting = true;
                    break;
                case Verdict::Skip:
                    break;
                case Verdict::Stop:
                    return 0;  // libcurl ends the transfer
            }
            break;
        default:
            break;
    }
    return bytes;
}

std::size_t RangedTransfer::WriteCallback(char* data, std::size_t size, std::size_t count,
                                          void* userdata)
{
    auto* self = static_cast<RangedTransfer*>(userdata);
    const std::size_t bytes = size * count;
    if (!self->m_pSink || self->m_cancel.IsCancelled())
        return 0;  // libcurl ends the transfer with a write error
    if (!self->m_bWriting)
        return bytes;  // an error page: read and dropped
    // A refusal from the sink returns 0, which ends the transfer with a write error.
    return self->m_pSink->OnBody(data, bytes) ? bytes : 0;
}

int RangedTransfer::ProgressCallback(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* self = static_cast<RangedTransfer*>(userdata);
    // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
    if (!self->m_pSink || self->m_cancel.IsCancelled())
        return 1;
    return self->m_pSink->OnProgress() ? 0 : 1;
}

}  // namespace download
