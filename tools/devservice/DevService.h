// The local stand-in for the product's web service: checks signed requests, answers the version
// query with a payload it serves itself, records usage events, and misbehaves on request.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/CancelToken.h"
#include "tools/devservice/RequestVerifier.h"
#include "tools/payloadserver/Faults.h"

class DevService
{
public:
    enum class VersionMode
    {
        Ok,
        Clock,       // {"code":1009,...} whatever the time stamp
        Empty,       // status 200, empty body
        NotJson,     // status 200, plain text
        Html404,     // status 404, an HTML page
        Slow,        // the ok answer, 5 s late
        NoData,      // {"code":0} without "data"
        WrongTypes,  // members of the wrong JSON types
        // With a signing key: the ok answer, but signed over another address, signed over
        // another nonce than the request's (as an answer made for another request is), or not
        // signed at all.
        BadSignature,
        Replay,
        Unsigned,
        // With a signing key and mirrors or pieces: the ok answer signed over the v2 message of
        // the same release, which covers neither, as a signer that predates them would.
        V2Signature,
    };
    enum class DownloadMode
    {
        Ok,
        NotFound,      // 404
        Redirect,      // 302 to /moved/<name>, which serves the payload
        NoLength,      // chunked, no Content-Length
        DropHalf,      // announces the full length, sends half, closes the connection
        Slow,          // the payload in 100 slices over about 5 s
        Flaky,         // Range and If-Range honoured (strong ETag, Last-Modified); every answer
                       // cut after dropEvery bytes
        FlakyNoRange,  // Range ignored: always 200 with the full length, cut at half
        Unavailable,   // the first two GETs: 503 with "Retry-After: 1"; then as Flaky, uncut
        Truncated,     // HTTP/1.0 style: no length, no chunks, closed at half
        WrongSha256,   // served as ok; the version reply names another digest
        Ranges,        // "Accept-Ranges: bytes", strong ETag, Last-Modified; every Range honoured
        FirstRange,    // as Ranges, but only the first GET with a Range gets its range
        Outage,        // as Ranges until outageAfter payload bytes have gone out over all
                       // answers; from then on every answer is cut before its body
    };

    struct Options
    {
        int port = 18765;
        std::string payloadPath;   // empty: no payload, downloads answer 404
        std::string payloadName;   // empty: the payload file's base name
        std::string urlQuery;      // appended to the payload's address after "?"; empty: none
        std::string downloadBase;  // the payload's address up to its path; empty: this service
        std::string eventsPath;    // empty: events are only logged to stderr
        VersionMode versionMode = VersionMode::Ok;
        DownloadMode downloadMode = DownloadMode::Ok;
        std::uint64_t dropEvery = 4 * 1024 * 1024;  // bytes per answer in flaky mode
        std::uint64_t outageAfter = 0;  // outage mode: payload bytes sent before it goes down
        std::optional<int> retryAfter;  // "Retry-After" on every download answer (seconds)
        bool payloadChecks = true;      // false: the version reply leaves out "size" and "sha256"
        std::uint64_t rateLimit = 0;    // payload bytes per second on each connection; 0: none
        int maxConnections = 0;  // payload answers at once; beyond: 503 "Retry-After: 1"; 0: any
        std::string appKey;
        std::string appSecret;
        // Ed25519 private key (PEM) that signs the version replies; empty: they are not signed.
        std::string signingKeyPath;
        // Other addresses of the payload the version reply names, served here at
        // /mirror/<k>/<name> (k from 1) with every Range honoured; 0: none.
        int mirrors = 0;
        // The version reply carries the payload's pieces of this length; 0: none.
        std::uint64_t pieceLength = 0;
        // This mirror (1..mirrors) serves the payload with a byte flipped at `spoilAt`, or,
        // without it, the first byte of every piece (of 256 KiB without pieces); 0: none.
        int spoiledMirror = 0;
        std::optional<std::uint64_t> spoilAt;
    };

    static std::optional<VersionMode> ParseVersionMode(const std::string& text);
    static std::optional<DownloadMode> ParseDownloadMode(const std::string& text);

    explicit DevService(Options options);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Reads the payload, opens the events file and binds 127.0.0.1. Returns the bound port, or
    // -1 with `error` set.
    int Open(std::string& error);

    // Serves until Stop(); returns false when serving failed.
    bool Run();

    // Safe from any thread: wakes every waiting handler and ends Run().
    void Stop();

    static constexpr int kSlowVersionMs = 5000;
    // With a signing key, a version query whose nonce is missing or not 32 lower-case hex
    // digits is answered with this code, unsigned.
    static constexpr int kCodeNonceRefused = 1003;

private:
    void HandlePost(const httplib::Request& request, httplib::Response& response);
    void HandleDownload(const httplib::Request& request, httplib::Response& response, bool moved);
    void HandleMirror(const httplib::Request& request, httplib::Response& response);
    // One line per GET of the payload, once its answer has ended: the path (so the mirror) and
    // the bytes the answer carries, "devservice: served <path> bytes <first>-<last>[,...]
    // (<status>)", or "bytes none".
    void LogPayloadAnswer(const httplib::Request& request, const httplib::Response& response) const;
    // The address of the payload: this service's (or the download base) with `path`.
    std::string PayloadUrl(const std::string& path) const;
    void RecordEvent(const std::map<std::string, std::string>& params, bool signatureHolds,
                     int answer);
    // The ok answer for a request sent with `timeStamp` and `nonce`, signed as `mode` asks when
    // the service has a key and a payload.
    std::string VersionReply(const std::string& timeStamp, const std::string& nonce,
                             VersionMode mode) const;
    std::string SignRelease(const std::string& message) const;

    // Waits up to `ms`; false when the service is stopping.
    bool WaitUnlessStopping(int ms);
    bool Stopping();

    Options m_options;
    RequestVerifier m_verifier;
    httplib::Server m_server;
    int m_nPort = -1;

    int m_hPayload = -1;
    std::uint64_t m_nPayloadSize = 0;
    std::string m_strPayloadSha256;
    // The payload under its fault behaviours; only with a payload.
    std::unique_ptr<payloadserver::FaultyPayload> m_pFaults;
    // The mirrors' payloads, each with its own counts and log; the spoiled one's bytes differ.
    std::vector<std::unique_ptr<payloadserver::FaultyPayload>> m_mirrors;
    std::vector<std::string> m_pieceSha256;  // one per piece, with a piece length

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_pSigningKey{nullptr, &EVP_PKEY_free};

    std::mutex m_eventsMutex;
    std::FILE* m_pEvents = nullptr;

    base::CancelToken m_stop;
};
