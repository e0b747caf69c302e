// An HTTP server on 127.0.0.1 with a port of the system's choosing, run on its own thread, that
// serves the download cases the worker meets: a payload with and without a length, errors,
// a redirect, a connection dropped halfway and an endless slow stream, and the misbehaviours a
// resuming download must survive: drops with Range support, drops without it, validators that
// do or do not allow a resume, a 206 that does not continue the file, 503 with Retry-After and a
// body without length that ends early. It counts the GETs of every route and keeps their Range.
// Over TLS, with a certificate the test made, it serves the same routes.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

class LoopbackServer
{
public:
    explicit LoopbackServer(std::size_t payloadSize = 8 * 1024 * 1024 + 17)
        : LoopbackServer(std::make_unique<httplib::Server>(), "http", payloadSize)
    {
    }
    LoopbackServer(X509* cert, EVP_PKEY* key, std::size_t payloadSize)
        : LoopbackServer(std::make_unique<httplib::SSLServer>(cert, key), "https", payloadSize)
    {
    }

private:
    LoopbackServer(std::unique_ptr<httplib::Server> server, const char* scheme,
                   std::size_t payloadSize)
        : m_pServer(std::move(server)), m_server(*m_pServer), m_strScheme(scheme)
    {
        std::mt19937 random(7);
        m_payload.resize(payloadSize);
        for (char& c : m_payload)
            c = static_cast<char>(random());

        m_server.Get("/ok/Setup.run", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(m_payload, "application/octet-stream");
        });
        m_server.Get("/empty/Setup.run", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "application/octet-stream");
        });
        m_server.Get("/404/Setup.run", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html>not here</html>", "text/html");
        });
        m_server.Get("/500/Setup.run", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("<html>broken</html>", "text/html");
        });
        m_server.Get("/302/Setup.run", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/ok/Setup.run");
        });
        m_server.Get("/nolength/Setup.run", [this](const httplib::Request&,
                                                   httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= m_payload.size()) {
                        sink.done();
                        return true;
                    }
                    const std::size_t n =
                        std::min<std::size_t>(64 * 1024, m_payload.size() - offset);
                    return sink.write(m_payload.data() + offset, n);
                });
        });
        m_server.Get(
            "/drophalf/Setup.run", [this](const httplib::Request&, httplib::Response& res) {
                res.set_content_provider(
                    m_payload.size(), "application/octet-stream",
                    [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        if (offset >= m_payload.size() / 2)
                            return false;  // closes the connection
                        const std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                        return sink.write(m_payload.data() + offset, n);
                    });
            });
        // The payload's first 2 MiB in 4 KiB blocks, 5 ms apart: several progress reports per
        // percent.
        m_server.Get("/paced/Setup.run", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                PacedSize(), "application/octet-stream",
                [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    const std::size_t n = std::min<std::size_t>(length, 4096);
                    return sink.write(m_payload.data() + offset, n);
                });
        });
        // 64 MiB announced, 16 KiB every 10 ms: runs far longer than any test waits.
        m_server.Get("/endless/Setup.run", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                64u * 1024 * 1024, "application/octet-stream",
                [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                    if (m_bStopping)
                        return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    const std::string block(std::min<std::size_t>(length, 16 * 1024), 'e');
                    return sink.write(block.data(), block.size());
                });
        });

        // Ranges with If-Range on a strong ETag; every answer is cut after kDropEvery bytes.
        m_server.Get("/flaky/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         ServeRanged(req, res, kDropEvery);
                     });
        // Ranges ignored: always the whole body with its length, cut at half.
        m_server.Get("/norange/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         IgnoreRange(req);
                         ServeCut(res, m_payload.size() / 2);
                     });
        // 503 with "Retry-After: 1" twice, then the payload.
        m_server.Get("/503twice/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         if (Hits("503twice") <= 2) {
                             res.status = 503;
                             res.set_header("Retry-After", "1");
                             res.set_content("busy", "text/plain");
                             return;
                         }
                         ServeRanged(req, res, 0);
                     });
        // 503 asking for a wait far longer than any test runs.
        m_server.Get("/503long/Setup.run", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_header("Retry-After", "30");
            res.set_content("busy", "text/plain");
        });
        // Validators that decide whether a retry may resume; each first answer is cut at half.
        // Only a Last-Modified: If-Range carries the date, and the Range is honoured.
        m_server.Get("/lastmod/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         ServeRanged(req, res, 0, {"", kLastModified}, FirstCutAtHalf("lastmod"));
                     });
        // Only a weak ETag: nothing to resume with, so no Range may be asked for.
        m_server.Get("/weaketag/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         ServeRanged(req, res, 0, {"W/\"v1\"", ""}, FirstCutAtHalf("weaketag"));
                     });
        // A strong ETag, but ranges ignored: the retry's answer is a whole 200.
        m_server.Get("/rangeto200/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         IgnoreRange(req);
                         ServeRanged(req, res, 0, {kEtag, ""}, FirstCutAtHalf("rangeto200"));
                     });
        // A strong ETag, and a 206 to a Range request that starts at byte 0 instead.
        m_server.Get("/badrange/Setup.run", [this](const httplib::Request& req,
                                                   httplib::Response& res) {
            if (req.has_header("Range")) {
                IgnoreRange(req);
                res.status = 206;
                res.set_header("ETag", kEtag);
                res.set_header("Content-Range", "bytes 0-" + std::to_string(m_payload.size() - 1) +
                                                    "/" + std::to_string(m_payload.size()));
                res.set_content(m_payload, "application/octet-stream");
                return;
            }
            ServeRanged(req, res, 0, {kEtag, ""}, FirstCutAtHalf("badrange"));
        });
        // A strong ETag; the first answer has no length and closes at half, a retry may resume.
        m_server.Get("/nolengthresume/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         if (Hits("nolengthresume") > 1) {
                             ServeRanged(req, res, 0, {kEtag, ""});
                             return;
                         }
                         IgnoreRange(req);
                         res.set_header("ETag", kEtag);
                         ServeWithoutLength(res, m_payload.size() / 2);
                     });
        // A weak ETag beside a Last-Modified; the first answer is cut at half. The date is no
        // validator for If-Range beside a weak ETag, so the retry must not ask for a Range.
        m_server.Get(
            "/weakdate/Setup.run", [this](const httplib::Request& req, httplib::Response& res) {
                ServeRanged(req, res, 0, {"W/\"v1\"", kLastModified}, FirstCutAtHalf("weakdate"));
            });
        // The whole payload without a length, then the connection is held open without a word.
        m_server.Get("/hold/Setup.run", [this](const httplib::Request& req,
                                               httplib::Response& res) {
            IgnoreRange(req);
            res.set_content_provider(
                "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= m_payload.size()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        return !m_bStopping.load();
                    }
                    return sink.write(m_payload.data() + offset,
                                      std::min<std::size_t>(64 * 1024, m_payload.size() - offset));
                });
        });
        // A strong ETag and a length, the first answer cut at half; the second answer is a 206
        // whose Content-Range is right but whose body, sent without a length, runs `extra` bytes
        // past it ("runover") or ends 11 bytes in ("short"). Later answers honour the Range.
        m_server.Get(
            "/runover/Setup.run", [this](const httplib::Request& req, httplib::Response& res) {
                ServeLyingRange(req, res, "runover",
                                m_payload.substr(m_payload.size() / 2) + std::string(1000, 'x'));
            });
        m_server.Get(
            "/short/Setup.run", [this](const httplib::Request& req, httplib::Response& res) {
                ServeLyingRange(req, res, "short", m_payload.substr(m_payload.size() / 2, 11));
            });

        // For downloads over several connections: "Accept-Ranges: bytes" and a strong ETag on
        // every answer, each paced so that the connections overlap.
        // Every Range honoured.
        m_server.Get("/ranges/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         ServeSegmentable(req, res, m_payload, kEtag, true, 0);
                     });
        // No Range honoured: always the whole body.
        m_server.Get("/refuse/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         ServeSegmentable(req, res, m_payload, kEtag, false, 0);
                     });
        // Only the first request with a Range is honoured.
        m_server.Get("/firstrange/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         bool honour = true;
                         if (req.has_header("Range")) {
                             std::lock_guard lock(m_mutex);
                             honour = m_nRangesSeen++ == 0;
                         }
                         ServeSegmentable(req, res, m_payload, kEtag, honour, 0);
                     });
        // Every Range honoured, every answer cut after kDropEvery bytes.
        m_server.Get("/cutranges/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         ServeSegmentable(req, res, m_payload, kEtag, true, kDropEvery);
                     });
        // Every Range honoured, but a third request at the same time gets a 503.
        m_server.Get(
            "/busy2/Setup.run", [this](const httplib::Request& req, httplib::Response& res) {
                if (++m_nActive > 2) {
                    --m_nActive;
                    IgnoreRange(req);  // the library would cut the text to the Range: a 416
                    res.status = 503;
                    res.set_header("Retry-After", "1");
                    res.set_content("busy", "text/plain");
                    return;
                }
                ServeSegmentable(req, res, m_payload, kEtag, true, 0,
                                 std::shared_ptr<void>(nullptr, [this](void*) { --m_nActive; }));
            });
        // Every Range honoured, but the one from byte 0 ten times slower than the others.
        m_server.Get(
            "/slowfirst/Setup.run", [this](const httplib::Request& req, httplib::Response& res) {
                const bool first = req.get_header_value("Range").rfind("bytes=0-", 0) == 0;
                ServeSegmentable(req, res, m_payload, kEtag, true, 0, nullptr, first ? 10 : 1);
            });
        // Ranges offered, but every request with a Range gets a 503 without Retry-After.
        m_server.Get("/busyall/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         if (req.has_header("Range")) {
                             IgnoreRange(req);
                             res.status = 503;
                             res.set_content("busy", "text/plain");
                             return;
                         }
                         ServeSegmentable(req, res, m_payload, kEtag, true, 0);
                     });
        // The file changes after the first answer: later answers carry another ETag and other
        // bytes, so an If-Range with the first ETag gets the whole new file.
        m_server.Get("/changed/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         if (Hits("changed") == 1)
                             ServeSegmentable(req, res, m_payload, kEtag, true, 0);
                         else
                             ServeSegmentable(req, res, ChangedPayload(), kChangedEtag, true, 0);
                     });

        // A payload that outlives its client: every Range honoured while If-Range names the
        // route's present ETag (SetKept changes it, as replacing the file on the server would).
        // With an outage set, the route goes down for good once that many payload bytes went out
        // in all: the answer in flight ends there and later ones send no byte; a held outage
        // keeps each connection open, sending nothing, instead of closing it.
        m_server.Get(
            "/kept/Setup.run", [this](const httplib::Request& req, httplib::Response& res) {
                std::string etag;
                int generation = 0;
                {
                    std::lock_guard lock(m_mutex);
                    etag = m_kept.etag;
                    generation = m_kept.generation;
                }
                res.set_header("Accept-Ranges", "bytes");
                res.set_header("ETag", etag);
                if (req.has_header("If-Range") && req.get_header_value("If-Range") != etag)
                    IgnoreRange(req);
                res.set_content_provider(
                    m_payload.size(), "application/octet-stream",
                    [this, generation](std::size_t offset, std::size_t length,
                                       httplib::DataSink& sink) {
                        std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                        for (;;) {
                            if (m_bStopping)
                                return false;
                            std::unique_lock lock(m_mutex);
                            if (m_kept.generation != generation)
                                return false;  // an answer held from before SetKept
                            if (m_kept.outageAfter == 0 || m_kept.sent < m_kept.outageAfter) {
                                if (m_kept.outageAfter > 0)
                                    n = std::min<std::size_t>(n, m_kept.outageAfter - m_kept.sent);
                                m_kept.sent += n;
                                m_nServed += n;
                                break;
                            }
                            if (!m_kept.hold)
                                return false;  // closes the connection
                            lock.unlock();
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        }
                        return sink.write(m_payload.data() + offset, n);
                    });
            });

        // A strong ETag and ranges offered on a length of 2^50 bytes, of which a few come.
        m_server.Get("/huge/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         IgnoreRange(req);
                         res.set_header("Accept-Ranges", "bytes");
                         res.set_header("ETag", kEtag);
                         res.set_content_provider(
                             std::size_t{1} << 50, "application/octet-stream",
                             [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0)
                                     return false;
                                 return sink.write(m_payload.data(), 4096);
                             });
                     });
        // The payload announced, 10 bytes every 100 ms: alive, but far too slow to ever end.
        m_server.Get(
            "/trickle/Setup.run", [this](const httplib::Request& req, httplib::Response& res) {
                IgnoreRange(req);
                res.set_content_provider(
                    m_payload.size(), "application/octet-stream",
                    [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        if (m_bStopping || offset >= 3000)
                            return false;  // about 30 s: longer than any right answer takes
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        return sink.write(m_payload.data() + offset, 10);
                    });
            });
        // Ranges offered under a strong ETag; every ranged answer is a 206 that fits the range
        // exactly but carries the ETag weakened and the bytes of another version.
        m_server.Get(
            "/weak206/Setup.run", [this](const httplib::Request& req, httplib::Response& res) {
                if (!req.has_header("Range")) {
                    ServeSegmentable(req, res, m_payload, kEtag, false, 0);
                    return;
                }
                // The If-Range is not checked, as a cache that weakened the tag might not.
                const std::string& other = ChangedPayload();
                res.set_header("ETag", std::string("W/") + kEtag);
                res.set_content_provider(
                    other.size(), "application/octet-stream",
                    [&other](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        return sink.write(other.data() + offset,
                                          std::min<std::size_t>(length, 64 * 1024));
                    });
            });

        // No length, no chunks: the body ends where the server closes, here at half.
        m_server.Get("/truncated/Setup.run",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         IgnoreRange(req);
                         ServeWithoutLength(res, m_payload.size() / 2);
                     });

        // The usage events: every posted form is kept, decoded, for the test to look at.
        m_server.Post("/v1/userop/add",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          {
                              std::lock_guard lock(m_mutex);
                              httplib::Params form;
                              httplib::detail::parse_query_text(req.body, form);
                              m_events.push_back(form);
                          }
                          res.set_content("{\"code\":0}", "application/json");
                      });

        // Every GET counts for its route, the first segment of its path, and its Range and
        // If-Range are kept.
        m_server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            if (req.method == "GET") {
                const auto end = req.path.find('/', 1);
                const std::string route =
                    req.path.substr(1, end == std::string::npos ? end : end - 1);
                Count(route);
                std::lock_guard lock(m_mutex);
                m_asked[route].push_back(AskedFor(req));
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

        m_nPort = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (m_nPort > 0 && !m_server.is_running())
            std::this_thread::yield();
    }

public:
    ~LoopbackServer()
    {
        m_bStopping = true;
        m_server.stop();
        m_thread.join();
    }

    bool IsValid() const { return m_server.is_valid() && m_nPort > 0; }
    std::string Url(const std::string& route) const
    {
        return BaseUrl() + "/" + route + "/Setup.run";
    }
    std::string BaseUrl() const { return m_strScheme + "://127.0.0.1:" + std::to_string(m_nPort); }
    const std::string& Payload() const { return m_payload; }
    std::size_t PacedSize() const
    {
        return std::min<std::size_t>(m_payload.size(), 2 * 1024 * 1024);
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
    int Port() const { return m_nPort; }
    int Hits(const std::string& route)
    {
        std::lock_guard lock(m_mutex);
        return m_hits[route];
    }
    // "Range;If-Range" of each GET of `route`, "-" for a header not sent, joined by " | ".
    std::string Asked(const std::string& route)
    {
        std::lock_guard lock(m_mutex);
        std::string joined;
        for (const std::string& one : m_asked[route])
            joined += (joined.empty() ? "" : " | ") + one;
        return joined;
    }
    void ClearHits()
    {
        std::lock_guard lock(m_mutex);
        m_hits.clear();
        m_asked.clear();
        m_nServed = 0;
        m_nRangesSeen = 0;
    }
    // The payload as the "changed" route serves it after its first answer.
    const std::string& ChangedPayload()
    {
        std::lock_guard lock(m_mutex);
        if (m_changed.empty()) {
            m_changed = m_payload;
            for (std::size_t k = 0; k < m_changed.size(); k += 4096)
                m_changed[k] = static_cast<char>(~m_changed[k]);
        }
        return m_changed;
    }
    // The "kept" route's ETag and outage (0: none; `hold`: connections stay open without
    // sending); the count of bytes toward the outage starts again.
    void SetKept(std::string etag, std::uint64_t outageAfter, bool hold)
    {
        std::lock_guard lock(m_mutex);
        m_kept = KeptRoute{std::move(etag), outageAfter, hold, 0, m_kept.generation + 1};
    }
    // The Range of each GET of `route`, sorted; "-" for none.
    std::vector<std::string> Ranges(const std::string& route)
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> ranges;
        for (const std::string& one : m_asked[route])
            ranges.push_back(one.substr(0, one.find(';')));
        std::sort(ranges.begin(), ranges.end());
        return ranges;
    }
    // Payload bytes handed to the connections of the ranged routes.
    std::uint64_t Served()
    {
        std::lock_guard lock(m_mutex);
        return m_nServed;
    }

    static constexpr std::size_t kDropEvery = 1024 * 1024;
    static constexpr const char* kEtag = "\"v1-8m17\"";
    static constexpr const char* kLastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
    static constexpr const char* kChangedEtag = "\"v2-8m17\"";

private:
    int Count(const std::string& route)
    {
        std::lock_guard lock(m_mutex);
        return ++m_hits[route];
    }

    // The library cuts the body to the request's Range after the handler; a request whose
    // If-Range no longer matches, or a route that ignores ranges, must get the whole body.
    static void IgnoreRange(const httplib::Request& req)
    {
        const_cast<httplib::Request&>(req).ranges.clear();
    }

    static std::string AskedFor(const httplib::Request& req)
    {
        const auto header = [&req](const char* name) {
            return req.has_header(name) ? req.get_header_value(name) : std::string("-");
        };
        return header("Range") + ";" + header("If-Range");
    }

    // The first GET of `route` is cut at half, the later ones are whole.
    std::size_t FirstCutAtHalf(const std::string& route)
    {
        return Hits(route) == 1 ? m_payload.size() / 2 : 0;
    }

    struct Validators
    {
        std::string etag;
        std::string lastModified;
    };

    // The payload with its validators; Range honoured when If-Range matches one of them (or is
    // absent); each answer cut after `dropEvery` bytes, and the whole answer after `cut` bytes
    // of the payload (0: never).
    void ServeRanged(const httplib::Request& req, httplib::Response& res, std::size_t dropEvery,
                     const Validators& validators = {kEtag, kLastModified}, std::size_t cut = 0)
    {
        if (!validators.etag.empty())
            res.set_header("ETag", validators.etag);
        if (!validators.lastModified.empty())
            res.set_header("Last-Modified", validators.lastModified);
        if (req.has_header("If-Range")) {
            const std::string asked = req.get_header_value("If-Range");
            if (asked != validators.etag && asked != validators.lastModified)
                IgnoreRange(req);
        }
        auto sent = std::make_shared<std::size_t>(0);
        res.set_content_provider(
            m_payload.size(), "application/octet-stream",
            [this, sent, dropEvery, cut](std::size_t offset, std::size_t length,
                                         httplib::DataSink& sink) {
                std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                if (cut > 0) {
                    if (offset >= cut)
                        return false;  // closes the connection mid-body
                    n = std::min(n, cut - offset);
                }
                if (dropEvery > 0) {
                    if (*sent >= dropEvery)
                        return false;  // closes the connection mid-body
                    n = std::min(n, dropEvery - *sent);
                }
                *sent += n;
                {
                    std::lock_guard lock(m_mutex);
                    m_nServed += n;
                }
                return sink.write(m_payload.data() + offset, n);
            });
    }

    // `body` with "Accept-Ranges: bytes" and `etag`; a Range honoured when `honour` and the
    // If-Range (if any) is `etag`, else the whole body; each answer cut after `dropEvery` bytes
    // (0: never); 64 KiB every `paceMs` milliseconds at most. `hold` lives as long as the answer.
    void ServeSegmentable(const httplib::Request& req, httplib::Response& res,
                          const std::string& body, const std::string& etag, bool honour,
                          std::size_t dropEvery, std::shared_ptr<void> hold = nullptr,
                          int paceMs = 1)
    {
        res.set_header("Accept-Ranges", "bytes");
        res.set_header("ETag", etag);
        if (!honour || (req.has_header("If-Range") && req.get_header_value("If-Range") != etag))
            IgnoreRange(req);
        auto sent = std::make_shared<std::size_t>(0);
        const std::string* data = &body;
        res.set_content_provider(
            body.size(), "application/octet-stream",
            [this, data, sent, dropEvery, hold, paceMs](std::size_t offset, std::size_t length,
                                                        httplib::DataSink& sink) {
                if (m_bStopping)
                    return false;
                std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                if (dropEvery > 0) {
                    if (*sent >= dropEvery)
                        return false;  // closes the connection mid-body
                    n = std::min(n, dropEvery - *sent);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
                *sent += n;
                {
                    std::lock_guard lock(m_mutex);
                    m_nServed += n;
                }
                return sink.write(data->data() + offset, n);
            });
    }

    // The second GET of `route` gets a 206 for the rest of the payload from its half, with that
    // Content-Range, but the body `body` without a length; the others are served honestly.
    void ServeLyingRange(const httplib::Request& req, httplib::Response& res,
                         const std::string& route, std::string body)
    {
        if (Hits(route) != 2) {
            ServeRanged(req, res, 0, {kEtag, ""}, FirstCutAtHalf(route));
            return;
        }
        IgnoreRange(req);
        const std::size_t half = m_payload.size() / 2;
        res.status = 206;
        res.set_header("ETag", kEtag);
        res.set_header("Content-Range", "bytes " + std::to_string(half) + "-" +
                                            std::to_string(m_payload.size() - 1) + "/" +
                                            std::to_string(m_payload.size()));
        auto shared = std::make_shared<std::string>(std::move(body));
        res.set_content_provider(
            "application/octet-stream", [shared](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= shared->size()) {
                    sink.done();
                    return true;
                }
                return sink.write(shared->data() + offset,
                                  std::min<std::size_t>(64 * 1024, shared->size() - offset));
            });
    }

    // The payload's first `end` bytes without a length: the body ends where the server closes.
    void ServeWithoutLength(httplib::Response& res, std::size_t end)
    {
        res.set_content_provider(
            "application/octet-stream", [this, end](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= end) {
                    sink.done();
                    return true;
                }
                return sink.write(m_payload.data() + offset,
                                  std::min<std::size_t>(64 * 1024, end - offset));
            });
    }

    // The whole payload announced, the connection closed after `cut` bytes.
    void ServeCut(httplib::Response& res, std::size_t cut)
    {
        res.set_content_provider(
            m_payload.size(), "application/octet-stream",
            [this, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset >= cut)
                    return false;
                return sink.write(m_payload.data() + offset,
                                  std::min<std::size_t>({length, 64 * 1024, cut - offset}));
            });
    }

    std::string m_payload;
    std::unique_ptr<httplib::Server> m_pServer;
    httplib::Server& m_server;
    std::string m_strScheme;
    int m_nPort = -1;
    std::atomic<bool> m_bStopping{false};
    std::mutex m_mutex;
    std::vector<httplib::Params> m_events;
    std::map<std::string, int> m_hits;
    std::map<std::string, std::vector<std::string>> m_asked;
    std::uint64_t m_nServed = 0;
    int m_nRangesSeen = 0;
    std::atomic<int> m_nActive{0};
    std::string m_changed;
    struct KeptRoute
    {
        std::string etag = kEtag;
        std::uint64_t outageAfter = 0;
        bool hold = false;
        std::uint64_t sent = 0;
        int generation = 0;
    };
    KeptRoute m_kept;
    std::thread m_thread;
};
