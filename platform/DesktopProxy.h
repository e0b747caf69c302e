// Points a libcurl easy handle at the proxy the desktop names for its address
// (platform::ProxyResolver), with the credentials the user gave for that proxy, offered to
// every scheme libcurl speaks (Basic, Digest, NTLM, Negotiate). Header-only, like
// SystemAuthorities.h, for the libraries that link libcurl themselves (service, download).
#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/ProxyCredentials.h"
#include "platform/ProxyResolver.h"

inline CURLcode UseProxyCredentials(CURL* curl, const platform::ProxyRoute& route)
{
    if (route.proxy.empty())
        return CURLE_OK;
    const auto secret = platform::ProxyCredentials::Instance().For(route.proxy);
    if (!secret)
        return CURLE_OK;
    CURLcode code = curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, secret->user.c_str());
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, secret->password.c_str());
    return code;
}

// Sets the handle's proxy for `url`; `used` receives the route, for the caller's log.
inline CURLcode UseDesktopProxy(CURL* curl, const std::string& url,
                                platform::ProxyRoute* used = nullptr)
{
    const platform::ProxyRoute route = platform::ProxyResolver::Instance().Resolve(url);
    if (used)
        *used = route;
    CURLcode code = CURLE_OK;
    if (route.direct) {
        // The desktop said "no proxy": not the environment's either.
        code = curl_easy_setopt(curl, CURLOPT_PROXY, "");
        if (code == CURLE_OK)
            code = curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    } else if (!route.fromEnvironment) {
        code = curl_easy_setopt(curl, CURLOPT_PROXY, route.proxy.c_str());
    }
    if (code == CURLE_OK)
        code = UseProxyCredentials(curl, route);
    return code;
}
