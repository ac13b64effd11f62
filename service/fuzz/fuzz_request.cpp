// A connection's bytes, cut anywhere, through the very reader and checks a connection uses: whatever
// arrives, no request holds more than its limits, the head is judged with a status the service knows,
// and only the exact document is taken for a digest.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "http/checks.hpp"
#include "http/request.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

const zorvik::Settings& settings() {
    static const zorvik::Settings fixed = [] {
        zorvik::Settings s;
        s.stageEndUs = 1'795'219'199'000'000;
        s.graceSeconds = 120;
        s.trustedProxies = {"127.0.0.1", "::ffff:10.0.0.2"};
        return s;
    }();
    return fixed;
}

void judge(const zorvik::RequestReader& reader, std::int64_t arrivedUs) {
    std::optional<zorvik::Reply> reply = zorvik::judgeHead(reader.head(arrivedUs), settings());
    if (reply) {
        const int status = reply->status;
        require(status == 400 || status == 403 || status == 404 || status == 405 || status == 413 ||
                status == 415);
        require(!reply->text.empty());
    }
    const auto& request = reader.request();
    for (bool unixSocket : {false, true}) {
        std::string address =
            zorvik::clientAddress({unixSocket, "127.0.0.1", std::string(request["X-Real-IP"]),
                                   std::string(request["X-Forwarded-For"])},
                                  settings().trustedProxies);
        // Whatever the headers say, what is recorded is an address in its one spelling (or the socket).
        require(address == "unix" || zorvik::canonicalAddress(address) == address);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte says how the network cuts the bytes, the second when the head arrives.
    const std::size_t piece = data[0] % 128 + 1;
    const std::int64_t arrivedUs = settings().stageEndUs.value() + (data[1] - 128) * 1'000'000;
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

    boost::beast::flat_buffer buffer(zorvik::maxRequestBytes);
    std::optional<zorvik::RequestReader> reader(std::in_place);
    for (;;) {
        zorvik::RequestReader::Step step = reader->take(buffer);
        using Step = zorvik::RequestReader::Step;
        require(buffer.size() <= zorvik::maxRequestBytes);
        if (step == Step::Head) {
            judge(*reader, arrivedUs);
            continue;
        }
        if (step == Step::Complete) {
            const std::string& body = reader->request().body();
            require(body.size() <= zorvik::maxBodyBytes);
            if (std::optional<std::string> digest = zorvik::parseBody(body)) {
                require(body.size() == 77 && digest->size() == 64);
                require(digest->find_first_not_of("0123456789abcdef") == std::string::npos);
            }
            reader.emplace();  // the next request on the same connection
            continue;
        }
        if (step != Step::NeedMore) return 0;  // 400 or 413, and the connection ends
        if (input.empty()) return 0;
        // As the connection reads: never more than the buffer has room for.
        const std::size_t room = buffer.max_size() - buffer.size();
        require(room > 0);
        const std::size_t length = std::min({piece, room, input.size()});
        auto space = buffer.prepare(length);
        std::memcpy(space.data(), input.data(), length);
        buffer.commit(length);
        input.remove_prefix(length);
    }
}
