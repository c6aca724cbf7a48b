#include "http/forwarded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/socket_address.hpp"
#include "http/connection_meta.hpp"

namespace tarnwick::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Pushes the pairs in the given order and keeps repeated names as separate fields, which the tests
// of joined values depend on.
HeaderBlock block(const Headers& headers) {
    HeaderBlock b;
    for (const auto& [name, value] : headers) b.push(name, SharedBytes::copy(value));
    return b;
}

ProxySettings settings(bool standard, bool legacy) {
    ProxySettings s;
    // value() expects the parse to succeed, so the network texts here must be well formed.
    s.trusted_peers.push_back(TrustedPeer::parse("10.0.0.0/8").value());
    s.trusted_peers.push_back(TrustedPeer::parse("2001:db8::/32").value());
    s.forwarded_standard = standard;
    s.forwarded_legacy = legacy;
    return s;
}

const std::optional<SocketAddress> kTrusted = SocketAddress(boost::asio::ip::make_address("10.1.2.3"), 4711);
const std::optional<SocketAddress> kUntrusted = SocketAddress(boost::asio::ip::make_address("192.0.2.9"), 4711);

// "ignored", "rejected:{category}" or "accepted:{source} {client} {scheme} {authority}".
std::string describe(const ForwardedDecision& d) {
    // The two early returns leave only the accepted case, which is why accepted() can be
    // dereferenced below without a check.
    if (d.ignored()) return "ignored";
    if (auto r = d.rejected()) return "rejected:" + std::string(as_str(*r));
    const ForwardedMetadata& m = *d.accepted();
    // An absent part prints as "none", and a client without a port prints with ":0". A node that
    // is unknown therefore reads "accepted:forwarded none none none".
    return "accepted:" + std::string(as_str(m.source)) + " " + (m.client ? socket_address_text(*m.client) : "none") +
           " " + (m.scheme ? std::string(as_str(*m.scheme)) : "none") + " " + m.authority.value_or("none");
}

std::string elements(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + ("for=192.0.2." + std::to_string(i + 1));
    return out;
}

// Runs with a trusted peer throughout, so the options, the presence of headers and their content
// alone decide each row.
TEST(ForwardedDecision, Table) {
    struct Case {
        const char* name;
        bool standard;
        bool legacy;
        Headers headers;
        std::string expected;
    };
    // The rows go from option and presence checks through node forms, quoting and limits to the
    // legacy headers. Two contrasts matter when changing them: "proto=ftp" is passed over in the
    // standard header but refused in x-forwarded-proto, and "unknown" is a valid standard node but
    // not a legacy client. The 17-element legacy row holds "for=" texts that are not legacy
    // addresses, yet it expects too_many because the pieces are counted before any of them is
    // parsed. The rows with 16 and 17 elements rely on the default element limit.
    const std::vector<Case> cases = {
        {"both options off", false, false, {{"forwarded", "for=192.0.2.60"}, {"x-forwarded-for", "192.0.2.1"}},
         "ignored"},
        {"no forwarding header", true, true, {{"host", "example.com"}}, "ignored"},
        {"for, proto and an ignored by", true, false, {{"forwarded", "for=192.0.2.60;proto=https;by=203.0.113.43"}},
         "accepted:forwarded 192.0.2.60:0 https none"},
        {"quoted IPv6 socket", true, false, {{"forwarded", "for=\"[2001:db8:cafe::17]:4711\""}},
         "accepted:forwarded [2001:db8:cafe::17]:4711 none none"},
        {"bare IPv6", true, false, {{"forwarded", "for=\"2001:db8::5\""}}, "accepted:forwarded [2001:db8::5]:0 none none"},
        {"IPv4 with port", true, false, {{"Forwarded", "For=192.0.2.7:8080"}}, "accepted:forwarded 192.0.2.7:8080 none none"},
        {"unknown node", true, false, {{"forwarded", "for=UNKNOWN;proto=http"}}, "accepted:forwarded none http none"},
        {"obfuscated node", true, false, {{"forwarded", "for=_hidden.node-1"}}, "accepted:forwarded none none none"},
        {"underscore alone", true, false, {{"forwarded", "for=_"}}, "rejected:invalid"},
        {"obfuscated with a bad character", true, false, {{"forwarded", "for=_a/b"}}, "rejected:invalid"},
        {"last client, nearest host", true, false, {{"forwarded", "for=192.0.2.1;host=cache1, for=198.51.100.2"}},
         "accepted:forwarded 198.51.100.2:0 none cache1"},
        {"values of two fields joined", true, false,
         {{"forwarded", "for=192.0.2.1;proto=https"}, {"forwarded", "for=198.51.100.2;host=\"a.example:8443\""}},
         "accepted:forwarded 198.51.100.2:0 https a.example:8443"},
        {"element without for", true, false, {{"forwarded", "proto=https"}}, "rejected:invalid"},
        {"empty pair after ;", true, false, {{"forwarded", "for=192.0.2.1;"}}, "rejected:invalid"},
        {"pair without =", true, false, {{"forwarded", "for=192.0.2.1;secure"}}, "rejected:invalid"},
        {"IPv4 out of range", true, false, {{"forwarded", "for=300.1.1.1"}}, "rejected:invalid"},
        {"empty for", true, false, {{"forwarded", "for=\"\""}}, "rejected:invalid"},
        {"port above 65535", true, false, {{"forwarded", "for=192.0.2.1:65536"}}, "rejected:invalid"},
        {"bracket without close", true, false, {{"forwarded", "for=\"[2001:db8::1\""}}, "rejected:invalid"},
        {"text after bracket", true, false, {{"forwarded", "for=\"[2001:db8::1]x\""}}, "rejected:invalid"},
        {"escaped quote in a quoted value", true, false, {{"forwarded", "for=unknown;ext=\"a\\\"b\""}},
         "accepted:forwarded none none none"},
        {"backslash before other byte", true, false, {{"forwarded", "for=unknown;ext=\"a\\b\""}}, "rejected:invalid"},
        {"bare quote inside", true, false, {{"forwarded", "for=unknown;ext=\"a\"b\""}}, "rejected:invalid"},
        {"quote in unquoted value", true, false, {{"forwarded", "for=unknown;ext=a\"b"}}, "rejected:invalid"},
        {"proto ftp ignored", true, false, {{"forwarded", "for=192.0.2.1;proto=ftp"}},
         "accepted:forwarded 192.0.2.1:0 none none"},
        {"invalid host ignored", true, false, {{"forwarded", "for=192.0.2.1;host=\"a/b\""}},
         "accepted:forwarded 192.0.2.1:0 none none"},
        {"repeated for overwrites", true, false, {{"forwarded", "for=192.0.2.1;for=192.0.2.2"}},
         "accepted:forwarded 192.0.2.2:0 none none"},
        {"commas only", true, false, {{"forwarded", " , ,"}}, "rejected:invalid"},
        {"16 elements", true, false, {{"forwarded", elements(16)}}, "accepted:forwarded 192.0.2.16:0 none none"},
        {"17 elements", true, false, {{"forwarded", elements(17)}}, "rejected:too_many"},
        {"both families with both options", true, true,
         {{"forwarded", "for=192.0.2.1"}, {"x-forwarded-for", "192.0.2.2"}}, "rejected:conflict"},
        {"legacy ignored while only standard is on", true, false,
         {{"forwarded", "for=192.0.2.1"}, {"x-forwarded-for", "192.0.2.2"}}, "accepted:forwarded 192.0.2.1:0 none none"},
        {"standard ignored while only legacy is on", false, true,
         {{"forwarded", "for=192.0.2.1"}, {"x-forwarded-for", "192.0.2.2"}},
         "accepted:legacy_forwarded 192.0.2.2:0 none none"},
        {"legacy headers with legacy off", true, false, {{"x-forwarded-for", "192.0.2.2"}}, "ignored"},
        {"xff chain takes the last", false, true, {{"x-forwarded-for", "203.0.113.195, 70.41.3.18, 150.172.238.178"}},
         "accepted:legacy_forwarded 150.172.238.178:0 none none"},
        {"xff with port", false, true, {{"x-forwarded-for", "203.0.113.195:8080"}},
         "accepted:legacy_forwarded 203.0.113.195:8080 none none"},
        {"xff quoted and bracketed", false, true, {{"x-forwarded-for", "\"[2001:db8::9]:443\""}},
         "accepted:legacy_forwarded [2001:db8::9]:443 none none"},
        {"xff bare IPv6", false, true, {{"x-forwarded-for", "2001:db8::9"}},
         "accepted:legacy_forwarded [2001:db8::9]:0 none none"},
        {"xff unknown", false, true, {{"x-forwarded-for", "unknown"}}, "rejected:invalid"},
        {"xff commas only", false, true, {{"x-forwarded-for", ","}}, "rejected:invalid"},
        {"xff 17 elements", false, true, {{"x-forwarded-for", elements(17)}}, "rejected:too_many"},
        {"all three legacy", false, true,
         {{"x-forwarded-for", "192.0.2.1"}, {"x-forwarded-proto", "HTTPS"}, {"x-forwarded-host", "\"example.com:8443\""}},
         "accepted:legacy_forwarded 192.0.2.1:0 https example.com:8443"},
        {"xfp ftp", false, true, {{"x-forwarded-proto", "ftp"}}, "rejected:invalid"},
        {"xfp list takes the last", false, true, {{"x-forwarded-proto", "https, http"}},
         "accepted:legacy_forwarded none http none"},
        {"xfh invalid", false, true, {{"x-forwarded-host", "user@example.com"}}, "rejected:invalid"},
        {"client refusal comes first", false, true, {{"x-forwarded-for", "nope"}, {"x-forwarded-proto", ""}},
         "rejected:invalid"},
        {"blank legacy headers", false, true,
         {{"x-forwarded-for", ""}, {"x-forwarded-proto", " "}, {"x-forwarded-host", ""}}, "ignored"},
    };
    for (const Case& c : cases) {
        // Headers and settings are built afresh for each row, so no row can affect the next. The
        // name is printed on failure to tell the rows apart.
        EXPECT_EQ(describe(proxy::decide_forwarded(block(c.headers), settings(c.standard, c.legacy), kTrusted)),
                  c.expected)
            << c.name;
    }
}

// Keeps the header fixed and varies the peer and the settings, so a change of outcome comes from
// the trust rules or the option alone.
TEST(ForwardedDecision, TrustOfThePeer) {
    const HeaderBlock headers = block({{"forwarded", "for=192.0.2.60"}});
    ProxySettings s = settings(true, false);
    EXPECT_EQ(describe(proxy::decide_forwarded(headers, s, kUntrusted)), "rejected:untrusted_peer");
    // This peer matches the second trusted network, 2001:db8::/32, which shows that the whole list
    // is searched and not just its first entry.
    EXPECT_EQ(describe(proxy::decide_forwarded(headers, s, SocketAddress(boost::asio::ip::make_address("2001:db8::1"), 1))),
              "accepted:forwarded 192.0.2.60:0 none none");
    // A Unix-domain peer has no address: trusted only with trust_unix_local.
    EXPECT_EQ(describe(proxy::decide_forwarded(headers, s, std::nullopt)), "rejected:untrusted_peer");
    // The flag is changed on the same settings object, so the only difference from the check
    // before is the rule for peers without an address.
    s.trust_unix_local = true;
    EXPECT_EQ(describe(proxy::decide_forwarded(headers, s, std::nullopt)), "accepted:forwarded 192.0.2.60:0 none none");
    // Untrusted peers are told apart from disabled options: nothing happens when off.
    s.forwarded_standard = false;
    // With both options off the decision returns before it looks at the peer, so the untrusted
    // address no longer matters.
    EXPECT_EQ(describe(proxy::decide_forwarded(headers, s, kUntrusted)), "ignored");
}

// Separates the two places where size is checked: the raw sum in decide_forwarded gives too_large,
// and the joined text in resolve_standard gives invalid. In the legacy case 9 bytes of
// x-forwarded-for and 248 of x-forwarded-host make 257, one over the limit of 256.
TEST(ForwardedDecision, ByteLimits) {
    ProxySettings s = settings(true, true);
    s.forwarded_max_bytes = 256;
    // Two values of 126 bytes: 252 raw bytes fit, the joined 254 fit too.
    const std::string v126 = "for=192.0.2.1;ext=" + std::string(108, 'a');
    // The prefix has 18 bytes and the padding 108. The sums below depend on this length, so the
    // test stops here if it is off.
    ASSERT_EQ(v126.size(), 126u);
    EXPECT_EQ(describe(proxy::decide_forwarded(block({{"forwarded", v126}, {"forwarded", v126}}), s, kTrusted)),
              "accepted:forwarded 192.0.2.1:0 none none");
    // Two of 128: 256 raw bytes fit, the joined text of 258 does not: invalid.
    const std::string v128 = v126 + "aa";
    // The raw sum equals the limit and passes because the comparison is strict. The ", " between
    // the values then adds the two bytes that exceed it.
    EXPECT_EQ(describe(proxy::decide_forwarded(block({{"forwarded", v128}, {"forwarded", v128}}), s, kTrusted)),
              "rejected:invalid");
    // Over the limit before joining: too large.
    const std::string v129 = v128 + "a";
    // 129 and 128 bytes make 257, so the refusal comes before the values are joined.
    EXPECT_EQ(describe(proxy::decide_forwarded(block({{"forwarded", v129}, {"forwarded", v128}}), s, kTrusted)),
              "rejected:too_large");
    // The three legacy headers add up.
    EXPECT_EQ(describe(proxy::decide_forwarded(
                  block({{"x-forwarded-for", "192.0.2.1"}, {"x-forwarded-host", std::string(248, 'h')}}), s, kTrusted)),
              "rejected:too_large");
    // Headers of a family whose option is off are not counted.
    s.forwarded_legacy = false;
    // The 300 bytes of x-forwarded-for would exceed the limit by themselves, but only the 13 bytes
    // of the standard header are counted. With the legacy option off the two families do not
    // conflict either.
    EXPECT_EQ(describe(proxy::decide_forwarded(
                  block({{"forwarded", "for=192.0.2.1"}, {"x-forwarded-for", std::string(300, '1')}}), s, kTrusted)),
              "accepted:forwarded 192.0.2.1:0 none none");
}

TEST(ForwardedJoin, ReplacesInvalidUtf8AndJoins) {
    // The literal is split after \xff because a following "c" would be read as one more hex digit
    // of the escape.
    const std::vector<SharedBytes> values = {SharedBytes::copy("a"), SharedBytes::copy("b\xff" "c"),
                                             SharedBytes::copy("")};
    // The stray byte becomes the three bytes of U+FFFD, and the empty last value still leaves its
    // separator at the end.
    EXPECT_EQ(proxy::join_header_values(values), "a, b\xEF\xBF\xBD" "c, ");
    EXPECT_EQ(proxy::join_header_values({}), "");
}

TEST(ForwardedApply, FillsOnlyWhatIsAbsent) {
    ConnectionMeta connection;
    connection.remote_address = kTrusted;
    connection.proxy_source_address = SocketAddress(boost::asio::ip::make_address("198.51.100.1"), 40000);
    connection.proxy_source_kind = ForwardingSource::ProxyV1;
    ConnectionMeta meta = ConnectionMeta::for_request(connection);
    // The rest of the test needs a client that is already set, so it stops here if for_request did
    // not supply one.
    ASSERT_EQ(meta.effective_client_address, connection.proxy_source_address);

    ForwardedMetadata forwarded;
    forwarded.client = SocketAddress(boost::asio::ip::make_address("192.0.2.60"), 0);
    forwarded.scheme = Scheme::Https;
    forwarded.authority = "example.com";
    forwarded.source = ForwardingSource::Forwarded;
    proxy::apply_forwarded(meta, forwarded);
    EXPECT_EQ(meta.effective_client_address, connection.proxy_source_address);  // the PROXY client wins
    EXPECT_EQ(meta.effective_scheme, Scheme::Https);
    EXPECT_EQ(meta.effective_authority, "example.com");
    EXPECT_EQ(meta.forwarding_source, ForwardingSource::Forwarded);
    // The PROXY kind and the forwarding source are separate fields, so applying a header changes
    // the second and leaves the first alone.
    EXPECT_EQ(meta.proxy_source_kind, ForwardingSource::ProxyV1);

    // The counterpart without a PROXY address: the client slot is empty, so the one from the
    // header is taken.
    ConnectionMeta plain = ConnectionMeta::for_request(ConnectionMeta{});
    proxy::apply_forwarded(plain, forwarded);
    EXPECT_EQ(plain.effective_client_address, forwarded.client);
}

}  // namespace
}  // namespace tarnwick::http
