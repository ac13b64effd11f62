#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace {

using Step = zorvik::RequestReader::Step;

const std::string body = R"({"sha256":")" + std::string(64, 'a') + R"("})";

// Feeds `bytes` as the network might, `piece` bytes a read, and says how the reader ended.
Step feed(std::string_view bytes, std::size_t piece, std::string& taken) {
    boost::beast::flat_buffer buffer(zorvik::maxRequestBytes);
    zorvik::RequestReader reader;
    for (;;) {
        Step step = reader.take(buffer);
        if (step == Step::Head) continue;
        if (step == Step::Complete) taken = reader.request().body();
        if (step != Step::NeedMore || bytes.empty()) return step;
        const std::size_t length = std::min(piece, bytes.size());
        std::memcpy(buffer.prepare(length).data(), bytes.data(), length);
        buffer.commit(length);
        bytes.remove_prefix(length);
    }
}

// However the bytes are cut, a sound request is read whole: the reader never waits for bytes a
// client has no reason to send. The chunked ones end in every way Beast reads a body's end in
// pieces (its last chunk, then one byte, aborted the service).
TEST(RequestReader, ReadsASoundRequestCutAnywhere) {
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name, bytes, body;
    } cases[] = {
        {"by length", head + "Content-Length: 77\r\n\r\n" + body, body},
        {"one chunk", chunked + "4d\r\n" + body + "\r\n0\r\n\r\n", body},
        {"two chunks", chunked + "1\r\n{\r\n4c\r\n" + body.substr(1) + "\r\n0\r\n\r\n", body},
        {"no body", chunked + "0\r\n\r\n", ""},
        {"a trailer", chunked + "4d\r\n" + body + "\r\n0\r\nX: y\r\n\r\n", body},
        {"a chunk extension", chunked + "4d;a=b\r\n" + body + "\r\n0;c\r\n\r\n", body},
    };
    for (const auto& c : cases) {
        for (std::size_t piece = 1; piece <= 9; ++piece) {
            std::string taken = "(nothing)";
            EXPECT_EQ(feed(c.bytes, piece, taken), Step::Complete) << c.name << ", pieces of " << piece;
            EXPECT_EQ(taken, c.body) << c.name << ", pieces of " << piece;
        }
    }
}

// A chunked body that stops short is never taken for a whole request.
TEST(RequestReader, WaitsForTheEndOfAChunkedBody) {
    const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string& end : {std::string("0"), std::string("0\r"), std::string("0\r\n"),
                                   std::string("0\r\n\r"), "4d\r\n" + body + "\r\n0\r\n"}) {
        for (std::size_t piece : {1, 4, 100}) {
            std::string taken;
            EXPECT_EQ(feed(chunked + end, piece, taken), Step::NeedMore) << end.size() << " bytes, " << piece;
        }
    }
}

}  // namespace
