// Several connections must be several TCP connections. Against nginx over TLS with HTTP/2
// offered, a client that multiplexes puts later ranges as streams on a connection that is still
// busy, so the "connections" share one congestion window and one loss stalls them all. nginx
// (Debian's nginx-light, started here with a config of its own) logs every request with its
// connection number and its time: the ranged requests use at least as many TCP
// connections as the result names, and no connection carries two of them at once.
//
// The test authority is trusted only inside this process's mount namespace, where it is
// bind-mounted over the system's bundle (so the test needs root, as CI has).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/Download.h"
#include "tests/support/PortProbe.h"
#include "tests/support/Sha256Hex.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestFiles.h"

using namespace download;

namespace {

// Two connections and a file of three pieces: the connection that is not slowed down asks for
// a second range while the first connection is still busy with its own.
constexpr int kConnections = 2;
constexpr std::size_t kPayloadSize = 40u * 1024 * 1024 + 3;

// Set up in main, before any thread exists.
struct Pki
{
    std::string folder;
    std::string error;
};
Pki g_pki;

// One line of the access log.
struct Logged
{
    long connection = 0;
    int status = 0;
    std::string range;
    double start = 0, end = 0;  // seconds
    std::string protocol;
};

std::vector<Logged> ReadLog(const std::string& path)
{
    std::vector<Logged> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        // connection status "range" msec request_time protocol
        std::istringstream line(text);
        Logged logged;
        double took = 0;
        line >> logged.connection >> logged.status >> std::quoted(logged.range) >> logged.end >>
            took >> logged.protocol;
        if (!line)
            continue;
        logged.start = logged.end - took;
        lines.push_back(logged);
    }
    return lines;
}

// nginx on 127.0.0.1 over TLS with HTTP/2, serving one folder; the requests for the file's
// first range are held to 8 MiB/s, so that range is the last to finish.
class Nginx
{
public:
    explicit Nginx(const std::string& folder) : m_strFolder(folder)
    {
        m_nPort = FreePort();
        std::ofstream(folder + "/nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << folder << "/nginx.pid;\n"
            << "error_log " << folder << "/error.log;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n"
            << "  default_type application/octet-stream;\n"
            << "  client_body_temp_path " << folder << "/body;\n"
            << "  proxy_temp_path " << folder << "/proxy;\n"
            << "  fastcgi_temp_path " << folder << "/fastcgi;\n"
            << "  uwsgi_temp_path " << folder << "/uwsgi;\n"
            << "  scgi_temp_path " << folder << "/scgi;\n"
            << "  log_format ranged '$connection $status \"$http_range\" $msec $request_time "
               "$server_protocol';\n"
            << "  map $http_range $range_rate { \"~^bytes=0-\" 8m; default 0; }\n"
            << "  server {\n"
            << "    listen 127.0.0.1:" << m_nPort << " ssl http2;\n"
            << "    ssl_certificate " << folder << "/server.pem;\n"
            << "    ssl_certificate_key " << folder << "/server.key;\n"
            << "    root " << folder << "/serve;\n"
            << "    access_log " << folder << "/access.log ranged;\n"
            << "    limit_rate $range_rate;\n"
            << "  }\n"
            << "}\n";
        m_pid = fork();
        if (m_pid == 0) {
            const std::string conf = folder + "/nginx.conf";
            const std::string errors = folder + "/error.log";
            for (const char* nginx : {"/usr/sbin/nginx", "nginx"})
                execlp(nginx, "nginx", "-q", "-e", errors.c_str(), "-p", folder.c_str(), "-c",
                       conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_pid > 0 && !Accepts(m_nPort) && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;  // it ended: no nginx, or a config it refused
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Nginx()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool Running() const { return m_pid > 0 && Accepts(m_nPort); }
    std::string Url(const std::string& name) const
    {
        return "https://127.0.0.1:" + std::to_string(m_nPort) + "/" + name;
    }
    std::string ErrorLog() const { return ReadFile(m_strFolder + "/error.log"); }
    std::string LogText() const { return ReadFile(m_strFolder + "/access.log"); }
    // The log once it holds `count` lines (nginx writes a line as each request ends), or as it
    // is after ten seconds.
    std::vector<Logged> Log(std::size_t count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<Logged> lines = ReadLog(m_strFolder + "/access.log");
        while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            lines = ReadLog(m_strFolder + "/access.log");
        }
        return lines;
    }

private:
    std::string m_strFolder;
    int m_nPort = 0;
    pid_t m_pid = -1;
};

class NoProgress : public download::ProgressSink
{
public:
    bool Progress(std::uint64_t, std::uint64_t) override { return true; }
};

TEST(ConnectionPerRange, RangedRequestsOverHttp2NeverShareATcpConnection)
{
    ASSERT_EQ(g_pki.error, "");
    const std::string& folder = g_pki.folder;
    std::string payload(kPayloadSize, '\0');
    std::mt19937 random(11);
    for (char& c : payload)
        c = static_cast<char>(random());
    ASSERT_EQ(mkdir((folder + "/serve").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/out").c_str(), 0700), 0);
    std::ofstream(folder + "/serve/Setup.run", std::ios::binary) << payload;

    Nginx nginx(folder);
    ASSERT_TRUE(nginx.Running()) << "nginx did not start (scripts/setup installs nginx-light):\n"
                                 << nginx.ErrorLog();

    download::Library library;
    download::Request request;
    request.payload.url = nginx.Url("Setup.run");
    request.targetPath = folder + "/out/Setup.run";
    request.payload.size = payload.size();
    request.payload.sha256 = Sha256Hex(payload);
    request.tuning.connections = kConnections;
    NoProgress progress;
    CancelToken cancel;
    const download::Result result = download::Run(request, progress, cancel);
    ASSERT_EQ(result.outcome, download::Result::Outcome::Complete) << result.FailureLine();
    EXPECT_TRUE(ReadFile(request.targetPath) == payload) << "the file differs from the payload";
    EXPECT_EQ(result.connections, kConnections);

    // The first plain GET and one line per ranged request.
    const std::vector<Logged> log = nginx.Log(static_cast<std::size_t>(result.attempts));
    ASSERT_EQ(log.size(), static_cast<std::size_t>(result.attempts)) << nginx.LogText();
    // nginx logs a missing Range as "-".
    const auto first =
        std::find_if(log.begin(), log.end(), [](const Logged& line) { return line.range == "-"; });
    ASSERT_NE(first, log.end());
    EXPECT_EQ(first->protocol, "HTTP/2.0") << "HTTP/2 was not offered, or not taken";

    std::map<long, std::vector<Logged>> byConnection;
    for (const Logged& line : log) {
        if (line.status == 206)
            byConnection[line.connection].push_back(line);
    }
    EXPECT_GT(log.size() - 1, static_cast<std::size_t>(kConnections))
        << "no connection asked for a second range";
    // A connection cut short by a take-over may open a new one for its next range, so there may
    // be more, never fewer.
    EXPECT_GE(byConnection.size(), static_cast<std::size_t>(result.connections)) << nginx.LogText();
    for (auto& [connection, lines] : byConnection) {
        std::sort(lines.begin(), lines.end(),
                  [](const Logged& a, const Logged& b) { return a.start < b.start; });
        for (std::size_t k = 1; k < lines.size(); ++k) {
            // Times are in milliseconds: a request that follows another may seem to start up to
            // two of them before the other ended.
            EXPECT_GE(lines[k].start, lines[k - 1].end - 0.002)
                << "connection " << connection << " carried \"" << lines[k - 1].range << "\" and \""
                << lines[k].range << "\" at once\n"
                << nginx.LogText();
        }
    }
}

// Before any thread exists: a mount namespace of the test's own, where the system's bundle of
// authorities is the test authority alone, and the server's certificate and key for nginx.
void TrustTestAuthorityPrivately()
{
    const PKey authorityKey = NewTestKey();
    const PKey serverKey = NewTestKey();
    if (!authorityKey || !serverKey) {
        g_pki.error = "cannot make the test keys";
        return;
    }
    const Certificate authority = IssueTestCertificate(authorityKey.get(), "Vantora test authority",
                                                       nullptr, authorityKey.get(), true);
    const Certificate server =
        authority ? IssueTestCertificate(serverKey.get(), "127.0.0.1", authority.get(),
                                         authorityKey.get(), false)
                  : Certificate(nullptr, &X509_free);
    if (!server) {
        g_pki.error = "cannot issue the test certificates";
        return;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(key.get(), serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* keyText = nullptr;
    const long keyLength = BIO_get_mem_data(key.get(), &keyText);
    std::ofstream(g_pki.folder + "/server.key") << std::string(keyText, keyLength);
    std::ofstream(g_pki.folder + "/server.pem") << Pem(server.get());
    g_pki.error = TrustOnlyPrivately(authority.get(), g_pki.folder + "/authority.pem");
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    char folder[] = "/tmp/vantora-per-range-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    g_pki.folder = folder;
    TrustTestAuthorityPrivately();
    const int rc = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return rc;
}
