#include "submission/send.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include "console/console.hpp"
#include "submission/policy.hpp"
#include "submission/submission_url.hpp"
#include "submission/trust.hpp"
#include "text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view requestNotCreated = "Nie można utworzyć zapytania do serwera\n";

// What the TLS layer noticed on the exchange's connections. libcurl reuses a connection for the next
// request, so this lives as long as the whole exchange.
struct TlsWatch {
    bool plainHttpReply = false;
    bool inHandshake = false;
    Clock::time_point handshakeStart;
    bool handshakeTimedOut = false;
};

struct EndInflate {
    void operator()(z_stream* stream) const {
        inflateEnd(stream);
        delete stream;
    }
};

// One reply as it arrives.
struct Reply {
    long status = 0;
    bool headerComplete = false;  // the header of a reply other than 1xx has ended
    int informational = 0;
    bool tooManyInformational = false;
    std::optional<std::string> location;  // as sent
    std::string contentEncoding;
    bool followed = false;  // a redirect: its body is read a little and dropped
    std::size_t followedBytes = 0;
    std::string body;
    std::unique_ptr<z_stream, EndInflate> inflater;
};

int tlsWatchIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void onTlsInfo(const SSL* ssl, int where, int) {
    auto* watch = static_cast<TlsWatch*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tlsWatchIndex()));
    if (watch == nullptr) {
        return;
    }
    if ((where & SSL_CB_HANDSHAKE_START) != 0) {
        watch->inHandshake = true;
        watch->handshakeStart = Clock::now();
    }
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
        watch->inHandshake = false;
    }
}

// A record header that reads "HTTP/" is a plain HTTP server answering the TLS hello.
void onTlsMessage(int writing, int, int contentType, const void* data, std::size_t length, SSL*, void* user) {
    if (writing == 0 && contentType == SSL3_RT_HEADER && length >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        static_cast<TlsWatch*>(user)->plainHttpReply = true;
    }
}

CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    if (!trustSystemRoots(context) || SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set_ex_data(context, tlsWatchIndex(), user);
    SSL_CTX_set_info_callback(context, onTlsInfo);
    SSL_CTX_set_msg_callback(context, onTlsMessage);
    SSL_CTX_set_msg_callback_arg(context, user);
    return CURLE_OK;
}

// libcurl has no limit for the handshake alone, so it is enforced from the progress callback.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* watch = static_cast<TlsWatch*>(user);
    if (watch->inHandshake && Clock::now() - watch->handshakeStart > handshakeTimeout) {
        watch->handshakeTimedOut = true;
        return 1;
    }
    return 0;
}

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reply = *static_cast<Reply*>(user);
    const std::size_t length = size * count;
    if (reply.headerComplete) {
        return length;  // trailers
    }
    const std::string_view line = withoutLineEnd({data, length});
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        reply.status = space == std::string_view::npos
                           ? 0
                           : std::strtol(std::string(line.substr(space + 1)).c_str(), nullptr, 10);
        reply.location.reset();
        reply.contentEncoding.clear();
        if (reply.status >= 100 && reply.status < 200 && ++reply.informational > maxInformationalReplies) {
            reply.tooManyInformational = true;
            return 0;
        }
        return length;
    }
    if (line.empty()) {
        if (reply.status >= 200) {
            reply.headerComplete = true;
            reply.followed = followUpFor(reply.status, reply.location.has_value()) != FollowUp::none;
            if (!reply.followed && isGzipEncoding(reply.contentEncoding)) {
                reply.inflater.reset(new z_stream{});
                if (inflateInit2(reply.inflater.get(), 16 + MAX_WBITS) != Z_OK) {
                    delete reply.inflater.release();
                    return 0;
                }
            }
        }
        return length;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        if (common::asciiLowerCase(name) == "location") {
            reply.location = std::string(value);
        } else if (common::asciiLowerCase(name) == "content-encoding") {
            reply.contentEncoding = std::string(value);
        }
    }
    return length;
}

// Adds to the body up to its limit; false once the reading should stop.
bool keepBody(Reply& reply, const char* data, std::size_t length) {
    const std::size_t room = maxReplyBodySize - reply.body.size();
    reply.body.append(data, std::min(length, room));
    return length < room;
}

bool inflateBody(Reply& reply, const char* data, std::size_t length) {
    z_stream& stream = *reply.inflater;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(length);
    std::array<char, 16384> out{};
    while (stream.avail_in > 0) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (!keepBody(reply, out.data(), out.size() - stream.avail_out)) {
            return false;
        }
        if (result == Z_STREAM_END) {
            return true;  // whatever follows the compressed stream is not part of the body
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            return false;
        }
    }
    return true;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& reply = *static_cast<Reply*>(user);
    const std::size_t length = size * count;
    if (reply.followed) {
        reply.followedBytes += length;
        return reply.followedBytes > maxFollowedBodySize ? 0 : length;
    }
    const bool goOn = reply.inflater ? inflateBody(reply, data, length) : keepBody(reply, data, length);
    // Returning less than was handed over stops the transfer; the part read stays.
    return goOn ? length : 0;
}

std::string causeOf(CURLcode result, const char* errors, const TlsWatch& watch, const Reply& reply) {
    if (watch.plainHttpReply) {
        return "http: server gave HTTP response to HTTPS client";
    }
    if (watch.handshakeTimedOut) {
        return "TLS handshake timeout";
    }
    if (reply.tooManyInformational) {
        return "too many 1xx informational replies";
    }
    const std::string detail = errors[0] != '\0' ? errors : curl_easy_strerror(result);
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
        return "TLS certificate verification failed: " + detail;
    }
    return detail;
}

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

struct FreeHeaders {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, FreeHeaders>;

HeaderList requestHeaders(std::optional<std::size_t> bodySize, const std::optional<std::string>& referer) {
    curl_slist* list = nullptr;
    const auto add = [&](const std::string& field) {
        if (curl_slist* longer = curl_slist_append(list, field.c_str())) {
            list = longer;
        }
    };
    // libcurl puts its own Content-Length last; stated here it keeps its place before Content-Type.
    if (bodySize) {
        add("Content-Length: " + std::to_string(*bodySize));
    }
    add("Content-Type: application/json");
    if (referer) {
        add("Referer: " + *referer);
    }
    add("Accept-Encoding: gzip");
    add("Accept:");  // no Accept field at all
    return HeaderList(list);
}

// libcurl's global state, for as long as one exchange lasts.
class CurlGlobal {
  public:
    CurlGlobal() : ready(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
    ~CurlGlobal() {
        if (ready) {
            curl_global_cleanup();
        }
    }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
    explicit operator bool() const { return ready; }

  private:
    bool ready;
};

void reportFailure(std::string_view address, std::string_view cause) {
    writeOutput("Wystąpił błąd: " + exchangeFailure(address, cause) + "\n");
}

}  // namespace

bool sendChecksumOverInternet(const std::string& checksum) {
    const std::string b = checksumDocument(checksum);

    // libcurl's global set-up also has OpenSSL read its configuration file; nothing before it has
    // touched OpenSSL's library state (the digest does not need it).
    const CurlGlobal global;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(global ? curl_easy_init() : nullptr,
                                                               curl_easy_cleanup);
    std::string address(submissionURL);
    if (!handle || !targetOf(address)) {
        writeOutput(requestNotCreated);
        return false;
    }
    CURL* curl = handle.get();

    // The proxy variables are read once, and the choice is made for every request by the program:
    // libcurl's own reading of them differs in precedence, loopback and unreadable values.
    const ProxyEnvironment proxies{environmentValue("HTTPS_PROXY"), environmentValue("https_proxy"),
                                   environmentValue("NO_PROXY"), environmentValue("no_proxy")};

    TlsWatch watch;
    std::array<char, CURL_ERROR_SIZE> errors{};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors.data());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
    // The roots are the program's choice (onSslContext): none of libcurl's built-in bundle or folder,
    // which a distribution's libcurl names and which would otherwise stand beside SSL_CERT_FILE.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &watch);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(userAgent).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);

    const Clock::time_point start = Clock::now();
    bool post = true;
    std::optional<std::string> referer;
    Reply reply;
    for (int request = 1;; ++request) {
        reply = Reply{};
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(HTTPtimeout - (Clock::now() - start));
        const std::optional<Target> target = targetOf(address);
        if (!target) {
            reportFailure(address, "unsupported address");
            return false;
        }
        if (remaining.count() <= 0) {
            reportFailure(address, "the time limit of " + std::to_string(HTTPtimeout.count()) + " s ran out");
            return false;
        }
        const std::string proxy = proxyFor(proxies, target->scheme, target->host, target->port).value_or("");
        const HeaderList headers = requestHeaders(post ? std::optional(b.size()) : std::nullopt, referer);
        curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        if (post) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(b.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, b.c_str());
        } else {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
        // Connecting has no limit of its own: libcurl never lets it outlast this one.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        errors[0] = '\0';
        const CURLcode result = curl_easy_perform(curl);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

        if (!reply.headerComplete) {
            reportFailure(address, causeOf(result, errors.data(), watch, reply));
            return false;
        }
        // A failure after the header only cut the body short: what arrived is the reply.
        const FollowUp followUp = followUpFor(reply.status, reply.location.has_value());
        if (followUp == FollowUp::none) {
            break;
        }
        if (request == maxRequests) {
            reportFailure(*reply.location, "stopped after " + std::to_string(maxRequests) + " redirects");
            return false;
        }
        const std::optional<std::string> next = resolved(address, *reply.location);
        if (!next) {
            reportFailure(address, "failed to read the Location field \"" + *reply.location + "\"");
            return false;
        }
        referer = refererFor(address, *next);
        address = *next;
        post = post && followUp == FollowUp::repeat;
    }

    if (reply.status == 200) {
        writeOutput("OK! Odpowiedź serwera: " + reply.body + "\n");
        return true;
    }
    writeOutput("Błąd! Odpowiedź serwera: " + reply.body + "\n");
    return false;
}
