// The one client of the product's web service: signs a request, posts it, returns the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>

// Every step of one signature, for callers that need more than the body (tests, diagnostics).
struct SignedRequest
{
    std::map<std::string, std::string> parameters;  // the table, "sign" included, in body order
    std::string canonical;                          // the sorted parameter string that is signed
    std::string stringToSign;                       // method, path and parameters, encoded
    std::string signature;                          // base64 HMAC-SHA1 of stringToSign, 28 chars
    std::string body;                               // the form-encoded request body
};

// What became of one call, in words, for the run log and a failure's details.
struct ServiceCallReport
{
    int code = 0;         // as Call returns it
    long status = 0;      // the service's HTTP status; 0 when no answer came
    std::string cause;    // empty when a 2xx answer came; else why not ("the connection was
                          // refused: ...", "the service answered HTTP 404", ...)
    std::string address;  // where the request went
    // Where the certificate authorities came from (platform::CertificateLocations::source).
    std::string certificates;
    // Where the proxy came from (ProxySource).
    std::string proxy;
};

// The time limit of every request to the service, in seconds.
inline constexpr std::int32_t kServiceTimeoutSeconds = 3;

class ServiceClient
{
public:
    // The one instance, built on first use from the compiled-in key, secret and base URL.
    static ServiceClient& Instance();

    ServiceClient(std::string appKey, std::string appSecret, std::string baseUrl);

    // Posts the signed `params` to baseUrl + "/" + path. `reply` is emptied first, then receives
    // the body as delivered (gzip decoded by libcurl). Returns libcurl's CURLcode (0 = complete).
    // Only http and https are spoken and redirects are not followed (CURLE_UNSUPPORTED_PROTOCOL
    // for any other scheme). A reply of more than kMaxReplyBytes decoded bytes fails the call
    // with CURLE_FILESIZE_EXCEEDED and an empty reply. A timeout that is not positive, or any
    // option libcurl refuses, fails it before a connection is made (CURLE_BAD_FUNCTION_ARGUMENT
    // or libcurl's own code). `timeStamp`, when given, receives the "time_stamp" value the
    // request was signed with, as sent (empty when the call failed before signing), so that a
    // caller can tie the reply to this very request. `report`, when given, receives what became
    // of the call, cause included; it holds no part of the request's signature or secret.
    int Call(std::string& reply, std::int32_t timeout, std::u16string path, std::u16string params,
             std::string* timeStamp = nullptr, ServiceCallReport* report = nullptr);

    // Why a call with libcurl's `code`, HTTP `status`, error text `error`, the system's error
    // number `osErrno` and TLS verification result `verifyResult` (OpenSSL's X509_V_ERR_*)
    // did not get a 2xx answer, in words; empty when it did.
    static std::string DescribeFailure(int code, long status, const std::string& error,
                                       long osErrno, long verifyResult);

    // The signed, form-encoded request body for `params`.
    std::string SignRequest(const std::u16string& path, const std::u16string& method,
                            const std::u16string& params) const;

    // SignRequest with every intermediate text kept.
    SignedRequest SignRequestSteps(const std::u16string& path, const std::u16string& method,
                                   const std::u16string& params) const;

    // Replaces the clock that supplies the time stamp (tests only); an empty function restores it.
    void SetClockForTesting(std::function<std::time_t()> clock);

    // The service answers with small JSON texts; anything larger is refused.
    static constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;

    const std::string appKey;
    const std::string appSecret;
    const std::string baseUrl;

private:
    int Perform(std::string& reply, std::int32_t timeout, const std::u16string& path,
                const std::u16string& params, std::string* timeStamp, ServiceCallReport& report);

    std::function<std::time_t()> m_clock;
};

// libcurl write callback: appends size * count bytes to the std::string at `userdata`.
std::size_t AppendToString(char* data, std::size_t size, std::size_t count, void* userdata);
