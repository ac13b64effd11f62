#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The reply to one request, put together from what the HTTP client hands over: the header lines of
// every reply to the request (informational ones included), then the final one's body bytes. It
// knows nothing of the network, so every rule here can be tried on made-up bytes.

inline constexpr std::string_view replyHeaderTooLarge = "the reply's header is too large";

struct GzipStream;  // the decoder of a gzip body while it is read
struct EndGzip {
    void operator()(GzipStream* stream) const;
};

struct Reply {
    long status = 0;
    bool headerComplete = false;          // the header of a reply other than 1xx has ended
    std::optional<std::string> failure;   // why the reply cannot be used: the cause for the error line
    std::optional<std::string> location;  // as sent
    std::string body;                     // decompressed; nothing of a reply that is followed
    bool followed = false;                // a redirect: its body is read a little and dropped

    // The reading's own state.
    int informational = 0;
    std::size_t headerSize = 0;
    std::string contentEncoding;
    std::optional<std::string> contentLength;
    std::size_t followedBytes = 0;
    std::unique_ptr<GzipStream, EndGzip> gzip;
};

// One header line as received, with or without its line end. False when the exchange ends here,
// with `failure` saying why.
bool takeHeaderLine(Reply& reply, std::string_view line);

// Body bytes as received. False once the reading should stop; what was kept is the body.
bool takeBody(Reply& reply, std::string_view bytes);

// True when a Content-Encoding value names gzip, in any letter case.
bool isGzipEncoding(std::string_view contentEncoding);
