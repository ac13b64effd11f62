#include "submission/send.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "console/console.hpp"
#include "submission/policy.hpp"
#include "submission/reply.hpp"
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

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t length = size * count;
    return takeHeaderLine(*static_cast<Reply*>(user), {data, length}) ? length : 0;
}

// Returning less than was handed over stops the transfer; the part read stays.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    const std::size_t length = size * count;
    return takeBody(*static_cast<Reply*>(user), {data, length}) ? length : 0;
}

// libcurl sends a request once more, on a new connection, when its stream was refused or when a
// reused connection ended before any reply. The service may have acted on the first one, so every
// request is sent at most once: a second start of the same transfer ends it instead.
int onRequestStart(void* user, char*, char*, int, int) {
    return ++*static_cast<int*>(user) > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// What the requests of one exchange share; libcurl's callbacks point into it.
struct Exchange {
    Clock::time_point start;
    ProxyEnvironment proxies;
    TlsWatch watch;
    std::array<char, CURL_ERROR_SIZE> errors{};
    int starts = 0;  // of the current request's transfer
    std::string b;   // the document posted
};

struct Request {
    std::string address;
    bool post = true;
    std::optional<std::string> referer;
};

std::string causeOf(CURLcode result, const Exchange& exchange, const Reply& reply) {
    if (exchange.watch.plainHttpReply) {
        return "http: server gave HTTP response to HTTPS client";
    }
    // A handshake that stalls late in connecting's time may meet that limit, or the overall one,
    // before its own; either way the handshake is what took too long.
    if (exchange.watch.handshakeTimedOut ||
        (result == CURLE_OPERATION_TIMEDOUT && exchange.watch.inHandshake)) {
        return "TLS handshake timeout";
    }
    if (reply.failure) {
        return *reply.failure;
    }
    if (result == CURLE_ABORTED_BY_CALLBACK && exchange.starts > 1) {
        return "the request got no reply, and it is not sent again";
    }
    if (result == CURLE_OUT_OF_MEMORY) {
        // How libcurl 7 reports a header line longer than it holds, before the program sees the line.
        return std::string(replyHeaderTooLarge);
    }
#if LIBCURL_VERSION_NUM >= 0x080600
    if (result == CURLE_TOO_LARGE) {
        // libcurl 8's word for a header line, or a count of them, beyond its own limits.
        return std::string(replyHeaderTooLarge);
    }
#endif
    const std::string detail =
        exchange.errors[0] != '\0' ? exchange.errors.data() : curl_easy_strerror(result);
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

// What holds for every request of the exchange.
void configure(CURL* curl, Exchange& exchange) {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, exchange.errors.data());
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
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &exchange.watch);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange.watch);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onRequestStart);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange.starts);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(userAgent).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    // Connecting has the whole 30 s, as the exchange has: a front whose accept queue is full drops
    // SYNs, and the system's retries (Linux after 1, 3, 7 and 15 s; Windows after 3 and 9 s) are what
    // carry a contestant through it. libcurl leaves an address of a name for the next when it
    // refuses, or when it has had half of the connecting time left (the less of this limit and the
    // overall one); the last address gets all that is left. So a machine that is gone, which refuses
    // nothing, costs about 15 s before the next address is tried, and the exchange still ends within
    // its 30 s. A shorter limit would bring the next address sooner only by taking the same share from
    // a single slow address, a tunnel through a proxy and the TLS handshake, which it also bounds.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(connectTimeout).count()));
}

// Sends `request` once and reads its reply into `reply`. The cause of the failure when no reply came;
// a failure after the reply's header only cut the body short, and what arrived is the reply.
std::optional<std::string> perform(CURL* curl, Exchange& exchange, const Request& request, Reply& reply) {
    reply = Reply{};
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(HTTPtimeout - (Clock::now() - exchange.start));
    const std::optional<Target> target = targetOf(request.address);
    if (!target) {
        return "unsupported address";
    }
    if (remaining.count() <= 0) {
        return "the time limit of " + std::to_string(HTTPtimeout.count()) + " s ran out";
    }
    // The proxy variables were read once; the choice is made for every request by the program, since
    // libcurl's own reading of them differs in precedence, loopback and unreadable values.
    const std::string proxy =
        proxyFor(exchange.proxies, target->scheme, target->host, target->port).value_or("");
    const HeaderList headers =
        requestHeaders(request.post ? std::optional(exchange.b.size()) : std::nullopt, request.referer);
    curl_easy_setopt(curl, CURLOPT_URL, request.address.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (request.post) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(exchange.b.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, exchange.b.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    // libcurl's own limit, not one the program would enforce around it, so that libcurl also counts it
    // in the time it shares among the addresses it connects to (see configure).
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    exchange.errors[0] = '\0';
    exchange.starts = 0;
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (!reply.headerComplete) {
        return causeOf(result, exchange, reply);
    }
    return std::nullopt;
}

struct Failure {
    std::string address;
    std::string cause;
};

// What follows the reply to the `sent`-th request: nothing (it is the final reply), the next request,
// or the failure that ends the exchange.
struct NextStep {
    std::optional<Request> request;
    std::optional<Failure> failure;
};

NextStep nextStep(const Request& request, const Reply& reply, int sent) {
    const FollowUp followUp = followUpFor(reply.status, reply.location.has_value());
    if (followUp == FollowUp::none) {
        return {};
    }
    if (sent == maxRequests) {
        return {std::nullopt,
                Failure{*reply.location, "stopped after " + std::to_string(maxRequests) + " redirects"}};
    }
    const std::optional<std::string> next = resolved(request.address, *reply.location);
    if (!next) {
        return {std::nullopt,
                Failure{request.address, "failed to read the Location field \"" + *reply.location + "\""}};
    }
    return {Request{*next, request.post && followUp == FollowUp::repeat, refererFor(request.address, *next)},
            std::nullopt};
}

}  // namespace

bool sendChecksumOverInternet(const std::string& checksum) {
    Exchange exchange;
    exchange.b = checksumDocument(checksum);

    // libcurl's global set-up also has OpenSSL read its configuration file; nothing before it has
    // touched OpenSSL's library state (the digest does not need it).
    const CurlGlobal global;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(global ? curl_easy_init() : nullptr,
                                                               curl_easy_cleanup);
    Request request{std::string(submissionURL), true, std::nullopt};
    if (!handle || !targetOf(request.address)) {
        writeOutput(requestNotCreated);
        return false;
    }
    exchange.proxies = {environmentValue("HTTPS_PROXY"), environmentValue("https_proxy"),
                        environmentValue("NO_PROXY"), environmentValue("no_proxy")};
    configure(handle.get(), exchange);

    exchange.start = Clock::now();
    Reply reply;
    for (int sent = 1;; ++sent) {
        if (const std::optional<std::string> cause = perform(handle.get(), exchange, request, reply)) {
            reportFailure(request.address, *cause);
            return false;
        }
        NextStep next = nextStep(request, reply, sent);
        if (next.failure) {
            reportFailure(next.failure->address, next.failure->cause);
            return false;
        }
        if (!next.request) {
            break;
        }
        request = std::move(*next.request);
    }

    if (reply.status == 200) {
        writeOutput("OK! Odpowiedź serwera: " + reply.body + "\n");
        return true;
    }
    writeOutput("Błąd! Odpowiedź serwera: " + reply.body + "\n");
    return false;
}
