// The tests' payload server: the shared fault-injecting server on 127.0.0.1, its payload
// 8 MiB + 17 random bytes unless asked otherwise, every behaviour at /<name>/Setup.run, plus the
// usage events' address. Over TLS, with a certificate the test made, it serves the same routes.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tools/payloadserver/PayloadServer.h"

class LoopbackServer
{
public:
    explicit LoopbackServer(std::size_t payloadSize = 8 * 1024 * 1024 + 17)
        : m_server(MakePayload(payloadSize), MakeSettings())
    {
        Start();
    }
    LoopbackServer(X509* cert, EVP_PKEY* key, std::size_t payloadSize)
        : m_server(MakePayload(payloadSize), MakeSettings(), cert, key)
    {
        Start();
    }

    bool IsValid() const { return m_server.IsValid(); }
    std::string Url(const std::string& route) const { return m_server.Url(route); }
    std::string BaseUrl() const { return m_server.BaseUrl(); }
    const std::string& Payload() const { return m_server.Faults().Bytes().Bytes(); }
    std::size_t PacedSize() const
    {
        return std::min<std::size_t>(Payload().size(), payloadserver::FaultyPayload::kPacedBytes);
    }
    std::vector<httplib::Params> Events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void ClearEvents()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }
    int Port() const { return m_server.Port(); }
    int Hits(const std::string& route) { return m_server.Hits(route); }
    // "Range;If-Range" of each GET of `route`, "-" for a header not sent, joined by " | ".
    std::string Asked(const std::string& route)
    {
        std::string joined;
        for (const std::string& one : m_server.Asked(route))
            joined += (joined.empty() ? "" : " | ") + one;
        return joined;
    }
    void ClearHits() { m_server.ClearHits(); }
    // The payload as the "changed" route serves it after its first answer.
    const std::string& ChangedPayload()
    {
        std::lock_guard lock(m_mutex);
        if (m_changed.empty())
            m_server.Faults().Bytes().Read(0, Payload().size(), m_changed, true);
        return m_changed;
    }
    // The "kept" route's ETag and outage (0: none; `hold`: connections stay open without
    // sending); the count of bytes toward the outage starts again.
    void SetKept(std::string etag, std::uint64_t outageAfter, bool hold)
    {
        m_server.Faults().SetOutage(std::move(etag), outageAfter, hold);
    }
    // The Range of each GET of `route`, sorted; "-" for none.
    std::vector<std::string> Ranges(const std::string& route)
    {
        std::vector<std::string> ranges;
        for (const std::string& one : m_server.Asked(route))
            ranges.push_back(one.substr(0, one.find(';')));
        std::sort(ranges.begin(), ranges.end());
        return ranges;
    }
    // Payload bytes handed to the connections of the ranged routes.
    std::uint64_t Served() { return m_server.Faults().Served(); }

    static constexpr std::size_t kDropEvery = 1024 * 1024;
    static constexpr const char* kEtag = "\"v1-8m17\"";
    static constexpr const char* kLastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
    static constexpr const char* kChangedEtag = "\"v2-8m17\"";

private:
    static std::shared_ptr<const payloadserver::Payload> MakePayload(std::size_t size)
    {
        std::mt19937 random(7);
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        return payloadserver::Payload::FromBytes(std::move(bytes));
    }
    static payloadserver::Settings MakeSettings()
    {
        payloadserver::Settings settings;
        settings.etag = kEtag;
        settings.changedEtag = kChangedEtag;
        settings.lastModified = kLastModified;
        settings.redirectTo = "/ok/Setup.run";
        settings.dropEvery = kDropEvery;
        settings.paceMs = 1;  // the connections of a segmented download overlap
        return settings;
    }

    void Start()
    {
        // The usage events: every posted form is kept, decoded, for the test to look at.
        m_server.Http().Post("/v1/userop/add",
                             [this](const httplib::Request& req, httplib::Response& res) {
                                 {
                                     std::lock_guard lock(m_mutex);
                                     httplib::Params form;
                                     httplib::detail::parse_query_text(req.body, form);
                                     m_events.push_back(form);
                                 }
                                 res.set_content("{\"code\":0}", "application/json");
                             });
        m_server.Start();
    }

    std::mutex m_mutex;
    std::vector<httplib::Params> m_events;
    std::string m_changed;
    payloadserver::PayloadServer m_server;  // last: it stops before what its routes touch
};
