// A payload server on 127.0.0.1 with a port of the system's choosing, run on its own thread:
// every fault behaviour at /<name>/<file>, over HTTP or, with a certificate and key, HTTPS.
// It counts the GETs of every route (a path's first segment) and keeps their Range and If-Range.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/payloadserver/Faults.h"

namespace payloadserver {

class PayloadServer
{
public:
    PayloadServer(std::shared_ptr<const Payload> payload, Settings settings,
                  std::string file = "Setup.run");
    PayloadServer(std::shared_ptr<const Payload> payload, Settings settings, X509* cert,
                  EVP_PKEY* key, std::string file = "Setup.run");
    ~PayloadServer();
    PayloadServer(const PayloadServer&) = delete;
    PayloadServer& operator=(const PayloadServer&) = delete;

    // Routes of one's own go here before Start().
    httplib::Server& Http() { return *m_pServer; }
    // Binds and serves; false when the port cannot be bound.
    bool Start();

    bool IsValid() const { return m_pServer->is_valid() && m_nPort > 0; }
    int Port() const { return m_nPort; }
    std::string BaseUrl() const;
    // The address of the payload under the behaviour `route` names.
    std::string Url(const std::string& route) const;
    FaultyPayload& Faults() { return m_faults; }
    const FaultyPayload& Faults() const { return m_faults; }

    int Hits(const std::string& route);
    // "Range;If-Range" of each GET of `route`, "-" for a header not sent.
    std::vector<std::string> Asked(const std::string& route);
    // Starts every count again, and the bytes served.
    void ClearHits();

private:
    PayloadServer(std::shared_ptr<const Payload> payload, Settings settings,
                  std::unique_ptr<httplib::Server> server, const char* scheme, std::string file);

    FaultyPayload m_faults;
    std::unique_ptr<httplib::Server> m_pServer;
    std::string m_strScheme;
    std::string m_strFile;
    int m_nPort = -1;
    std::mutex m_mutex;
    std::map<std::string, int> m_hits;
    std::map<std::string, std::vector<std::string>> m_asked;
    std::thread m_thread;
};

}  // namespace payloadserver
