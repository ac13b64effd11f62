/*
 * Builds a Reply piece by piece as header lines and body bytes arrive; all state between calls
 * lives in that object. A blank line ends a header, and for a final status this is the moment that
 * settles whether the body is dropped, inflated or kept as it comes. takeBody relies on that
 * choice, so the header lines have to be passed in first.
 */
#include "submission/reply.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <zlib.h>

#include "submission/policy.hpp"
#include "text.hpp"

// The stream has to start zeroed, since inflateInit2 reads its allocator fields and takes null as
// zlib's default. It lives on the heap because zlib's internal state is tied to its address.
struct GzipStream {
    z_stream stream{};
};

void EndGzip::operator()(GzipStream* gzip) const {
    inflateEnd(&gzip->stream);
    delete gzip;
}

namespace {

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

bool fail(Reply& reply, std::string_view cause) {
    reply.failure = std::string(cause);
    return false;
}

// Each status line starts a new reply, so the fields of an earlier one, such as a 103 before the
// final 200, are cleared. The informational count and the header size carry on across them.
// "HTTP/1.1 200 OK" gives 200, as strtol stops after the digits; a line without a number gives 0,
// which endHeader does not take as final.
bool takeStatusLine(Reply& reply, std::string_view line) {
    const auto space = line.find(' ');
    reply.status = space == std::string_view::npos
                       ? 0
                       : std::strtol(std::string(line.substr(space + 1)).c_str(), nullptr, 10);
    reply.location.reset();
    reply.contentEncoding.clear();
    reply.contentLength.reset();
    // The count goes up before the comparison, so five informational replies pass and the sixth
    // fails.
    if (reply.status >= 100 && reply.status < 200 && ++reply.informational > maxInformationalReplies) {
        return fail(reply, "too many 1xx informational replies");
    }
    return true;
}

// The framing must be one length: different values in one field or in several make the reply
// unusable, while a repeated equal value is still that one length.
bool takeContentLength(Reply& reply, std::string_view value) {
    for (const std::string_view item : common::splitList(value)) {
        if (!reply.contentLength) {
            reply.contentLength = std::string(item);
        } else if (*reply.contentLength != item) {
            return fail(reply, "the reply's Content-Length fields disagree");
        }
    }
    return true;
}

bool endHeader(Reply& reply) {
    if (reply.status < 200) {
        return true;
    }
    reply.headerComplete = true;
    reply.followed = followUpFor(reply.status, reply.location.has_value()) != FollowUp::none;
    if (!reply.followed && isGzipEncoding(reply.contentEncoding)) {
        reply.gzip.reset(new GzipStream);
        // Adding 16 makes zlib expect a gzip wrapper; MAX_WBITS allows the largest window.
        if (inflateInit2(&reply.gzip->stream, 16 + MAX_WBITS) != Z_OK) {
            // release() bypasses EndGzip, which would call inflateEnd on a stream that never
            // started. headerComplete is taken back because perform reports a cause only while it
            // is false.
            delete reply.gzip.release();
            reply.headerComplete = false;
            return fail(reply, "the gzip decoder could not start");
        }
    }
    return true;
}

// Adds to the body up to its limit; false once the reading should stop.
bool keepBody(Reply& reply, const char* data, std::size_t length) {
    // The body never exceeds its limit, so this cannot wrap. Filling the room exactly also stops
    // the reading: with 100 bytes left, 99 return true, while 100 are all kept and return false.
    const std::size_t room = maxReplyBodySize - reply.body.size();
    reply.body.append(data, std::min(length, room));
    return length < room;
}

bool inflateBody(Reply& reply, std::string_view bytes) {
    z_stream& stream = reply.gzip->stream;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::array<char, 16384> out{};
    while (stream.avail_in > 0) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        // Output is kept before the result is looked at, so what was decoded ahead of a data error
        // stays in the body.
        if (!keepBody(reply, out.data(), out.size() - stream.avail_out)) {
            return false;
        }
        if (result == Z_STREAM_END) {
            // A gzip body is a series of members; bytes that do not start another one end it
            // below, as a data error.
            if (inflateReset(&stream) != Z_OK) {
                return false;
            }
        } else if (result != Z_OK && result != Z_BUF_ERROR) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool takeHeaderLine(Reply& reply, std::string_view received) {
    if (reply.headerComplete) {
        return true;  // trailers
    }
    // Line ends count too, and so do the headers of informational replies.
    reply.headerSize += received.size();
    if (reply.headerSize > maxReplyHeaderSize) {
        return fail(reply, replyHeaderTooLarge);
    }
    const std::string_view line = withoutLineEnd(received);
    if (line.starts_with("HTTP/")) {
        return takeStatusLine(reply, line);
    }
    if (line.empty()) {
        return endHeader(reply);
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return true;
    }
    const std::string name = common::asciiLowerCase(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    // For a value of blanks only, the search returns npos; the minimum turns that into the full
    // length, leaving an empty value.
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    if (name == "location") {
        reply.location = std::string(value);
    } else if (name == "content-encoding") {
        reply.contentEncoding = std::string(value);
    } else if (name == "content-length") {
        return takeContentLength(reply, value);
    }
    return true;
}

bool takeBody(Reply& reply, std::string_view bytes) {
    if (reply.followed) {
        // The bytes are counted but not stored. Stopping here is no failure to perform, since the
        // header is already complete.
        reply.followedBytes += bytes.size();
        return reply.followedBytes <= maxFollowedBodySize;
    }
    return reply.gzip ? inflateBody(reply, bytes) : keepBody(reply, bytes.data(), bytes.size());
}

bool isGzipEncoding(std::string_view contentEncoding) {
    return common::asciiLowerCase(common::trim(contentEncoding)) == "gzip";
}
