/*
 * Feeds a connection's bytes to Beast's parser within fixed limits and reports each stage to the
 * caller. take() loops until it has a step to report; once it has said Head, framing(),
 * bodyReadable() and head() can answer from the parser's fields. The count of bytes taken carries
 * over between calls, so one reader serves one request.
 */
#include "http/request.hpp"

#include <optional>
#include <string_view>

#include "base/parser.hpp"

namespace zorvik {
namespace {

namespace http = boost::beast::http;

std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

// Nullopt means the field is absent, which framingOf can tell from one present but empty.
std::optional<std::string_view> field(const http::request_header<>& head, http::field name) {
    auto found = head.find(name);
    if (found == head.end()) return std::nullopt;
    return view(found->value());
}

}  // namespace

RequestReader::RequestReader() {
    parser_.header_limit(maxHeadBytes);
    parser_.body_limit(maxBodyBytes);
}

RequestReader::Step RequestReader::take(boost::beast::flat_buffer& buffer) {
    for (;;) {
        // A request whose head says no body follows is complete with its head; the parser takes
        // nothing more.
        if (parser_.is_done()) return Step::Complete;
        boost::system::error_code error;
        std::size_t used = putBytes(parser_, buffer.data(), error);
        buffer.consume(used);
        taken_ += used;
        if (taken_ > maxRequestBytes) return Step::Bad;
        if (error && error != http::error::need_more)
            return error == http::error::body_limit ? Step::TooLarge : Step::Bad;
        // Tested before need_more, so a head that ends exactly with the buffer is still announced;
        // the next call carries on with the body.
        if (parser_.is_header_done() && !headSaid_) {
            headSaid_ = true;
            return Step::Head;
        }
        // Progress without an error goes round again; stopping at zero bytes used keeps the loop
        // from spinning.
        if (error == http::error::need_more || used == 0) {
            // Full, and the parser still wants more: this is no request of ours.
            if (buffer.size() >= buffer.max_size()) return Step::Bad;
            return Step::NeedMore;
        }
    }
}

bool RequestReader::bodyReadable() const {
    Framing body = framing();
    // A chunked body declares no size, so it passes here and body_limit stops it during reading.
    return body.kind == Framing::Chunked || (body.kind == Framing::Length && body.length <= maxBodyBytes);
}

Framing RequestReader::framing() const {
    const auto& head = parser_.get();
    return framingOf(field(head, http::field::transfer_encoding), field(head, http::field::content_length));
}

Head RequestReader::head(std::int64_t arrivedUs) const {
    const auto& request = parser_.get();
    return Head{view(request.method_string()), pathOf(view(request.target())),
                view(request[http::field::content_type]), framing(), arrivedUs};
}

}  // namespace zorvik
