/*
 * Checks resolve_forwarded by its two visible effects, the recorded event line and the changed
 * ConnectionMeta. Each run builds a fresh Fixture, whose emitter writes to a recording sink, then
 * passes headers made by block through the reference overload. A table covers accepted, rejected
 * and ignored headers; two further tests cover a client already known from the PROXY protocol and
 * settings with both header families off.
 */
#include "connection/forwarded_resolution.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "events/testing_sinks.hpp"

namespace tarnwick::connection {
namespace {

using http::SocketAddress;

// Pushes the pairs in the order given, so a case can combine several header lines, as the conflict
// case does.
http::HeaderBlock block(std::vector<std::pair<std::string, std::string>> headers) {
    http::HeaderBlock b;
    for (auto& [name, value] : headers) b.push(name, SharedBytes::copy(value));
    return b;
}

struct Fixture {
    // Declared before emitter, which is initialised from it; members are initialised in
    // declaration order. The test keeps its own pointer to read the lines back.
    std::shared_ptr<events::testing::RecordingSink> sink = std::make_shared<events::testing::RecordingSink>();
    events::EventEmitter emitter{sink};
    http::ProxySettings settings;
    Fixture() {
        // The one trusted address. It is given without a port, and kProxy matches it while
        // connecting from port 4711.
        settings.trusted_peers.push_back(http::TrustedPeer::parse("192.0.2.1").value());
        settings.forwarded_standard = true;
        settings.forwarded_legacy = true;
    }
};

const std::optional<SocketAddress> kProxy = SocketAddress(boost::asio::ip::make_address("192.0.2.1"), 4711);

TEST(ResolveForwarded, EventsAndMeta) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<SocketAddress> peer;
        bool trust_unix_local;
        std::string line;  // the one event line, or "" for none
        std::optional<std::string> authority;
    };
    // The lines are compared whole, so a change to the field order, the severity or any wording in
    // the events breaks these cases. Absent values must appear as "none" and not be left out.
    const std::vector<Case> cases = {
        {"accepted",
         {{"forwarded", "for=\"[2001:db8::17]:4711\";proto=https;host=a.example"}},
         kProxy,
         false,
         "[DEBUG] forwarded_metadata_accepted: forwarded metadata accepted (forwarded) conn=7 \"peer\": "
         "\"192.0.2.1:4711\" \"source\": \"forwarded\" \"effective_client\": \"[2001:db8::17]:4711\" "
         "\"effective_scheme\": \"https\" \"effective_authority\": \"a.example\"",
         "a.example"},
        {"accepted legacy without client",
         {{"x-forwarded-proto", "http"}},
         kProxy,
         false,
         "[DEBUG] forwarded_metadata_accepted: forwarded metadata accepted (legacy_forwarded) conn=7 \"peer\": "
         "\"192.0.2.1:4711\" \"source\": \"legacy_forwarded\" \"effective_client\": \"none\" "
         "\"effective_scheme\": \"http\" \"effective_authority\": \"none\"",
         std::nullopt},
        {"untrusted peer",
         {{"forwarded", "for=192.0.2.60;host=a.example"}},
         SocketAddress(boost::asio::ip::make_address("203.0.113.9"), 1),
         false,
         "[DEBUG] forwarded_metadata_rejected: forwarded metadata rejected: untrusted_peer conn=7 \"peer\": "
         "\"203.0.113.9:1\" \"category\": \"untrusted_peer\"",
         std::nullopt},
        {"unix peer untrusted",
         {{"forwarded", "for=192.0.2.60;host=a.example"}},
         std::nullopt,
         false,
         "[DEBUG] forwarded_metadata_rejected: forwarded metadata rejected: untrusted_peer conn=7 \"peer\": "
         "\"unix-or-opaque\" \"category\": \"untrusted_peer\"",
         std::nullopt},
        {"unix peer trusted",
         {{"forwarded", "for=unknown;host=a.example"}},
         std::nullopt,
         true,
         "[DEBUG] forwarded_metadata_accepted: forwarded metadata accepted (forwarded) conn=7 \"peer\": "
         "\"unix-or-opaque\" \"source\": \"forwarded\" \"effective_client\": \"none\" \"effective_scheme\": "
         "\"none\" \"effective_authority\": \"a.example\"",
         "a.example"},
        {"conflict",
         {{"forwarded", "for=192.0.2.60;host=a.example"}, {"x-forwarded-for", "192.0.2.61"}},
         kProxy,
         false,
         "[WARN] forwarded_metadata_rejected: forwarded metadata rejected: conflict conn=7 \"peer\": "
         "\"192.0.2.1:4711\" \"category\": \"conflict\"",
         std::nullopt},
        {"invalid", {{"forwarded", "host=a.example"}}, kProxy, false,
         "[WARN] forwarded_metadata_rejected: forwarded metadata rejected: invalid conn=7 \"peer\": "
         "\"192.0.2.1:4711\" \"category\": \"invalid\"",
         std::nullopt},
        {"blank legacy", {{"x-forwarded-for", ""}}, kProxy, false, "", std::nullopt},
    };
    for (const Case& c : cases) {
        // A new fixture per case keeps the sink empty at the start, so the count of lines below
        // belongs to this case alone.
        Fixture f;
        f.settings.trust_unix_local = c.trust_unix_local;
        http::ConnectionMeta meta = http::ConnectionMeta::for_request(http::ConnectionMeta{});
        // The connection id 7 is what the expected lines show as conn=7.
        proxy::resolve_forwarded(meta, block(c.headers), f.settings, c.peer, 7, f.emitter);
        const std::vector<std::string> lines = f.sink->lines();
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            // Must be fatal: with no line recorded, lines[0] below would read past the end of the
            // vector.
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0], c.line) << c.name;
        }
        EXPECT_EQ(meta.effective_authority, c.authority) << c.name;
        // The expectation comes from the line itself: accepted lines contain "accepted", while
        // rejected ones and the empty string do not. So forwarding_source must be set exactly when
        // the headers were accepted.
        EXPECT_EQ(meta.forwarding_source.has_value(), c.line.find("accepted") != std::string::npos) << c.name;
    }
}

TEST(ResolveForwarded, ProxyClientKeptWhileSchemeAndAuthorityFill) {
    Fixture f;
    http::ConnectionMeta connection;
    connection.remote_address = kProxy;
    connection.proxy_source_address = SocketAddress(boost::asio::ip::make_address("198.51.100.1"), 40000);
    connection.proxy_source_kind = http::ForwardingSource::ProxyV1;
    http::ConnectionMeta meta = http::ConnectionMeta::for_request(connection);
    proxy::resolve_forwarded(meta, block({{"forwarded", "for=192.0.2.60;proto=https;host=a.example"}}), f.settings,
                             kProxy, 3, f.emitter);
    EXPECT_EQ(meta.effective_client_address, connection.proxy_source_address);
    EXPECT_EQ(meta.effective_scheme, http::Scheme::Https);
    EXPECT_EQ(meta.effective_authority, "a.example");
    // The two sources are separate fields: the header is recorded as the forwarding source, and
    // the PROXY origin checked next must survive it.
    EXPECT_EQ(meta.forwarding_source, http::ForwardingSource::Forwarded);
    EXPECT_EQ(meta.proxy_source_kind, http::ForwardingSource::ProxyV1);
}

// With both families off, even a trusted peer's headers must leave no trace, not even a rejection
// event.
TEST(ResolveForwarded, OptionsOffEmitNothing) {
    Fixture f;
    f.settings.forwarded_standard = false;
    f.settings.forwarded_legacy = false;
    const http::ConnectionMeta before = http::ConnectionMeta::for_request(http::ConnectionMeta{});
    http::ConnectionMeta after = before;
    // The two headers name different clients, a disagreement like the conflict case above, which
    // is reported as a warning when both families are on.
    proxy::resolve_forwarded(after, block({{"forwarded", "for=192.0.2.60"}, {"x-forwarded-for", "192.0.2.61"}}),
                             f.settings, kProxy, 1, f.emitter);
    // Compares the whole meta with a copy taken before the call, so a change to any compared field
    // fails the test.
    EXPECT_EQ(after, before);
    EXPECT_TRUE(f.sink->lines().empty());
}

}  // namespace
}  // namespace tarnwick::connection
