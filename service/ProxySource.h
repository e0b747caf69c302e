// Where the proxy for an address comes from, in words, for the run log. Today libcurl takes it
// from the environment's variables alone; this names the one it uses.
#pragma once

#include <string>

#include "platform/ProxyResolver.h"

// "environment: https_proxy=http://proxy:3128" (with "; no_proxy=..." when that is set too), or
// "none: no proxy variable for https is set" for `url`'s scheme, as libcurl reads the variables:
// http_proxy (lower case only) for http, https_proxy or HTTPS_PROXY for https, then all_proxy or
// ALL_PROXY. A password in the value is left to the run log to hide.
std::string ProxySource(const std::string& url);

// What decided the proxy `route` names for `url`: the desktop's answer ("libproxy: ..."), else,
// when the route leaves it to the environment, the variable libcurl reads as above.
std::string ProxySource(const std::string& url, const platform::ProxyRoute& route);
