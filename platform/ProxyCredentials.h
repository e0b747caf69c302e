// Credentials a proxy asked for (HTTP 407), kept in this process's memory only, for as long as
// it runs: never written, never logged. The window installs the prompt that asks the user; a
// request that meets a 407 asks through it and goes on with what the user typed. No Qt.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

class ProxyCredentials
{
public:
    struct Secret
    {
        std::string user;
        std::string password;
    };
    // Asks the user for `proxy`'s credentials (`again`: the last ones were refused); no value
    // when the user cancels. Called on any thread; it must not return before the user answers.
    using Prompt = std::function<std::optional<Secret>(const std::string& proxy, bool again)>;

    static ProxyCredentials& Instance();

    ProxyCredentials() = default;
    ~ProxyCredentials();
    ProxyCredentials(const ProxyCredentials&) = delete;
    ProxyCredentials& operator=(const ProxyCredentials&) = delete;

    // Empty: nobody to ask, and a 407 is final as before.
    void SetPrompt(Prompt prompt);
    bool CanAsk() const;
    // Asks through the prompt and keeps the answer for `proxy`; false when nobody could be
    // asked or the user cancelled (what was kept for `proxy` is then forgotten).
    bool Ask(const std::string& proxy);
    // The user gave credentials for `proxy`.
    bool Has(const std::string& proxy) const;
    // What the user gave for `proxy`, if anything.
    std::optional<Secret> For(const std::string& proxy) const;
    // Forgets every secret (tests, and a window that ends).
    void Clear();

private:
    static void Wipe(std::string& text);

    mutable std::mutex m_mutex;
    Prompt m_prompt;
    std::map<std::string, Secret> m_secrets;
};

}  // namespace platform
