#include "download/ProxyGate.h"

#include <curl/curl.h>

#include <memory>

#include "platform/DesktopProxy.h"
#include "platform/ProxyCredentials.h"
#include "platform/SystemAuthorities.h"

namespace download {

namespace {

constexpr long kProxyAuthRequired = 407;
// A user who mistypes gets a few tries; a proxy that refuses every answer ends the download.
constexpr int kPrompts = 3;
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);

struct CurlCleanup
{
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

ProxyGate::ProxyGate(std::string url, CancelToken& cancel, std::chrono::milliseconds connectTimeout)
    : m_strUrl(std::move(url)),
      m_cancel(cancel),
      m_connectTimeout(connectTimeout.count() > 0 ? connectTimeout : kConnectTimeout)
{
}

std::optional<std::string> ProxyGate::Pass()
{
    m_route = platform::ProxyResolver::Instance().Resolve(m_strUrl);
    std::string scheme = m_strUrl.substr(0, m_strUrl.find("://"));
    for (char& c : scheme)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    m_bTunnel = scheme == "https";
    platform::ProxyCredentials& credentials = platform::ProxyCredentials::Instance();
    if (m_route.proxy.empty() || !credentials.CanAsk())
        return std::nullopt;
    for (int prompt = 0; prompt <= kPrompts; ++prompt) {
        if (m_cancel.IsCancelled())
            return std::nullopt;  // the engine reports the cancel
        const long status = Probe();
        // Some proxies (tinyproxy) answer a tunnel asked with wrong credentials with 401; to a
        // CONNECT that can only be the proxy's own answer.
        const bool refused = status == kProxyAuthRequired ||
                             (m_bTunnel && status == 401 && credentials.Has(m_route.proxy));
        if (!refused)
            return std::nullopt;  // anything else is the transfers' to meet and judge
        if (prompt == kPrompts || !credentials.Ask(m_route.proxy))
            break;
    }
    // As a refused tunnel always ended: once, without retry.
    return m_bTunnel ? "the proxy refused the tunnel with HTTP 407" : std::string("HTTP 407");
}

long ProxyGate::Probe()
{
    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    CURL* curl = handle.get();
    if (!curl)
        return 0;
    CURLcode code = CURLE_OK;
    const auto run = [&](auto&& step) {
        if (code == CURLE_OK)
            code = step();
    };
    run([&] { return curl_easy_setopt(curl, CURLOPT_URL, m_strUrl.c_str()); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https"); });
    run([&] {
        return curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                                static_cast<long>(m_connectTimeout.count()));
    });
    // The tunnel alone for https (no request reaches the server); a HEAD for http, which a
    // proxy answers like the GET that follows.
    if (m_bTunnel)
        run([&] { return curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L); });
    else
        run([&] { return curl_easy_setopt(curl, CURLOPT_NOBODY, 1L); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &ProgressCallback); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this); });
    run([&] { return UseSystemAuthorities(curl); });
    run([&] { return curl_easy_setopt(curl, CURLOPT_PROXY, m_route.proxy.c_str()); });
    run([&] { return UseProxyCredentials(curl, m_route); });
    if (code != CURLE_OK)
        return 0;
    curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, m_bTunnel ? CURLINFO_HTTP_CONNECTCODE : CURLINFO_RESPONSE_CODE,
                      &status);
    return status;
}

int ProxyGate::ProgressCallback(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<ProxyGate*>(userdata)->m_cancel.IsCancelled() ? 1 : 0;
}

}  // namespace download
