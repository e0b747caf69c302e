#include "platform/ProxyCredentials.h"

namespace platform {

ProxyCredentials& ProxyCredentials::Instance()
{
    static ProxyCredentials credentials;
    return credentials;
}

ProxyCredentials::~ProxyCredentials()
{
    Clear();
}

void ProxyCredentials::SetPrompt(Prompt prompt)
{
    std::lock_guard lock(m_mutex);
    m_prompt = std::move(prompt);
}

bool ProxyCredentials::CanAsk() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_prompt);
}

bool ProxyCredentials::Ask(const std::string& proxy)
{
    Prompt prompt;
    bool again = false;
    {
        std::lock_guard lock(m_mutex);
        prompt = m_prompt;
        again = m_secrets.count(proxy) != 0;
    }
    if (!prompt)
        return false;
    // Not under the lock: the prompt waits for the user, and another thread may meanwhile
    // read what is kept.
    std::optional<Secret> secret = prompt(proxy, again);
    std::lock_guard lock(m_mutex);
    if (auto found = m_secrets.find(proxy); found != m_secrets.end()) {
        Wipe(found->second.user);
        Wipe(found->second.password);
        m_secrets.erase(found);
    }
    if (!secret)
        return false;
    m_secrets[proxy] = *secret;
    Wipe(secret->password);
    return true;
}

bool ProxyCredentials::Has(const std::string& proxy) const
{
    std::lock_guard lock(m_mutex);
    return m_secrets.count(proxy) != 0;
}

std::optional<ProxyCredentials::Secret> ProxyCredentials::For(const std::string& proxy) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_secrets.find(proxy);
    if (found == m_secrets.end())
        return std::nullopt;
    return found->second;
}

void ProxyCredentials::Clear()
{
    std::lock_guard lock(m_mutex);
    for (auto& [proxy, secret] : m_secrets) {
        Wipe(secret.user);
        Wipe(secret.password);
    }
    m_secrets.clear();
}

void ProxyCredentials::Wipe(std::string& text)
{
    // Through a volatile pointer, so the stores are not dropped as dead.
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i)
        bytes[i] = 0;
    text.clear();
}

}  // namespace platform
