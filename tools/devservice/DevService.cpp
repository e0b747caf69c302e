#include "tools/devservice/DevService.h"

#include <fcntl.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "base/Hex.h"
#include "release/ReleaseSignature.h"

namespace {

// One read size used three ways: the hashing buffer, the piece size handed to the payload servers,
// and the spacing of the flipped bytes on a spoiled mirror when no piece length is set.
constexpr std::size_t kReadBlock = 256 * 1024;

// The behaviour each download mode is served with; a wrong digest is the version reply's
// fault, the download itself is plain.
payloadserver::Fault FaultOf(DevService::DownloadMode mode)
{
    using Mode = DevService::DownloadMode;
    using payloadserver::Fault;
    // The switch covers every DownloadMode, so the compiler can warn when a mode is added without
    // a case here.
    switch (mode) {
        case Mode::Ok:
        case Mode::WrongSha256:
            return Fault::Ok;
        case Mode::NotFound:
            return Fault::NotFound;
        case Mode::Redirect:
            return Fault::Redirect;
        case Mode::NoLength:
            return Fault::NoLength;
        case Mode::DropHalf:
            return Fault::DropHalf;
        case Mode::Slow:
            return Fault::Slow;
        case Mode::Flaky:
            return Fault::Flaky;
        case Mode::FlakyNoRange:
            return Fault::FlakyNoRange;
        case Mode::Unavailable:
            return Fault::Unavailable;
        case Mode::Truncated:
            return Fault::Truncated;
        case Mode::Ranges:
            return Fault::Ranges;
        case Mode::FirstRange:
            return Fault::FirstRange;
        case Mode::Outage:
            return Fault::Outage;
    }
    // Reached only with a value outside the enumerators, for example one cast from an integer.
    return Fault::NotFound;
}

std::string CompactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

std::string ErrorReply(int code, const std::string& message)
{
    Json::Value reply;
    reply["code"] = code;
    reply["msg"] = message;
    return CompactJson(reply);
}

// The nonce a version query must carry to be signed for: 32 lower-case hex digits. Anything
// else could break the lines of the signed message apart.
bool NonceWellFormed(const std::string& nonce)
{
    // For example, "00112233445566778899aabbccddeeff" passes, while the same digits in upper case
    // or 31 of them fail.
    return nonce.size() == 32 && nonce.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::int64_t Now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The SHA-256 of `size` bytes of the file from `offset`, in lower-case hex.
std::string Sha256Hex(int fd, std::uint64_t offset, std::uint64_t size, std::string& error)
{
    // Reads with pread, so the descriptor's file offset never moves and the same descriptor can be
    // hashed again over another range. On failure it returns an empty string and sets `error`,
    // which is how callers notice, so `error` must be empty on entry.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        error = "cannot start SHA-256";
        return {};
    }
    std::vector<char> block(kReadBlock);
    // For a whole file, offset 0 and size 10 MiB give end 10 MiB; for a piece, `size` is already
    // clipped to the file's end by the caller.
    const std::uint64_t end = offset + size;
    while (offset < end) {
        const ssize_t got =
            pread(fd, block.data(),
                  static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - offset)),
                  static_cast<off_t>(offset));
        // A result of 0 means the file ended before `end`, for example if it shrank after fstat;
        // that counts as a failure like -1, and it also keeps the loop from spinning.
        if (got <= 0) {
            error = "cannot read the payload";
            return {};
        }
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return base::LowerHex(digest, length);
}

}  // namespace

// The match is exact and case-sensitive; any other text gives nullopt and is left to the caller to
// report.
std::optional<DevService::VersionMode> DevService::ParseVersionMode(const std::string& text)
{
    static const std::map<std::string, VersionMode> modes = {
        {"ok", VersionMode::Ok},
        {"clock", VersionMode::Clock},
        {"empty", VersionMode::Empty},
        {"not-json", VersionMode::NotJson},
        {"html-404", VersionMode::Html404},
        {"slow", VersionMode::Slow},
        {"no-data", VersionMode::NoData},
        {"wrong-types", VersionMode::WrongTypes},
        {"bad-signature", VersionMode::BadSignature},
        {"replay", VersionMode::Replay},
        {"unsigned", VersionMode::Unsigned},
        {"v2-signature", VersionMode::V2Signature},
    };
    const auto found = modes.find(text);
    if (found == modes.end())
        return std::nullopt;
    return found->second;
}

// The keys mix HTTP status numbers ("404", "302", "503") with names; like the version modes, only
// the exact text is accepted.
std::optional<DevService::DownloadMode> DevService::ParseDownloadMode(const std::string& text)
{
    static const std::map<std::string, DownloadMode> modes = {
        {"ok", DownloadMode::Ok},
        {"404", DownloadMode::NotFound},
        {"302", DownloadMode::Redirect},
        {"no-length", DownloadMode::NoLength},
        {"drop-half", DownloadMode::DropHalf},
        {"slow", DownloadMode::Slow},
        {"flaky", DownloadMode::Flaky},
        {"flaky-norange", DownloadMode::FlakyNoRange},
        {"503", DownloadMode::Unavailable},
        {"truncated", DownloadMode::Truncated},
        {"wrong-sha256", DownloadMode::WrongSha256},
        {"ranges", DownloadMode::Ranges},
        {"first-range", DownloadMode::FirstRange},
        {"outage", DownloadMode::Outage},
    };
    const auto found = modes.find(text);
    if (found == modes.end())
        return std::nullopt;
    return found->second;
}

// m_verifier is built from m_options after the move, which works only because m_options is
// declared before m_verifier in the class.
DevService::DevService(Options options)
    : m_options(std::move(options)), m_verifier(m_options.appKey, m_options.appSecret)
{
}

DevService::~DevService()
{
    if (m_hPayload >= 0)
        close(m_hPayload);
    if (m_pEvents)
        std::fclose(m_pEvents);
}

// The order matters: the payload must be measured before the checks on spoilAt and the signing
// key, and every check runs before anything is bound, so a refused option never leaves a listening
// socket.
int DevService::Open(std::string& error)
{
    if (!m_options.payloadPath.empty()) {
        // O_CLOEXEC keeps the descriptor out of any child process; it stays open for the service's
        // life because the piece hashes below reuse it.
        m_hPayload = open(m_options.payloadPath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info
        {
        };
        if (m_hPayload < 0 || fstat(m_hPayload, &info) != 0 || !S_ISREG(info.st_mode)) {
            error = "cannot open the payload " + m_options.payloadPath;
            return -1;
        }
        m_nPayloadSize = static_cast<std::uint64_t>(info.st_size);
        m_strPayloadSha256 = Sha256Hex(m_hPayload, 0, m_nPayloadSize, error);
        if (!error.empty())
            return -1;
        // After this, payloadName is never empty whenever a payload is served, so downloads and
        // replies use the file's base name.
        if (m_options.payloadName.empty())
            m_options.payloadName = std::filesystem::path(m_options.payloadPath).filename();
        payloadserver::Settings settings;
        // A strong ETag made of the first 16 hex digits of the digest, such as
        // "\"0123456789abcdef\"", so it changes whenever the content changes.
        settings.etag = "\"" + m_strPayloadSha256.substr(0, 16) + "\"";
        char date[64] = {};
        std::tm utc{};
        const std::time_t modified = info.st_mtime;
        gmtime_r(&modified, &utc);
        // The IMF-fixdate form HTTP uses for Last-Modified, taken from the file's mtime in UTC.
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        settings.lastModified = date;
        // Redirect mode sends clients to the /moved/ route, which HandleDownload always serves
        // with Fault::Ok.
        settings.redirectTo = "/moved/" + m_options.payloadName;
        settings.pieceBytes = kReadBlock;
        settings.dropEvery = m_options.dropEvery;
        settings.outageAfter = m_options.outageAfter;
        settings.retryAfter = m_options.retryAfter;
        settings.rateLimit = m_options.rateLimit;
        settings.maxConnections = m_options.maxConnections;
        settings.log = [](const std::string& line) {
            std::fprintf(stderr, "devservice: %s\n", line.c_str());
        };
        // The main server gets its own Payload; each mirror below loads another, so a spoiled
        // mirror's altered bytes never reach the main route.
        auto payload = payloadserver::Payload::FromFile(m_options.payloadPath, error);
        if (!payload)
            return -1;
        // The mirrors serve the same bytes with ranges and the same validators, each counted
        // and logged on its own; a spoiled one hands out a flipped byte under the same names.
        const std::uint64_t spoilEvery =
            m_options.pieceLength > 0 ? m_options.pieceLength : std::uint64_t{kReadBlock};
        // Mirrors are numbered from 1 to match /mirror/<k>/ and spoiledMirror; the default
        // spoiledMirror of 0 matches none of them.
        for (int k = 1; k <= m_options.mirrors; ++k) {
            std::optional<payloadserver::Payload::Spoil> spoil;
            if (k == m_options.spoiledMirror)
                spoil = m_options.spoilAt ? payloadserver::Payload::Spoil{*m_options.spoilAt, 0}
                                          : payloadserver::Payload::Spoil{0, spoilEvery};
            auto bytes = payloadserver::Payload::FromFile(m_options.payloadPath, error, spoil);
            if (!bytes)
                return -1;
            // Each mirror copies the shared settings and replaces only the log, so its lines carry
            // its number; the original settings are moved into m_pFaults last.
            payloadserver::Settings mirrorSettings = settings;
            mirrorSettings.log = [k](const std::string& line) {
                std::fprintf(stderr, "devservice: mirror %d %s\n", k, line.c_str());
            };
            m_mirrors.push_back(std::make_unique<payloadserver::FaultyPayload>(
                std::move(bytes), std::move(mirrorSettings)));
        }
        // With a 10 MiB payload and 4 MiB pieces this hashes 0–4 MiB, 4–8 MiB and the final 2 MiB,
        // giving three digests; with pieceLength 0 the loop does not run.
        for (std::uint64_t at = 0; m_options.pieceLength > 0 && at < m_nPayloadSize;
             at += m_options.pieceLength) {
            m_pieceSha256.push_back(Sha256Hex(
                m_hPayload, at, std::min(m_options.pieceLength, m_nPayloadSize - at), error));
            if (!error.empty())
                return -1;
        }
        m_pFaults =
            std::make_unique<payloadserver::FaultyPayload>(std::move(payload), std::move(settings));
    }
    if (!m_options.signingKeyPath.empty()) {
        // The key file is read only as PEM; a missing file and a non-Ed25519 key produce the same
        // error below.
        std::unique_ptr<BIO, decltype(&BIO_free)> file(
            BIO_new_file(m_options.signingKeyPath.c_str(), "r"), &BIO_free);
        if (file)
            m_pSigningKey.reset(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
        if (!m_pSigningKey || EVP_PKEY_get_id(m_pSigningKey.get()) != EVP_PKEY_ED25519) {
            error = "cannot read an Ed25519 private key (PEM) from " + m_options.signingKeyPath;
            return -1;
        }
    }
    // These four modes differ only in how the reply is signed, so they are meaningless without a
    // key.
    const bool signingMode = m_options.versionMode == VersionMode::BadSignature ||
                             m_options.versionMode == VersionMode::Replay ||
                             m_options.versionMode == VersionMode::Unsigned ||
                             m_options.versionMode == VersionMode::V2Signature;
    if (signingMode && !m_pSigningKey) {
        error =
            "the version modes bad-signature, replay, unsigned and v2-signature need "
            "--signing-key";
        return -1;
    }
    if (m_options.versionMode == VersionMode::V2Signature && m_options.mirrors == 0 &&
        m_options.pieceLength == 0) {
        error = "the version mode v2-signature needs --mirrors or --pieces";
        return -1;
    }
    // Mirrors and pieces both need the payload's bytes, which exist only with --payload.
    if ((m_options.mirrors > 0 || m_options.pieceLength > 0) && m_hPayload < 0) {
        error = "--mirrors and --pieces need --payload";
        return -1;
    }
    // Pieces are proven against the whole file's size and digest, so they come only with both.
    if (m_options.pieceLength > 0 && !m_options.payloadChecks) {
        error = "--pieces cannot go with --no-payload-checks";
        return -1;
    }
    // spoilAt must point inside the payload: with a 1000-byte file, 999 is the last byte allowed.
    if (m_options.spoiledMirror > m_options.mirrors ||
        (m_options.spoilAt && *m_options.spoilAt >= m_nPayloadSize)) {
        error = "--spoil-mirror names a mirror that is not served or a byte beyond the payload";
        return -1;
    }
    // A signature covers the payload's size and SHA-256, so there must be both to sign.
    if (m_pSigningKey && (m_hPayload < 0 || !m_options.payloadChecks)) {
        error = "--signing-key needs --payload, and cannot go with --no-payload-checks";
        return -1;
    }
    // Outage mode with outageAfter 0 would have no point at which the outage starts.
    if (m_options.downloadMode == DownloadMode::Outage && m_options.outageAfter == 0) {
        error = "the download mode outage needs --outage-after";
        return -1;
    }
    if (!m_options.eventsPath.empty()) {
        // "a" appends, so events from earlier runs are kept; "e" opens the file close-on-exec in
        // glibc.
        m_pEvents = std::fopen(m_options.eventsPath.c_str(), "ae");
        if (!m_pEvents) {
            error = "cannot open the events file " + m_options.eventsPath;
            return -1;
        }
    }

    // Caps request bodies at 1 MiB; the form POSTs to this service are small.
    m_server.set_payload_max_length(1024 * 1024);
    // Every POST path reaches HandlePost, which itself answers 404 for unknown API paths after
    // verifying the request.
    m_server.Post(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        HandlePost(request, response);
    });
    m_server.Get(R"(/download/(.+))",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     HandleDownload(request, response, false);
                 });
    m_server.Get(R"(/moved/(.+))",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     HandleDownload(request, response, true);
                 });
    // The regex admits only digits before the second slash; HandleMirror still bounds the number.
    m_server.Get(R"(/mirror/(\d+)/(.+))",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     HandleMirror(request, response);
                 });
    // Range and If-Range as sent, so a log shows which bytes were asked for and on what
    // condition (If-Range last: a date holds spaces).
    m_server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        // This logger runs after each answer is complete, which is why LogPayloadAnswer can read
        // the final status.
        std::string line = request.method + " " + request.path;
        if (request.has_header("Range"))
            line += " range=" + request.get_header_value("Range");
        if (request.has_header("If-Range"))
            line += " if-range=" + request.get_header_value("If-Range");
        std::fprintf(stderr, "devservice: %s -> %d\n", line.c_str(), response.status);
        LogPayloadAnswer(request, response);
    });

    // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
    // service bind the same port silently and split the requests between the two.
    m_server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Port 0 lets the system choose a free port; the bound port is what Open returns, so callers
    // learn it there.
    if (m_options.port == 0) {
        m_nPort = m_server.bind_to_any_port("127.0.0.1");
    } else {
        m_nPort = m_server.bind_to_port("127.0.0.1", m_options.port) ? m_options.port : -1;
    }
    // Both binding calls report failure as -1; the value is set again so the return is always -1
    // on failure.
    if (m_nPort <= 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(m_options.port);
        m_nPort = -1;
    }
    return m_nPort;
}

bool DevService::Run()
{
    // A Stop() that arrives between Open() and Run() makes Run() return at once as a success.
    if (Stopping())
        return true;
    // A listen that ends because Stop() was called also counts as success; only a failure while
    // not stopping returns false.
    return m_server.listen_after_bind() || Stopping();
}

void DevService::Stop()
{
    // The token is cancelled first so a handler sleeping in WaitUnlessStopping wakes and can
    // finish before the server waits for its threads.
    m_stop.Cancel();
    if (m_pFaults)
        m_pFaults->Stop();
    for (const auto& mirror : m_mirrors)
        mirror->Stop();
    m_server.stop();
}

bool DevService::Stopping()
{
    return m_stop.IsCancelled();
}

bool DevService::WaitUnlessStopping(int ms)
{
    return m_stop.WaitFor(std::chrono::milliseconds(ms));
}

void DevService::HandlePost(const httplib::Request& request, httplib::Response& response)
{
    // The signer signs the API path without the "/" the URL puts before it.
    std::string apiPath = request.path;
    // For example, "/v1/version/return_version" becomes "v1/version/return_version", the form the
    // verifier and the path comparisons below expect.
    if (!apiPath.empty() && apiPath.front() == '/')
        apiPath.erase(0, 1);

    const auto params = RequestVerifier::ParseForm(request.body);
    const auto verdict = m_verifier.Check("POST", apiPath, params, Now());
    const int code = RequestVerifier::CodeOf(verdict);

    // Usage events are recorded whatever the verdict, with the signature judged on its own, so a
    // request whose signature holds but whose time stamp was refused still shows signature_ok
    // true.
    if (apiPath == "v1/userop/add") {
        RecordEvent(params, m_verifier.SignatureHolds("POST", apiPath, params), code);
        response.set_content(verdict == RequestVerifier::Verdict::Accepted
                                 ? std::string(R"({"code":0})")
                                 : ErrorReply(code, RequestVerifier::MessageOf(verdict)),
                             "application/json");
        return;
    }
    // Every other path must pass verification first; a refused request gets the verifier's code
    // and message with status 200.
    if (verdict != RequestVerifier::Verdict::Accepted) {
        response.set_content(ErrorReply(code, RequestVerifier::MessageOf(verdict)),
                             "application/json");
        return;
    }
    // An unknown path that passed verification gets 404 and code 1004.
    if (apiPath != "v1/version/return_version") {
        response.status = 404;
        response.set_content(ErrorReply(1004, "unknown API path " + apiPath), "application/json");
        return;
    }

    // A missing time_stamp or nonce becomes an empty string and goes into the signed message as
    // such.
    const auto stamp = params.find("time_stamp");
    const std::string timeStamp = stamp == params.end() ? std::string() : stamp->second;
    const auto nonceParam = params.find("nonce");
    const std::string nonce = nonceParam == params.end() ? std::string() : nonceParam->second;
    const VersionMode mode = m_options.versionMode;
    // The modes whose reply names the release and is signed from this handler; Slow also answers
    // with the Ok reply after its delay.
    const bool namesRelease = mode == VersionMode::Ok || mode == VersionMode::BadSignature ||
                              mode == VersionMode::Replay || mode == VersionMode::Unsigned ||
                              mode == VersionMode::Slow;
    const bool nonceWellFormed = NonceWellFormed(nonce);
    if (nonceWellFormed)
        std::fprintf(stderr, "devservice: version query nonce %s\n", nonce.c_str());
    else
        std::fprintf(stderr, "devservice: version query %s\n",
                     nonceParam == params.end() ? "without a nonce" : "with a malformed nonce");
    // A signer binds each answer to the nonce its request chose; without one there is nothing
    // to bind to, and the real signer refuses rather than sign an answer that could be handed
    // to any later request.
    if (m_pSigningKey && namesRelease && !nonceWellFormed) {
        response.set_content(
            ErrorReply(kCodeNonceRefused, "nonce missing or not 32 lower-case hex digits"),
            "application/json");
        return;
    }
    switch (mode) {
        case VersionMode::Ok:
        case VersionMode::BadSignature:
        case VersionMode::Replay:
        case VersionMode::Unsigned:
        case VersionMode::V2Signature:
            response.set_content(VersionReply(timeStamp, nonce, mode), "application/json");
            break;
        case VersionMode::Clock:
            response.set_content(ErrorReply(RequestVerifier::kCodeClockRefused,
                                            "time_stamp refused: the client clock is wrong"),
                                 "application/json");
            break;
        case VersionMode::Empty:
            // Status 200 with an empty JSON body.
            response.set_content("", "application/json");
            break;
        case VersionMode::NotJson:
            response.set_content("service temporarily unavailable, try again later\n",
                                 "text/plain");
            break;
        case VersionMode::Html404:
            response.status = 404;
            response.set_content(payloadserver::kNotFoundPage, "text/html");
            break;
        case VersionMode::Slow:
            // When Stop() interrupts the wait, the handler answers 503 with no body instead of
            // finishing the slow reply.
            if (!WaitUnlessStopping(kSlowVersionMs)) {
                response.status = 503;
                return;
            }
            response.set_content(VersionReply(timeStamp, nonce, VersionMode::Ok),
                                 "application/json");
            break;
        case VersionMode::NoData:
            response.set_content(R"({"code":0})", "application/json");
            break;
        case VersionMode::WrongTypes: {
            // A textual code, and a "data" that is a string instead of an object.
            Json::Value reply;
            // A textual "0" in place of a number, and a bare address string in place of the data
            // object.
            reply["code"] = "0";
            reply["data"] = "http://127.0.0.1:" + std::to_string(m_nPort) + "/download/" +
                            m_options.payloadName;
            response.set_content(CompactJson(reply), "application/json");
            break;
        }
    }
}

std::string DevService::PayloadUrl(const std::string& path) const
{
    return (m_options.downloadBase.empty() ? "http://127.0.0.1:" + std::to_string(m_nPort)
                                           : m_options.downloadBase) +
           path +
           (m_options.payloadName.empty() ? std::string("vantora-setup") : m_options.payloadName) +
           (m_options.urlQuery.empty() ? std::string() : "?" + m_options.urlQuery);
}

std::string DevService::VersionReply(const std::string& timeStamp, const std::string& nonce,
                                     VersionMode mode) const
{
    Json::Value reply;
    reply["code"] = 0;
    Json::Value& data = reply["data"];
    // `payload` mirrors what goes into "data" so the signed message can be built from the same
    // values the client will read.
    download::Payload payload;
    payload.url = PayloadUrl("/download/");
    data["url"] = payload.url;
    // With mirrors 2 the reply lists /mirror/1/<name> and /mirror/2/<name>, in the same order as
    // the payload servers in m_mirrors.
    if (m_options.mirrors > 0) {
        payload.mirrors.emplace();
        Json::Value& mirrors = data["mirrors"] = Json::Value(Json::arrayValue);
        for (int k = 1; k <= m_options.mirrors; ++k) {
            payload.mirrors->push_back(PayloadUrl("/mirror/" + std::to_string(k) + "/"));
            mirrors.append(payload.mirrors->back());
        }
    }
    // Size, digest, pieces and signature all need the measured payload; without it, or with
    // payload checks off, "data" carries only the addresses.
    if (m_hPayload >= 0 && m_options.payloadChecks) {
        data["size"] = Json::UInt64(m_nPayloadSize);
        std::string digest = m_strPayloadSha256;
        if (m_options.downloadMode == DownloadMode::WrongSha256)
            digest.back() = digest.back() == '0' ? '1' : '0';  // a digest of other bytes
        data["sha256"] = digest;
        payload.size = m_nPayloadSize;
        payload.sha256 = digest;
        if (m_options.pieceLength > 0) {
            payload.pieces = download::Pieces{m_options.pieceLength, m_pieceSha256};
            Json::Value& pieces = data["pieces"];
            pieces["length"] = Json::UInt64(m_options.pieceLength);
            pieces["sha256"] = Json::Value(Json::arrayValue);
            for (const std::string& piece : m_pieceSha256)
                pieces["sha256"].append(piece);
        }
        if (m_pSigningKey && mode != VersionMode::Unsigned) {
            // Copies are altered so the reply keeps the true values while the signature covers
            // different ones, which the client must then refuse.
            download::Payload signedPayload = payload;
            std::string signedNonce = nonce;
            if (mode == VersionMode::BadSignature)
                signedPayload.url += "?changed";
            // Changing the nonce's last digit makes the signature look made for another request.
            if (mode == VersionMode::Replay && !signedNonce.empty())
                signedNonce.back() = signedNonce.back() == '0' ? '1' : '0';
            if (mode == VersionMode::V2Signature) {
                // Dropping mirrors and pieces makes the builder produce the older message form
                // while the reply still lists both.
                signedPayload.mirrors.reset();
                signedPayload.pieces.reset();
            }
            // The very message the installer rebuilds, from the same builder: v3 when the
            // reply names mirrors or pieces.
            data["signature"] = SignRelease(
                release::ReleaseMessage(timeStamp, signedNonce, signedPayload).value_or(""));
            std::fprintf(stderr, "devservice: version reply signed over nonce %s\n",
                         signedNonce.c_str());
        }
    }
    return CompactJson(reply);
}

std::string DevService::SignRelease(const std::string& message) const
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    unsigned char signature[64];
    // An Ed25519 signature is always 64 bytes; any other length is treated as a failure, as are
    // errors from OpenSSL, and give an empty signature.
    std::size_t length = sizeof signature;
    // Ed25519 is signed in one shot, so no digest is passed to the init call.
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_pSigningKey.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != sizeof signature)
        return {};
    unsigned char text[89];  // 4 * ceil(64 / 3) + the terminator
    const int written = EVP_EncodeBlock(text, signature, sizeof signature);
    // `written` excludes the terminator, so the string is exactly the 88 base64 characters.
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(written));
}

void DevService::RecordEvent(const std::map<std::string, std::string>& params, bool signatureHolds,
                             int answer)
{
    // Missing parameters become JSON null rather than empty strings, so an absent field stays
    // distinguishable from an empty one.
    auto value = [&params](const char* key) {
        const auto found = params.find(key);
        return found == params.end() ? Json::Value() : Json::Value(found->second);
    };
    Json::Value event;
    event["time"] = Json::Int64(Now());
    event["code"] = value("code");
    event["remark"] = value("remark");
    event["type"] = value("type");
    event["time_stamp"] = value("time_stamp");
    event["signature_ok"] = signatureHolds;
    event["answer"] = answer;
    // The line is built before taking the lock, so the lock covers only the writes.
    const std::string line = CompactJson(event);

    // Handlers run on several server threads; the lock keeps events whole and in one order on
    // stderr and in the file.
    std::lock_guard lock(m_eventsMutex);
    std::fprintf(stderr, "devservice: event %s\n", line.c_str());
    if (m_pEvents) {
        std::fprintf(m_pEvents, "%s\n", line.c_str());
        // Flushed after each event so readers of the file see it at once.
        std::fflush(m_pEvents);
    }
}

void DevService::HandleMirror(const httplib::Request& request, httplib::Response& response)
{
    const std::string number = request.matches[1];
    const std::string name = request.matches[2];
    // The regex has already restricted `number` to digits; more than two of them map to 0, so "7"
    // selects the seventh mirror while "123" or "007" is answered 404, and stoul never sees a
    // value it cannot hold.
    const std::size_t k = number.size() <= 2 ? std::stoul(number) : 0;
    if (k == 0 || k > m_mirrors.size() || name != m_options.payloadName) {
        response.status = 404;
        response.set_content(payloadserver::kNotFoundPage, "text/html");
        return;
    }
    // Mirrors ignore downloadMode and always honour ranges; only their payload bytes can differ.
    m_mirrors[k - 1]->Serve(payloadserver::Fault::Ranges, request, response);
}

void DevService::LogPayloadAnswer(const httplib::Request& request,
                                  const httplib::Response& response) const
{
    // Only GETs on the three payload routes are logged, and only when a payload exists.
    if (request.method != "GET" || m_hPayload < 0 ||
        !(request.path.rfind("/download/", 0) == 0 || request.path.rfind("/moved/", 0) == 0 ||
          request.path.rfind("/mirror/", 0) == 0))
        return;
    // The bytes the answer carries: the ranges it honoured (a behaviour that ignores a Range
    // has dropped it by now), else the whole payload; none for an answer without the payload.
    std::string bytes;
    const std::uint64_t size = m_nPayloadSize;
    if ((response.status == 200 || response.status == 206) && size > 0) {
        if (request.ranges.empty())
            bytes = "0-" + std::to_string(size - 1);
        for (const auto& [from, to] : request.ranges) {
            std::uint64_t first = 0;
            std::uint64_t last = size - 1;
            // httplib stores a missing bound as -1: "bytes=-100" on 1000 bytes is (-1, 100),
            // giving 900-999, and "bytes=500-" is (500, -1), giving 500-999.
            if (from < 0) {  // the last `to` bytes
                first = size - std::min<std::uint64_t>(size, static_cast<std::uint64_t>(to));
            } else {
                first = static_cast<std::uint64_t>(from);
                if (to >= 0)
                    last = std::min<std::uint64_t>(last, static_cast<std::uint64_t>(to));
            }
            bytes +=
                (bytes.empty() ? "" : ",") + std::to_string(first) + "-" + std::to_string(last);
        }
    }
    std::fprintf(stderr, "devservice: served %s bytes %s (%d)\n", request.path.c_str(),
                 bytes.empty() ? "none" : bytes.c_str(), response.status);
}

void DevService::HandleDownload(const httplib::Request& request, httplib::Response& response,
                                bool moved)
{
    // The name must equal payloadName exactly; any other name, or no payload at all, gets the 404
    // page.
    const std::string name = request.matches[1];
    if (!m_pFaults || name != m_options.payloadName) {
        response.status = 404;
        response.set_content(payloadserver::kNotFoundPage, "text/html");
        return;
    }
    // The address a redirect points to serves the payload plainly, so a client that follows it
    // would get the file: the failure is the client's refusal to follow.
    m_pFaults->Serve(moved ? payloadserver::Fault::Ok : FaultOf(m_options.downloadMode), request,
                     response);
}
