// ServiceClient::Call against a real HTTP server on 127.0.0.1 in this process.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/ServiceClient.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kShortLimit = 1;  // seconds, for the calls that are meant to wait
constexpr std::int32_t kLimit = 10;      // for the calls that are not

// windowBits of 15 + 16 selects the gzip wrapper instead of the zlib one, which a Content-Encoding
// of gzip requires.
std::string Gzip(const std::string& plain)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound gives an upper bound on the output, so one deflate call with Z_FINISH always
    // completes; the resize below trims the spare bytes.
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What the server saw of the last POST; written on the server's threads.
struct SeenRequest
{
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
};

// Runs a real HTTP server on a free loopback port on its own thread, with one handler for POSTs to
// any path. The handler records each request and counts it under m_mutex, then calls the current
// responder. Tests set the responder with OnPost and read back Seen and Hits. TearDown releases
// any stalled handler before stopping the server.
class TransportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Responder respond;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_seen = SeenRequest{req.method, req.path, req.body, req.headers};
                ++m_hits;
                // The responder is copied under the lock but called outside it, because a
                // responder that calls StallUntilTearDown locks the same non-recursive mutex and
                // would deadlock.
                respond = m_respond;
            }
            if (respond) {
                respond(req, res);
            }
        });
        // bind_to_any_port lets the system choose a free port and returns it; a failure gives a
        // non-positive value.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(m_port, 0);
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Stopping a server whose loop has not begun would leave the loop running: wait for it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!m_server.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(m_server.is_running());
    }

    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Releasing stalled handlers must come before stop and join, otherwise join could wait
            // out the 30-second stall.
            m_release = true;
        }
        m_released.notify_all();
        m_server.stop();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    ServiceClient Client(std::string baseUrl = {})
    {
        // Same credentials and fixed clock as the signing tests, so SignRequest in a test rebuilds
        // the very body that was sent.
        ServiceClient client("KmsTzRbNyHqLfPx", "Tq4NfJw8RzKc2HbYm6PsVd3GxLe9UaZt",
                             baseUrl.empty() ? BaseUrl() : baseUrl);
        client.SetClockForTesting([] { return std::time_t{1420070400}; });
        return client;
    }

    using Responder = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Replaces the answer to every POST; each request is recorded first.
    void OnPost(Responder respond)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_respond = std::move(respond);
    }

    SeenRequest Seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

    int Hits()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_hits;
    }

    // Blocks a server thread until the test ends (bounded, so a broken test cannot hang).
    void StallUntilTearDown()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns once TearDown sets m_release or after 30 s; the wait releases m_mutex so other
        // handlers and the test can still record and read.
        m_released.wait_for(lock, 30s, [this] { return m_release; });
    }

    httplib::Server m_server;
    int m_port = 0;

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_release = false;
    SeenRequest m_seen;
    int m_hits = 0;
    Responder m_respond;
};

TEST_F(TransportTest, RequestOnTheWire)
{
    // A fixed reply for every row; the rows check only what arrived on the server side.
    OnPost([](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"code\":0}", "application/octet-stream");
    });
    const struct
    {
        const char* name;
        std::u16string path;
        std::string wirePath;
        std::u16string params;
    } rows[] = {
        {"plain path", u"v1/userop/add", "/v1/userop/add",
         u"type=0&code=S2_d01&remark=mac=00-1A-2B-3C-4D-5E,channel=0"},
        {"leading slash kept as a double slash", u"/v1/userop/add", "//v1/userop/add", u"k=v"},
        {"no parameters", u"v1/version/return_version", "/v1/version/return_version", u""},
    };
    ServiceClient client = Client();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string reply;
        ASSERT_EQ(client.Call(reply, kLimit, row.path, row.params), CURLE_OK);
        EXPECT_EQ(reply, "{\"code\":0}");
        const SeenRequest seen = Seen();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.path, row.wirePath);
        // With the fixed clock, signing again gives the same body that went out.
        const std::string body = client.SignRequest(row.path, u"POST", row.params);
        EXPECT_EQ(seen.body, body);
        auto header = [&seen](const char* name) {
            const auto it = seen.headers.find(name);
            return it == seen.headers.end() ? std::string("<none>") : it->second;
        };
        EXPECT_EQ(header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(header("Content-Length"), std::to_string(body.size()));
        EXPECT_EQ(header("Accept-Encoding"), "gzip");
        // No User-Agent, Cookie or Authorization header may be sent.
        EXPECT_EQ(seen.headers.count("User-Agent"), 0u);
        EXPECT_EQ(seen.headers.count("Cookie"), 0u);
        EXPECT_EQ(seen.headers.count("Authorization"), 0u);
    }
}

TEST_F(TransportTest, CallerLearnsTheTimeStampItsRequestWasSignedWith)
{
    OnPost([](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    // A clock that moves on at every reading: the stamp handed back must be the one this very
    // request carried, also where the 32-bit stamp turns negative.
    ServiceClient client = Client();
    // The clock starts at 2^31 - 2 and moves on at each reading; the third call's stamp reads
    // 2^31, which prints as -2147483648 in 32 bits.
    std::time_t now = std::time_t{2147483646};
    client.SetClockForTesting([&now] { return now++; });
    for (const char* expected : {"2147483646", "2147483647", "-2147483648"}) {
        SCOPED_TRACE(expected);
        std::string reply, stamp = "left over";
        ASSERT_EQ(client.Call(reply, kLimit, u"v1/version/return_version", u"", &stamp), CURLE_OK);
        EXPECT_EQ(stamp, expected);
        httplib::Params form;
        // The stamp in the body that was sent must equal the one handed back.
        httplib::detail::parse_query_text(Seen().body, form);
        ASSERT_EQ(form.count("time_stamp"), 1u);
        EXPECT_EQ(form.find("time_stamp")->second, stamp);
    }

    // Before any request is signed there is no stamp to learn.
    std::string reply, stamp = "left over";
    // A timeout of 0 is refused before signing, and stamp is emptied rather than keeping "left
    // over".
    EXPECT_EQ(client.Call(reply, 0, u"v1/version/return_version", u"", &stamp),
              CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_TRUE(stamp.empty());
}

TEST_F(TransportTest, OldReplyTextIsReplaced)
{
    OnPost([](const httplib::Request&, httplib::Response& res) {
        res.set_content("new", "application/octet-stream");
    });
    // The reply is replaced, not appended to, even when the old text is longer.
    std::string reply = "old text that is longer than the new reply";
    ASSERT_EQ(Client().Call(reply, kLimit, u"v1/version/return_version", u""), CURLE_OK);
    EXPECT_EQ(reply, "new");
}

TEST_F(TransportTest, ErrorStatusIsDeliveredLikeAnyReply)
{
    const std::string html = "<html><body><h1>404 Not Found</h1></body></html>";
    OnPost([html](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content(html, "text/html");
    });
    std::string reply;
    // An HTTP error status is not turned into a failure code; the caller gets the error page as
    // the reply.
    EXPECT_EQ(Client().Call(reply, kLimit, u"v1/version/return_version", u""), CURLE_OK);
    EXPECT_EQ(reply, html);
}

TEST_F(TransportTest, RedirectIsNotFollowed)
{
    OnPost([this](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/moved") {
            res.status = 302;
            res.set_header("Location", BaseUrl() + "/target");
            res.set_content("moved", "application/octet-stream");
        } else {
            res.set_content("followed", "application/octet-stream");
        }
    });
    std::string reply;
    EXPECT_EQ(Client().Call(reply, kLimit, u"moved", u""), CURLE_OK);
    EXPECT_EQ(reply, "moved");
    // One hit shows that /target was never requested.
    EXPECT_EQ(Hits(), 1);
}

TEST_F(TransportTest, StallAfterHalfTheBodyTimesOutWithThatHalf)
{
    // 600 bytes are sent of the 1200 announced; the provider then stalls until TearDown, and
    // returning false ends the response there.
    const std::string half(600, 'h');
    OnPost([this, half](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(half.size() * 2, "application/octet-stream",
                                 [this, half](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         sink.write(half.data(), half.size());
                                     }
                                     StallUntilTearDown();
                                     return false;
                                 });
    });
    std::string reply;
    const auto start = std::chrono::steady_clock::now();
    // With a 1-second limit the call must time out while still delivering the half it received;
    // the bounds allow for scheduling delay.
    EXPECT_EQ(Client().Call(reply, kShortLimit, u"v1/version/return_version", u""),
              CURLE_OPERATION_TIMEDOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply, half);
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 5s);
}

TEST_F(TransportTest, GzipReplyArrivesDecoded)
{
    const std::string json = "{\"code\":0,\"data\":{\"url\":\"http://127.0.0.1/setup.bin\"}}";
    OnPost([json](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        // The client asks for gzip (Accept-Encoding, checked above) and must hand back the decoded
        // text.
        res.set_content(Gzip(json), "application/octet-stream");
    });
    std::string reply;
    ASSERT_EQ(Client().Call(reply, kLimit, u"v1/version/return_version", u""), CURLE_OK);
    EXPECT_EQ(reply, json);
}

// The cap counts delivered bytes: a small gzip body that unpacks past it is refused too.
TEST_F(TransportTest, ReplySizeIsCappedAtOneMebibyte)
{
    // The rows bracket the cap: exactly kMaxReplyBytes is accepted and one byte more is refused,
    // with or without a Content-Length and whether the bytes come in plain or unpacked from gzip.
    const struct
    {
        const char* name;
        std::size_t size;
        bool gzip;
        bool chunked;
        bool accepted;
    } rows[] = {
        {"exactly 1 MiB", ServiceClient::kMaxReplyBytes, false, false, true},
        {"1 MiB and one byte", ServiceClient::kMaxReplyBytes + 1, false, false, false},
        {"2 MiB", 2 * ServiceClient::kMaxReplyBytes, false, false, false},
        {"2 MiB without a length", 2 * ServiceClient::kMaxReplyBytes, false, true, false},
        {"2 MiB unpacked from a small gzip body", 2 * ServiceClient::kMaxReplyBytes, true, false,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A shared pointer lets the copies of the handler that httplib keeps share one body
        // instead of copying megabytes.
        const auto body = std::make_shared<const std::string>(row.size, 'x');
        OnPost([body, row](const httplib::Request&, httplib::Response& res) {
            if (row.chunked) {
                res.set_chunked_content_provider(
                    "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                        // The body goes out in 64 KiB chunks, and done is signalled once the last
                        // byte is written.
                        const size_t n = std::min<size_t>(64 * 1024, body->size() - offset);
                        sink.write(body->data() + offset, n);
                        if (offset + n == body->size()) {
                            sink.done();
                        }
                        return true;
                    });
            } else if (row.gzip) {
                res.set_header("Content-Encoding", "gzip");
                res.set_content(Gzip(*body), "application/octet-stream");
            } else {
                res.set_content(*body, "application/octet-stream");
            }
        });
        std::string reply = "stale";
        const int rc = Client().Call(reply, kLimit, u"v1/version/return_version", u"");
        if (row.accepted) {
            EXPECT_EQ(rc, CURLE_OK);
            EXPECT_EQ(reply.size(), row.size);
        } else {
            EXPECT_EQ(rc, CURLE_FILESIZE_EXCEEDED);
            // A refused reply leaves reply empty, not "stale" and not a partial body.
            EXPECT_EQ(reply, "");
        }
    }
}

// A port that is bound but never listens refuses connections, and no other test can take it.
TEST_F(TransportTest, UnusedPortFailsWithEmptyReply)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a loopback port; getsockname reads it back. The socket is
    // bound but never listens, so connecting to it is refused.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    std::string reply = "old";
    const int rc = Client(url).Call(reply, kShortLimit, u"v1/version/return_version", u"");
    // Closing only after the call keeps the port reserved for as long as the call runs.
    close(fd);
    EXPECT_NE(rc, CURLE_OK);
    EXPECT_EQ(reply, "");
}

TEST_F(TransportTest, OnlyHttpIsSpoken)
{
    OnPost([](const httplib::Request&, httplib::Response& res) {
        res.set_content("reached", "application/octet-stream");
    });
    // The process id in the name keeps concurrent test runs apart.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("vantora-service-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "secret.json") << "{\"code\":0}";
    const std::string port = std::to_string(m_port);
    const struct
    {
        const char* name;
        std::string baseUrl;
    } rows[] = {
        {"file", "file://" + dir.string()},
        {"dict to the test server", "dict://127.0.0.1:" + port},
        {"ftp to the test server", "ftp://127.0.0.1:" + port},
        {"gopher to the test server", "gopher://127.0.0.1:" + port},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string reply = "old";
        // Every non-HTTP scheme must be refused as unsupported before anything is read or sent.
        EXPECT_EQ(Client(row.baseUrl).Call(reply, kShortLimit, u"secret.json", u""),
                  CURLE_UNSUPPORTED_PROTOCOL);
        EXPECT_EQ(reply, "");
    }
    std::filesystem::remove_all(dir);
    // Zero hits shows the test server never received a POST from the non-HTTP schemes.
    EXPECT_EQ(Hits(), 0);
}

// A limit libcurl cannot apply, or one that would mean "no limit", fails before connecting.
TEST_F(TransportTest, UnusableTimeoutFailsTheCall)
{
    OnPost([](const httplib::Request&, httplib::Response& res) {
        res.set_content("reached", "application/octet-stream");
    });
    // 0, -1 and INT32_MIN are rejected before connecting, as zero hits confirms; INT32_MAX is
    // accepted and the call completes.
    for (const std::int32_t timeout : {0, -1, INT32_MIN}) {
        SCOPED_TRACE(timeout);
        std::string reply = "old";
        EXPECT_EQ(Client().Call(reply, timeout, u"v1/version/return_version", u""),
                  CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_EQ(reply, "");
    }
    EXPECT_EQ(Hits(), 0);
    std::string reply;
    EXPECT_EQ(Client().Call(reply, INT32_MAX, u"v1/version/return_version", u""), CURLE_OK);
    EXPECT_EQ(reply, "reached");
}

TEST(AppendToString, AppendsChunksInOrderAndTakesEveryByte)
{
    std::string target = "a";
    char chunk1[] = "bc";
    char chunk2[] = {'\0', 'd'};
    // The count returned is size times nmemb: 1 × 2 = 2 here.
    EXPECT_EQ(AppendToString(chunk1, 1, 2, &target), 2u);
    // Zero items append nothing and return 0.
    EXPECT_EQ(AppendToString(chunk2, 1, 0, &target), 0u);
    // Size 2 with one item takes both bytes, including the embedded NUL, which the final
    // comparison checks with an explicit length of 5.
    EXPECT_EQ(AppendToString(chunk2, 2, 1, &target), 2u);
    EXPECT_EQ(target, std::string("abc\0d", 5));
}

}  // namespace
