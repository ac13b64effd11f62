// One request read from a connection's bytes, within the service's limits. Beast's parser does the
// HTTP; this unit bounds what it may take and says where the request stands. It knows nothing of
// sockets, so a fuzz target can feed it any bytes cut anywhere.
#pragma once

#include <cstdint>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/checks.hpp"

namespace zorvik {

// A request's head and body at their limits, and room for the framing around them (chunk sizes,
// the last chunk, an empty trailer). Neither a connection's buffer nor one request may hold more:
// the parser bounds neither chunk extensions nor trailer lines.
inline constexpr std::size_t maxRequestBytes = maxHeadBytes + maxBodyBytes + 4096;

class RequestReader {
  public:
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
    enum class Step {
        NeedMore,  // everything given was taken, and more is needed
        Head,      // the head is complete (said once), the body not yet
        Complete,  // the whole request is here
        TooLarge,  // the body is over its limit: 413
        Bad,       // not a request that can be read, or more than one request may hold: 400
    };

    RequestReader();
    // Takes what it can from the front of `buffer` and says where the request stands. `buffer` is
    // the connection's, bounded by maxRequestBytes.
    Step take(boost::beast::flat_buffer& buffer);
    // Whether the body the head declares can be read within the limits: a reply made from the head
    // alone waits for such a body, so that the connection can carry the next request.
    bool bodyReadable() const;

    bool headDone() const { return parser_.is_header_done(); }
    const Parser::value_type& request() const { return parser_.get(); }
    Framing framing() const;
    // What judgeHead needs of the head.
    Head head(std::int64_t arrivedUs) const;

  private:
    Parser parser_;
    std::size_t taken_ = 0;
    bool headSaid_ = false;
};

}  // namespace zorvik
