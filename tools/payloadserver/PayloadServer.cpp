/*
 * Builds a loopback test server over plain httplib or its TLS variant. Both public constructors go
 * through one private constructor, which registers a GET route per fault and a pre-routing hook.
 * The hook tallies each GET by its first path segment and records its Range and If-Range under
 * m_mutex. It then returns Unhandled so that the matching route still runs. Start binds a port of
 * the system's choosing and listens on m_thread. The destructor stops the faults, then the server,
 * then joins that thread.
 */
#include "tools/payloadserver/PayloadServer.h"

#include <utility>

namespace payloadserver {

PayloadServer::PayloadServer(std::shared_ptr<const Payload> payload, Settings settings,
                             std::string file)
    : PayloadServer(std::move(payload), std::move(settings), std::make_unique<httplib::Server>(),
                    "http", std::move(file))
{
}

PayloadServer::PayloadServer(std::shared_ptr<const Payload> payload, Settings settings, X509* cert,
                             EVP_PKEY* key, std::string file)
    : PayloadServer(std::move(payload), std::move(settings),
                    std::make_unique<httplib::SSLServer>(cert, key), "https", std::move(file))
{
}

PayloadServer::PayloadServer(std::shared_ptr<const Payload> payload, Settings settings,
                             std::unique_ptr<httplib::Server> server, const char* scheme,
                             std::string file)
    : m_faults(std::move(payload), std::move(settings)),
      m_pServer(std::move(server)),
      m_strScheme(scheme),
      m_strFile(std::move(file))
{
    for (const Fault fault : AllFaults()) {
        // Routes are patterns: a dot in the file's name stands for itself.
        std::string path = "/" + std::string(NameOf(fault)) + "/";
        for (const char c : m_strFile)
            path += c == '.' ? std::string("\\.") : std::string(1, c);
        m_pServer->Get(path,
                       [this, fault](const httplib::Request& request, httplib::Response& response) {
                           m_faults.Serve(fault, request, response);
                       });
    }
    // Every GET counts for its route, the first segment of its path, and its Range and
    // If-Range are kept.
    m_pServer->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        if (request.method == "GET") {
            const auto end = request.path.find('/', 1);
            // For "/slow/Setup.run" end is 5 and the route is "slow"; with no second slash the
            // whole rest of the path is taken.
            const std::string route =
                request.path.substr(1, end == std::string::npos ? end : end - 1);
            const auto header = [&request](const char* name) {
                return request.has_header(name) ? request.get_header_value(name) : std::string("-");
            };
            std::lock_guard lock(m_mutex);
            ++m_hits[route];
            m_asked[route].push_back(header("Range") + ";" + header("If-Range"));
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

bool PayloadServer::Start()
{
    m_nPort = m_pServer->bind_to_any_port("127.0.0.1");
    if (m_nPort <= 0)
        return false;
    // Spins until the listener runs, so that a request sent right after Start is accepted.
    m_thread = std::thread([this] { m_pServer->listen_after_bind(); });
    while (!m_pServer->is_running())
        std::this_thread::yield();
    return true;
}

PayloadServer::~PayloadServer()
{
    m_faults.Stop();
    // The thread is joined before the members are destroyed, because the handlers capture this.
    m_pServer->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string PayloadServer::BaseUrl() const
{
    return m_strScheme + "://127.0.0.1:" + std::to_string(m_nPort);
}

std::string PayloadServer::Url(const std::string& route) const
{
    return BaseUrl() + "/" + route + "/" + m_strFile;
}

int PayloadServer::Hits(const std::string& route)
{
    std::lock_guard lock(m_mutex);
    // operator[] inserts a zero entry for a route never seen, so an unknown route reports 0.
    return m_hits[route];
}

std::vector<std::string> PayloadServer::Asked(const std::string& route)
{
    std::lock_guard lock(m_mutex);
    return m_asked[route];
}

void PayloadServer::ClearHits()
{
    {
        std::lock_guard lock(m_mutex);
        m_hits.clear();
        m_asked.clear();
    }
    // Called after the lock is released; FaultyPayload's own counts are cleared separately.
    m_faults.ClearCounts();
}

}  // namespace payloadserver
