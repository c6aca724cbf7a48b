/*
 * Table-driven tests that pin the two address grammars, the order among resolved addresses,
 * resolution and the exposure refusal. Each parser is checked with accepted and refused values,
 * and error texts are compared in full where they do not depend on the resolver. The resolution
 * test calls the real lookup, with address literals and with hosts that must fail, so it needs no
 * working name to resolve.
 */
#include "cli/bind_address.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::cli::args {
namespace {

namespace ip = boost::asio::ip;

// make_address throws on malformed text, so a typo in a table fails the test instead of yielding
// some default address.
Endpoint ep(const char* addr, std::uint16_t port = 80) { return Endpoint(ip::make_address(addr), port); }

TEST(BindValue, Grammar) {
    struct Case {
        const char* value;
        const char* host;
        std::optional<std::uint16_t> port;
    };
    // The rows cover each way through parse_bind_value. "fe80::1:80" shows that without brackets
    // the last group belongs to the address and is no port, and "[some name]:0" that bracketed
    // text need not be an address and that port 0 is accepted.
    const Case cases[] = {
        {"127.0.0.1:9000", "127.0.0.1", 9000},
        {"[::1]:9000", "::1", 9000},
        {"[0:0::1]:9000", "::1", 9000},  // the address's own text form
        {"::1", "::1", std::nullopt},
        {"[::1]", "::1", std::nullopt},
        {"fe80::1:80", "fe80::1:80", std::nullopt},
        {"10.1.2.3", "10.1.2.3", std::nullopt},
        {":8080", "0.0.0.0", 8080},
        {"localhost:+81", "localhost", 81},
        {"localhost", "localhost", std::nullopt},
        {"[]", "", std::nullopt},
        {"[some name]:0", "some name", 0},
        {"[::1]:+9000", "::1", 9000},
    };
    for (const auto& c : cases) {
        auto r = parse_bind_value(c.value);
        // ASSERT ends the test here because value() is read next and a refused value has none.
        ASSERT_TRUE(r.ok()) << c.value << ": " << r.error();
        EXPECT_EQ(r.value(), (HostPort{c.host, c.port})) << c.value;
    }
}

TEST(BindValue, Refusals) {
    // The refusals differ in where they arise: "a:b:c" has two colons and is no IPv6 address,
    // "[::1" lacks its close, "[::1]x" has text other than a port after it, and "host:" has an
    // empty port.
    for (const char* value : {"a:b:c", "host:99999", "host:", "[::1", "", "[::1]x", "[::1]:", "[::1]:-1", "h:1.5"}) {
        auto r = parse_bind_value(value);
        ASSERT_FALSE(r.ok()) << value;
        EXPECT_EQ(r.error(), "invalid bind address '" + std::string(value) + "': expected HOST or HOST:PORT");
    }
}

TEST(AddrValue, LiteralsOnly) {
    auto ok = parse_addr_value("[::1]:8080");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), (HostPort{"::1", 8080}));
    ASSERT_TRUE(parse_addr_value("127.0.0.1:0").ok());

    const std::string hint = " (for IPv6 with a port, use the bracketed form: [::1]:8080)";
    const struct {
        const char* value;
        // The hint depends on two or more colons and no leading bracket, not on a valid address:
        // "[::1]:99999" has three colons but gets none, because it already uses the bracketed
        // form.
        bool with_hint;
    } refused[] = {
        {"::1:8080", true},     {"localhost:8080", false}, {"[::1]:99999", false}, {"127.0.0.1", false},
        {"1.2.3.4:+80", false}, {"[::1", false},           {"fe80::1", true},      {"", false},
    };
    for (const auto& c : refused) {
        auto r = parse_addr_value(c.value);
        ASSERT_FALSE(r.ok()) << c.value;
        EXPECT_EQ(r.error(), "invalid address '" + std::string(c.value) + "': invalid socket address syntax" +
                                 (c.with_hint ? hint : ""));
    }
}

TEST(BindOrder, PreferredAddress) {
    struct Case {
        std::vector<const char*> answers;
        const char* preferred;
    };
    const Case cases[] = {
        {{"::1", "127.0.0.1"}, "127.0.0.1"},
        {{"127.0.0.1", "::1"}, "127.0.0.1"},
        {{"192.0.2.7", "::1"}, "::1"},
        {{"2001:db8::20", "2001:db8::1"}, "2001:db8::1"},
        {{"2001:db8::1", "192.0.2.7"}, "192.0.2.7"},
        {{"10.0.0.2", "10.0.0.10"}, "10.0.0.10"},  // text order, not numeric
        {{"::ffff:127.0.0.1", "2001:db8::1"}, "2001:db8::1"},  // mapped is not loopback
        {{"127.9.9.9", "127.0.0.2"}, "127.0.0.2"},
        {{"10.0.0.1"}, "10.0.0.1"},
    };
    for (const auto& c : cases) {
        std::vector<Endpoint> eps;
        for (const char* a : c.answers) eps.push_back(ep(a));
        auto best = preferred_bind_address(eps);
        ASSERT_TRUE(best.has_value());
        EXPECT_EQ(best->address(), ip::make_address(c.preferred)) << c.preferred;
    }
    EXPECT_FALSE(preferred_bind_address({}).has_value());
    // A proper prefix sorts first; equal keys keep the given order.
    EXPECT_TRUE(compare_bind_addresses(ep("10.0.0.1"), ep("10.0.0.10")));
    EXPECT_FALSE(compare_bind_addresses(ep("10.0.0.1", 1), ep("10.0.0.1", 2)));
    const std::vector<Endpoint> ties{ep("127.0.0.1", 1), ep("127.0.0.1", 2)};
    // Both entries have the same key, so the port identifies which one was kept: 1 means the
    // first.
    EXPECT_EQ(preferred_bind_address(ties)->port(), 1);
}

TEST(BindResolve, LiteralsAndFailures) {
    auto v6 = resolve_bind_address("::1", 7);
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6.value(), ep("::1", 7));
    auto v4 = resolve_bind_address("0.0.0.0", 0);
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(v4.value(), ep("0.0.0.0", 0));

    // The length 11 counts nine letters, the NUL and the "x"; without it the string would end at
    // the NUL and become plain "localhost". The .invalid domain is reserved and never resolves.
    for (const std::string& host : {std::string("no-such-host.invalid"), std::string("localhost\0x", 11)}) {
        auto bad = resolve_bind_address(host, 80);
        ASSERT_FALSE(bad.ok()) << host;
        // Just the prefix is compared, as the rest of the message comes from the lookup.
        EXPECT_TRUE(bad.error().starts_with("failed to resolve bind host '" + host + "': ")) << bad.error();
    }
}

TEST(PublicExposure, UnspecifiedNeedsAcknowledgement) {
    // A null error means the address must be accepted. The port is the same in every row, so the
    // result rests on the address and the flag.
    const struct {
        const char* addr;
        bool public_ok;
        const char* error;
    } cases[] = {
        {"0.0.0.0", false, "binding to 0.0.0.0 requires --public to acknowledge public exposure intent"},
        {"::", false, "binding to :: requires --public to acknowledge public exposure intent"},
        {"0.0.0.0", true, nullptr},
        {"::", true, nullptr},
        {"127.0.0.1", true, nullptr},
        {"127.0.0.1", false, nullptr},
        // The mapped unspecified address listens on every IPv4 address.
        {"::ffff:0.0.0.0", false, "binding to ::ffff:0.0.0.0 requires --public to acknowledge public exposure intent"},
        {"::ffff:0.0.0.0", true, nullptr},
        {"::ffff:127.0.0.1", false, nullptr},
        {"::ffff:1.2.3.4", false, nullptr},
    };
    for (const auto& c : cases) {
        auto r = check_public_exposure(ep(c.addr, 9000), c.public_ok);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.ok()) << c.addr;
        } else {
            ASSERT_FALSE(r.ok()) << c.addr;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace tarnwick::cli::args
