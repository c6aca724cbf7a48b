/*
 * Decides whether a request head asks for a tunnel and supplies the texts for tunnel kinds and
 * errors. Classification first applies conditions common to both forms, then takes the CONNECT
 * path or reads the Connection and Upgrade fields through one shared list walker. The upgrade
 * handle is owned by value throughout: success moves it into the result, and each refusal destroys
 * it on return.
 */
#include "http/tunnel.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tarnwick::http {

std::string_view display(TunnelKind kind) noexcept {
    switch (kind) {
        case TunnelKind::Http1Upgrade: return "http1-upgrade";
        case TunnelKind::Connect: return "connect";
        case TunnelKind::ExtendedConnect: return "extended-connect";
    }
    // Fallback for a value outside the enumerators.
    return "http1-upgrade";
}

std::string TunnelError::display() const {
    switch (kind) {
        case Kind::NoCapability: return "no tunnel capability for this request";
        case Kind::AlreadyAccepted: return "tunnel capability already accepted";
        case Kind::AfterFinalCommitment: return "tunnel capability used after final commitment";
        case Kind::InvalidProtocol: return fmt::format("invalid tunnel protocol: {}", text);
        case Kind::InvalidHeader: return fmt::format("invalid tunnel header: {}", http::display(field_error));
        case Kind::ForbiddenHeader: return fmt::format("forbidden tunnel header: {}", text);
        case Kind::TooManyHeaders: return fmt::format("too many tunnel headers: {} exceeds {}", amount, limit);
        case Kind::HeadersTooLarge: return fmt::format("tunnel headers too large: {} exceeds {} bytes", amount, limit);
    }
    return {};
}

namespace tunnel {

namespace {

// Calls f(element) for each comma-separated element of every field with that
// name, trimmed of SP and HTAB. False when a value is not UTF-8, an element is
// empty, or f returns false.
template <class F>
bool for_each_field_element(const HeaderBlock& headers, std::string_view name, F&& f) {
    // When no field has the name, the result is true and f is never called, so callers must count
    // elements to notice an absent field.
    for (const HeaderField& field : headers) {
        if (!ascii::equals_ignore_case(field.name, name)) continue;
        const std::string_view value = field.value.view();
        if (!utf8::is_valid(value)) return false;
        const bool ok = header_block::for_each_list_element(value, [&f](std::string_view element) {
            element = ascii::trim_sp_htab(element);
            // Checked after trimming, so "ws," and "upgrade,, x" are refused for their empty
            // element.
            return !element.empty() && f(element);
        });
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<TunnelRequest> classify_request(const TunnelRequestHead& head, bool has_body,
                                              PendingUpgradeHandle upgrade) {
    if (has_body || !upgrade || head.version != HttpVersion::Http11) return std::nullopt;

    // The comparison is case-sensitive; "connect" goes on to the upgrade rules below. A real
    // CONNECT returns before any header is read.
    if (head.method.as_str() == "CONNECT") {
        if (!head.authority) return std::nullopt;
        return TunnelRequest{std::nullopt, head.authority, TunnelKind::Connect, std::move(upgrade)};
    }

    std::size_t upgrade_tokens = 0;
    const bool connection_ok = for_each_field_element(head.headers, "connection", [&](std::string_view e) {
        // One malformed element refuses the whole request, even if a valid "upgrade" stands beside
        // it.
        if (!ascii::is_token(e)) return false;
        if (ascii::equals_ignore_case(e, "upgrade")) ++upgrade_tokens;
        return true;
    });
    // The count spans all Connection fields: "keep-alive, Upgrade" gives 1 and passes, while
    // "upgrade, UPGRADE" gives 2 and fails.
    if (!connection_ok || upgrade_tokens != 1) return std::nullopt;

    std::optional<std::string_view> protocol;
    std::size_t protocols = 0;
    const bool upgrade_ok = for_each_field_element(head.headers, "upgrade", [&](std::string_view e) {
        // Keeps a view of the first element into the header block, but goes on counting, so "h2c,
        // websocket" ends with 2.
        if (protocols++ == 0) protocol = e;
        return true;
    });
    // Also guards the dereference below: exactly one element means protocol is set.
    if (!upgrade_ok || protocols != 1) return std::nullopt;
    if (protocol->size() > kMaxTunnelProtocolLength || !ascii::is_token(*protocol)) return std::nullopt;

    // Copies the protocol, so the result doesn't depend on the header block's lifetime.
    return TunnelRequest{std::string(*protocol), head.authority, TunnelKind::Http1Upgrade, std::move(upgrade)};
}

}  // namespace tunnel

}  // namespace tarnwick::http
