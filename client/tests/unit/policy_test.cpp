#include <gtest/gtest.h>

#include "submission/policy.hpp"

namespace {

TEST(ChecksumDocument, IsTheSeventySevenByteObjectWithNoBlanks) {
    // Spelled out whole: the service compares the body byte for byte, so a blank, a line end or
    // another key would be refused.
    const struct {
        const char* digest;
        const char* document;
    } cases[] = {
        {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         R"({"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})"},
        {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         R"({"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})"},
    };
    for (const auto& c : cases) {
        const std::string document = checksumDocument(c.digest);
        EXPECT_EQ(document, c.document);
        EXPECT_EQ(document.size(), 77u);
    }
}

TEST(ExchangeFailure, NamesMethodAndAddress) {
    EXPECT_EQ(exchangeFailure("https://a.example/", "boom"), "Post \"https://a.example/\": boom");
    EXPECT_EQ(exchangeFailure("https://b.example/x?y=1", "Could not resolve host: b.example"),
              "Post \"https://b.example/x?y=1\": Could not resolve host: b.example");
}

TEST(ExchangeFailure, EscapesControlBytesFromTheNetwork) {
    // Quoted Location values come from the service; on the way to a terminal they must stay text.
    EXPECT_EQ(exchangeFailure("/loop/\x1b[2J\x07\rx", "stopped after 10 redirects"),
              "Post \"/loop/\\x1b[2J\\x07\\x0dx\": stopped after 10 redirects");
    EXPECT_EQ(exchangeFailure("https://a.example/", std::string("failed \"\t\n\x7f\0\"", 13)),
              "Post \"https://a.example/\": failed \"\\x09\\x0a\\x7f\\x00\"");
    // Everything else, UTF-8 and backslashes included, is left as it was.
    EXPECT_EQ(exchangeFailure("https://a.example/ż\\", "błąd"), "Post \"https://a.example/ż\\\": błąd");
}

struct ProxyCase {
    const char* label;
    ProxyEnvironment environment;
    const char* host;
    int port;
    std::optional<std::string> proxy;
};

const ProxyCase proxyCases[] = {
    {"no variables", {}, "zorvik.example", 443, std::nullopt},
    {"upper case", {"http://proxy:3128", "", "", ""}, "zorvik.example", 443, "http://proxy:3128/"},
    {"lower case when upper is empty",
     {"", "http://low:8080", "", ""},
     "zorvik.example",
     443,
     "http://low:8080/"},
    {"upper case wins over lower",
     {"http://up:1", "http://low:2", "", ""},
     "zorvik.example",
     443,
     "http://up:1/"},
    {"scheme taken as http when missing",
     {"proxy:3128", "", "", ""},
     "zorvik.example",
     443,
     "http://proxy:3128/"},
    {"credentials kept",
     {"http://u:p%3Aw@proxy:3128", "", "", ""},
     "zorvik.example",
     443,
     "http://u:p%3Aw@proxy:3128/"},
    {"socks5", {"socks5://proxy:1080", "", "", ""}, "zorvik.example", 443, "socks5://proxy:1080/"},
    {"unreadable address ignored", {"http://[nie adres", "", "", ""}, "zorvik.example", 443, std::nullopt},
    {"unknown scheme ignored", {"ftp://proxy:21", "", "", ""}, "zorvik.example", 443, std::nullopt},
    {"localhost never proxied", {"http://proxy:1", "", "", ""}, "localhost", 443, std::nullopt},
    {"loopback never proxied", {"http://proxy:1", "", "", ""}, "127.5.6.7", 443, std::nullopt},
    {"IPv6 loopback never proxied", {"http://proxy:1", "", "", ""}, "[::1]", 443, std::nullopt},
    {"NO_PROXY domain covers the host", {"http://p:1", "", "example", ""}, "example", 443, std::nullopt},
    {"NO_PROXY domain covers subdomains",
     {"http://p:1", "", "zorvik.example", ""},
     "a.zorvik.example",
     443,
     std::nullopt},
    {"NO_PROXY dot covers only subdomains",
     {"http://p:1", "", ".zorvik.example", ""},
     "zorvik.example",
     443,
     "http://p:1/"},
    {"NO_PROXY star-dot covers subdomains",
     {"http://p:1", "", "*.zorvik.example", ""},
     "a.zorvik.example",
     443,
     std::nullopt},
    {"NO_PROXY is no suffix match inside a name",
     {"http://p:1", "", "example", ""},
     "myexample",
     443,
     "http://p:1/"},
    {"NO_PROXY list with blanks and case",
     {"http://p:1", "", " a.test , ZORVIK.example ", ""},
     "zorvik.example",
     443,
     std::nullopt},
    {"NO_PROXY star", {"http://p:1", "", "*", ""}, "zorvik.example", 443, std::nullopt},
    {"NO_PROXY port must match",
     {"http://p:1", "", "zorvik.example:8443", ""},
     "zorvik.example",
     443,
     "http://p:1/"},
    {"NO_PROXY port matching",
     {"http://p:1", "", "zorvik.example:443", ""},
     "zorvik.example",
     443,
     std::nullopt},
    {"NO_PROXY address", {"http://p:1", "", "10.1.2.3", ""}, "10.1.2.3", 443, std::nullopt},
    {"NO_PROXY range", {"http://p:1", "", "10.0.0.0/8", ""}, "10.1.2.3", 443, std::nullopt},
    {"NO_PROXY range outside", {"http://p:1", "", "10.0.0.0/16", ""}, "10.1.2.3", 443, "http://p:1/"},
    {"lower-case no_proxy when upper is empty",
     {"http://p:1", "", "", "zorvik.example"},
     "zorvik.example",
     443,
     std::nullopt},
    {"upper-case NO_PROXY wins",
     {"http://p:1", "", "other.test", "zorvik.example"},
     "zorvik.example",
     443,
     "http://p:1/"},
};

TEST(ProxyFor, Table) {
    for (const ProxyCase& c : proxyCases) {
        EXPECT_EQ(proxyFor(c.environment, "https", c.host, c.port), c.proxy) << c.label;
    }
}

TEST(ProxyFor, PlainHttpIsNeverProxiedByTheHttpsVariables) {
    EXPECT_EQ(proxyFor({"http://proxy:3128", "", "", ""}, "http", "zorvik.example", 80), std::nullopt);
}

TEST(FollowUpFor, RedirectStatuses) {
    EXPECT_EQ(followUpFor(301, true), FollowUp::get);
    EXPECT_EQ(followUpFor(302, true), FollowUp::get);
    EXPECT_EQ(followUpFor(303, true), FollowUp::get);
    EXPECT_EQ(followUpFor(307, true), FollowUp::repeat);
    EXPECT_EQ(followUpFor(308, true), FollowUp::repeat);
    for (const long status : {200L, 201L, 300L, 304L, 305L, 306L, 400L}) {
        EXPECT_EQ(followUpFor(status, true), FollowUp::none) << status;
    }
    EXPECT_EQ(followUpFor(302, false), FollowUp::none);
}

TEST(RefererFor, DropsCredentialsAndHttpsToHttp) {
    EXPECT_EQ(refererFor("https://a.example/", "https://b.example/x"), "https://a.example/");
    EXPECT_EQ(refererFor("https://u:p@a.example/p?q#f", "https://a.example/"), "https://a.example/p?q");
    EXPECT_EQ(refererFor("https://a.example/", "http://a.example/"), std::nullopt);
    EXPECT_EQ(refererFor("http://a.example/", "https://a.example/"), "http://a.example/");
}

TEST(Resolved, Table) {
    struct Row {
        std::string location;
        std::optional<std::string> want;
    };
    const Row rows[] = {
        {.location = "/next", .want = "https://a.example/next"},
        {.location = "b?x=1", .want = "https://a.example/p/b?x=1"},
        {.location = "https://c.example/", .want = "https://c.example/"},
        // Control bytes make it unreadable, whatever the libcurl version would make of them.
        {.location = "/\x1b]0;tytul\x07"
                     "dalej",
         .want = std::nullopt},
        {.location = "/a\tb", .want = std::nullopt},
        {.location = "/a\x7f", .want = std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(resolved("https://a.example/p/q", row.location), row.want) << row.location;
    }
}

}  // namespace
