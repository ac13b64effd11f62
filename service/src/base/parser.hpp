// Bytes into Beast's HTTP parser, as both the service's connections and the witness server's feed it.
#pragma once

#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace zorvik {

// Beast 1.74's put, save that it is not called with fewer than 5 bytes of a chunked body. Beast
// asserts that the end of a chunked body, once its last chunk is seen, comes with 5 bytes at hand,
// though 4 are legal, and the package keeps assertions: "0\r\n" and then one byte aborted the whole
// process. What is left of an unfinished chunked body is never shorter than its end, "0\r\n\r\n", so
// waiting for 5 bytes costs a sound client nothing.
template <bool isRequest>
std::size_t putBytes(boost::beast::http::basic_parser<isRequest>& parser, boost::asio::const_buffer bytes,
                     boost::beast::error_code& error) {
    if (parser.is_header_done() && parser.chunked() && !parser.is_done() && bytes.size() < 5) {
        error = boost::beast::http::error::need_more;
        return 0;
    }
    return parser.put(bytes, error);
}

}  // namespace zorvik
