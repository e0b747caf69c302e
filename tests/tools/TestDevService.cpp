// The stand-in web service, run as the real binary on a free loopback port.
#include <gtest/gtest.h>
#include <json/json.h>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "release/ReleaseSignature.h"
#include "release/VersionReply.h"
#include "tests/tools/DevServiceProcess.h"

namespace {

// The key and secret come from the build, so the tests sign exactly as the service checks.
const std::string kAppKey = VANTORA_APP_KEY;
const std::string kAppSecret = VANTORA_APP_SECRET;
// API paths are signed without a leading slash; requests add "/" to build the URL path.
const std::string kVersionPath = "v1/version/return_version";
const std::string kEventPath = "v1/userop/add";
const std::string kDemoSigningKeyFile = VANTORA_DEMO_KEY_DIR "/demo-release-signing-key.pem";
const std::string kDemoPublicKeyFile = VANTORA_DEMO_KEY_DIR "/demo-release-public-key.b64";

// Starts `service` serving `payload` with `arguments`.
void StartServing(DevServiceProcess& service, const std::string& payload,
                  std::vector<std::string> arguments)
{
    // The payload goes in front; rows that set a later option put it after.
    arguments.insert(arguments.begin(), {"--payload", payload});
    std::string error;
    EXPECT_TRUE(service.Start(arguments, error)) << error;
}

// The answer's header `name` (lower case), "<none>" when it has none.
std::string Header(const HttpResult& r, const char* name)
{
    return r.headers.count(name) ? r.headers.at(name) : std::string("<none>");
}

bool ParseJson(const std::string& text, Json::Value& value)
{
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(builder, in, &value, &errors);
}

// Lines that do not parse are skipped, so a broken line shows up only as a missing event.
std::vector<Json::Value> ReadEvents(const std::string& path)
{
    std::vector<Json::Value> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        Json::Value event;
        if (ParseJson(line, event))
            events.push_back(event);
    }
    return events;
}

// The caller's parameters plus app_key and time_stamp, which replace any values of the same names.
// Rows that need another key or stamp overwrite them afterwards.
std::map<std::string, std::string> Table(const std::map<std::string, std::string>& caller,
                                         std::int64_t stamp)
{
    auto table = caller;
    table["app_key"] = kAppKey;
    table["time_stamp"] = std::to_string(stamp);
    return table;
}

// Posts a body to an API path and returns the answer's "code", or -1 when none could be read.
int AnswerCode(const DevServiceProcess& service, const std::string& urlPath,
               const std::string& body)
{
    const HttpResult result = Fetch(HttpRequest::Post(service.Url(urlPath), body));
    Json::Value reply;
    if (result.curlCode != 0 || !ParseJson(result.body, reply) || !reply["code"].isInt())
        return -1;
    return reply["code"].asInt();
}

// A service with a payload, its events file, and a fresh temporary folder.
class DevServiceTest : public ::testing::Test
{
protected:
    // A fatal assertion here only leaves this helper; the test itself then goes on and fails on
    // its own checks.
    void StartWith(const std::vector<std::string>& extra)
    {
        // An empty path means mkdtemp failed, and the files below would land in the wrong place.
        ASSERT_FALSE(m_folder.Path().empty());
        ASSERT_TRUE(WriteFile(m_folder.File("setup.bin"), m_strPayload));
        std::vector<std::string> arguments = {"--payload", m_folder.File("setup.bin"), "--events",
                                              EventsPath()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::string error;
        ASSERT_TRUE(m_service.Start(arguments, error)) << error;
    }
    void TearDown() override
    {
        // A clean stop on SIGTERM, and no sanitizer report in the child, which would end it
        // with another code.
        EXPECT_EQ(m_service.Stop(), 0);
    }
    std::string EventsPath() const { return m_folder.File("events.jsonl"); }

    // An odd size, so that "half" is not a round number.
    const std::string m_strPayload = RandomBytes(300001, 7);
    // Declared before the service, so it is destroyed after it: the child ends before its files
    // go.
    ScratchFolder m_folder;
    DevServiceProcess m_service;
};

TEST_F(DevServiceTest, ListensOnLoopbackOnly)
{
    StartWith({});
    // Every listening socket on our port, in both address families, is bound to 127.0.0.1.
    char portHex[8];
    // /proc/net/tcp shows ports as four upper-case hex digits, so port 40123 appears as "9CBB".
    std::snprintf(portHex, sizeof portHex, "%04X", m_service.Port());
    int listening = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            // The fields are the slot, the local address, the remote address and the state, in
            // that order.
            fields >> slot >> local >> remote >> state;
            // State "0A" is a listening socket. Lines for other ports are skipped by comparing the
            // part after the colon.
            if (state != "0A" || local.substr(local.find(':') + 1) != portHex)
                continue;
            ++listening;
            EXPECT_EQ(local, std::string("0100007F:") + portHex) << table;
        }
    }
    // Exactly one listener: a second socket in either table would be counted.
    EXPECT_EQ(listening, 1);
}

TEST_F(DevServiceTest, ASecondServiceCannotShareItsPort)
{
    // Two services on one port would split the requests between them without a word.
    StartWith({});
    DevServiceProcess second;
    std::string error;
    // The port given here comes after Start's own "--port 0". The second service must end before
    // printing its first line.
    EXPECT_FALSE(second.Start({"--port", std::to_string(m_service.Port())}, error));
    EXPECT_NE(error.find("ended before it listened"), std::string::npos) << error;
}

TEST_F(DevServiceTest, ChecksAppKeySignatureAndTimeStamp)
{
    StartWith({});
    const std::int64_t now = std::time(nullptr);
    const std::map<std::string, std::string> event = {
        {"type", "0"}, {"code", "S2_d01"}, {"remark", "mac=00-1A-2B-3C-4D-5E,channel=0"}};
    // Signs as a POST with the right secret; cases that need another method or secret call
    // SignedBody directly.
    auto sign = [](const std::string& path, const std::map<std::string, std::string>& table) {
        return SignedBody(path, "POST", table, kAppSecret);
    };
    // Gives an empty string when `from` is absent, and the loop's ASSERT then stops a case whose
    // edit never happened.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
    };

    struct Case
    {
        const char* name;
        std::string urlPath;
        std::string body;
        int code;
    };
    // Tables made right, then given one wrong field, so that only that field differs from a good
    // request.
    auto withOtherKey = Table(event, now);
    withOtherKey["app_key"] = "SomeoneElsesKey";
    auto withTextStamp = Table(event, now);
    withTextStamp["time_stamp"] = "yesterday";
    // Codes used: 0 accepted, 1001 unknown key, 1002 signature does not hold, 1004 unknown API
    // path, 1009 time stamp refused. Four minutes off is accepted and ten minutes is refused, so
    // the window lies between 240 and 600 seconds.
    const std::vector<Case> cases = {
        {"version query without parameters", "/" + kVersionPath, sign(kVersionPath, Table({}, now)),
         0},
        {"event whose value holds = and ,", "/" + kEventPath, sign(kEventPath, Table(event, now)),
         0},
        {"keys that sort byte-wise", "/" + kEventPath,
         sign(kEventPath, Table({{"B", "1"}, {"a", "(2)"}, {"ab", "x y~"}}, now)), 0},
        // The signature holds (not 1002); "/v1/..." is just not an API path of ours.
        {"path signed with its leading slash", "//" + kVersionPath,
         sign("/" + kVersionPath, Table({}, now)), 1004},
        {"clock four minutes behind", "/" + kEventPath, sign(kEventPath, Table(event, now - 240)),
         0},
        {"value changed after signing", "/" + kEventPath,
         replace(sign(kEventPath, Table(event, now)), "S2_d01", "S2_d02"), 1002},
        {"parameter added after signing", "/" + kEventPath,
         sign(kEventPath, Table(event, now)) + "&channel=1", 1002},
        {"signature left out", "/" + kEventPath,
         replace(sign(kEventPath, Table(event, now)), "&sign=", "&sigh="), 1002},
        {"signed for another path", "/" + kEventPath, sign(kVersionPath, Table(event, now)), 1002},
        {"signed as GET", "/" + kEventPath,
         SignedBody(kEventPath, "GET", Table(event, now), kAppSecret), 1002},
        {"signed with another secret", "/" + kEventPath,
         SignedBody(kEventPath, "POST", Table(event, now), "not-the-secret"), 1002},
        {"unknown app_key", "/" + kEventPath, sign(kEventPath, withOtherKey), 1001},
        {"clock ten minutes behind", "/" + kVersionPath, sign(kVersionPath, Table({}, now - 600)),
         1009},
        {"clock ten minutes ahead", "/" + kEventPath, sign(kEventPath, Table(event, now + 600)),
         1009},
        {"time stamp that is not a number", "/" + kEventPath, sign(kEventPath, withTextStamp),
         1009},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty body means the case's edit found nothing to change, which would make the case
        // test nothing.
        ASSERT_FALSE(c.body.empty());
        EXPECT_EQ(AnswerCode(m_service, c.urlPath, c.body), c.code) << c.body;
    }
}

TEST_F(DevServiceTest, VersionReplyNamesThePayloadItServes)
{
    // The payload is served under the given name, not under its file name.
    StartWith({"--payload-name", "vantora_setup_2.0.bin"});
    const HttpResult result = Fetch(HttpRequest::Post(
        m_service.Url("/" + kVersionPath),
        SignedBody(kVersionPath, "POST", Table({}, std::time(nullptr)), kAppSecret)));
    ASSERT_EQ(result.curlCode, 0);
    Json::Value reply;
    ASSERT_TRUE(ParseJson(result.body, reply)) << result.body;
    EXPECT_EQ(reply["code"].asInt(), 0);
    const std::string url = reply["data"]["url"].asString();
    EXPECT_EQ(url, m_service.Url("/download/vantora_setup_2.0.bin"));
    EXPECT_EQ(reply["data"]["size"].asUInt64(), m_strPayload.size());
    EXPECT_EQ(reply["data"]["sha256"].asString(), Sha256Hex(m_strPayload));

    const HttpResult download = Fetch(HttpRequest::Get(url));
    EXPECT_EQ(download.status, 200);
    // Compared with == inside EXPECT_TRUE so that a failure does not print both 300001-byte
    // strings; the other payload checks do the same.
    EXPECT_TRUE(download.body == m_strPayload);
    // The file's own name is not served once another name is given.
    EXPECT_EQ(Fetch(HttpRequest::Get(m_service.Url("/download/setup.bin"))).status, 404);
}

TEST_F(DevServiceTest, RecordsEveryEventAsOneLine)
{
    // Written before the start: the service must append to the file, not truncate it.
    ASSERT_TRUE(WriteFile(EventsPath(), "{\"earlier\":true}\n"));
    StartWith({});
    const std::int64_t now = std::time(nullptr);
    const std::string good = SignedBody(
        kEventPath, "POST",
        Table({{"type", "0"}, {"code", "S2_d01"}, {"remark", "mac=00-1A-2B-3C-4D-5E,channel=0"}},
              now),
        kAppSecret);
    // Signed with the wrong secret, so it is refused but still recorded.
    std::string forged =
        SignedBody(kEventPath, "POST",
                   Table({{"type", "0"}, {"code", "S2_d02"}, {"remark", "mac=,channel=0"}}, now),
                   "not-the-secret");
    ASSERT_EQ(AnswerCode(m_service, "/" + kEventPath, good), 0);
    ASSERT_EQ(AnswerCode(m_service, "/" + kEventPath, forged), 1002);

    // The file is appended to and flushed per event: both are there while the service runs.
    const auto events = ReadEvents(EventsPath());
    // The earlier line and the two events, in the order they came.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(events[0]["earlier"].asBool());
    EXPECT_EQ(events[1]["code"].asString(), "S2_d01");
    EXPECT_EQ(events[1]["remark"].asString(), "mac=00-1A-2B-3C-4D-5E,channel=0");
    EXPECT_EQ(events[1]["type"].asString(), "0");
    EXPECT_TRUE(events[1]["signature_ok"].asBool());
    EXPECT_EQ(events[1]["answer"].asInt(), 0);
    // The recorded time is the service's clock, within a minute of the stamp sent.
    EXPECT_LE(std::abs(events[1]["time"].asInt64() - now), 60);
    EXPECT_EQ(events[2]["code"].asString(), "S2_d02");
    EXPECT_EQ(events[2]["remark"].asString(), "mac=,channel=0");
    EXPECT_FALSE(events[2]["signature_ok"].asBool());
    EXPECT_EQ(events[2]["answer"].asInt(), 1002);
}

// One service per switch: each row starts its own process with the option under test.
TEST(DevServiceSwitches, VersionModes)
{
    struct Row
    {
        const char* mode;
        std::chrono::milliseconds clientLimit;
        std::function<void(const HttpResult&, const std::string& payloadUrl)> check;
    };
    // Reports a parse failure and returns whatever was parsed, a null value when nothing was.
    auto json = [](const HttpResult& result) {
        Json::Value value;
        EXPECT_TRUE(ParseJson(result.body, value)) << result.body;
        return value;
    };
    // Each row gives the mode, the client's time limit, and a check that receives the result and
    // the expected payload URL.
    const std::vector<Row> rows = {
        {"ok", std::chrono::seconds(30),
         [&](const HttpResult& r, const std::string& url) {
             EXPECT_EQ(r.status, 200);
             const Json::Value reply = json(r);
             EXPECT_EQ(reply["code"], 0);
             EXPECT_EQ(reply["data"]["url"].asString(), url);
         }},
        {"clock", std::chrono::seconds(30),
         [&](const HttpResult& r, const std::string&) {
             const Json::Value reply = json(r);
             EXPECT_EQ(reply["code"], 1009);
             EXPECT_TRUE(reply["msg"].isString());
         }},
        {"empty", std::chrono::seconds(30),
         [&](const HttpResult& r, const std::string&) {
             EXPECT_EQ(r.status, 200);
             EXPECT_EQ(r.body, "");
         }},
        {"not-json", std::chrono::seconds(30),
         [&](const HttpResult& r, const std::string&) {
             EXPECT_EQ(r.status, 200);
             Json::Value ignored;
             EXPECT_FALSE(r.body.empty());
             EXPECT_FALSE(ParseJson(r.body, ignored)) << r.body;
         }},
        {"html-404", std::chrono::seconds(30),
         [&](const HttpResult& r, const std::string&) {
             EXPECT_EQ(r.status, 404);
             EXPECT_NE(r.body.find("<html>"), std::string::npos) << r.body;
         }},
        {"no-data", std::chrono::seconds(30),
         [&](const HttpResult& r, const std::string&) {
             const Json::Value reply = json(r);
             EXPECT_EQ(reply["code"], 0);
             EXPECT_FALSE(reply.isMember("data"));
         }},
        {"wrong-types", std::chrono::seconds(30),
         [&](const HttpResult& r, const std::string&) {
             const Json::Value reply = json(r);
             // The fields are there but have the wrong JSON types: a string code, and data that is
             // neither an object nor null.
             EXPECT_TRUE(reply["code"].isString());
             EXPECT_FALSE(reply["data"].isObject());
             EXPECT_FALSE(reply["data"].isNull());
         }},
        // A client with the installer's 3 s limit gives up; a patient one gets the answer late.
        {"slow", std::chrono::seconds(3),
         [&](const HttpResult& r, const std::string&) {
             // The 3 s client gives up before the slow answer comes, so nothing of it arrives.
             EXPECT_EQ(r.curlCode, 28 /* CURLE_OPERATION_TIMEDOUT */);
             EXPECT_EQ(r.body, "");
         }},
        {"slow", std::chrono::seconds(30),
         [&](const HttpResult& r, const std::string& url) {
             EXPECT_EQ(r.curlCode, 0);
             EXPECT_EQ(json(r)["data"]["url"].asString(), url);
             // chunkTimes holds at least one entry, because the answer's body did arrive.
             ASSERT_FALSE(r.chunkTimes.empty());
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("--version-mode ") + row.mode);
        // A fresh folder and service for each row; both go when the iteration ends.
        ScratchFolder folder;
        ASSERT_TRUE(WriteFile(folder.File("p.bin"), "payload"));
        DevServiceProcess service;
        std::string error;
        ASSERT_TRUE(
            service.Start({"--payload", folder.File("p.bin"), "--version-mode", row.mode}, error))
            << error;
        const auto started = std::chrono::steady_clock::now();
        const HttpResult result =
            Fetch(HttpRequest::Post(
                      service.Url("/" + kVersionPath),
                      SignedBody(kVersionPath, "POST", Table({}, std::time(nullptr)), kAppSecret))
                      .Timeout(row.clientLimit));
        // Only a slow answer that completed has to have taken at least 4900 ms; the timed-out row
        // ended at the client's 3 s limit.
        if (std::string(row.mode) == "slow" && result.curlCode == 0) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
        }
        row.check(result, service.Url("/download/p.bin"));
        // A stop while the slow answer is still pending must not wait for it.
        EXPECT_EQ(service.Stop(std::chrono::seconds(4)), 0);
    }
}

// With --signing-key, the version reply carries the Ed25519 signature of the release it names,
// made for the time stamp and the nonce of the request it answers; the fault modes break that in
// one way each, and a request without a proper nonce gets no signed answer at all.
TEST(DevServiceSigning, SignsForTheRequestAsEachModeAsks)
{
    // Reads the first line that does not start with '#'. The key is 32 bytes, which base64 writes
    // as 44 characters, so a missing file or a wrong line fails the size check.
    std::ifstream keyFile(kDemoPublicKeyFile);
    std::string publicKey;
    while (std::getline(keyFile, publicKey) && publicKey.rfind('#', 0) == 0) {
    }
    ASSERT_EQ(publicKey.size(), 44u);

    // 32 lower-case hex digits, the form the service accepts for a nonce.
    const std::string nonce = "9e107d9d372bb6826bd81d3542a419d6";
    // What replay signs over: the request's nonce with its last digit changed.
    const std::string otherNonce = "9e107d9d372bb6826bd81d3542a419d0";
    // Which nonce, if any, the returned signature verifies for, at the exact stamp that was sent.
    enum class Verifies
    {
        Nowhere,
        ForTheRequest,
        ForAnotherNonce,
    };
    struct Row
    {
        const char* name;
        const char* mode;
        bool withKey;
        std::optional<std::string> nonce;  // the "nonce" the request carries, if any
        int code;                          // the answer's "code"; 0 comes with the release
        bool signatureSent;
        Verifies verifies;
    };
    // With a key, any nonce that is missing, empty, in upper case, 31 digits long or ending in a
    // newline gets 1003 and no release. Without a key the nonce is ignored: code 0 and no
    // signature.
    const Row rows[] = {
        {"ok", "ok", true, nonce, 0, true, Verifies::ForTheRequest},
        {"bad-signature", "bad-signature", true, nonce, 0, true, Verifies::Nowhere},
        {"replay", "replay", true, nonce, 0, true, Verifies::ForAnotherNonce},
        {"unsigned", "unsigned", true, nonce, 0, false, Verifies::Nowhere},
        {"no key, no nonce", "ok", false, std::nullopt, 0, false, Verifies::Nowhere},
        {"no key, a nonce", "ok", false, nonce, 0, false, Verifies::Nowhere},
        {"a key, no nonce", "ok", true, std::nullopt, 1003, false, Verifies::Nowhere},
        {"a key, an empty nonce", "ok", true, "", 1003, false, Verifies::Nowhere},
        {"a key, the nonce in upper case", "ok", true, "9E107D9D372BB6826BD81D3542A419D6", 1003,
         false, Verifies::Nowhere},
        {"a key, a nonce of 31 digits", "ok", true, nonce.substr(1), 1003, false,
         Verifies::Nowhere},
        {"a key, a nonce that breaks a line", "ok", true, nonce.substr(0, 31) + "\n", 1003, false,
         Verifies::Nowhere},
        {"replay, no nonce", "replay", true, std::nullopt, 1003, false, Verifies::Nowhere},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchFolder folder;
        ASSERT_TRUE(WriteFile(folder.File("p.bin"), RandomBytes(4099, 3)));
        std::vector<std::string> arguments = {"--payload", folder.File("p.bin"), "--version-mode",
                                              row.mode};
        if (row.withKey)
            arguments.insert(arguments.end(), {"--signing-key", kDemoSigningKeyFile});
        DevServiceProcess service;
        std::string error;
        ASSERT_TRUE(service.Start(arguments, error)) << error;

        // A stamp a few seconds off now, as a client's clock may be: the reply must be made
        // for the stamp sent, not for the service's own clock.
        const std::int64_t stamp = std::time(nullptr) - 7;
        std::map<std::string, std::string> caller;
        if (row.nonce)
            caller["nonce"] = *row.nonce;
        const HttpResult result = Fetch(
            HttpRequest::Post(service.Url("/" + kVersionPath),
                              SignedBody(kVersionPath, "POST", Table(caller, stamp), kAppSecret)));
        ASSERT_EQ(result.curlCode, 0);
        const release::VersionReply reply = release::ParseVersionReply(result.body);
        ASSERT_TRUE(reply.wellFormed) << result.body;
        EXPECT_EQ(reply.code, static_cast<std::uint32_t>(row.code)) << result.body;
        EXPECT_EQ(reply.signature.has_value(), row.signatureSent) << result.body;
        // A refused request names no release, so there is nothing to verify.
        if (row.code != 0) {
            EXPECT_TRUE(reply.payload.url.empty()) << result.body;
            EXPECT_EQ(service.Stop(), 0);
            continue;
        }
        EXPECT_EQ(reply.payload.url, service.Url("/download/p.bin"));
        EXPECT_EQ(reply.payload.size, 4099u);
        ASSERT_TRUE(reply.payload.sha256.has_value());
        if (reply.signature) {
            // Every signature sent decodes to exactly 64 bytes, including the bad one: only its
            // content is wrong.
            EXPECT_TRUE(release::DecodeBase64Exact(*reply.signature, 64).has_value())
                << *reply.signature;
        }
        // With the stamp one second later, nothing verifies. This shows that the signature covers
        // the exact stamp sent.
        for (const int offset : {0, 1}) {
            SCOPED_TRACE(offset);
            const std::string signedStamp = std::to_string(stamp + offset);
            EXPECT_EQ(release::ReleaseSignatureHolds(reply, publicKey, signedStamp, nonce),
                      offset == 0 && row.verifies == Verifies::ForTheRequest);
            EXPECT_EQ(release::ReleaseSignatureHolds(reply, publicKey, signedStamp, otherNonce),
                      offset == 0 && row.verifies == Verifies::ForAnotherNonce);
        }
        EXPECT_EQ(service.Stop(), 0);
    }
}

// Each row starts its own service with one download mode and checks a single GET, with a range or
// not and following redirects or not.
TEST(DevServiceSwitches, DownloadModes)
{
    const std::string payload = RandomBytes(300001, 11);
    struct Row
    {
        const char* name;
        const char* mode;
        std::string range;
        bool follow;
        std::function<void(const HttpResult&)> check;
    };
    const std::vector<Row> rows = {
        {"ok: whole file with its length", "ok", "", false,
         [&](const HttpResult& r) {
             EXPECT_EQ(r.status, 200);
             EXPECT_EQ(r.headers.count("content-length") ? r.headers.at("content-length") : "",
                       std::to_string(payload.size()));
             EXPECT_TRUE(r.body == payload);
         }},
        {"ok: a range", "ok", "100000-100099", false,
         [&](const HttpResult& r) {
             EXPECT_EQ(r.status, 206);
             EXPECT_EQ(r.headers.count("content-range") ? r.headers.at("content-range") : "",
                       "bytes 100000-100099/300001");
             EXPECT_TRUE(r.body == payload.substr(100000, 100));
         }},
        {"ok: an open range", "ok", "300000-", false,
         [&](const HttpResult& r) {
             EXPECT_EQ(r.status, 206);
             EXPECT_TRUE(r.body == payload.substr(300000));
         }},
        {"404", "404", "", false,
         [&](const HttpResult& r) {
             EXPECT_EQ(r.status, 404);
             // The 404 body must not carry the start of the payload.
             EXPECT_TRUE(r.body.find(payload.substr(0, 16)) == std::string::npos);
         }},
        {"302: a redirect", "302", "", false,
         [&](const HttpResult& r) {
             EXPECT_EQ(r.status, 302);
             EXPECT_EQ(r.headers.count("location") ? r.headers.at("location") : "", "/moved/p.bin");
             EXPECT_FALSE(r.body == payload);
         }},
        {"302: the target serves the file", "302", "", true,
         [&](const HttpResult& r) {
             EXPECT_EQ(r.status, 200);
             EXPECT_TRUE(r.body == payload);
         }},
        {"no-length: chunked", "no-length", "", false,
         [&](const HttpResult& r) {
             EXPECT_EQ(r.curlCode, 0);
             EXPECT_EQ(r.status, 200);
             EXPECT_EQ(r.headers.count("content-length"), 0u);
             EXPECT_EQ(
                 r.headers.count("transfer-encoding") ? r.headers.at("transfer-encoding") : "",
                 "chunked");
             EXPECT_TRUE(r.body == payload);
         }},
        {"drop-half: full length announced, half sent", "drop-half", "", false,
         [&](const HttpResult& r) {
             EXPECT_EQ(r.curlCode, 18 /* CURLE_PARTIAL_FILE */);
             EXPECT_EQ(r.headers.count("content-length") ? r.headers.at("content-length") : "",
                       std::to_string(payload.size()));
             EXPECT_EQ(r.body.size(), payload.size() / 2);
             EXPECT_TRUE(r.body == payload.substr(0, payload.size() / 2));
         }},
        {"slow: trickles, then completes", "slow", "", false,
         [&](const HttpResult& r) {
             EXPECT_EQ(r.curlCode, 0);
             EXPECT_TRUE(r.body == payload);
             // A trickle: at least 50 chunks spread over at least four seconds.
             ASSERT_GE(r.chunkTimes.size(), 50u);
             EXPECT_GE(r.chunkTimes.back() - r.chunkTimes.front(), std::chrono::seconds(4));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchFolder folder;
        ASSERT_TRUE(WriteFile(folder.File("p.bin"), payload));
        DevServiceProcess service;
        std::string error;
        ASSERT_TRUE(
            service.Start({"--payload", folder.File("p.bin"), "--download-mode", row.mode}, error))
            << error;
        // An empty range sends no Range header.
        HttpRequest request = HttpRequest::Get(service.Url("/download/p.bin")).Range(row.range);
        if (row.follow)
            request.FollowRedirects();
        row.check(Fetch(request));
        EXPECT_EQ(service.Stop(), 0);
    }
}

// The modes a resuming download is tried against, each request as a client would send it.
TEST(DevServiceSwitches, ResumeModes)
{
    const std::string payload = RandomBytes(300001, 13);
    ScratchFolder folder;
    ASSERT_TRUE(WriteFile(folder.File("p.bin"), payload));
    auto start = [&](DevServiceProcess& service, std::vector<std::string> arguments) {
        StartServing(service, folder.File("p.bin"), std::move(arguments));
    };

    {
        SCOPED_TRACE("flaky: validators, cuts, ranges honoured under a matching If-Range");
        DevServiceProcess service;
        // Each answer is cut after 100000 bytes, while the full length is still announced.
        start(service, {"--download-mode", "flaky", "--drop-every", "100000"});
        const std::string url = service.Url("/download/p.bin");
        const HttpResult first = Fetch(HttpRequest::Get(url));
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.curlCode, 18 /* CURLE_PARTIAL_FILE */);
        EXPECT_EQ(Header(first, "content-length"), std::to_string(payload.size()));
        EXPECT_TRUE(first.body == payload.substr(0, 100000));
        const std::string etag = Header(first, "etag");
        // A weak ETag would start with "W/"; a strong one starts with the quote.
        ASSERT_EQ(etag.front(), '"') << "a strong ETag";
        const std::string modified = Header(first, "last-modified");
        EXPECT_NE(modified.find(" GMT"), std::string::npos) << modified;

        // Both kinds of validator must be accepted in If-Range.
        for (const std::string& validator : {etag, modified}) {
            const HttpResult next =
                Fetch(HttpRequest::Get(url).Range("100000-").Header("If-Range: " + validator));
            EXPECT_EQ(next.status, 206);
            // The range announced runs to the end, but the body is cut again after 100000 bytes,
            // at byte 199999.
            EXPECT_EQ(Header(next, "content-range"), "bytes 100000-300000/300001");
            EXPECT_TRUE(next.body == payload.substr(100000, 100000));
        }
        // A validator that does not match means another version, so the whole body comes from byte
        // 0 and is cut as before.
        const HttpResult stale =
            Fetch(HttpRequest::Get(url).Range("100000-").Header("If-Range: \"other\""));
        EXPECT_EQ(stale.status, 200) << "another version: the whole body from byte 0";
        EXPECT_TRUE(stale.body == payload.substr(0, 100000));
        // Only one byte is asked for, which is less than the cut, so the answer completes (code
        // 0).
        const HttpResult last = Fetch(HttpRequest::Get(url).Range("300000-"));
        EXPECT_EQ(last.curlCode, 0);
        EXPECT_TRUE(last.body == payload.substr(300000));
        EXPECT_EQ(service.Stop(), 0);
    }
    {
        SCOPED_TRACE("flaky-norange: validators, yet always 200, cut at half");
        DevServiceProcess service;
        // Retry-After 0 is sent as given. The mode ignores ranges even under a matching If-Range.
        start(service, {"--download-mode", "flaky-norange", "--retry-after", "0"});
        const std::string url = service.Url("/download/p.bin");
        const HttpResult first = Fetch(HttpRequest::Get(url));
        const std::string etag = Header(first, "etag");
        EXPECT_FALSE(etag.empty());
        EXPECT_FALSE(Header(first, "last-modified").empty());
        const HttpResult r =
            Fetch(HttpRequest::Get(url).Range("1000-").Header("If-Range: " + etag));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(Header(r, "content-length"), std::to_string(payload.size()));
        EXPECT_EQ(r.curlCode, 18 /* CURLE_PARTIAL_FILE */);
        // Cut at 150000, half of 300001, whatever range was asked.
        EXPECT_TRUE(r.body == payload.substr(0, payload.size() / 2));
        EXPECT_EQ(Header(r, "retry-after"), "0");
        EXPECT_EQ(service.Stop(), 0);
    }
    {
        SCOPED_TRACE("503: two refusals with Retry-After, then the payload");
        DevServiceProcess service;
        start(service, {"--download-mode", "503"});
        const std::string url = service.Url("/download/p.bin");
        // The third request is served in full.
        for (int i = 0; i < 2; ++i) {
            const HttpResult busy = Fetch(HttpRequest::Get(url));
            EXPECT_EQ(busy.status, 503);
            EXPECT_EQ(Header(busy, "retry-after"), "1");
        }
        const HttpResult ok = Fetch(HttpRequest::Get(url));
        EXPECT_EQ(ok.status, 200);
        EXPECT_TRUE(ok.body == payload);
        EXPECT_EQ(service.Stop(), 0);
    }
    {
        SCOPED_TRACE("truncated: no length, closed at half");
        DevServiceProcess service;
        start(service, {"--download-mode", "truncated"});
        const HttpResult r = Fetch(HttpRequest::Get(service.Url("/download/p.bin")));
        EXPECT_EQ(r.status, 200);
        // With neither a length nor chunked encoding, the end of the connection ends the body, so
        // libcurl cannot tell the cut.
        EXPECT_EQ(r.curlCode, 0) << "the close is the end of such a body";
        EXPECT_EQ(Header(r, "content-length"), "<none>");
        EXPECT_EQ(Header(r, "transfer-encoding"), "<none>");
        EXPECT_TRUE(r.body == payload.substr(0, payload.size() / 2));
        EXPECT_EQ(service.Stop(), 0);
    }
}

// The modes a download over several connections is tried against.
TEST(DevServiceSwitches, RangeModes)
{
    // 400000 bytes at the 200000 bytes/s used below take about two seconds to send.
    const std::string payload = RandomBytes(400000, 17);
    ScratchFolder folder;
    ASSERT_TRUE(WriteFile(folder.File("p.bin"), payload));
    auto start = [&](DevServiceProcess& service, std::vector<std::string> arguments) {
        StartServing(service, folder.File("p.bin"), std::move(arguments));
    };

    {
        SCOPED_TRACE("first-range: ranges offered, only the first one honoured");
        DevServiceProcess service;
        start(service, {"--download-mode", "first-range"});
        const std::string url = service.Url("/download/p.bin");
        const HttpResult whole = Fetch(HttpRequest::Get(url));
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(Header(whole, "accept-ranges"), "bytes");
        const std::string etag = Header(whole, "etag");
        // Only the first ranged request of the service gets 206; later ones get the whole body
        // with 200.
        const HttpResult first =
            Fetch(HttpRequest::Get(url).Range("10-19").Header("If-Range: " + etag));
        EXPECT_EQ(first.status, 206);
        EXPECT_EQ(first.body, payload.substr(10, 10));
        const HttpResult second =
            Fetch(HttpRequest::Get(url).Range("20-29").Header("If-Range: " + etag));
        EXPECT_EQ(second.status, 200);
        EXPECT_TRUE(second.body == payload);
        EXPECT_EQ(service.Stop(), 0);
    }
    {
        SCOPED_TRACE("a rate per connection, and a 503 beyond one connection");
        DevServiceProcess service;
        start(service,
              {"--download-mode", "ranges", "--rate-limit", "200000", "--max-connections", "1"});
        const std::string url = service.Url("/download/p.bin");
        const auto begin = std::chrono::steady_clock::now();
        HttpResult slow;
        // Fetch is called from two threads here, which the signal-free libcurl setting allows.
        std::thread first([&] { slow = Fetch(HttpRequest::Get(url)); });
        // Asked while the first answer is being sent (it takes about two seconds).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const HttpResult busy = Fetch(HttpRequest::Get(url).Range("0-9"));
        first.join();
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(busy.status, 503);
        EXPECT_EQ(Header(busy, "retry-after"), "1");
        EXPECT_EQ(slow.status, 200);
        EXPECT_TRUE(slow.body == payload);
        // Sending 400000 bytes at 200000 bytes/s takes two seconds; 1800 ms leaves some slack for
        // timing.
        EXPECT_GE(took, std::chrono::milliseconds(1800)) << "400000 bytes at 200000 bytes/s";
        // Once it is sent, a connection is free again.
        const HttpResult after = Fetch(HttpRequest::Get(url).Range("0-9"));
        EXPECT_EQ(after.status, 206);
        EXPECT_EQ(after.body, payload.substr(0, 10));
        EXPECT_EQ(service.Stop(), 0);
    }
    {
        SCOPED_TRACE("outage: ranges until 150000 bytes have gone out in all, then no more");
        DevServiceProcess service;
        const std::string log = folder.File("outage.log");
        std::string error;
        // Standard error goes to `log`, for the lines checked below. The rate keeps answers in
        // flight long enough to overlap.
        ASSERT_TRUE(service.Start({"--payload", folder.File("p.bin"), "--download-mode", "outage",
                                   "--outage-after", "150000", "--rate-limit", "400000"},
                                  error, log))
            << error;
        const std::string url = service.Url("/download/p.bin");
        // 100000 bytes of the 150000 budget go out here, which leaves 50000.
        const HttpResult first = Fetch(HttpRequest::Get(url).Range("0-99999"));
        EXPECT_EQ(first.status, 206);
        EXPECT_EQ(first.curlCode, 0);
        EXPECT_EQ(Header(first, "accept-ranges"), "bytes");
        EXPECT_TRUE(first.body == payload.substr(0, 100000));
        const std::string etag = Header(first, "etag");
        ASSERT_EQ(etag.front(), '"') << "a strong ETag";

        // Two answers at once share the 50000 bytes left; a stale If-Range still means the
        // whole body from byte 0.
        HttpResult stale, ranged;
        std::thread other([&] {
            stale = Fetch(HttpRequest::Get(url).Range("200000-").Header("If-Range: \"other\""));
        });
        ranged = Fetch(HttpRequest::Get(url).Range("200000-299999").Header("If-Range: " + etag));
        other.join();
        EXPECT_EQ(stale.status, 200);
        EXPECT_EQ(ranged.status, 206);
        // Together they get exactly the 50000 bytes that were left, split in whatever way the two
        // connections happened to draw on them.
        EXPECT_EQ(stale.body.size() + ranged.body.size(), 50000u);
        EXPECT_TRUE(stale.body == payload.substr(0, stale.body.size()));
        EXPECT_TRUE(ranged.body == payload.substr(200000, ranged.body.size()));
        for (const HttpResult* cut : {&stale, &ranged})
            EXPECT_EQ(cut->curlCode, 18 /* CURLE_PARTIAL_FILE */);

        // Down for good: whatever is asked, the connection closes before the body.
        const HttpResult bare = Fetch(HttpRequest::Get(url));
        EXPECT_EQ(bare.status, 200);
        EXPECT_EQ(bare.curlCode, 18 /* CURLE_PARTIAL_FILE */);
        EXPECT_EQ(bare.body, "");
        // Stopping first means the child has exited, so the log is complete when it is read.
        EXPECT_EQ(service.Stop(), 0);

        // The log names each request's Range and If-Range, and where each answer began and
        // how much of it went out.
        const std::string lines = ReadFile(log);
        // Each expected line must appear whole, with the "devservice: " prefix and a newline.
        for (const std::string& line : std::vector<std::string>{
                 "GET /download/p.bin range=bytes=0-99999 -> 206",
                 "answer from byte 0 complete after 100000 bytes",
                 "GET /download/p.bin range=bytes=200000- if-range=\"other\" -> 200",
                 "GET /download/p.bin range=bytes=200000-299999 if-range=" + etag + " -> 206",
                 "answer from byte 200000 cut after " + std::to_string(ranged.body.size()) +
                     " bytes",
                 "GET /download/p.bin -> 200"})
            EXPECT_NE(lines.find("devservice: " + line + "\n"), std::string::npos)
                << line << "\nin:\n"
                << lines;
    }
}

// Mirrors at /mirror/<k>/<name>, the pieces' digests, and the signature over the v3 message the
// installer rebuilds (or, in v2-signature, over the v2 message it then refuses).
TEST(DevServiceMirrors, NamesServesAndSignsMirrorsAndPieces)
{
    std::ifstream keyFile(kDemoPublicKeyFile);
    std::string publicKey;
    while (std::getline(keyFile, publicKey) && publicKey.rfind('#', 0) == 0) {
    }
    ASSERT_EQ(publicKey.size(), 44u);
    // Three pieces of 256 KiB, the last one short.
    const std::string payload = RandomBytes(600001, 23);
    ScratchFolder folder;
    ASSERT_TRUE(WriteFile(folder.File("p.bin"), payload));
    const std::string nonce = "9e107d9d372bb6826bd81d3542a419d6";
    struct Row
    {
        const char* name;
        std::vector<std::string> arguments;
        int mirrors;
        std::uint64_t pieceLength;  // 0: no pieces
        int spoiled;                // the spoiled mirror; 0: none
        std::vector<std::uint64_t> spoiledBytes;
        bool signedReply;
        bool v3Holds;  // the installer's check passes
    };
    // With "n:offset" one byte is spoiled at that offset. With no offset, the rows expect the
    // first byte of each piece to be spoiled: every 262144 bytes without --pieces, and every
    // 524288 with --pieces 524288.
    const Row rows[] = {
        {"three mirrors and pieces, one byte spoiled, signed",
         {"--mirrors", "3", "--pieces", "262144", "--spoil-mirror", "2:300000", "--signing-key",
          kDemoSigningKeyFile},
         3,
         262144,
         2,
         {300000},
         true,
         true},
        {"mirrors without pieces, a byte of every 256 KiB spoiled, unsigned",
         {"--mirrors", "2", "--spoil-mirror", "1"},
         2,
         0,
         1,
         {0, 262144, 524288},
         false,
         false},
        {"the first byte spoiled",
         {"--mirrors", "1", "--spoil-mirror", "1:0", "--pieces", "524288"},
         1,
         524288,
         1,
         {0},
         false,
         false},
        {"every piece spoiled",
         {"--mirrors", "1", "--spoil-mirror", "1", "--pieces", "524288"},
         1,
         524288,
         1,
         {0, 524288},
         false,
         false},
        {"pieces signed over the v2 message",
         {"--pieces", "524288", "--signing-key", kDemoSigningKeyFile, "--version-mode",
          "v2-signature"},
         0,
         524288,
         0,
         {},
         true,
         false},
    };
    int run = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One log file per row, numbered, so that rows do not read each other's lines.
        const std::string log = folder.File("service-" + std::to_string(++run) + ".log");
        std::vector<std::string> arguments = {"--payload", folder.File("p.bin")};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        DevServiceProcess service;
        std::string error;
        ASSERT_TRUE(service.Start(arguments, error, log)) << error;

        const std::int64_t stamp = std::time(nullptr);
        const HttpResult result = Fetch(HttpRequest::Post(
            service.Url("/" + kVersionPath),
            SignedBody(kVersionPath, "POST", Table({{"nonce", nonce}}, stamp), kAppSecret)));
        const release::VersionReply reply = release::ParseVersionReply(result.body);
        ASSERT_TRUE(reply.wellFormed) << result.body;
        const download::Payload& named = reply.payload;
        EXPECT_EQ(named.url, service.Url("/download/p.bin"));
        if (row.mirrors == 0) {
            EXPECT_FALSE(named.mirrors.has_value()) << result.body;
        } else {
            std::vector<std::string> expected;
            for (int k = 1; k <= row.mirrors; ++k)
                expected.push_back(service.Url("/mirror/" + std::to_string(k) + "/p.bin"));
            EXPECT_EQ(named.mirrors, expected) << result.body;
        }
        if (row.pieceLength == 0) {
            EXPECT_FALSE(named.pieces.has_value()) << result.body;
        } else {
            download::Pieces expected{row.pieceLength, {}};
            // The expected digests are built piece by piece from the reference payload; the last
            // substr is short.
            for (std::uint64_t at = 0; at < payload.size(); at += row.pieceLength)
                expected.sha256.push_back(Sha256Hex(payload.substr(at, row.pieceLength)));
            EXPECT_EQ(named.pieces, expected) << result.body;
        }
        ASSERT_EQ(reply.signature.has_value(), row.signedReply) << result.body;
        const std::string signedStamp = std::to_string(stamp);
        EXPECT_EQ(release::ReleaseSignatureHolds(reply, publicKey, signedStamp, nonce),
                  row.v3Holds);
        if (reply.signature) {
            // Signed over exactly one of the two messages: v3 in ok, v2 in v2-signature.
            download::Payload v2 = named;
            v2.mirrors.reset();
            v2.pieces.reset();
            EXPECT_NE(release::VerifyEd25519(*release::DecodeBase64Exact(publicKey, 32),
                                             *release::ReleaseMessage(signedStamp, nonce, v2),
                                             *release::DecodeBase64Exact(*reply.signature, 64)),
                      row.v3Holds);
        }

        // Every mirror serves the payload with ranges under one strong validator, the spoiled
        // one too; it differs in exactly the bytes it spoils.
        EXPECT_TRUE(Fetch(HttpRequest::Get(named.url)).body == payload);
        std::string etag;
        for (int k = 1; k <= row.mirrors; ++k) {
            SCOPED_TRACE("mirror " + std::to_string(k));
            const std::string url = (*named.mirrors)[static_cast<std::size_t>(k - 1)];
            const HttpResult whole = Fetch(HttpRequest::Get(url));
            EXPECT_EQ(whole.status, 200);
            EXPECT_EQ(Header(whole, "accept-ranges"), "bytes");
            // The first mirror's ETag is the reference; every mirror must send the same one.
            if (etag.empty())
                etag = Header(whole, "etag");
            EXPECT_EQ(etag.substr(0, 1), "\"");
            EXPECT_EQ(Header(whole, "etag"), etag);
            ASSERT_EQ(whole.body.size(), payload.size());
            std::vector<std::uint64_t> differing;
            // Compares byte by byte, listing the offsets where the body differs from the reference
            // payload.
            for (std::size_t at = 0; at < payload.size(); ++at)
                if (whole.body[at] != payload[at])
                    differing.push_back(at);
            EXPECT_EQ(differing,
                      k == row.spoiled ? row.spoiledBytes : std::vector<std::uint64_t>{});
            // 200000 to 399999 is 200000 bytes, taken from the mirror's own body, so a spoiled
            // byte at 300000 is expected here too.
            const HttpResult ranged =
                Fetch(HttpRequest::Get(url).Range("200000-399999").Header("If-Range: " + etag));
            EXPECT_EQ(ranged.status, 206);
            EXPECT_TRUE(ranged.body == whole.body.substr(200000, 200000));
        }
        // The first mirror number past the last one; with no mirrors that is mirror 1.
        const std::string beyond =
            service.Url("/mirror/" + std::to_string(row.mirrors + 1) + "/p.bin");
        EXPECT_EQ(Fetch(HttpRequest::Get(beyond)).status, 404);
        EXPECT_EQ(Fetch(HttpRequest::Get(service.Url("/mirror/0/p.bin"))).status, 404);
        EXPECT_EQ(service.Stop(), 0);

        // One line per payload GET, naming the path and the bytes the answer carried, and the
        // mirror's own line of what went out.
        const std::string lines = ReadFile(log);
        std::vector<std::string> expected = {
            "served /download/p.bin bytes 0-600000 (200)",
            "served " + beyond.substr(beyond.find("/mirror/")) + " bytes none (404)"};
        for (int k = 1; k <= row.mirrors; ++k) {
            const std::string path = "/mirror/" + std::to_string(k) + "/p.bin";
            const std::string mirror = "mirror " + std::to_string(k);
            expected.push_back("served " + path + " bytes 0-600000 (200)");
            expected.push_back("served " + path + " bytes 200000-399999 (206)");
            expected.push_back(mirror + " answer from byte 200000 complete after 200000 bytes");
        }
        for (const std::string& line : expected)
            EXPECT_NE(lines.find("devservice: " + line + "\n"), std::string::npos)
                << line << "\nin:\n"
                << lines;
    }

    // What cannot be served as asked ends the service before it listens.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--mirrors", "2", "--spoil-mirror", "3"},
             {"--mirrors", "1", "--spoil-mirror", "1:600001"},
             {"--pieces", "262144", "--no-payload-checks"},
             {"--signing-key", kDemoSigningKeyFile, "--version-mode", "v2-signature"}}) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1] + " " + arguments[2]);
        std::vector<std::string> withPayload = {"--payload", folder.File("p.bin")};
        withPayload.insert(withPayload.end(), arguments.begin(), arguments.end());
        DevServiceProcess service;
        std::string error;
        EXPECT_FALSE(service.Start(withPayload, error));
    }
}

TEST(DevServiceSwitches, PayloadChecksInTheVersionReply)
{
    const std::string payload = RandomBytes(4097, 17);
    ScratchFolder folder;
    ASSERT_TRUE(WriteFile(folder.File("p.bin"), payload));
    struct Row
    {
        std::vector<std::string> arguments;
        bool hasChecks;
        bool rightDigest;
    };
    // Rows: the default sends size and digest, wrong-sha256 sends a wrong digest, and
    // --no-payload-checks sends neither.
    const Row rows[] = {
        {{}, true, true},
        {{"--download-mode", "wrong-sha256"}, true, false},
        {{"--no-payload-checks"}, false, false},
        {{"--no-payload-checks", "--download-mode", "flaky"}, false, false},
    };
    for (const Row& row : rows) {
        std::vector<std::string> arguments = {"--payload", folder.File("p.bin")};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        // The last argument names the row; for the first row that is the payload path.
        SCOPED_TRACE(arguments.back());
        DevServiceProcess service;
        std::string error;
        ASSERT_TRUE(service.Start(arguments, error)) << error;
        const HttpResult result = Fetch(HttpRequest::Post(
            service.Url("/" + kVersionPath),
            SignedBody(kVersionPath, "POST", Table({}, std::time(nullptr)), kAppSecret)));
        Json::Value reply;
        ASSERT_TRUE(ParseJson(result.body, reply)) << result.body;
        const Json::Value& data = reply["data"];
        EXPECT_TRUE(data["url"].isString());
        EXPECT_EQ(data.isMember("size"), row.hasChecks);
        EXPECT_EQ(data.isMember("sha256"), row.hasChecks);
        if (row.hasChecks) {
            EXPECT_EQ(data["size"].asUInt64(), payload.size());
            const std::string digest = data["sha256"].asString();
            // The wrong digest has the same 64 hex digits, so only its value gives it away.
            EXPECT_EQ(digest.size(), 64u);
            EXPECT_EQ(digest == Sha256Hex(payload), row.rightDigest);
        }
        // The payload itself is served whole in every one of these modes (the flaky cut,
        // 4 MiB by default, lies beyond it).
        EXPECT_TRUE(Fetch(HttpRequest::Get(data["url"].asString())).body == payload);
        EXPECT_EQ(service.Stop(), 0);
    }
}

// SIGTERM in the middle of a slow transfer ends the service at once and cleanly.
TEST(DevServiceStop, EndsPromptlyDuringASlowDownload)
{
    ScratchFolder folder;
    ASSERT_TRUE(WriteFile(folder.File("p.bin"), RandomBytes(200000, 3)));
    DevServiceProcess service;
    std::string error;
    ASSERT_TRUE(
        service.Start({"--payload", folder.File("p.bin"), "--download-mode", "slow"}, error))
        << error;

    // Set on the first chunk only, because a promise's value may be set just once.
    std::promise<void> firstBytes;
    // The future that std::async returns waits in its destructor for the task, so `firstBytes` and
    // `service`, declared before it, outlive the lambda that uses them.
    auto transfer = std::async(std::launch::async, [&service, &firstBytes] {
        bool told = false;
        return Fetch(HttpRequest::Get(service.Url("/download/p.bin")).OnData([&](std::size_t) {
            if (!told)
                firstBytes.set_value();
            told = true;
        }));
    });
    ASSERT_EQ(firstBytes.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);

    const auto stopping = std::chrono::steady_clock::now();
    // Exit code 0 within the four-second limit, and measured below to have taken less than that.
    EXPECT_EQ(service.Stop(std::chrono::seconds(4)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(4));
    ASSERT_EQ(transfer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const HttpResult cut = transfer.get();
    // The transfer ends with an error and part of the 200000 bytes, without waiting for the
    // client's 30 s limit.
    EXPECT_NE(cut.curlCode, 0);
    EXPECT_LT(cut.body.size(), 200000u);
}

TEST(DevServiceOptions, RefusesBadArguments)
{
    // Lists each set of arguments that the service must refuse.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--version-mode", "sometimes"},
                                               {"--download-mode", "500"},
                                               {"--drop-every", "0"},
                                               {"--drop-every", "-5"},
                                               {"--drop-every", "1MiB"},
                                               {"--outage-after", "0"},
                                               // the outage mode needs its budget
                                               {"--download-mode", "outage"},
                                               {"--retry-after", "soon"},
                                               {"--payload", "/nonexistent/setup.bin"},
                                               {"--signing-key", "/nonexistent/key.pem"},
                                               // a file that is no private key
                                               {"--signing-key", kDemoPublicKeyFile},
                                               // these modes sign, so they need a key
                                               {"--version-mode", "bad-signature"},
                                               {"--version-mode", "replay"},
                                               {"--version-mode", "unsigned"},
                                               // a signature covers size and digest
                                               {"--signing-key", kDemoSigningKeyFile},
                                               {"--mirrors", "0"},
                                               {"--mirrors", "17"},
                                               {"--pieces", "131072"},
                                               {"--pieces", "393216"},
                                               {"--pieces", "134217728"},
                                               {"--spoil-mirror", "0"},
                                               {"--spoil-mirror", "1:x"},
                                               // mirrors and pieces are of a payload
                                               {"--mirrors", "2"},
                                               {"--pieces", "262144"},
                                               // v2-signature needs a key, and something
                                               // that v2 leaves unsigned
                                               {"--version-mode", "v2-signature"},
                                               {"--frobnicate", "1"}}) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        DevServiceProcess service;
        std::string error;
        EXPECT_FALSE(service.Start(arguments, error));
        // The service quit before listening, which is different from timing out or printing
        // something unexpected.
        EXPECT_NE(error.find("ended before it listened"), std::string::npos) << error;
    }
}

}  // namespace
