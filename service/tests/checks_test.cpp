/*
 * Checks, table by table, what the service decides about a request before and after its body is
 * read: the path, the head, the framing, the content type, the body's exact bytes and the address
 * recorded for the client. The functions under test are called directly with plain values, so no
 * server or socket is needed. Each table row carries a name or its own input, which is printed on
 * failure, and the loops use non-fatal expectations so that one bad row does not hide the rest.
 * The digest constants are shared between the body cases and the text of the accepted reply.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "http/checks.hpp"

namespace {

// Holds a single repeated digit, for the case showing that a digest need not look random.
const std::string digest(64, 'a');
// Sixteen different digits repeated four times make the 64, so a result cut one place too early or
// too late differs from the expected one. Its first eight digits are those quoted in the accepted
// reply.
const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct BodyCase {
    std::string name, body;
    // When true, the parsed value must also equal the digits inside the body.
    bool accepted;
};

// The body is compared as fixed bytes rather than read as general JSON: 11 bytes up to the opening
// quote of the value, 64 lower-case hex digits and 2 closing bytes, 77 in all. JSON that means the
// same but has a space after the colon or a newline at the end is therefore refused. In the NUL
// case the total length is right, so the digit check itself has to catch it.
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
        // The digits start at offset 11, after the brace, the quoted key, the colon and the
        // opening quote. The test of parsed keeps a wrongly refused body from being dereferenced,
        // since the expectation above does not stop the loop.
        if (c.accepted && parsed) EXPECT_EQ(*parsed, c.body.substr(11, 64)) << c.name;
    }
}

// Type and charset are matched without regard to case, blanks around the semicolon are allowed and
// the charset may be quoted. A second parameter is refused even after a correct charset, and a
// longer type name that merely begins with the right one does not match.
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
    // Filled by position: whether the connection came over the Unix socket, the peer's address,
    // X-Real-IP, X-Forwarded-For.
    zorvik::Peer peer;
    // Proxies whose forwarding headers are believed; a Unix socket peer needs no entry here.
    std::vector<std::string> trusted;
    std::string expected;
};

// For a listed proxy or the Unix socket the candidates are taken in turn: X-Real-IP if it is an
// address, then the last entry of X-Forwarded-For, then the peer itself. The last entry counts
// because a proxy appends the address it saw, while earlier ones may come from the client. Any
// other peer is recorded under its own address, whatever its headers say.
TEST(ClientAddress, TrustsForwardingOnlyFromTheListedProxiesAndTheUnixSocket) {
    const std::vector<std::string> nginx = {"127.0.0.1", "::1"};
    const AddressCase cases[] = {
        {"direct client, no headers", {false, "203.0.113.5", "", ""}, {}, "203.0.113.5"},
        {"untrusted peer's X-Real-IP is ignored",
         {false, "203.0.113.5", "198.51.100.1", ""},
         {},
         "203.0.113.5"},
        {"untrusted peer's X-Forwarded-For is ignored",
         {false, "203.0.113.5", "", "198.51.100.1"},
         {},
         "203.0.113.5"},
        {"listed loopback proxy: X-Real-IP", {false, "127.0.0.1", "198.51.100.1", ""}, nginx, "198.51.100.1"},
        {"listed IPv6 loopback proxy", {false, "::1", "2001:db8::1", ""}, nginx, "2001:db8::1"},
        // Any local account can connect from loopback; only the proxies listed are believed.
        {"loopback that is not listed", {false, "127.0.0.1", "198.51.100.1", ""}, {}, "127.0.0.1"},
        {"another loopback address than the listed one",
         {false, "127.0.0.2", "198.51.100.1", ""},
         nginx,
         "127.0.0.2"},
        {"Unix socket proxy", {true, "", "198.51.100.1", ""}, {}, "198.51.100.1"},
        {"Unix socket without headers", {true, "", "", ""}, {}, "unix"},
        // An address that could not be learnt is nobody's, and least of all the proxy's.
        {"TCP peer without an address", {false, "", "198.51.100.1", ""}, nginx, ""},
        {"configured proxy", {false, "10.0.0.2", "198.51.100.1", ""}, {"10.0.0.2"}, "198.51.100.1"},
        {"other proxy than the configured one",
         {false, "10.0.0.3", "198.51.100.1", ""},
         {"10.0.0.2"},
         "10.0.0.3"},
        // A dual-stack listener reports IPv4 peers as IPv4-mapped IPv6 addresses.
        {"mapped proxy address",
         {false, "::ffff:10.0.0.2", "198.51.100.1", ""},
         {"10.0.0.2"},
         "198.51.100.1"},
        {"mapped proxy listed mapped",
         {false, "10.0.0.2", "198.51.100.1", ""},
         {"::ffff:10.0.0.2"},
         "198.51.100.1"},
        {"mapped client is recorded as IPv4", {false, "::ffff:203.0.113.5", "", ""}, {}, "203.0.113.5"},
        {"mapped X-Real-IP is recorded as IPv4",
         {false, "::1", "::ffff:198.51.100.1", ""},
         nginx,
         "198.51.100.1"},
        {"last X-Forwarded-For entry",
         {false, "127.0.0.1", "", "1.1.1.1, 198.51.100.7"},
         nginx,
         "198.51.100.7"},
        {"X-Real-IP wins over X-Forwarded-For",
         {false, "127.0.0.1", "198.51.100.1", "198.51.100.2"},
         nginx,
         "198.51.100.1"},
        {"garbage X-Real-IP falls back to X-Forwarded-For",
         {false, "127.0.0.1", "nonsense", "198.51.100.2"},
         nginx,
         "198.51.100.2"},
        {"garbage everywhere falls back to the peer", {false, "127.0.0.1", "x", "y, z"}, nginx, "127.0.0.1"},
        {"IPv6 is written canonically", {false, "127.0.0.1", "2001:DB8:0:0::1", ""}, nginx, "2001:db8::1"},
        {"a header cannot inject text", {false, "127.0.0.1", "1.2.3.4,evil", ""}, nginx, "127.0.0.1"},
    };
    // Addresses are compared and returned in canonical form, so a mapped and a plain spelling of
    // one proxy match whichever side uses which.
    for (const auto& c : cases) EXPECT_EQ(zorvik::clientAddress(c.peer, c.trusted), c.expected) << c.name;
}

TEST(CanonicalAddress, OneTextForEachAddress) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"10.0.0.2", "10.0.0.2"},
        {" 10.0.0.2 ", "10.0.0.2"},
        {"::ffff:10.0.0.2", "10.0.0.2"},
        {"::FFFF:a00:2", "10.0.0.2"},
        {"::10.0.0.2", "::10.0.0.2"},  // IPv4-compatible, not mapped: an IPv6 address of its own
        {"64:ff9b::10.0.0.2", "64:ff9b::a00:2"},
        {"2001:DB8::0:1", "2001:db8::1"},
        {"010.0.0.2", std::nullopt},
        {"10.0.0", std::nullopt},
        {"unix", std::nullopt},
        {"", std::nullopt},
    };
    // Text that is not an IP address gives nullopt, which differs from an empty string, so callers
    // can tell a refusal from a value.
    for (const auto& [text, expected] : cases) EXPECT_EQ(zorvik::canonicalAddress(text), expected) << text;
}

TEST(Framing, FromTheHeadsFields) {
    using Kind = zorvik::Framing::Kind;
    struct Case {
        const char* name;
        // Nullopt means the field is absent, an empty string that it was sent without a value. The
        // difference matters: no length at all is a body of 0 bytes, while an empty length is
        // invalid.
        std::optional<std::string_view> transferEncoding, contentLength;
        Kind kind;
        // Stays 0 for chunked and invalid framing, even when a length was sent beside the chunked
        // coding.
        std::uint64_t length;
    } cases[] = {
        {"neither: no body", std::nullopt, std::nullopt, Kind::Length, 0},
        {"a length", std::nullopt, "77", Kind::Length, 77},
        {"blanks around the length", std::nullopt, " 77 ", Kind::Length, 77},
        {"zero", std::nullopt, "0", Kind::Length, 0},
        {"a length too large for memory is still a length", std::nullopt, "18446744073709551615",
         Kind::Length, 18446744073709551615u},
        {"beyond 64 bits", std::nullopt, "18446744073709551616", Kind::Invalid, 0},
        {"negative", std::nullopt, "-1", Kind::Invalid, 0},
        {"a plus sign", std::nullopt, "+77", Kind::Invalid, 0},
        {"empty", std::nullopt, "", Kind::Invalid, 0},
        {"a list", std::nullopt, "77, 77", Kind::Invalid, 0},
        {"hex", std::nullopt, "0x4d", Kind::Invalid, 0},
        {"chunked", "chunked", std::nullopt, Kind::Chunked, 0},
        {"chunked in capitals", " Chunked ", std::nullopt, Kind::Chunked, 0},
        {"chunked wins over a length", "chunked", "77", Kind::Chunked, 0},
        {"gzip: the end is unknown", "gzip", std::nullopt, Kind::Invalid, 0},
        {"gzip, chunked", "gzip, chunked", std::nullopt, Kind::Invalid, 0},
        {"an empty coding", "", "77", Kind::Invalid, 0},
    };
    // A transfer coding is looked at first, and once present it settles the result: an empty one
    // makes the framing invalid although the length of 77 beside it is good. The largest length is
    // 2^64 − 1; one more must be refused rather than wrap to 0.
    for (const Case& c : cases) {
        zorvik::Framing framing = zorvik::framingOf(c.transferEncoding, c.contentLength);
        EXPECT_EQ(framing.kind, c.kind) << c.name;
        EXPECT_EQ(framing.length, c.length) << c.name;
    }
}

// The query is cut off before the escapes are decoded; in the other order /%3Fx would lose its x.
// Incomplete or non-hex escapes stay as they were written. The expected path for %00 is built with
// an explicit length, since a plain literal would end at the NUL.
TEST(Path, WithoutQueryAndDecoded) {
    const std::pair<std::string, std::string> cases[] = {
        {"/", "/"},
        {"/?x=1", "/"},
        {"/%3Fx", "/?x"},  // an escaped question mark is part of the path
        {"%2F", "/"},
        {"/%2f%2F", "///"},
        {"/a%20b", "/a b"},
        {"/%", "/%"},
        {"/%4", "/%4"},
        {"/%zz", "/%zz"},
        {"/%00", std::string("/\0", 2)},
        {"", ""},
        {"http://host/", "http://host/"},  // the absolute form is not "/"
    };
    for (const auto& [target, path] : cases) EXPECT_EQ(zorvik::pathOf(target), path) << target;
}

// The rows break several rules at once to pin the order of the answers: path 404, method 405, end
// of the stage 403, type 415, framing 400, size 413. Swapping two checks changes which status such
// a row gets.
TEST(Head, JudgedInTheOrderAContestantNeedsToHearIt) {
    zorvik::Settings settings;
    settings.stageEndUs = 1'000'000'000;
    settings.graceSeconds = 60;
    // The stage ends at 1000 s and the grace adds 60 s, so 1060 s is the last microsecond accepted
    // and the one after it is late.
    const std::int64_t inTime = 1'000'000'000, lastMoment = 1'060'000'000, late = 1'060'000'001;
    // 77 bytes is the length of a correct body; 1025 is one over the limit of 1024.
    const zorvik::Framing body{zorvik::Framing::Length, 77}, large{zorvik::Framing::Length, 1025},
        unreadable{zorvik::Framing::Invalid, 0};
    const std::string_view json = "application/json";
    struct Case {
        const char* name;
        // Filled by position: method, path, content type, framing, time of arrival in
        // microseconds.
        zorvik::Head head;
        int status;  // 0: none of these, the rate limit and the body decide
    } cases[] = {
        {"a submission", {"POST", "/", json, body, inTime}, 0},
        {"the last moment of the grace", {"POST", "/", json, body, lastMoment}, 0},
        {"after the grace", {"POST", "/", json, body, late}, 403},
        {"a wrong path before all", {"GET", "/x", "text/plain", unreadable, late}, 404},
        {"a wrong method before the end", {"GET", "/", "text/plain", unreadable, late}, 405},
        {"the end before the type", {"POST", "/", "text/plain", unreadable, late}, 403},
        {"the type before the framing", {"POST", "/", "text/plain", unreadable, inTime}, 415},
        {"unreadable framing", {"POST", "/", json, unreadable, inTime}, 400},
        {"over 1 KiB", {"POST", "/", json, large, inTime}, 413},
        {"exactly 1 KiB", {"POST", "/", json, {zorvik::Framing::Length, 1024}, inTime}, 0},
        {"chunked is read", {"POST", "/", json, {zorvik::Framing::Chunked, 0}, inTime}, 0},
    };
    for (const Case& c : cases) {
        std::optional<zorvik::Reply> reply = zorvik::judgeHead(c.head, settings);
        // No reply means the head passed, written as 0 in the table. Chunked framing passes here
        // because its size is not known until the body is read.
        EXPECT_EQ(reply ? reply->status : 0, c.status) << c.name;
    }
    // The text names the end of the stage without the grace: 1000 s after the epoch is 00:16:40,
    // although requests were accepted for 60 s more.
    EXPECT_EQ(zorvik::judgeHead({"POST", "/", json, body, late}, settings)->text,
              "przyjmowanie zgłoszeń zakończyło się 1970-01-01 00:16:40 UTC");
    zorvik::Reply notAllowed = *zorvik::judgeHead({"PUT", "/", json, body, inTime}, settings);
    EXPECT_EQ(notAllowed.text, "niedozwolona metoda; zgłoszenia przyjmuje tylko POST /");
    // The header's name and value are C strings, so their characters are compared and not their
    // pointers.
    EXPECT_STREQ(notAllowed.header, "Allow");
    EXPECT_STREQ(notAllowed.value, "POST");
}

TEST(AcceptedText, NamesReceiptDigestTimeAndReceipt) {
    // 144 characters need exactly one break: 66 after the 14-column label, which fills 80 columns,
    // and the remaining 78 on the next line. The 200-character token further down needs two
    // breaks, as 66, 80 and 54.
    const std::string token(144, 'x');
    const struct {
        std::string url, token, want;
    } cases[] = {
        {.url = "",
         .token = "",
         .want = "przyjęto skrót 01234567… (nr 1234)\nczas przyjęcia: 2026-11-20 23:59:59.123456 UTC"},
        {.url = "https://zgloszenia.zorvik.example/rejestr/",
         .token = token,
         .want = "przyjęto skrót 01234567… (nr 1234)\nczas przyjęcia: 2026-11-20 23:59:59.123456 UTC\n"
                 "pokwitowanie: " +
                 token.substr(0, 66) + "\n" + token.substr(66) +
                 "\nrejestr: https://zgloszenia.zorvik.example/rejestr/"},
        {.url = "",
         .token = std::string(200, 'y'),
         .want = "przyjęto skrót 01234567… (nr 1234)\nczas przyjęcia: 2026-11-20 23:59:59.123456 UTC\n"
                 "pokwitowanie: " +
                 std::string(66, 'y') + "\n" + std::string(80, 'y') + "\n" + std::string(54, 'y')},
    };
    for (const auto& each : cases) {
        // An empty token leaves out the receipt line and an empty address the register line, each
        // independently of the other.
        const std::string text = zorvik::acceptedText(hex, 1234, 1795219199'123456, each.url, each.token);
        EXPECT_EQ(text, each.want);
        // Each line fits an 80-column console, the first after the client's 23 columns.
        std::size_t prefix = 23, start = 0;
        // The prefix applies to the first line alone and is reset in the step. After the last
        // line, end is npos and end + 1 wraps to 0, which does no harm because the condition then
        // ends the loop.
        for (std::size_t end = 0; end != std::string::npos; start = end + 1, prefix = 0) {
            end = text.find('\n', start);
            const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
            std::size_t columns = 0;
            // Continuation bytes have the form 10xxxxxx and add nothing, so the two bytes of ę and
            // the three of the ellipsis count as one column each.
            for (unsigned char c : line) columns += (c & 0xc0) != 0x80;  // UTF-8 lead bytes
            EXPECT_LE(prefix + columns, 80u) << line;
        }
    }
}

}  // namespace
