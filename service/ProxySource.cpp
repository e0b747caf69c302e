#include "service/ProxySource.h"

#include <cstdlib>
#include <initializer_list>

namespace {

// The first of `names` that is set and not empty, as "name=value"; empty when none is.
std::string FirstSet(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value)
            return std::string(name) + "=" + value;
    }
    return {};
}

}  // namespace

std::string ProxySource(const std::string& url)
{
    const bool https = url.rfind("https://", 0) == 0;
    // libcurl reads only the lower-case http_proxy: the upper-case one may be set by a CGI
    // request's "Proxy:" header.
    std::string proxy = https ? FirstSet({"https_proxy", "HTTPS_PROXY"}) : FirstSet({"http_proxy"});
    if (proxy.empty())
        proxy = FirstSet({"all_proxy", "ALL_PROXY"});
    if (proxy.empty())
        return std::string("none: no proxy variable for ") + (https ? "https" : "http") + " is set";
    const std::string noProxy = FirstSet({"no_proxy", "NO_PROXY"});
    return "environment: " + proxy + (noProxy.empty() ? "" : "; " + noProxy);
}

std::string ProxySource(const std::string& url, const platform::ProxyRoute& route)
{
    return route.fromEnvironment ? ProxySource(url) : route.source;
}
