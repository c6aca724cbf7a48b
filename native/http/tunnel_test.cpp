// Tunnel classification: CONNECT and single-protocol upgrades over HTTP/1.1.
#include <gtest/gtest.h>

#include "http/tunnel.hpp"

namespace tarnwick::http {
namespace {

// Sets a flag on destruction, making the moment the handle is released visible to the test. The
// flag is held by pointer and must outlive the object.
class FlagUpgrade : public PendingUpgrade {
public:
    explicit FlagUpgrade(bool* released) : released_(released) {}
    ~FlagUpgrade() override { *released_ = true; }

private:
    bool* released_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(TunnelClassify, Table) {
    // One protocol exactly at kMaxTunnelProtocolLength and one a byte beyond, to test both sides
    // of the limit.
    const std::string p64(64, 'p');
    const std::string p65(65, 'p');
    struct Case {
        const char* label;
        const char* method;
        HttpVersion version;
        std::optional<std::string> authority;
        Fields headers;
        bool has_body;
        bool handle;
        // In the table below, {} in the last two columns means no value.
        std::optional<TunnelKind> kind;  // nothing: not a tunnel
        std::optional<std::string> protocol;
    };
    // Mixed-case field names, another token ahead of "Upgrade" and spaces around the protocol, so
    // the cases using it also cover case-insensitive names, list splitting and trimming.
    const Fields ws = {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", " websocket "}};
    // Each refused row differs from an accepted one in a single respect where possible: version,
    // body, handle, authority, token count or syntax. "CONNECT ignores headers" carries two
    // protocols, which would fail as an upgrade. The lone byte \xE9 starts a multi-byte UTF-8
    // sequence that never continues, so that value is invalid. "HTTP/2.0" fails because a slash
    // can't be part of a token.
    const Case cases[] = {
        {"CONNECT", "CONNECT", HttpVersion::Http11, "srv:443", {}, false, true, TunnelKind::Connect, std::nullopt},
        {"CONNECT ignores headers", "CONNECT", HttpVersion::Http11, "srv:443", {{"upgrade", "a, b"}}, false, true,
         TunnelKind::Connect, std::nullopt},
        {"CONNECT without authority", "CONNECT", HttpVersion::Http11, std::nullopt, {}, false, true, {}, {}},
        {"CONNECT over 1.0", "CONNECT", HttpVersion::Http10, "srv:443", {}, false, true, {}, {}},
        {"connect lower case", "connect", HttpVersion::Http11, "srv:443", {}, false, true, {}, {}},
        {"CONNECT with body", "CONNECT", HttpVersion::Http11, "srv:443", {}, true, true, {}, {}},
        {"no handle", "CONNECT", HttpVersion::Http11, "srv:443", {}, false, false, {}, {}},
        {"websocket", "GET", HttpVersion::Http11, "srv", ws, false, true, TunnelKind::Http1Upgrade, "websocket"},
        {"without authority", "GET", HttpVersion::Http11, std::nullopt, ws, false, true, TunnelKind::Http1Upgrade,
         "websocket"},
        {"upgrade over HTTP/2", "GET", HttpVersion::Http2, "srv", ws, false, true, {}, {}},
        {"POST with body", "POST", HttpVersion::Http11, "srv", ws, true, true, {}, {}},
        {"POST without body", "POST", HttpVersion::Http11, "srv", ws, false, true, TunnelKind::Http1Upgrade,
         "websocket"},
        {"token twice in one field", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade, UPGRADE"}, {"upgrade", "ws"}},
         false, true, {}, {}},
        {"token in two fields", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade"}, {"Connection", "upgrade"}, {"upgrade", "ws"}},
         false, true, {}, {}},
        {"token in second field", "GET", HttpVersion::Http11, {}, {{"connection", "close"}, {"Connection", "\tUpgrade"}, {"upgrade", "ws"}},
         false, true, TunnelKind::Http1Upgrade, "ws"},
        {"no connection token", "GET", HttpVersion::Http11, {}, {{"connection", "keep-alive"}, {"upgrade", "ws"}},
         false, true, {}, {}},
        {"empty connection element", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade,, x"}, {"upgrade", "ws"}},
         false, true, {}, {}},
        {"non-token connection element", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade, a b"}, {"upgrade", "ws"}},
         false, true, {}, {}},
        {"non-UTF-8 connection", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade, \xE9"}, {"upgrade", "ws"}},
         false, true, {}, {}},
        {"two protocols", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade"}, {"upgrade", "h2c, websocket"}},
         false, true, {}, {}},
        {"protocols in two fields", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade"}, {"upgrade", "h2c"}, {"Upgrade", "ws"}},
         false, true, {}, {}},
        {"no upgrade field", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade"}}, false, true, {}, {}},
        {"empty upgrade element", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade"}, {"upgrade", "ws,"}},
         false, true, {}, {}},
        {"64-byte protocol", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade"}, {"upgrade", p64}}, false, true,
         TunnelKind::Http1Upgrade, p64},
        {"65-byte protocol", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade"}, {"upgrade", p65}}, false, true,
         {}, {}},
        {"protocol with slash", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade"}, {"upgrade", "HTTP/2.0"}},
         false, true, {}, {}},
        {"protocol case kept", "GET", HttpVersion::Http11, {}, {{"connection", "upgrade"}, {"upgrade", "WebSocket"}},
         false, true, TunnelKind::Http1Upgrade, "WebSocket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A named local rather than a temporary, because TunnelRequestHead stores references to
        // the method, authority and headers. All three must live until classification returns.
        const Method method = Method::parse(c.method).value();
        HeaderBlock headers;
        for (const auto& [n, v] : c.headers) ASSERT_TRUE(headers.try_append(n, v));
        // Declared before the handle and the result, so it is destroyed after them; a tunnel still
        // held at the end of the iteration writes to the flag from its destructor.
        bool released = false;
        PendingUpgradeHandle handle;
        // Without this the handle stays null, as the "no handle" row needs.
        if (c.handle) handle = std::make_unique<FlagUpgrade>(&released);
        const TunnelRequestHead head{method, c.version, c.authority, headers};
        std::optional<TunnelRequest> t = tunnel::classify_request(head, c.has_body, std::move(handle));
        // An ASSERT, because the lines below dereference t and c.kind on the strength of this
        // match.
        ASSERT_EQ(t.has_value(), c.kind.has_value());
        if (!t) {
            // The function took the handle by value, so a refusal has destroyed it by now. In the
            // row without a handle nothing exists to release, and both sides are false.
            EXPECT_EQ(released, c.handle);  // released when no tunnel
            continue;
        }
        // The result still owns the handle, so the engine must not yet have been told that the
        // connection stays ordinary.
        EXPECT_FALSE(released);
        EXPECT_NE(t->upgrade, nullptr);
        EXPECT_EQ(t->kind, *c.kind);
        // Compared byte for byte, so "WebSocket" must come back with its capitals; for CONNECT
        // both sides are empty.
        EXPECT_EQ(t->protocol, c.protocol);
        // An absent authority is accepted for upgrades and must stay absent in the result.
        EXPECT_EQ(t->authority, c.authority);
    }
}

TEST(TunnelTexts, KindsAndErrors) {
    EXPECT_EQ(display(TunnelKind::Http1Upgrade), "http1-upgrade");
    EXPECT_EQ(display(TunnelKind::Connect), "connect");
    EXPECT_EQ(display(TunnelKind::ExtendedConnect), "extended-connect");
    // Covers all eight kinds through their factories. The two with amounts use different numbers
    // for count and limit, so swapped arguments would show in the text.
    const std::pair<TunnelError, const char*> cases[] = {
        {TunnelError::no_capability(), "no tunnel capability for this request"},
        {TunnelError::already_accepted(), "tunnel capability already accepted"},
        {TunnelError::after_final_commitment(), "tunnel capability used after final commitment"},
        {TunnelError::invalid_protocol("a b"), "invalid tunnel protocol: a b"},
        {TunnelError::invalid_header(HeaderFieldError::InvalidName), "invalid tunnel header: invalid header name"},
        {TunnelError::forbidden_header("Content-Length"), "forbidden tunnel header: Content-Length"},
        {TunnelError::too_many_headers(33, 32), "too many tunnel headers: 33 exceeds 32"},
        {TunnelError::headers_too_large(9000, 8192), "tunnel headers too large: 9000 exceeds 8192 bytes"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace tarnwick::http
