// PROXY version 1 lines, trusted peers and proxy settings.
#include <gtest/gtest.h>

#include <string>

#include "http/proxy.hpp"

namespace tarnwick::http {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Needs total >= 16, the 14 byte prefix plus CR LF. Below that the unsigned subtraction wraps
// round and append() throws instead of giving a short line.
std::string pad_unknown_line(std::size_t total) {
    // "PROXY UNKNOWN " + filler + CR LF, exactly `total` bytes.
    std::string line = "PROXY UNKNOWN ";
    // For total = 107 this adds 107 - 14 - 2 = 91 filler bytes.
    line.append(total - line.size() - 2, 'x');
    line += "\r\n";
    return line;
}

struct V1Case {
    // Held as std::string, not const char*, so that a row can carry a NUL byte inside the line.
    std::string line;
    bool ok;
    // Read for refused rows only; accepted rows leave it value-initialised with {}.
    ProxyLineError::Kind error;
    const char* src = nullptr;  // nullptr: no addresses
    unsigned short src_port = 0;
    const char* dst = nullptr;
    unsigned short dst_port = 0;
};

// Runs every row through the parser and compares either the error kind or the endpoints. The
// failing line is printed with most checks, as the rows have no names.
TEST(ProxyV1Line, Table) {
    using E = ProxyLineError;
    // Ports may have leading zeros up to five digits: 00080 reads as 80, while 000001 is refused
    // although its value is 1. The address family has to match the keyword, so ::1 under TCP4
    // fails. The row with \0 passes its length, 33, because a plain literal would end at the NUL
    // after 18 bytes and test a different line. The limit is 107 bytes with CR LF included.
    const V1Case cases[] = {
        {"PROXY TCP4 192.168.0.1 10.0.0.2 56324 443\r\n", true, {}, "192.168.0.1", 56324, "10.0.0.2", 443},
        {"PROXY TCP6 2001:db8::1 ::1 0 00080\r\n", true, {}, "2001:db8::1", 0, "::1", 80},
        {"PROXY TCP6 ::ffff:1.2.3.4 fe80::1 65535 1\r\n", true, {}, "::ffff:1.2.3.4", 65535, "fe80::1", 1},
        {"PROXY UNKNOWN\r\n", true, {}, nullptr, 0, nullptr, 0},
        {"PROXY UNKNOWN whatever  it says \r\n", true, {}, nullptr, 0, nullptr, 0},
        {"PROXY UNKNOWNX\r\n", false, E::Malformed},
        {"PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n", false, E::Malformed},
        {"PROXY TCP4 ::1 ::2 1 2\r\n", false, E::Malformed},
        {"PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", false, E::Malformed},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", false, E::Malformed},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 000001 2\r\n", false, E::Malformed},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n", false, E::Malformed},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", false, E::Malformed},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2", false, E::Malformed},
        {"PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", false, E::Malformed},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", false, E::Malformed},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", false, E::Malformed},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", false, E::Malformed},
        {"PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n", false, E::Malformed},
        {"PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n", false, E::Malformed},
        {"PROXY TCP4 256.2.3.4 5.6.7.8 1 2\r\n", false, E::Malformed},
        {"PROXY TCP6 [::1] ::2 1 2\r\n", false, E::Malformed},
        {"PROXY TCP6 fe80::1%eth0 ::2 1 2\r\n", false, E::Malformed},
        {std::string("PROXY TCP4 1.2.3.4\0 5.6.7.8 1 2\r\n", 33), false, E::Malformed},
        {"PROXY TCP4 1.2.3.4 5.6.7.\xB8 1 2\r\n", false, E::Malformed},
        {"PROXY UNKNOWN \xC3\xA9\r\n", false, E::Malformed},
        {"proxy UNKNOWN\r\n", false, E::Malformed},
        {"PROXY\r\n", false, E::Malformed},
        {"PROXY \r\n", false, E::Malformed},
        {"", false, E::Malformed},
        {pad_unknown_line(107), true, {}, nullptr, 0, nullptr, 0},
        {pad_unknown_line(108), false, E::TooLong},
        {std::string(108, '\x80'), false, E::TooLong},  // length is judged first
    };
    for (const auto& c : cases) {
        auto r = proxy::parse_v1_line(c.line);
        // An ASSERT, so the test stops on a mismatch: the code below picks error() or the value by
        // c.ok and relies on r agreeing with it.
        ASSERT_EQ(r.ok(), c.ok) << c.line;
        if (!c.ok) {
            EXPECT_EQ(r.error().kind(), c.error) << c.line;
            continue;
        }
        EXPECT_EQ(r->kind, ForwardingSource::ProxyV1);
        // UNKNOWN lines parse successfully yet must leave both endpoints unset, whatever text
        // follows the keyword.
        if (c.src == nullptr) {
            EXPECT_FALSE(r->source.has_value()) << c.line;
            EXPECT_FALSE(r->destination.has_value()) << c.line;
        } else {
            EXPECT_EQ(r->source, tcp::endpoint(make_address(c.src), c.src_port)) << c.line;
            EXPECT_EQ(r->destination, tcp::endpoint(make_address(c.dst), c.dst_port)) << c.line;
        }
    }
}

// The size adds up as 11 bytes for "PROXY TCP6 ", 41 for the source, 1 space, 40 for the
// destination and 14 for the ports with their spaces and CR LF: 107. Using the 41 byte address
// twice gives 108.
TEST(ProxyV1Line, AddressLineAtTheLimit) {
    // Every field valid; 107 bytes parse, one more byte is too long.
    const std::string a = "ffff:ffff:ffff:ffff:ffff:ffff:1.255.255.2";  // 41 bytes
    const std::string b40 = "ffff:ffff:ffff:ffff:ffff:ffff:1.255.25.2";
    const std::string at_limit = "PROXY TCP6 " + a + " " + b40 + " 65535 00443\r\n";
    const std::string over = "PROXY TCP6 " + a + " " + a + " 65535 00443\r\n";
    // These two guard the literals: if an edit changes a length, the test stops here rather than
    // quietly checking some other size.
    ASSERT_EQ(at_limit.size(), 107u);
    ASSERT_EQ(over.size(), 108u);
    auto r = proxy::parse_v1_line(at_limit);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->source, tcp::endpoint(make_address(a), 65535));
    // The port is padded as 00443 to reach the wanted length and must still read as 443.
    EXPECT_EQ(r->destination, tcp::endpoint(make_address(b40), 443));
    // Nothing but the length is wrong with this line, so TooLong cannot come from a bad field.
    EXPECT_EQ(proxy::parse_v1_line(over).error().kind(), ProxyLineError::TooLong);
}

TEST(ProxyText, ErrorAndSourceTexts) {
    EXPECT_EQ(as_str(ForwardingSource::ProxyV1), "proxy_v1");
    EXPECT_EQ(as_str(ForwardingSource::ProxyV2), "proxy_v2");
    EXPECT_EQ(as_str(ForwardingSource::Forwarded), "forwarded");
    EXPECT_EQ(as_str(ForwardingSource::LegacyForwarded), "legacy_forwarded");
    // Pins the numeric values as well as the names: reordering or renumbering the enumerators
    // fails here.
    EXPECT_EQ(static_cast<int>(ProxyLineError::TooLong), 1);
    EXPECT_EQ(static_cast<int>(ProxyLineError::Malformed), 2);
}

struct PeerCase {
    std::string text;
    const char* network;  // nullptr: failure
    // A bare address counts as one host, so its expected prefix is the full width: 32 for IPv4,
    // 128 for IPv6.
    int prefix;
    // The whole message, compared byte for byte; not looked at when the row parses.
    std::string error;
};

TEST(TrustedPeer, Parse) {
    // Host bits are cleared: with /52, the group 12ff keeps only its top four bits and becomes
    // 1000. Unicode spaces are trimmed like ASCII ones, and messages quote the trimmed text. The
    // note on DNS names appears only when there is no slash. A prefix of 33 for IPv4, or 129 to
    // 255 for IPv6, is reported as out of range, but 256 as an invalid length.
    const PeerCase cases[] = {
        {"10.1.2.3/8", "10.0.0.0", 8, ""},
        {"::1", "::1", 128, ""},
        {"192.168.7.9", "192.168.7.9", 32, ""},
        {" \t10.1.2.3 / +16 \n", "10.1.0.0", 16, ""},
        {"\xE2\x80\x83" "172.16.5.4/12\xC2\xA0", "172.16.0.0", 12, ""},
        {"10.255.255.255/0", "0.0.0.0", 0, ""},
        {"2001:db8:abcd:12ff::7/52", "2001:db8:abcd:1000::", 52, ""},
        {"2001:db8::1/007", "2000::", 7, ""},
        {"1.2.3.4/32", "1.2.3.4", 32, ""},
        {"::/128", "::", 128, ""},
        {"", nullptr, 0, "trusted peer is empty"},
        {" \t\xE3\x80\x80 ", nullptr, 0, "trusted peer is empty"},
        {"proxy.example", nullptr, 0, "invalid IP in trusted peer proxy.example; DNS names are never trusted"},
        {" 10.0.0 ", nullptr, 0, "invalid IP in trusted peer 10.0.0; DNS names are never trusted"},
        {"fe80::1%eth0", nullptr, 0, "invalid IP in trusted peer fe80::1%eth0; DNS names are never trusted"},
        {"[::1]", nullptr, 0, "invalid IP in trusted peer [::1]; DNS names are never trusted"},
        {"010.0.0.1", nullptr, 0, "invalid IP in trusted peer 010.0.0.1; DNS names are never trusted"},
        {std::string("10.0.0.1\0x", 10), nullptr, 0,
         std::string("invalid IP in trusted peer 10.0.0.1\0x; DNS names are never trusted", 66)},
        {"host/8", nullptr, 0, "invalid IP in trusted peer host/8"},
        {"/8", nullptr, 0, "invalid IP in trusted peer /8"},
        {"10.0.0.0/", nullptr, 0, "invalid prefix length in trusted peer 10.0.0.0/"},
        {"10.0.0.0/+", nullptr, 0, "invalid prefix length in trusted peer 10.0.0.0/+"},
        {"10.0.0.0/++8", nullptr, 0, "invalid prefix length in trusted peer 10.0.0.0/++8"},
        {"10.0.0.0/-0", nullptr, 0, "invalid prefix length in trusted peer 10.0.0.0/-0"},
        {"10.0.0.0/256", nullptr, 0, "invalid prefix length in trusted peer 10.0.0.0/256"},
        {"10.0.0.0/8/8", nullptr, 0, "invalid prefix length in trusted peer 10.0.0.0/8/8"},
        {"10.0.0.0/33", nullptr, 0, "prefix length 33 out of range for trusted peer 10.0.0.0/33"},
        {"::/129", nullptr, 0, "prefix length 129 out of range for trusted peer ::/129"},
        {"::/255", nullptr, 0, "prefix length 255 out of range for trusted peer ::/255"},
    };
    for (const auto& c : cases) {
        auto r = TrustedPeer::parse(c.text);
        if (c.network == nullptr) {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        // The streamed r.error() is evaluated only if the assertion fails, so it is not called on
        // a good result.
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        auto ip = make_address(c.network);
        EXPECT_EQ(r->family, ip.is_v4() ? TrustedPeer::Family::V4 : TrustedPeer::Family::V6) << c.text;
        std::array<std::uint8_t, 16> expected{};
        if (ip.is_v4()) {
            auto b = ip.to_v4().to_bytes();
            std::copy(b.begin(), b.end(), expected.begin());
        } else {
            expected = ip.to_v6().to_bytes();
        }
        EXPECT_EQ(r->network, expected) << c.text;
        EXPECT_EQ(r->prefix_len, c.prefix) << c.text;
    }
}

TEST(TrustedPeer, Contains) {
    // Calls value() without a check, so the rows below must use texts that parse() accepts.
    auto peers_of = [](std::initializer_list<const char*> texts) {
        std::vector<TrustedPeer> out;
        for (const char* t : texts) out.push_back(TrustedPeer::parse(t).value());
        return out;
    };
    struct Case {
        std::vector<TrustedPeer> peers;
        const char* ip;
        bool trusted;
    };
    const Case cases[] = {
        {{}, "127.0.0.1", false},
        {peers_of({"0.0.0.0/0"}), "203.0.113.9", true},
        {peers_of({"0.0.0.0/0"}), "::1", false},
        {peers_of({"0.0.0.0/0"}), "::ffff:10.0.0.1", false},
        {peers_of({"::/0"}), "10.0.0.1", false},
        {peers_of({"::/0"}), "2001:db8::5", true},
        {peers_of({"::ffff:0:0/96"}), "::ffff:10.0.0.1", true},
        {peers_of({"10.0.0.0/8"}), "10.255.1.1", true},
        {peers_of({"10.0.0.0/8"}), "11.0.0.0", false},
        {peers_of({"192.168.1.128/25"}), "192.168.1.128", true},
        {peers_of({"192.168.1.128/25"}), "192.168.1.127", false},
        {peers_of({"192.168.1.128/25"}), "192.168.1.255", true},
        {peers_of({"127.0.0.1"}), "127.0.0.2", false},
        {peers_of({"2001:db8::/33"}), "2001:db8:7fff::1", true},
        {peers_of({"2001:db8::/33"}), "2001:db8:8000::1", false},
        {peers_of({"::1"}), "::1", true},
        {peers_of({"10.0.0.0/8", "::1", "172.16.0.0/12"}), "172.31.255.255", true},
        {peers_of({"10.0.0.0/8", "::1", "172.16.0.0/12"}), "172.32.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy::trusted_peers_contain(c.peers, make_address(c.ip)), c.trusted) << c.ip;
}

TEST(ProxySettings, Validate) {
    using K = ProxySettingsError::Kind;
    struct Case {
        Duration timeout;
        std::uint64_t max_bytes;
        std::uint64_t max_elements;
        bool ok;
        K kind;
        const char* display;
    };
    // Both ends of each range are tried, and the values just outside. Two rows break several rules
    // at once to fix the order of checks: a zero timeout is reported before max_bytes of 1, and
    // max_bytes of 16385 before max_elements of 0.
    const Case cases[] = {
        {Duration::from_secs(5), 4096, 16, true, {}, ""},
        {Duration::from_secs(60), 256, 1, true, {}, ""},
        {Duration::from_nanos(1), 16384, 64, true, {}, ""},
        {Duration{}, 4096, 16, false, K::ProxyProtocol, "invalid proxy protocol config: proxy protocol timeout must be > 0"},
        {Duration{}, 1, 0, false, K::ProxyProtocol, "invalid proxy protocol config: proxy protocol timeout must be > 0"},
        {Duration{60, 1}, 4096, 16, false, K::ProxyProtocol,
         "invalid proxy protocol config: proxy protocol timeout must be <= 60s"},
        {Duration::max(), 4096, 16, false, K::ProxyProtocol,
         "invalid proxy protocol config: proxy protocol timeout must be <= 60s"},
        {Duration::from_secs(5), 255, 16, false, K::Forwarded,
         "invalid forwarded config: forwarded max_bytes must be between 256 and 16384"},
        {Duration::from_secs(5), 16385, 0, false, K::Forwarded,
         "invalid forwarded config: forwarded max_bytes must be between 256 and 16384"},
        {Duration::from_secs(5), 4096, 0, false, K::Forwarded,
         "invalid forwarded config: forwarded max_elements must be between 1 and 64"},
        {Duration::from_secs(5), 4096, 65, false, K::Forwarded,
         "invalid forwarded config: forwarded max_elements must be between 1 and 64"},
    };
    for (const auto& c : cases) {
        // A fresh object for each row, so fields not set below keep their defaults and nothing
        // carries over.
        ProxySettings s;
        s.proxy_protocol_timeout = c.timeout;
        s.forwarded_max_bytes = c.max_bytes;
        s.forwarded_max_elements = c.max_elements;
        auto r = s.validate();
        ASSERT_EQ(r.ok(), c.ok) << c.display;
        if (c.ok) continue;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().display(), c.display);
    }
    // No row above yields this kind, so the error is built by hand to check its prefix. The extra
    // parentheses are needed because the comma inside the braces would otherwise split the macro's
    // arguments.
    EXPECT_EQ((ProxySettingsError{K::TrustedPeer, "trusted peer is empty"}.display()),
              "invalid trusted peer: trusted peer is empty");
}

TEST(ProxySettings, Defaults) {
    const ProxySettings s;
    EXPECT_TRUE(s.trusted_peers.empty());
    // One check for all four switches: any that is on by default fails it, though the output will
    // not say which.
    EXPECT_FALSE(s.proxy_protocol || s.trust_unix_local || s.forwarded_standard || s.forwarded_legacy);
    EXPECT_EQ(s.proxy_protocol_timeout, Duration::from_secs(5));
    EXPECT_EQ(s.forwarded_max_bytes, 4096u);
    EXPECT_EQ(s.forwarded_max_elements, 16u);
    // The defaults must themselves pass validation, so changing a default or a range can break
    // this line.
    EXPECT_TRUE(s.validate().ok());
}

}  // namespace
}  // namespace tarnwick::http
