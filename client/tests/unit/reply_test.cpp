/*
 * Plays scripted replies into a Reply, one header line and then one body piece at a time, and
 * compares what was gathered with a table. Each row starts with a fresh Reply. The header goes
 * through takeHeaderLine until a line is refused; only after a header taken in full do the body
 * pieces go to takeBody, again until one is refused. The helpers in front build the rows: whole,
 * cut and joined gzip members, and header blocks strung together.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "submission/policy.hpp"
#include "submission/reply.hpp"

namespace {

// Makes one complete gzip member, so joining two results gives a valid stream of several members,
// and gzip("") is still a member with a header and a trailer.
std::string gzip(const std::string& text) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // zlib wrapper.
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    // Asked after deflateInit2, the bound covers the gzip wrapper too, so the single Z_FINISH call
    // below has room to reach Z_STREAM_END.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // The bound is usually larger than the result. Zeros left at the end would count as data after
    // the member, which ends the reading in the row with gzip followed by zeros.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The count must not exceed the length, because the unsigned subtraction would wrap. A gzip
// trailer is 8 bytes, so taking 4 off a member leaves its compressed data whole and its trailer
// half there.
std::string withoutLast(std::string text, std::size_t count) {
    text.resize(text.size() - count);
    return text;
}

std::vector<std::string> oneByteAtATime(const std::string& text) {
    std::vector<std::string> bytes;
    // Built from a count and a character, so a zero byte inside gzip data still becomes a piece of
    // length one.
    for (const char c : text) bytes.emplace_back(1, c);
    return bytes;
}

const std::vector<std::string> ok = {"HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\n", "\r\n"};
// An HTTP/2 status line has no reason phrase, and its field names come in lower case.
const std::vector<std::string> gzipped = {"HTTP/2 200 \r\n", "content-encoding: gzip\r\n", "\r\n"};
// Carries its own empty line, so it can stand before a final block as a complete 1xx reply.
const std::vector<std::string> earlyHints = {"HTTP/1.1 103 Early Hints\r\n",
                                             "Link: </s.css>; rel=preload\r\n", "\r\n"};

// Takes the first list by value, which leaves the shared header constants unchanged. A bare braced
// list cannot be an operand, so the rows spell out the vector type where they join literals.
std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<std::string> times(int count, const std::vector<std::string>& lines) {
    std::vector<std::string> all;
    for (int i = 0; i < count; ++i) all = all + lines;
    return all;
}

// Each element of the two lists is one call, so where a row splits its data is part of what it
// tests.
struct ReplyCase {
    const char* label;
    std::vector<std::string> header;
    std::vector<std::string> body;
    // Expected:
    std::optional<std::string> failure;
    // Also checked when the header fails: a status line read before the failure keeps its value,
    // such as 200 when the lengths disagree, or 103 after too many early hints.
    long status;
    std::string shown;  // the body the program shows
    std::optional<std::string> location;
    bool stopped;  // the reading was ended before all of `body` was taken
};

// The size rows are built from the program's own limits and follow them when they change. In the
// oversized header block each X-Pole line is 20 bytes, so the repeated fields come within 19 bytes
// of the limit before the status line is counted, and no single field is large.
std::vector<ReplyCase> replyCases() {
    // Only the letter A, so it equals both the start of the unpacked bomb and the plain body made
    // of one byte less than the limit plus the A of "AB"; the B must not show.
    const std::string megabyte(maxReplyBodySize, 'A');
    // Lengths are in bytes, not letters: "pięć" is 6 bytes in UTF-8 and matches its Content-Length
    // of 6. The gzip cuts at 10 bytes keep exactly the fixed gzip header and no compressed data,
    // so such a member adds nothing to the body.
    return {
        {"plain 200", ok, {"przy", "jęto"}, std::nullopt, 200, "przyjęto", std::nullopt, false},
        {"lines without their ends",
         {"HTTP/1.1 500 Err", "", ""},
         {"x"},
         std::nullopt,
         500,
         "x",
         std::nullopt,
         false},
        {"five 1xx are skipped",
         times(5, earlyHints) + ok,
         {"po"},
         std::nullopt,
         200,
         "po",
         std::nullopt,
         false},
        {"six 1xx fail",
         times(6, earlyHints) + ok,
         {"po"},
         "too many 1xx informational replies",
         103,
         "",
         std::nullopt,
         false},
        {"Location in capitals is followed and its body dropped",
         {"HTTP/1.1 302 Found\r\n", "LOCATION: /next\r\n", "\r\n"},
         {"przeniesiono"},
         std::nullopt,
         302,
         "",
         "/next",
         false},
        {"Location in lower case, blanks before the value",
         {"HTTP/2 307 \r\n", "location: \t https://a.example/x\r\n", "\r\n"},
         {},
         std::nullopt,
         307,
         "",
         "https://a.example/x",
         false},
        {"a followed body stops past its cap",
         {"HTTP/1.1 301 Moved\r\n", "Location: /n\r\n", "\r\n"},
         {std::string(2000, 'x'), std::string(100, 'x')},
         std::nullopt,
         301,
         "",
         "/n",
         true},
        {"a Location of a 1xx is not the final reply's",
         {"HTTP/1.1 103 Early Hints\r\n", "Location: /x\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
         {"tak"},
         std::nullopt,
         200,
         "tak",
         std::nullopt,
         false},
        {"a redirect status without Location is final",
         {"HTTP/1.1 302 Found\r\n", "\r\n"},
         {"brak"},
         std::nullopt,
         302,
         "brak",
         std::nullopt,
         false},
        {"Content-Encoding in any letter case",
         {"HTTP/1.1 200 OK\r\n", "CONTENT-encoding: GZip\r\n", "\r\n"},
         {gzip("skompresowana odpowiedź")},
         std::nullopt,
         200,
         "skompresowana odpowiedź",
         std::nullopt,
         false},
        {"deflate is not decoded",
         {"HTTP/1.1 200 OK\r\n", "Content-Encoding: deflate\r\n", "\r\n"},
         {"\x78\x9c"},
         std::nullopt,
         200,
         "\x78\x9c",
         std::nullopt,
         false},
        {"gzip in several members",
         gzipped,
         {gzip("pierwszy ") + gzip("drugi") + gzip("")},
         std::nullopt,
         200,
         "pierwszy drugi",
         std::nullopt,
         false},
        {"gzip in several members, one byte at a time", gzipped,
         oneByteAtATime(gzip("pierwszy ") + gzip("drugi")), std::nullopt, 200, "pierwszy drugi", std::nullopt,
         false},
        {"gzip cut short in its trailer",
         gzipped,
         {withoutLast(gzip("pierwszy "), 4)},
         std::nullopt,
         200,
         "pierwszy ",
         std::nullopt,
         false},
        {"gzip cut short after its header",
         gzipped,
         {gzip("pierwszy ").substr(0, 10)},
         std::nullopt,
         200,
         "",
         std::nullopt,
         false},
        {"second gzip member cut short",
         gzipped,
         {gzip("pierwszy ") + gzip("drugi").substr(0, 10)},
         std::nullopt,
         200,
         "pierwszy ",
         std::nullopt,
         false},
        {"gzip followed by garbage",
         gzipped,
         {gzip("pierwszy ") + "śmieci", gzip("drugi")},
         std::nullopt,
         200,
         "pierwszy ",
         std::nullopt,
         true},
        {"gzip followed by zeros",
         gzipped,
         {gzip("pierwszy ") + std::string(8, '\0')},
         std::nullopt,
         200,
         "pierwszy ",
         std::nullopt,
         true},
        {"not gzip at all", gzipped, {"zwykły tekst"}, std::nullopt, 200, "", std::nullopt, true},
        {"gzip bomb stops at the body limit",
         gzipped,
         {gzip(std::string(8 * maxReplyBodySize, 'A'))},
         std::nullopt,
         200,
         megabyte,
         std::nullopt,
         true},
        {"a plain body stops at the body limit",
         ok,
         {std::string(maxReplyBodySize - 1, 'A'), "AB", "C"},
         std::nullopt,
         200,
         megabyte,
         std::nullopt,
         true},
        {"two different Content-Length fields",
         {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Content-Length: 7\r\n", "\r\n"},
         {"siedem!"},
         "the reply's Content-Length fields disagree",
         200,
         "",
         std::nullopt,
         false},
        {"a Content-Length list of different values",
         {"HTTP/1.1 200 OK\r\n", "content-length: 5, 7\r\n", "\r\n"},
         {"siedem!"},
         "the reply's Content-Length fields disagree",
         200,
         "",
         std::nullopt,
         false},
        {"equal Content-Length values are one length",
         {"HTTP/1.1 200 OK\r\n", "Content-Length: 6\r\n", "CONTENT-LENGTH: 6 ,6\r\n", "\r\n"},
         {"pięć"},
         std::nullopt,
         200,
         "pięć",
         std::nullopt,
         false},
        {"a 1xx has a Content-Length of its own",
         {"HTTP/1.1 103 Early Hints\r\n", "Content-Length: 0\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
          "Content-Length: 3\r\n", "\r\n"},
         {"tak"},
         std::nullopt,
         200,
         "tak",
         std::nullopt,
         false},
        {"a header block over its limit",
         std::vector<std::string>{"HTTP/1.1 200 OK\r\n"} +
             std::vector<std::string>(maxReplyHeaderSize / 20, "X-Pole: 0123456789\r\n") +
             std::vector<std::string>{"\r\n"},
         {"ok"},
         std::string(replyHeaderTooLarge),
         200,
         "",
         std::nullopt,
         false},
        {"one header field over the limit",
         {"HTTP/1.1 200 OK\r\n", "X-Wielkie: " + std::string(maxReplyHeaderSize, 'w') + "\r\n", "\r\n"},
         {"ok"},
         std::string(replyHeaderTooLarge),
         200,
         "",
         std::nullopt,
         false},
        {"trailers change nothing",
         ok + std::vector<std::string>{"Location: /x\r\n", "Content-Length: 9\r\n", "\r\n"},
         {"tak"},
         std::nullopt,
         200,
         "tak",
         std::nullopt,
         false},
    };
}

TEST(Reply, FromHeaderLinesAndBodyBytes) {
    for (const ReplyCase& c : replyCases()) {
        Reply reply;
        bool headerTaken = true;
        for (const std::string& line : c.header) {
            // A refused line ends the reply; neither later lines nor the body are offered after
            // it.
            if (!takeHeaderLine(reply, line)) {
                headerTaken = false;
                break;
            }
        }
        // Counts accepted pieces only. With gzip followed by zeros the single piece is refused, so
        // this stays 0 of 1 and the row counts as stopped, although the text decoded from that
        // same piece is kept.
        std::size_t bodyTaken = 0;
        while (headerTaken && bodyTaken < c.body.size() && takeBody(reply, c.body[bodyTaken])) ++bodyTaken;

        EXPECT_EQ(reply.failure, c.failure) << c.label;
        // A refused line and a recorded failure must go together: neither may happen without the
        // other.
        EXPECT_EQ(headerTaken, !c.failure) << c.label;
        EXPECT_EQ(reply.headerComplete, !c.failure) << c.label;
        EXPECT_EQ(reply.status, c.status) << c.label;
        EXPECT_EQ(reply.location, c.location) << c.label;
        EXPECT_EQ(reply.body.size(), c.shown.size()) << c.label;
        // Compared as a plain condition, so a mismatch prints at most 100 bytes instead of a body
        // as large as the limit.
        EXPECT_TRUE(reply.body == c.shown) << c.label << ": " << reply.body.substr(0, 100);
        // After a refused header no piece was offered, so the count would look like an early stop;
        // those rows leave the field false and it is not compared.
        if (headerTaken) {
            EXPECT_EQ(bodyTaken < c.body.size(), c.stopped) << c.label;
        }
    }
}

TEST(IsGzipEncoding, AnyLetterCaseOnlyGzip) {
    // Blanks around the name are ignored as well.
    for (const char* yes : {"gzip", "GZIP", "GZip", " gzip "}) {
        EXPECT_TRUE(isGzipEncoding(yes)) << yes;
    }
    // The whole value must be the one name: a list that contains gzip does not count, and neither
    // does x-gzip.
    for (const char* no : {"", "deflate", "br", "x-gzip", "gzip, deflate", "identity"}) {
        EXPECT_FALSE(isGzipEncoding(no)) << no;
    }
}

}  // namespace
