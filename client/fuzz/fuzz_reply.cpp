// A reply put together from any header lines and body bytes must keep its limits: no more body than
// the limit, nothing kept of a reply that is followed, and a reason whenever the header is refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "submission/policy.hpp"
#include "submission/reply.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets how the body is cut into pieces, as the network cuts it.
    const std::size_t piece = data[0] % 64 + 1;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    Reply reply;
    bool going = true;
    while (going && !reply.headerComplete && !input.empty()) {
        const std::size_t end = input.find('\n');
        const std::size_t length = end == std::string_view::npos ? input.size() : end + 1;
        going = takeHeaderLine(reply, input.substr(0, length));
        require(going || reply.failure.has_value());
        input.remove_prefix(length);
    }
    if (reply.headerComplete) {
        require(reply.status >= 200);
        while (going && !input.empty()) {
            const std::size_t length = piece < input.size() ? piece : input.size();
            going = takeBody(reply, input.substr(0, length));
            input.remove_prefix(length);
        }
    }
    require(reply.body.size() <= maxReplyBodySize);
    require(!reply.followed || reply.body.empty());
    require(reply.informational <= maxInformationalReplies + 1);
    return 0;
}
