// Before a download through a proxy: one look at whether the proxy asks for credentials
// (HTTP 407), so that the user is asked once, before the transfers start, and every connection
// then goes through with what the user typed. Without a prompt (or without a proxy) it passes
// at once, and a 407 stays final as it always was.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/CancelToken.h"
#include "platform/ProxyResolver.h"

namespace download {

using base::CancelToken;

class ProxyGate
{
public:
    ProxyGate(std::string url, CancelToken& cancel, std::chrono::milliseconds connectTimeout);

    // No value when the download may go on; else why it may not (the user cancelled the
    // prompt, or gave up after refusals).
    std::optional<std::string> Pass();
    // The route the address takes; known once Pass has run.
    const platform::ProxyRoute& Route() const { return m_route; }
    bool ThroughProxy() const { return !m_route.proxy.empty(); }
    // The proxy sees the request itself (plain http), so a caching proxy may keep the answer;
    // through a tunnel (https) it sees only encrypted bytes and can keep nothing.
    bool ProxyMayCache() const { return ThroughProxy() && !m_bTunnel; }

private:
    // The proxy's answer to a tunnel (https) or to a HEAD (http) for the address; 0 when none.
    long Probe();
    static int ProgressCallback(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    std::string m_strUrl;
    CancelToken& m_cancel;
    std::chrono::milliseconds m_connectTimeout;
    platform::ProxyRoute m_route;
    bool m_bTunnel = false;
};

}  // namespace download
