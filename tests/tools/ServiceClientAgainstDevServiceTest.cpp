// Our own service client against the stand-in service: both sides of the signature meet.
#include <gtest/gtest.h>
#include <json/json.h>

#include <ctime>
#include <sstream>

#include "service/ServiceClient.h"
#include "tests/tools/DevServiceProcess.h"

namespace {

// Returns the reply's integer "code", or -1 when the reply is not JSON or has no integer code.
int CodeOf(const std::string& reply)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(reply);
    if (!Json::parseFromStream(builder, in, &value, &errors) || !value["code"].isInt())
        return -1;
    return value["code"].asInt();
}

// Each test gets its own folder and its own service, started with a payload and an events file.
// The members are destroyed in reverse order, so the service has stopped before its folder is
// removed.
class ServiceClientAgainstDevService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(WriteFile(m_folder.File("setup.bin"), "payload"));
        std::string error;
        // The service writes every event to events.jsonl, which the tests then read back.
        ASSERT_TRUE(m_service.Start(
            {"--payload", m_folder.File("setup.bin"), "--events", m_folder.File("events.jsonl")},
            error))
            << error;
        // Url("") is the bare base address; the client's API paths are added to it.
        m_pClient =
            std::make_unique<ServiceClient>(VANTORA_APP_KEY, VANTORA_APP_SECRET, m_service.Url(""));
    }
    // Exit code 0 means the service ended cleanly on SIGTERM.
    void TearDown() override { EXPECT_EQ(m_service.Stop(), 0); }

    TempFolder m_folder;
    DevServiceProcess m_service;
    std::unique_ptr<ServiceClient> m_pClient;
};

TEST_F(ServiceClientAgainstDevService, SignedRequestsAreAccepted)
{
    // The text is not JSON, so if the reply were left untouched, CodeOf would give -1 and the
    // check would fail.
    std::string reply = "left over";
    // Two separate checks: Call's return of 0 is the client's own result, and the reply's code of
    // 0 is the service accepting the signature.
    ASSERT_EQ(m_pClient->Call(reply, 3, u"v1/version/return_version", u""), 0);
    EXPECT_EQ(CodeOf(reply), 0) << reply;
    // The payload file is setup.bin, so the reply must name its download URL on this service.
    EXPECT_NE(reply.find(m_service.Url("/download/setup.bin")), std::string::npos) << reply;

    ASSERT_EQ(m_pClient->Call(reply, 3, u"v1/userop/add",
                              u"type=0&code=S2_d01&remark=mac=00-1A-2B-3C-4D-5E,channel=0"),
              0);
    EXPECT_EQ(CodeOf(reply), 0) << reply;
    // An adapter-less machine sends an empty address.
    ASSERT_EQ(
        m_pClient->Call(reply, 3, u"v1/userop/add", u"type=0&code=S2_d02&remark=mac=,channel=0"),
        0);
    EXPECT_EQ(CodeOf(reply), 0) << reply;

    // The events file is read while the service still runs, so each event must already be written
    // out.
    const std::string events = ReadFile(m_folder.File("events.jsonl"));
    EXPECT_NE(events.find(R"("code":"S2_d01")"), std::string::npos) << events;
    // The empty address is recorded as it was sent.
    EXPECT_NE(events.find(R"("remark":"mac=,channel=0")"), std::string::npos) << events;
    // No event was logged with a signature that failed to check.
    EXPECT_EQ(events.find(R"("signature_ok":false)"), std::string::npos) << events;
}

// The client escapes every byte of a non-ASCII unit; the service must sign the same text.
TEST_F(ServiceClientAgainstDevService, NonAsciiValuesAreAccepted)
{
    const std::u16string remarks[] = {
        u"mac=00-1A-2B-3C-4D-5E,channel=0,note=caf\u00e9",     // two-byte form
        u"mac=00-1A-2B-3C-4D-5E,channel=0,note=\u8f6f\u4ef6",  // three-byte forms
        u"mac=00-1A-2B-3C-4D-5E,channel=0,note=\U00020000",    // a pair, each unit on its own
    };
    for (const std::u16string& remark : remarks) {
        // Labels the row by comparing it with the array's entries.
        SCOPED_TRACE(remarks[0] == remark   ? "two-byte"
                     : remarks[1] == remark ? "three-byte"
                                            : "pair");
        std::string reply;
        ASSERT_EQ(
            m_pClient->Call(reply, 3, u"v1/userop/add", u"type=0&code=S2_d01&remark=" + remark), 0);
        EXPECT_EQ(CodeOf(reply), 0) << reply;
    }
    const std::string events = ReadFile(m_folder.File("events.jsonl"));
    EXPECT_EQ(events.find(R"("signature_ok":false)"), std::string::npos) << events;
}

TEST_F(ServiceClientAgainstDevService, TamperedParameterIsRefused)
{
    // The body is signed once here; its time stamp is fixed, so both posts below carry the same
    // stamp.
    std::string body = m_pClient->SignRequest(
        u"v1/userop/add", u"POST", u"type=0&code=S2_d01&remark=mac=00-1A-2B-3C-4D-5E,channel=0");
    const auto at = body.find("S2_d01");
    ASSERT_NE(at, std::string::npos) << body;
    EXPECT_EQ(CodeOf(Fetch(HttpRequest::Post(m_service.Url("/v1/userop/add"), body)).body), 0);
    // Same length, one character different: only the value changes, and 1002 is the signature
    // refusal.
    body.replace(at, 6, "S2_d02");
    EXPECT_EQ(CodeOf(Fetch(HttpRequest::Post(m_service.Url("/v1/userop/add"), body)).body), 1002);
}

TEST_F(ServiceClientAgainstDevService, ClockTenMinutesOffIsRefused)
{
    for (const int offset : {-600, 600}) {
        SCOPED_TRACE(offset);
        // Ten minutes either way is outside the window; the service answers 1009, while Call
        // itself still returns 0.
        m_pClient->SetClockForTesting([offset] { return std::time(nullptr) + offset; });
        std::string reply;
        ASSERT_EQ(m_pClient->Call(reply, 3, u"v1/version/return_version", u""), 0);
        EXPECT_EQ(CodeOf(reply), 1009) << reply;
    }
    // With an empty clock the next call must be accepted again.
    m_pClient->SetClockForTesting({});
    std::string reply;
    ASSERT_EQ(m_pClient->Call(reply, 3, u"v1/version/return_version", u""), 0);
    EXPECT_EQ(CodeOf(reply), 0) << reply;
}

}  // namespace
