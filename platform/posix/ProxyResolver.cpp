#include "platform/ProxyResolver.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string_view>
#include <utility>

namespace platform {

namespace {

// libproxy's C interface (0.4 and later keep these four calls).
using FactoryNew = void* (*)();
using FactoryFree = void (*)(void*);
using GetProxies = char** (*)(void*, const char*);
using FreeProxies = void (*)(char**);

std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string SchemeOf(const std::string& url)
{
    const auto colon = url.find("://");
    return colon == std::string::npos ? std::string() : Lower(url.substr(0, colon));
}

std::string HostOf(const std::string& url)
{
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    if (const auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return Lower(authority.substr(1, close == std::string::npos ? close : close - 1));
    }
    return Lower(authority.substr(0, authority.find(':')));
}

const char* FirstSet(std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value)
            return value;
    return nullptr;
}

// no_proxy as libcurl reads it: "*", or names that match the host or a domain above it.
bool ExemptByNoProxy(const std::string& host)
{
    const char* list = FirstSet({"no_proxy", "NO_PROXY"});
    if (!list)
        return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string entry(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto first = entry.find_first_not_of(" \t");
        const auto last = entry.find_last_not_of(" \t");
        if (first == std::string::npos)
            continue;
        entry = Lower(entry.substr(first, last - first + 1));
        if (entry == "*")
            return true;
        if (entry.front() == '.')
            entry.erase(0, 1);
        if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                              host[host.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

// libcurl's name for a proxy libproxy names; empty for a kind libcurl does not speak.
std::string CurlProxy(const std::string& proxy)
{
    const std::string scheme = SchemeOf(proxy);
    if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
        scheme == "socks5" || scheme == "socks5h")
        return proxy;
    if (scheme == "socks")
        return "socks5://" + proxy.substr(proxy.find("://") + 3);
    return std::string();
}

}  // namespace

struct ProxyResolver::Library
{
    void* handle = nullptr;
    void* factory = nullptr;
    FactoryFree factoryFree = nullptr;
    GetProxies getProxies = nullptr;
    FreeProxies freeProxies = nullptr;
};

ProxyResolver& ProxyResolver::Instance()
{
    // Never destroyed: libproxy's modules (GLib, a JavaScript engine for PAC files) keep threads
    // of their own, which must not see the factory freed under them while the process ends.
    static ProxyResolver* const resolver = new ProxyResolver;
    return *resolver;
}

ProxyResolver::ProxyResolver(std::string library) : m_strLibrary(std::move(library)) {}

ProxyResolver::~ProxyResolver()
{
    // The library and its modules stay loaded: their threads and atexit handlers may still
    // refer to them while the process ends.
    if (m_pLibrary && m_pLibrary->factory)
        m_pLibrary->factoryFree(m_pLibrary->factory);
}

void ProxyResolver::Load()
{
    if (m_bLoaded)
        return;
    m_bLoaded = true;
    // The system's copy, by its soname; nothing of it ships with the installer.
    void* handle = dlopen(m_strLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return;
    auto library = std::make_unique<Library>();
    library->handle = handle;
    const auto factoryNew = reinterpret_cast<FactoryNew>(dlsym(handle, "px_proxy_factory_new"));
    library->factoryFree = reinterpret_cast<FactoryFree>(dlsym(handle, "px_proxy_factory_free"));
    library->getProxies =
        reinterpret_cast<GetProxies>(dlsym(handle, "px_proxy_factory_get_proxies"));
    library->freeProxies =
        reinterpret_cast<FreeProxies>(dlsym(handle, "px_proxy_factory_free_proxies"));
    if (!factoryNew || !library->factoryFree || !library->getProxies)
        return;
    library->factory = factoryNew();
    if (library->factory)
        m_pLibrary = std::move(library);
}

bool ProxyResolver::HasLibproxy()
{
    std::lock_guard lock(m_mutex);
    Load();
    return m_pLibrary != nullptr;
}

ProxyRoute ProxyResolver::Resolve(const std::string& url)
{
    ProxyRoute route;
    {
        std::lock_guard lock(m_mutex);
        Load();
        if (m_pLibrary) {
            char** proxies = m_pLibrary->getProxies(m_pLibrary->factory, url.c_str());
            std::string chosen;
            for (char** each = proxies; each && *each; ++each) {
                const std::string proxy = *each;
                if (proxy == "direct://" || !CurlProxy(proxy).empty()) {
                    chosen = proxy;
                    break;
                }
            }
            if (proxies) {
                if (m_pLibrary->freeProxies) {
                    m_pLibrary->freeProxies(proxies);
                } else {
                    for (char** each = proxies; *each; ++each)
                        std::free(*each);
                    std::free(static_cast<void*>(proxies));
                }
            }
            if (chosen.empty())
                chosen = "direct://";
            route.source = "libproxy: " + chosen;
            route.proxy = CurlProxy(chosen);
            route.direct = route.proxy.empty();
            return route;
        }
    }
    // No libproxy: libcurl follows the environment as it always did.
    const std::string scheme = SchemeOf(url);
    const char* proxy = scheme == "https"
                            ? FirstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                            : FirstSet({"http_proxy", "all_proxy", "ALL_PROXY"});
    route.fromEnvironment = true;
    if (proxy && !ExemptByNoProxy(HostOf(url))) {
        route.proxy = proxy;
        route.source = "environment";
    } else {
        route.source = "none";
    }
    return route;
}

}  // namespace platform
