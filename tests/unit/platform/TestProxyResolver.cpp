// Which proxy an address takes: with the system's libproxy (its environment module, outside any
// desktop session), and without it, where the environment is read as libcurl reads it. The
// route's source is what the log records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ProxyResolver.h"

namespace {

// The proxy variables of one case; everything else unset, and no desktop session, so that
// libproxy's choice is the environment's.
class ProxyEnvironment
{
public:
    explicit ProxyEnvironment(const std::vector<std::pair<const char*, const char*>>& set)
    {
        for (const char* name :
             {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
              "no_proxy", "NO_PROXY", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
              "KDE_FULL_SESSION", "XDG_CURRENT_DESKTOP", "PX_CONFIG_ORDER"}) {
            if (const char* value = std::getenv(name))
                m_saved.emplace_back(name, value);
            unsetenv(name);
        }
        for (const auto& [name, value] : set)
            setenv(name, value, 1);
        m_set = set;
    }
    ~ProxyEnvironment()
    {
        for (const auto& [name, value] : m_set)
            unsetenv(name);
        for (const auto& [name, value] : m_saved)
            setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::string>> m_saved;
    std::vector<std::pair<const char*, const char*>> m_set;
};

struct Case
{
    const char* what;
    std::vector<std::pair<const char*, const char*>> environment;
    const char* url;
    const char* proxy;  // the route's proxy; "" for none
};

const std::vector<Case> kCases = {
    {"nothing set", {}, "https://downloads.example.org/x", ""},
    {"https_proxy for an https address",
     {{"https_proxy", "http://127.0.0.1:3128"}},
     "https://downloads.example.org/x",
     "http://127.0.0.1:3128"},
    {"http_proxy for an http address",
     {{"http_proxy", "http://127.0.0.1:3129"}},
     "http://downloads.example.org/x",
     "http://127.0.0.1:3129"},
    {"no_proxy names the host",
     {{"https_proxy", "http://127.0.0.1:3128"},
      {"no_proxy", "other.example, downloads.example.org"}},
     "https://downloads.example.org/x",
     ""},
    {"no_proxy names a domain above the host",
     {{"https_proxy", "http://127.0.0.1:3128"}, {"no_proxy", ".example.org"}},
     "https://downloads.example.org:8443/x",
     ""},
    {"no_proxy names another domain that ends the same",
     {{"https_proxy", "http://127.0.0.1:3128"}, {"no_proxy", "ample.org"}},
     "https://downloads.example.org/x",
     "http://127.0.0.1:3128"},
};

}  // namespace

// Without libproxy: the environment, as libcurl reads it (libcurl itself is left to apply it).
TEST(ProxyResolver, WithoutLibproxyTheEnvironmentDecides)
{
    platform::ProxyResolver resolver("libvantora-no-such-proxy-library.so.0");
    EXPECT_FALSE(resolver.HasLibproxy());
    for (const Case& each : kCases) {
        SCOPED_TRACE(each.what);
        const ProxyEnvironment environment(each.environment);
        const platform::ProxyRoute route = resolver.Resolve(each.url);
        EXPECT_TRUE(route.fromEnvironment);
        EXPECT_FALSE(route.direct);
        EXPECT_EQ(route.proxy, each.proxy);
        EXPECT_EQ(route.source, *each.proxy ? "environment" : "none");
    }
    {
        const ProxyEnvironment environment(
            {{"https_proxy", "http://127.0.0.1:3128"}, {"no_proxy", "*"}});
        EXPECT_EQ(resolver.Resolve("https://anywhere.example/x").source, "none");
    }
}

// With the system's libproxy outside a desktop session, its environment module gives the same
// answers, and a "direct://" that keeps libcurl from the environment too.
TEST(ProxyResolver, TheSystemsLibproxyReadsTheEnvironmentOutsideADesktop)
{
    platform::ProxyResolver resolver;
    if (!resolver.HasLibproxy())
        GTEST_SKIP() << "libproxy.so.1 is not installed (scripts/setup installs libproxy1v5)";
    for (const Case& each : kCases) {
        SCOPED_TRACE(each.what);
        const ProxyEnvironment environment(each.environment);
        const platform::ProxyRoute route = resolver.Resolve(each.url);
        EXPECT_FALSE(route.fromEnvironment);
        EXPECT_EQ(route.proxy, each.proxy);
        EXPECT_EQ(route.direct, !*each.proxy);
        EXPECT_EQ(route.source,
                  std::string("libproxy: ") + (*each.proxy ? each.proxy : "direct://"));
    }
}
