// Which proxy an address goes through, as the desktop says: the system's libproxy (GNOME's and
// KDE's settings, a PAC file, WPAD, the environment), loaded at run time so that the installer
// never carries its own copy or its modules; without it, the environment's http_proxy,
// https_proxy and no_proxy, which libcurl reads itself. No Qt.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace platform {

struct ProxyRoute
{
    // libcurl's proxy address; empty: none (or, with `fromEnvironment`, none for this address).
    std::string proxy;
    // Decided by the desktop: no proxy at all, whatever the environment says.
    bool direct = false;
    // libcurl reads the environment's variables itself (no libproxy on this system).
    bool fromEnvironment = false;
    // What decided, for the log: "libproxy: <proxy or direct://>", "environment" or "none".
    std::string source;
};

class ProxyResolver
{
public:
    // The process's one resolver; libproxy is loaded on first use.
    static ProxyResolver& Instance();

    // `library`: the soname to open; another name (one that is missing, say) shows the
    // resolver of a system without libproxy.
    explicit ProxyResolver(std::string library = "libproxy.so.1");
    ~ProxyResolver();
    ProxyResolver(const ProxyResolver&) = delete;
    ProxyResolver& operator=(const ProxyResolver&) = delete;

    // The route for `url`; safe from any thread. May take as long as the desktop's PAC file.
    ProxyRoute Resolve(const std::string& url);
    // True when the system's libproxy was found and answers.
    bool HasLibproxy();

private:
    struct Library;
    void Load();

    const std::string m_strLibrary;
    std::mutex m_mutex;
    bool m_bLoaded = false;
    std::unique_ptr<Library> m_pLibrary;
};

}  // namespace platform
