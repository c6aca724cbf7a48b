/*
 * Checks how the metadata of a request is derived from that of its connection. A ConnectionMeta is
 * filled in for the connection first, for_request then derives one object per request, and
 * apply_forwarded writes only to such a derived object. The tests therefore compare a derived
 * object with its source, or with a second derivation from the same source. Each test builds its
 * own connection, so they can run in any order.
 */
#include "http/connection_meta.hpp"

#include <gtest/gtest.h>

#include "http/forwarded.hpp"

namespace tarnwick::http {
namespace {

SocketAddress addr(const char* ip, unsigned short port) {
    return SocketAddress(boost::asio::ip::make_address(ip), port);
}

// The four addresses all differ, so a field that for_request drops or swaps with another shows up
// as a mismatch.
ConnectionMeta tls_behind_proxy() {
    ConnectionMeta c;
    c.tls_summary = TlsSessionSummary{"TLSv1_3", "example.com", "http/1.1", std::vector<std::string>{"DER"}, true, true};
    c.is_tls = true;
    c.local_address = addr("10.0.0.1", 443);
    c.remote_address = addr("10.0.0.2", 51000);
    c.proxy_source_address = addr("198.51.100.1", 40000);
    c.proxy_destination_address = addr("203.0.113.5", 443);
    c.proxy_source_kind = ForwardingSource::ProxyV2;
    // Per-request fields a connection never holds; for_request must not copy them.
    c.effective_authority = "stale";
    c.effective_scheme = Scheme::Http;
    c.forwarding_source = ForwardingSource::Forwarded;
    return c;
}

TEST(ConnectionMeta, ForRequestCopiesConnectionFieldsOnly) {
    const ConnectionMeta connection = tls_behind_proxy();
    const ConnectionMeta meta = ConnectionMeta::for_request(connection);
    EXPECT_EQ(meta.tls_summary, connection.tls_summary);
    EXPECT_TRUE(meta.is_tls);
    EXPECT_EQ(meta.local_address, connection.local_address);
    EXPECT_EQ(meta.remote_address, connection.remote_address);
    EXPECT_EQ(meta.proxy_source_address, connection.proxy_source_address);
    EXPECT_EQ(meta.proxy_destination_address, connection.proxy_destination_address);
    EXPECT_EQ(meta.proxy_source_kind, ForwardingSource::ProxyV2);
    EXPECT_EQ(meta.effective_client_address, connection.proxy_source_address);
    EXPECT_FALSE(meta.effective_authority);
    EXPECT_FALSE(meta.effective_scheme);
    EXPECT_FALSE(meta.forwarding_source);
}

TEST(ConnectionMeta, RequestsGetIndependentCopies) {
    ConnectionMeta connection;
    connection.remote_address = addr("10.0.0.2", 51000);

    ConnectionMeta first = ConnectionMeta::for_request(connection);
    proxy::apply_forwarded(first, ForwardedMetadata{addr("192.0.2.60", 0), Scheme::Https, "a.example",
                                                    ForwardingSource::Forwarded});
    // The clone is taken after the forwarding values are applied and before first is changed
    // below, so it has to keep "a.example".
    ConnectionMeta held = first.clone();
    const ConnectionMeta second = ConnectionMeta::for_request(connection);

    // This connection has no proxy source address, so a client found here could only have leaked
    // from the first request.
    EXPECT_FALSE(second.effective_client_address);
    EXPECT_FALSE(second.effective_scheme);
    EXPECT_FALSE(second.effective_authority);
    EXPECT_FALSE(second.forwarding_source);
    EXPECT_EQ(second, ConnectionMeta::for_request(connection));

    // A clone owns its texts: changing the original leaves it alone.
    first.effective_authority->assign("changed");
    EXPECT_EQ(held.effective_authority, "a.example");
    EXPECT_EQ(held.effective_client_address, addr("192.0.2.60", 0));
}

TEST(ConnectionMeta, UnixDomainHasNoAddresses) {
    const ConnectionMeta meta = ConnectionMeta::for_request(ConnectionMeta{});
    EXPECT_FALSE(meta.is_tls);
    // An optional counts as true when it holds a value, so a single field that is present fails
    // the check.
    EXPECT_FALSE(meta.tls_summary || meta.local_address || meta.remote_address || meta.proxy_source_address ||
                 meta.proxy_destination_address || meta.effective_client_address || meta.proxy_source_kind);
}

TEST(ConnectionMeta, SchemeTexts) {
    EXPECT_EQ(as_str(Scheme::Http), "http");
    EXPECT_EQ(as_str(Scheme::Https), "https");
}

}  // namespace
}  // namespace tarnwick::http
