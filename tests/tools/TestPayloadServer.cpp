// The payload server's ranged answers that no download or stand-in service test reaches: a Range
// beyond the end, and the 206 whose Content-Range starts late while its end and total are right.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/tools/DevServiceProcess.h"
#include "tools/payloadserver/PayloadServer.h"

namespace {

std::string Header(const HttpResult& result, const std::string& name)
{
    const auto found = result.headers.find(name);
    return found == result.headers.end() ? "<none>" : found->second;
}

}  // namespace

TEST(PayloadServer, RangedAnswers)
{
    const std::string payload = RandomBytes(50001, 5);
    payloadserver::Settings settings;
    settings.etag = "\"strong\"";
    payloadserver::PayloadServer server(payloadserver::Payload::FromBytes(payload), settings);
    ASSERT_TRUE(server.Start());
    // Where the server starts a 206 for [first, last]: up to kShift bytes late, never past
    // half the range.
    const auto shifted = [](std::uint64_t first, std::uint64_t last) {
        return first + std::min(payloadserver::FaultyPayload::kShift, (last + 1 - first) / 2);
    };

    struct Row
    {
        const char* route;
        std::string range;
        long status;
        std::string contentRange;
        std::string contentLength;
        std::string transferEncoding;
        std::string body;
    };
    const std::string whole = std::to_string(payload.size());
    const Row rows[] = {
        {"ranges", "60000-", 416, "bytes */50001", "0", "<none>", ""},
        {"shifted206chunked", "", 200, "<none>", whole, "<none>", payload},
        {"shifted206chunked", "5000-", 206,
         "bytes " + std::to_string(shifted(5000, 50000)) + "-50000/50001", "<none>", "chunked",
         payload.substr(shifted(5000, 50000))},
        {"shifted206chunked", "5000-9999", 206,
         "bytes " + std::to_string(shifted(5000, 9999)) + "-9999/50001", "<none>", "chunked",
         payload.substr(shifted(5000, 9999), 9999 + 1 - shifted(5000, 9999))},
        {"shifted206chunked", "-2000", 206,
         "bytes " + std::to_string(shifted(48001, 50000)) + "-50000/50001", "<none>", "chunked",
         payload.substr(shifted(48001, 50000))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.route) + " " + row.range);
        const HttpResult result = Fetch(HttpRequest::Get(server.Url(row.route))
                                            .Range(row.range)
                                            .Timeout(std::chrono::seconds(10)));
        EXPECT_EQ(result.curlCode, 0);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(Header(result, "content-range"), row.contentRange);
        EXPECT_EQ(Header(result, "content-length"), row.contentLength);
        EXPECT_EQ(Header(result, "transfer-encoding"), row.transferEncoding);
        if (row.status != 416) {
            // Ranges are offered under a strong validator on every answer.
            EXPECT_EQ(Header(result, "accept-ranges"), "bytes");
            EXPECT_EQ(Header(result, "etag"), settings.etag);
            EXPECT_TRUE(result.body == row.body) << result.body.size() << " bytes";
        }
    }
}
