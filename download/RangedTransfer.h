// One request over one libcurl easy handle: a plain GET, or a Range from a byte (to a byte) with
// If-Range. The handle is set up once and reused, so a retry can go over the same connection.
// The head is judged by the sink before any byte of the body; only a body whose head the sink
// took reaches it. The cancel token stops the transfer at its next callback.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/CancelToken.h"
#include "download/ResponseHead.h"

namespace download {

using base::CancelToken;

class RangedTransfer
{
public:
    struct Request
    {
        std::optional<std::uint64_t> first;  // no value: no Range
        std::optional<std::uint64_t> last;   // no value: to the end
        std::string ifRange;                 // sent with a Range, when not empty
        // "Cache-Control: no-cache": a cache on the way asks the server instead of answering
        // from what it holds or is still filling.
        bool pastCaches = false;
    };

    enum class Verdict
    {
        Write,  // the body belongs to the sink
        Skip,   // an answer for its status only: its body is read and dropped
        Stop,   // end the transfer now
    };

    class Sink
    {
    public:
        virtual ~Sink() = default;
        virtual Verdict OnHead(const ResponseHead& head) = 0;
        // False ends the transfer.
        virtual bool OnBody(const char* data, std::size_t size) = 0;
        // Called now and then while the transfer runs; false ends it.
        virtual bool OnProgress() = 0;
    };

    struct Outcome
    {
        CURLcode code = CURLE_OK;
        long status = 0;             // the transfer's final HTTP status
        long connectStatus = 0;      // a proxy's answer to CONNECT, when there was one
        bool written = false;        // the final head was the one the sink took for writing
        std::string error;           // libcurl's text for `code`
        ResponseHead head;           // the last head seen
        std::string peer;            // "address:port" the request went to; empty when none
        bool newConnection = false;  // a connection was made for it (not one reused)
    };

    explicit RangedTransfer(CancelToken& cancel);
    ~RangedTransfer();
    RangedTransfer(const RangedTransfer&) = delete;
    RangedTransfer& operator=(const RangedTransfer&) = delete;

    // Sets the handle up for `url`; a libcurl code other than CURLE_OK when it cannot be.
    // `connectTimeout` bounds the connection with its tunnel and handshake, `stallTime` how long
    // the transfer may move less than 1 KiB/s; 0 keeps the defaults, 30 s and 60 s.
    CURLcode Setup(const std::string& url, std::chrono::milliseconds connectTimeout,
                   std::chrono::milliseconds stallTime = {});
    // Runs the request to its end on the calling thread.
    Outcome Perform(const Request& request, Sink& sink);

    // The same in two halves, for a caller that drives several handles at once: Begin prepares
    // the request and returns the handle to run (nullptr when there is none); End takes the
    // handle's result once it is done.
    CURL* Begin(const Request& request, Sink& sink);
    Outcome End(CURLcode code);

private:
    struct CurlCleanup
    {
        void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    };
    static std::size_t WriteCallback(char* data, std::size_t size, std::size_t count,
                                     void* userdata);
    static std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count,
                                      void* userdata);
    static int ProgressCallback(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    CancelToken& m_cancel;
    std::unique_ptr<CURL, CurlCleanup> m_pCurl;
    struct SlistCleanup
    {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    Sink* m_pSink = nullptr;
    std::unique_ptr<curl_slist, SlistCleanup> m_pHeaders;
    std::string m_strRange;
    char m_error[CURL_ERROR_SIZE] = {};
    ResponseHead m_head;
    bool m_bWriting = false;
};

}  // namespace download
