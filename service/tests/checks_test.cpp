#include <gtest/gtest.h>

#include "checks.hpp"

namespace {

const std::string digest(64, 'a');
const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct BodyCase {
    std::string name, body;
    bool accepted;
};

TEST(Body, AcceptsOnlyTheClientsDocument) {
    const BodyCase cases[] = {
        {"the client's body", R"({"sha256":")" + hex + R"("})", true},
        {"all one digit", R"({"sha256":")" + digest + R"("})", true},
        {"upper-case hex", R"({"sha256":")" + std::string(64, 'A') + R"("})", false},
        {"63 digits", R"({"sha256":")" + hex.substr(1) + R"("})", false},
        {"65 digits", R"({"sha256":")" + hex + R"(0"})", false},
        {"not hex", R"({"sha256":")" + std::string(63, 'a') + R"(g"})", false},
        {"space after the colon", R"({"sha256": ")" + hex + R"("})", false},
        {"trailing newline", R"({"sha256":")" + hex + "\"}\n", false},
        {"other key", R"({"sha512":")" + hex + R"("})", false},
        {"extra field", R"({"sha256":")" + hex + R"(","x":1})", false},
        {"a number", R"({"sha256":12})", false},
        {"empty", "", false},
        {"NUL inside", std::string("{\"sha256\":\"") + std::string(63, 'a') + '\0' + "\"}", false},
    };
    for (const auto& c : cases) {
        auto parsed = zorvik::parseBody(c.body);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (c.accepted && parsed) EXPECT_EQ(*parsed, c.body.substr(11, 64)) << c.name;
    }
}

TEST(ContentType, JsonWithAtMostUtf8) {
    const std::pair<std::string, bool> cases[] = {
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=UTF-8", true},
        {"application/json ; charset=\"utf-8\"", true},
        {"application/json; charset=iso-8859-2", false},
        {"application/json; charset=utf-8; x=y", false},
        {"application/jsonx", false},
        {"text/plain", false},
        {"application/x-www-form-urlencoded", false},
        {"", false},
    };
    for (const auto& [type, accepted] : cases)
        EXPECT_EQ(zorvik::acceptableContentType(type), accepted) << type;
}

struct AddressCase {
    std::string name;
    zorvik::Peer peer;
    std::vector<std::string> trusted;
    std::string expected;
};

TEST(ClientAddress, TrustsForwardingOnlyFromTheProxy) {
    const AddressCase cases[] = {
        {"direct client, no headers", {"203.0.113.5", "", ""}, {}, "203.0.113.5"},
        {"untrusted peer's X-Real-IP is ignored", {"203.0.113.5", "198.51.100.1", ""}, {}, "203.0.113.5"},
        {"untrusted peer's X-Forwarded-For is ignored",
         {"203.0.113.5", "", "198.51.100.1"},
         {},
         "203.0.113.5"},
        {"loopback proxy: X-Real-IP", {"127.0.0.1", "198.51.100.1", ""}, {}, "198.51.100.1"},
        {"IPv6 loopback proxy", {"::1", "2001:db8::1", ""}, {}, "2001:db8::1"},
        {"Unix socket proxy", {"", "198.51.100.1", ""}, {}, "198.51.100.1"},
        {"Unix socket without headers", {"", "", ""}, {}, "unix"},
        {"configured proxy", {"10.0.0.2", "198.51.100.1", ""}, {"10.0.0.2"}, "198.51.100.1"},
        {"other proxy than the configured one", {"10.0.0.3", "198.51.100.1", ""}, {"10.0.0.2"}, "10.0.0.3"},
        {"last X-Forwarded-For entry", {"127.0.0.1", "", "1.1.1.1, 198.51.100.7"}, {}, "198.51.100.7"},
        {"X-Real-IP wins over X-Forwarded-For",
         {"127.0.0.1", "198.51.100.1", "198.51.100.2"},
         {},
         "198.51.100.1"},
        {"garbage X-Real-IP falls back to X-Forwarded-For",
         {"127.0.0.1", "nonsense", "198.51.100.2"},
         {},
         "198.51.100.2"},
        {"garbage everywhere falls back to the peer", {"127.0.0.1", "x", "y, z"}, {}, "127.0.0.1"},
        {"IPv6 is written canonically", {"127.0.0.1", "2001:DB8:0:0::1", ""}, {}, "2001:db8::1"},
        {"a header cannot inject text", {"127.0.0.1", "1.2.3.4,evil", ""}, {}, "127.0.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(zorvik::clientAddress(c.peer, c.trusted), c.expected) << c.name;
}

TEST(AcceptedText, NamesReceiptDigestAndTime) {
    EXPECT_EQ(zorvik::acceptedText(hex, 1234, 1795219199'123456),
              "przyjęto skrót 01234567… (nr 1234) 2026-11-20 23:59:59 UTC");
}

}  // namespace
