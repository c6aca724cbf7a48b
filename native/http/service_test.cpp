/*
 * Tests the values that pass between the HTTP layer and a service: error texts, a request built
 * from head, body and connection data, and the split of a tunnel request into two halves. The
 * envelope keeps the descriptive half, while the companion owns the upgrade handle; both refer to
 * one slot and one lifecycle. The slot must receive its handler before commit_final(), and that
 * handler can be taken once.
 */
#include "http/service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::http {
namespace {

TEST(ServiceError, DisplayTexts) {
    struct Case {
        ServiceError error;
        std::string display;
    };
    const std::vector<Case> cases = {
        {ServiceError::internal("callback semaphore closed"), "internal error: callback semaphore closed"},
        {ServiceError::rejected(414, "request target too long"), "rejected (414): request target too long"},
        {ServiceError::rejected(400, "duplicate Content-Length headers"),
         "rejected (400): duplicate Content-Length headers"},
        {ServiceError::panicked("boom"), "handler panicked: boom"},
        {ServiceError::timeout("handler timed out"), "handler timeout: handler timed out"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
    // Pins the numeric value as well as the text, so a kind inserted ahead of this one fails here
    // even when every display string still matches.
    EXPECT_EQ(static_cast<std::uint16_t>(ServiceError::timeout("x").kind), 3);
    EXPECT_EQ(ServiceError::rejected(413, "x").status, 413);
}

// Counts destructions in a variable of the test, which must outlive the object because just a
// reference is kept.
class CountingUpgrade final : public PendingUpgrade {
public:
    explicit CountingUpgrade(int& released) : released_(released) {}
    ~CountingUpgrade() override { ++released_; }

private:
    int& released_;
};

class NoopHandler final : public TunnelHandler {
public:
    boost::asio::awaitable<void> call(std::unique_ptr<TunnelStream>) override { co_return; }
};

CanonicalRequestHead head(HttpVersion version) {
    return CanonicalRequestHead{CanonicalTarget(RawRequestTarget(std::string_view("/chat?room=1"))), Method::get(),
                                HeaderBlock{}, "example.com", version};
}

TEST(ServiceRequest, PlainRequestHasNoTunnel) {
    RequestBodyReader body = RequestBodyReader::empty();
    // Read before std::move gives the body away, so the later comparison shows that the envelope
    // carries the body's own lifecycle.
    const auto lifecycle = body.lifecycle();
    ServiceRequest request = ServiceRequest::create(head(HttpVersion::Http10), std::move(body), ConnectionMeta{});
    EXPECT_FALSE(request.attach_tunnel(std::nullopt));
    EXPECT_FALSE(request.envelope.tunnel);
    EXPECT_FALSE(request.envelope.tunnel_slot);
    EXPECT_EQ(request.envelope.lifecycle, lifecycle);
    EXPECT_EQ(request.envelope.interim.version(), HttpVersion::Http10);
    EXPECT_EQ(request.head.target.path(), "/chat");
    EXPECT_EQ(request.head.target.query(), "room=1");
}

TEST(ServiceRequest, TunnelCompanionSharesTheSlot) {
    int released = 0;
    TunnelRequest tunnel;
    tunnel.protocol = "websocket";
    tunnel.kind = TunnelKind::Http1Upgrade;
    tunnel.upgrade = std::make_unique<CountingUpgrade>(released);

    ConnectionMeta meta;
    meta.effective_authority = "example.com";
    ServiceRequest request = ServiceRequest::create(head(HttpVersion::Http11), RequestBodyReader::empty(), ConnectionMeta(meta));
    std::optional<TunnelCompanion> companion = request.attach_tunnel(std::move(tunnel));
    ASSERT_TRUE(companion);
    ASSERT_TRUE(request.envelope.tunnel);
    EXPECT_EQ(request.envelope.tunnel->protocol, "websocket");
    EXPECT_EQ(request.envelope.meta, meta);
    EXPECT_TRUE(companion->upgrade);
    // The handle has moved to the companion, so dropping the request cannot release the upgrade.
    EXPECT_FALSE(request.envelope.tunnel->upgrade);
    EXPECT_EQ(companion->lifecycle, request.envelope.lifecycle);
    EXPECT_EQ(companion->slot, request.envelope.tunnel_slot);
    EXPECT_EQ(companion->kind, TunnelKind::Http1Upgrade);

    // The service stores a handler; the pipeline takes it after the response.
    ASSERT_TRUE(request.envelope.tunnel_slot->store(std::make_unique<NoopHandler>()).ok());
    companion->commit_final();
    // The slot is now both filled and committed; the expected text shows that the commitment is
    // reported ahead of an earlier acceptance. The refused store leaves the first handler in
    // place.
    auto late = request.envelope.tunnel_slot->store(std::make_unique<NoopHandler>());
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().display(), "tunnel capability used after final commitment");
    EXPECT_TRUE(companion->slot->holds_handler());
    EXPECT_TRUE(companion->slot->take());
    // The first take() emptied the slot, so a second one yields nothing.
    EXPECT_FALSE(companion->slot->take());

    EXPECT_EQ(released, 0);
    // Taking the handler did not release the upgrade; destroying its owner, the companion, does.
    companion.reset();
    EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace tarnwick::http
