/*
 * Signs and posts requests to the service with libcurl. Call prepares a report, and Perform signs
 * through SignRequestSteps (SplitParameters, JoinParameters, HmacSha1, Base64EncodeDigest).
 * Perform then sets up one easy handle with the capped write path and the proxy route, runs the
 * transfer, repeats it while the proxy asks for credentials, and words the outcome with
 * DescribeFailure. Only the key, secret, base URL and an optional test clock persist between
 * calls.
 */
#include "service/ServiceClient.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/DesktopProxy.h"
#include "platform/ProxyCredentials.h"
#include "platform/SystemAuthorities.h"
#include "service/Base64.h"
#include "service/CurlEasyHandle.h"
#include "service/HmacSha1.h"
#include "service/ProxySource.h"
#include "service/ServiceConfig.h"
#include "service/TextConversion.h"
#include "service/UrlEncoding.h"

#if __has_include(<QtCore/qglobal.h>)
#error "the service client must not see Qt"
#endif

namespace {

// A user who mistypes the proxy's credentials gets a few tries.
constexpr int kProxyPrompts = 3;

// The proxy asked for credentials, to the tunnel or to the request itself. Some proxies
// (tinyproxy) refuse a tunnel asked with wrong credentials with 401, which to a CONNECT can only
// be the proxy's own answer.
bool ProxyAskedForCredentials(CURL* curl, const std::string& proxy)
{
    long connectStatus = 0;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A 401 to the tunnel counts as the proxy's only once credentials for this proxy are held;
    // with no tunnel (connect status 0), a 407 on the response itself counts.
    const bool credentialsGiven = platform::ProxyCredentials::Instance().Has(proxy);
    return connectStatus == 407 || (credentialsGiven && connectStatus == 401) ||
           (connectStatus == 0 && status == 407);
}

// The call's own write path: the plain append, refused once the reply would pass the cap.
struct ReplySink
{
    std::string* m_pReply;
    // Set when a chunk would pass the cap; Perform clears it before each retry and turns it into
    // CURLE_FILESIZE_EXCEEDED.
    bool m_bOverflow = false;
};

std::size_t AppendCapped(char* data, std::size_t size, std::size_t count, void* userdata)
{
    auto* sink = static_cast<ReplySink*>(userdata);
    const std::size_t length = size * count;
    // Subtracting from the cap keeps the sum from wrapping: with 1,048,000 bytes held, a
    // 1,000-byte chunk exceeds the remaining 576 and stops the transfer.
    if (length > ServiceClient::kMaxReplyBytes - sink->m_pReply->size()) {
        sink->m_bOverflow = true;
        return 0;  // anything but `length` makes libcurl abort the transfer
    }
    return AppendToString(data, size, count, sink->m_pReply);
}

// A token's key ends at its first "=" at index 1 or later; tokens without one are dropped.
void SplitParameters(const std::string& text, std::map<std::string, std::string>& table)
{
    // Example: "a=1&=x&b&a==2" leaves only a mapped to "=2", because "=x" and "b" have no "=" at
    // index 1 or later and the later "a" overwrites the earlier.
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('&', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view token(text.data() + pos, end - pos);
        const std::size_t eq = token.size() > 1 ? token.find('=', 1) : std::string_view::npos;
        if (eq != std::string_view::npos) {
            table[std::string(token.substr(0, eq))] = std::string(token.substr(eq + 1));
        }
        pos = end + 1;
    }
}

// The map iterates in byte order of the keys, so the signed text and the body list parameters
// sorted (app_key, sign, time_stamp); only values pass through `encode`.
std::string JoinParameters(const std::map<std::string, std::string>& table,
                           std::string (*encode)(const std::string&))
{
    std::string joined;
    for (const auto& [key, value] : table) {
        if (!joined.empty()) {
            joined += '&';
        }
        joined += key;
        joined += '=';
        joined += encode(value);
    }
    return joined;
}

}  // namespace

// A function-local static, built once on the first call even when several threads make it.
ServiceClient& ServiceClient::Instance()
{
    static ServiceClient instance(WideToUtf8(kCompiledAppKey), WideToUtf8(kCompiledAppSecret),
                                  WideToUtf8(kCompiledServiceUrl));
    return instance;
}

ServiceClient::ServiceClient(std::string appKey, std::string appSecret, std::string baseUrl)
    : appKey(std::move(appKey)), appSecret(std::move(appSecret)), baseUrl(std::move(baseUrl))
{
}

void ServiceClient::SetClockForTesting(std::function<std::time_t()> clock)
{
    m_clock = std::move(clock);
}

SignedRequest ServiceClient::SignRequestSteps(const std::u16string& path,
                                              const std::u16string& method,
                                              const std::u16string& params) const
{
    // Only the low 32 bits are kept and read as signed: a time of 2^31 seconds gives -2147483648.
    const std::time_t now = m_clock ? m_clock() : std::time(nullptr);
    // The service reads the stamp as a signed 32-bit number of seconds.
    const auto stamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(now));

    // The caller's text comes first and app_key and time_stamp last, so on a duplicate
    // SplitParameters keeps the appended values over any the caller passed.
    std::string collected = WideToUtf8(params);
    if (!collected.empty()) {
        collected += '&';
    }
    collected += "app_key=" + appKey + "&time_stamp=" + std::to_string(stamp);

    SignedRequest request;
    SplitParameters(collected, request.parameters);
    // A "sign" the caller passed is dropped so the signed text never contains a signature.
    request.parameters.erase("sign");
    request.canonical = JoinParameters(request.parameters, UrlEncodeSignValue);

    std::string upperMethod = WideToUtf8(method);
    for (char& c : upperMethod) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    // The already value-encoded canonical string passes through UrlEncode a second time as a
    // whole, joined to the method and encoded path by "&".
    request.stringToSign =
        upperMethod + '&' + UrlEncode(WideToUtf8(path)) + '&' + UrlEncode(request.canonical);

    Sha1Digest digest;
    HmacSha1 hmac;
    hmac.Compute(reinterpret_cast<const std::uint8_t*>(request.stringToSign.data()),
                 request.stringToSign.size(),
                 reinterpret_cast<const std::uint8_t*>(appSecret.data()), appSecret.size(), digest);
    request.signature = Base64EncodeDigest(digest);

    request.parameters["sign"] = request.signature;
    request.body = JoinParameters(request.parameters, UrlEncode);
    return request;
}

std::string ServiceClient::SignRequest(const std::u16string& path, const std::u16string& method,
                                       const std::u16string& params) const
{
    return SignRequestSteps(path, method, params).body;
}

std::string ServiceClient::DescribeFailure(int code, long status, const std::string& error,
                                           long osErrno, long verifyResult)
{
    const std::string detail =
        error.empty() ? std::string(curl_easy_strerror(static_cast<CURLcode>(code))) : error;
    switch (code) {
        // A completed transfer still fails outside 2xx: status 404 gives "the service answered
        // HTTP 404".
        case CURLE_OK:
            if (status >= 200 && status < 300)
                return {};
            return "the service answered HTTP " + std::to_string(status);
        case CURLE_COULDNT_RESOLVE_HOST:
            return "the service's host name does not resolve (DNS): " + detail;
        case CURLE_COULDNT_CONNECT:
            if (osErrno == ECONNREFUSED)
                return "the service refused the connection: " + detail;
            return "the service cannot be reached: " + detail;
        case CURLE_OPERATION_TIMEDOUT:
            return "the service did not answer in time: " + detail;
        case CURLE_PEER_FAILED_VERIFICATION:
            // OpenSSL's "self-signed", "self-signed in the chain", "unable to get the local
            // issuer" and "unable to verify the first certificate": nobody this system trusts
            // vouches for the service.
            if (verifyResult == 18 || verifyResult == 19 || verifyResult == 20 ||
                verifyResult == 21)
                return "the service's TLS certificate is from an unknown authority: " + detail;
            return "the service's TLS certificate does not verify: " + detail;
        case CURLE_FILESIZE_EXCEEDED:
            return "the service's reply is larger than " + std::to_string(kMaxReplyBytes) +
                   " bytes";
        default:
            return detail + " (libcurl code " + std::to_string(code) + ")";
    }
}

int ServiceClient::Call(std::string& reply, std::int32_t timeout, std::u16string path,
                        std::u16string params, std::string* timeStamp, ServiceCallReport* report)
{
    // A local report stands in when the caller passes none, so Perform can always write to one; it
    // is reset before the address, authorities and environment proxy are filled in.
    ServiceCallReport ignored;
    ServiceCallReport& told = report ? *report : ignored;
    told = ServiceCallReport{};
    told.address = baseUrl + "/" + WideToUtf8(path);
    told.certificates = platform::SystemCertificates().source;
    told.proxy = ProxySource(told.address);
    const int code = Perform(reply, timeout, path, params, timeStamp, told);
    told.code = code;
    // Perform leaves the cause empty when it returns before a transfer, e.g. on a zero timeout, so
    // the cause is worded here from the code alone, with status 0.
    if (told.cause.empty())
        told.cause = DescribeFailure(code, told.status, std::string(), 0, 0);
    return code;
}

int ServiceClient::Perform(std::string& reply, std::int32_t timeout, const std::u16string& path,
                           const std::u16string& params, std::string* timeStamp,
                           ServiceCallReport& report)
{
    // Cleared before any early return, so a failed call leaves an empty reply and, before signing,
    // an empty time stamp.
    reply.clear();
    if (timeStamp) {
        timeStamp->clear();
    }
    if (timeout <= 0) {
        return CURLE_BAD_FUNCTION_ARGUMENT;  // libcurl would read 0 as "wait forever"
    }
    CurlEasyHandle handle;
    if (!handle) {
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    CURL* curl = handle.Get();

    const std::string& url = report.address;
    const SignedRequest request = SignRequestSteps(path, u"POST", params);
    const std::string& body = request.body;  // lives until the transfer ends
    if (timeStamp) {
        *timeStamp = request.parameters.at("time_stamp");
    }
    // Multiplied in long long and clamped, since a large timeout times 1000 can pass LONG_MAX
    // where long has 32 bits; 3 s gives 3000 ms.
    const long timeoutMs =
        static_cast<long>(std::min<long long>(static_cast<long long>(timeout) * 1000, LONG_MAX));
    ReplySink sink{&reply};

    CURLcode rc = CURLE_OK;
    // Any refused option fails the call: a transfer without one of them is not the one intended.
    auto set = [&rc](CURLcode result) {
        if (rc == CURLE_OK) {
            rc = result;
        }
    };
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(curl, CURLOPT_POST, 1L));
    set(curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip"));
    set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendCapped));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink));
    set(UseSystemAuthorities(curl));
    // Handed to libcurl, so it must outlive every curl_easy_perform below; as a local of this
    // function it does.
    char error[CURL_ERROR_SIZE] = {};
    set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error));
    platform::ProxyRoute route;
    set(UseDesktopProxy(curl, url, &route));
    // The route-aware source replaces the environment-only one Call recorded, but only when every
    // option was accepted.
    if (rc == CURLE_OK)
        report.proxy = ProxySource(url, route);
    if (rc != CURLE_OK) {
        return rc;
    }

    // The first attempt; the loop repeats the same body at most kProxyPrompts times, only while a
    // proxy keeps asking.
    rc = curl_easy_perform(curl);
    // A proxy that wants credentials: the user is asked, and the same request goes again.
    for (int prompt = 0; prompt < kProxyPrompts && !route.proxy.empty() &&
                         ProxyAskedForCredentials(curl, route.proxy);
         ++prompt) {
        // Declining the prompt ends the retries and keeps the last transfer's result.
        if (!platform::ProxyCredentials::Instance().Ask(route.proxy)) {
            break;
        }
        reply.clear();  // the proxy's own page
        sink.m_bOverflow = false;
        // A refused credential option returns at once with an empty cause, which Call then fills
        // from this code.
        if (const CURLcode set = UseProxyCredentials(curl, route); set != CURLE_OK) {
            return set;
        }
        rc = curl_easy_perform(curl);
    }
    // A write callback that takes fewer bytes than given makes libcurl end with CURLE_WRITE_ERROR;
    // the flag turns that into the cap's own code.
    if (sink.m_bOverflow) {
        reply.clear();  // callers parse the reply without looking at the result
        return CURLE_FILESIZE_EXCEEDED;
    }
    long osErrno = 0;
    long verifyResult = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &report.status);
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    report.cause = DescribeFailure(rc, report.status, error, osErrno, verifyResult);
    return rc;
}

// Returning the full length tells libcurl every byte was taken; AppendCapped calls this once the
// cap check passes.
std::size_t AppendToString(char* data, std::size_t size, std::size_t count, void* userdata)
{
    const std::size_t length = size * count;
    static_cast<std::string*>(userdata)->append(data, length);
    return length;
}
