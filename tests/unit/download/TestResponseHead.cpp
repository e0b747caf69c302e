// The response head as libcurl hands it over, line by line: which answer is judged, which fields
// are kept, and which validator a resume may use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/ResponseHead.h"

using namespace download;

namespace {

ResponseHead Read(const std::vector<std::string>& lines, int* ends = nullptr)
{
    ResponseHead head;
    int seen = 0;
    for (const std::string& line : lines)
        seen += head.Feed(line + "\r\n") == ResponseHead::Line::End;
    if (ends)
        *ends = seen;
    return head;
}

TEST(ResponseHead, OnlyTheLastAnswerCounts)
{
    // A 100 Continue and a proxy's own answer come first; their fields must not leak through.
    int ends = 0;
    const ResponseHead head =
        Read({"HTTP/1.1 100 Continue", "", "HTTP/1.1 503 Busy", "Retry-After: 5", "ETag: \"old\"",
              "", "HTTP/1.1 206 Partial Content", "content-length: 10",
              "CONTENT-RANGE:  bytes 5-14/15 ", "Accept-Ranges: bytes", ""},
             &ends);
    EXPECT_EQ(ends, 2);  // the 503's head and the 206's; the 100's is interim
    EXPECT_EQ(head.status, 206);
    EXPECT_TRUE(head.complete);
    EXPECT_EQ(head.contentLength, 10u);
    EXPECT_EQ(head.contentRange, "bytes 5-14/15");
    EXPECT_EQ(head.etag, "");
    EXPECT_EQ(head.retryAfter, "");
    EXPECT_TRUE(head.OffersRanges());
}

TEST(ResponseHead, FieldsAndTheirShapes)
{
    struct Row
    {
        std::vector<std::string> lines;
        std::optional<std::uint64_t> length;
        std::string validator;
        bool offersRanges;
    };
    const Row rows[] = {
        {{"HTTP/1.1 200 OK", "Content-Length: 42", "ETag: \"a\"", "Last-Modified: Tue"},
         42,
         "\"a\"",
         false},
        {{"HTTP/1.1 200 OK", "Content-Length: -1", "Last-Modified: Tue", "Accept-Ranges: bytes"},
         std::nullopt,
         "Tue",
         true},
        // Beside a weak ETag the date is no validator.
        {{"HTTP/2 200", "etag: W/\"a\"", "last-modified: Tue", "accept-ranges: none"},
         std::nullopt,
         "",
         false},
        {{"HTTP/1.1 200 OK", "Content-Length: 12x", "Content-Lengthy: 5"}, std::nullopt, "", false},
        {{"HTTP/1.1 200 OK", "Content-Length: 99999999999999999999999"}, std::nullopt, "", false},
        // A 206 without its Content-Range offers nothing.
        {{"HTTP/1.1 206 Partial", "Content-Length: 3"}, 3, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lines[1]);
        const ResponseHead head = Read(row.lines);
        EXPECT_EQ(head.contentLength, row.length);
        EXPECT_EQ(head.Validator(), row.validator);
        EXPECT_EQ(head.OffersRanges(), row.offersRanges);
    }
}

}  // namespace
