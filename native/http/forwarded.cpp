/*
 * Turns the forwarding headers of a request into one decision and, as a separate step, writes
 * accepted values into the request's metadata. decide_forwarded picks the header family, checks
 * the peer and the raw byte count, and only then hands the values to resolve_standard or
 * resolve_legacy. Both join the values of a header into one text, split it at commas and parse
 * every piece, so one malformed node or legacy value refuses the whole set. The node and address
 * helpers below them report failure by an empty optional or a Rejection, not by throwing. No state
 * is kept between calls.
 */
#include "http/forwarded.hpp"

#include <vector>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/ip_text.hpp"
#include "base/utf8.hpp"
#include "http/authority.hpp"

namespace tarnwick::http {

namespace {

constexpr std::string_view kForwarded = "forwarded";
constexpr std::string_view kXForwardedFor = "x-forwarded-for";
constexpr std::string_view kXForwardedProto = "x-forwarded-proto";
constexpr std::string_view kXForwardedHost = "x-forwarded-host";

using Rejection = ForwardedRejection;
using boost::asio::ip::address;

std::string_view trim(std::string_view s) noexcept { return utf8::trim_unicode_whitespace(s); }

// 1 to 5 digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view s) noexcept {
    auto port = parse_decimal_max(s, 65535, 5);
    if (!port) return std::nullopt;
    // The value is at most 65535 at this point, so the narrowing loses nothing.
    return static_cast<std::uint16_t>(port.value());
}

// The pieces of a joined list: split on ",", trimmed, empty pieces dropped.
// None left is invalid; more than max_elements is too many.
Result<std::vector<std::string_view>, Rejection> split_elements(std::string_view joined,
                                                                 std::uint64_t max_elements) {
    // The pieces are views into joined, so the caller must keep that text alive for as long as it
    // uses them.
    std::vector<std::string_view> pieces;
    bool too_many = false;
    header_block::for_each_list_element(joined, [&](std::string_view piece) {
        piece = trim(piece);
        if (piece.empty()) return true;
        // The limit is tested before the piece is stored, and empty pieces have already been
        // skipped. With a limit of 16 the 17th non-empty piece ends the walk, while "a,,b" counts
        // as two.
        if (pieces.size() >= max_elements) {
            too_many = true;
            return false;
        }
        pieces.push_back(piece);
        return true;
    });
    // This has to come before the empty check: with a limit of 0 a non-empty piece sets too_many
    // while pieces stays empty, and the answer must be TooMany.
    if (too_many) return Err{Rejection::TooMany};
    if (pieces.empty()) return Err{Rejection::Invalid};
    return pieces;
}

// The length test keeps a lone quote from serving as both ends, which would make the size() - 2 of
// the callers wrap around.
bool is_wrapped_in_quotes(std::string_view s) noexcept { return s.size() >= 2 && s.front() == '"' && s.back() == '"'; }

// Removes the outer quotes only. Escapes inside stay as they are, unlike in parameter_value.
std::string_view unwrap_quotes(std::string_view s) noexcept {
    return is_wrapped_in_quotes(s) ? s.substr(1, s.size() - 2) : s;
}

// A parameter value: a quoted string with \" and \\ escapes, or a plain
// value holding neither a double quote nor a backslash.
Result<std::string, Rejection> parameter_value(std::string_view value) {
    // A value with a quote at one end only, such as "a without its close, lands here and is
    // refused for the quote it holds.
    if (!is_wrapped_in_quotes(value)) {
        if (value.find_first_of("\"\\") != std::string_view::npos) return Err{Rejection::Invalid};
        return std::string(value);
    }
    const std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (c == '"') return Err{Rejection::Invalid};
        if (c == '\\') {
            // The end test comes first so that inner[i + 1] is never read past the last character.
            // A backslash may stand only before a quote or another backslash.
            if (i + 1 == inner.size() || (inner[i + 1] != '"' && inner[i + 1] != '\\')) return Err{Rejection::Invalid};
            // Stepping over the escaped character keeps the next round from taking it for a bare
            // quote or a new escape.
            out.push_back(inner[++i]);
            continue;
        }
        out.push_back(c);
    }
    return out;
}

bool is_obfuscated_char(unsigned char b) noexcept { return ascii::is_alnum(b) || b == '.' || b == '_' || b == '-'; }

// The callers treat an unknown scheme differently: parse_forwarded_element passes over it, while a
// legacy header holding one is refused.
std::optional<Scheme> scheme_of(std::string_view text) noexcept {
    if (ascii::equals_ignore_case(text, "http")) return Scheme::Http;
    if (ascii::equals_ignore_case(text, "https")) return Scheme::Https;
    return std::nullopt;
}

// An address with an optional port.
struct HostPort {
    address ip;
    std::optional<std::uint16_t> port;

    SocketAddress socket() const { return SocketAddress(ip, port.value_or(0)); }
};

// "[v6]" or "[v6]:port"; nothing for any other shape.
std::optional<HostPort> bracketed_v6(std::string_view s) {
    if (s.empty() || s.front() != '[') return std::nullopt;
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[2001:db8::9]:443" close is 12, so the 11 characters from index 1 are the address and
    // the rest is ":443".
    const auto ip = parse_ipv6_text(s.substr(1, close - 1));
    if (!ip) return std::nullopt;
    const std::string_view rest = s.substr(close + 1);
    // An empty rest means no port was given, which is kept apart from an explicit port 0.
    if (rest.empty()) return HostPort{address(*ip), std::nullopt};
    if (rest.front() != ':') return std::nullopt;
    const auto port = parse_port(rest.substr(1));
    if (!port) return std::nullopt;
    return HostPort{address(*ip), port};
}

// "v4:port", split at the colon at index colon.
std::optional<HostPort> v4_with_port(std::string_view s, std::size_t colon) {
    const auto v4 = parse_ipv4_text(s.substr(0, colon));
    const auto port = parse_port(s.substr(colon + 1));
    if (!v4 || !port) return std::nullopt;
    return HostPort{address(*v4), port};
}

// One x-forwarded-for piece.
std::optional<SocketAddress> legacy_client(std::string_view piece) {
    piece = unwrap_quotes(piece);
    if (auto v6 = bracketed_v6(piece)) return v6->socket();
    // The whole piece is tried before any split at a colon, because a bare IPv6 address such as
    // 2001:db8::9 is full of colons that do not start a port.
    if (auto ip = parse_ip_text(piece)) return SocketAddress(*ip, 0);
    const std::size_t colon = piece.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (auto v4 = v4_with_port(piece, colon)) return v4->socket();
    return std::nullopt;
}

ForwardedNode node_of(const HostPort& hp) {
    if (hp.port) return ForwardedNode{ForwardedNode::Socket{hp.socket()}};
    return ForwardedNode{ForwardedNode::Ip{hp.ip}};
}

Result<ForwardedMetadata, Rejection> resolve_standard(std::span<const SharedBytes> values, const ProxySettings& s) {
    const std::string joined = proxy::join_header_values(values);
    // The raw values were already counted by decide_forwarded, but joining adds ", " between them
    // and a replaced byte can grow to three, so the text can pass the limit only now. This case is
    // reported as Invalid, not TooLarge.
    if (joined.size() > s.forwarded_max_bytes) return Err{Rejection::Invalid};
    auto pieces = split_elements(joined, s.forwarded_max_elements);
    if (!pieces) return Err{pieces.error()};

    ForwardedMetadata meta;
    meta.source = ForwardingSource::Forwarded;
    std::optional<ForwardedNode> last_for;
    for (std::string_view piece : pieces.value()) {
        auto element = proxy::parse_forwarded_element(piece);
        if (!element) return Err{element.error()};
        ForwardedElement& e = element.value();
        if (e.proto) meta.scheme = e.proto;
        if (e.host) meta.authority = std::move(e.host);
        last_for = std::move(e.for_node);
    }
    meta.client = last_for->client();
    return meta;
}

// The last piece of one legacy header's joined values, parsed; none when
// the header is blank. Every piece must parse.
template <class Parse>
auto last_legacy_value(std::span<const SharedBytes> values, std::uint64_t max_elements, Parse parse)
    -> Result<decltype(parse(std::string_view())), Rejection> {
    // Parse must return an optional-like type that starts out empty, and its value must not point
    // into the piece, because joined ends with this function.
    decltype(parse(std::string_view())) last;
    const std::string joined = proxy::join_header_values(values);
    // A blank header succeeds without a value, whereas "," is not blank, leaves no pieces and is
    // refused as Invalid.
    if (trim(joined).empty()) return last;
    auto pieces = split_elements(joined, max_elements);
    if (!pieces) return Err{pieces.error()};
    for (std::string_view piece : pieces.value()) {
        last = parse(piece);
        if (!last) return Err{Rejection::Invalid};
    }
    return last;
}

Result<ForwardedMetadata, Rejection> resolve_legacy(std::span<const SharedBytes> xff, std::span<const SharedBytes> xfp,
                                                    std::span<const SharedBytes> xfh, const ProxySettings& s) {
    ForwardedMetadata meta;
    meta.source = ForwardingSource::LegacyForwarded;
    // The three headers are read in a fixed order and the first failure is the one reported. The
    // element limit applies to each header separately.
    auto client = last_legacy_value(xff, s.forwarded_max_elements, legacy_client);
    if (!client) return Err{client.error()};
    auto scheme = last_legacy_value(xfp, s.forwarded_max_elements, scheme_of);
    if (!scheme) return Err{scheme.error()};
    auto authority = last_legacy_value(xfh, s.forwarded_max_elements, [](std::string_view piece) {
        return authority::parse_authority(unwrap_quotes(piece));
    });
    if (!authority) return Err{authority.error()};
    meta.client = client.value();
    meta.scheme = scheme.value();
    meta.authority = std::move(authority).value();
    return meta;
}

std::uint64_t total_bytes(std::span<const SharedBytes> values, std::uint64_t sum) noexcept {
    // Saturating addition keeps a huge sum from wrapping round to a small one that would pass the
    // byte limit.
    for (const SharedBytes& v : values) sum = saturating_add(sum, v.size());
    return sum;
}

}  // namespace

std::string_view as_str(ForwardedRejection r) noexcept {
    switch (r) {
        case ForwardedRejection::UntrustedPeer: return "untrusted_peer";
        case ForwardedRejection::Disabled: return "disabled";
        case ForwardedRejection::Conflict: return "conflict";
        case ForwardedRejection::TooLarge: return "too_large";
        case ForwardedRejection::TooMany: return "too_many";
        case ForwardedRejection::Invalid: return "invalid";
    }
    // Reached only for a value that is none of the enumerators.
    return "invalid";
}

std::optional<SocketAddress> ForwardedNode::client() const {
    if (const auto* ip = std::get_if<Ip>(&value)) return SocketAddress(ip->address, 0);
    if (const auto* socket = std::get_if<Socket>(&value)) return socket->address;
    return std::nullopt;
}

namespace proxy {

std::string join_header_values(std::span<const SharedBytes> values) {
    std::string out;
    std::size_t size = 0;
    // Two bytes are added per value for the separator. Replacement characters can still push the
    // text past this estimate, in which case the string simply grows.
    for (const SharedBytes& v : values) size += v.size() + 2;
    out.reserve(size);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // An empty value still gets its separator, so "a" followed by "" becomes "a, ".
        if (i > 0) out += ", ";
        const std::string_view v = values[i].view();
        if (utf8::is_valid(v)) out += v;
        else out += utf8::lossy(v);
    }
    return out;
}

Result<ForwardedNode, ForwardedRejection> parse_forwarded_node(std::string_view value) {
    value = trim(value);
    if (value.empty()) return Err{Rejection::Invalid};
    if (ascii::equals_ignore_case(value, "unknown")) return ForwardedNode{ForwardedNode::Unknown{}};
    if (value.front() == '_') {
        if (value.size() < 2) return Err{Rejection::Invalid};
        // The leading underscore goes through the loop too, which is harmless because it is in the
        // accepted set.
        for (char c : value)
            if (!is_obfuscated_char(ascii::byte(c))) return Err{Rejection::Invalid};
        return ForwardedNode{ForwardedNode::Obfuscated{std::string(value)}};
    }
    std::optional<HostPort> hp;
    const std::size_t colon = value.find(':');
    if (value.front() == '[') {
        hp = bracketed_v6(value);
    } else if (colon == std::string_view::npos) {
        if (const auto v4 = parse_ipv4_text(value)) hp = HostPort{address(*v4), std::nullopt};
    } else if (value.find(':', colon + 1) == std::string_view::npos) {
        hp = v4_with_port(value, colon);
    } else if (const auto v6 = parse_ipv6_text(value)) {
        hp = HostPort{address(*v6), std::nullopt};
    }
    if (!hp) return Err{Rejection::Invalid};
    return node_of(*hp);
}

Result<ForwardedElement, ForwardedRejection> parse_forwarded_element(std::string_view element) {
    std::optional<ForwardedNode> for_node;
    std::optional<std::string> host;
    std::optional<Scheme> proto;
    std::size_t start = 0;
    while (true) {
        const std::size_t semi = element.find(';', start);
        const std::string_view pair =
            trim(element.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        // A trailing ";" moves start to the end of the element, so the next pair is empty and the
        // element is refused.
        if (pair.empty()) return Err{Rejection::Invalid};
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return Err{Rejection::Invalid};
        const std::string_view name = trim(pair.substr(0, eq));
        // The value is checked before the name is looked at, so bad quoting in an unknown
        // parameter also refuses the element.
        auto value = parameter_value(trim(pair.substr(eq + 1)));
        if (!value) return Err{value.error()};

        if (ascii::equals_ignore_case(name, "for")) {
            // A bad node is an error, while a proto or host that does not parse is passed over and
            // leaves an earlier value in place. A repeated parameter overwrites the one before it.
            auto node = parse_forwarded_node(value.value());
            if (!node) return Err{node.error()};
            for_node = std::move(node.value());
        } else if (ascii::equals_ignore_case(name, "proto")) {
            if (auto scheme = scheme_of(value.value())) proto = scheme;
        } else if (ascii::equals_ignore_case(name, "host")) {
            if (auto authority = authority::parse_authority(value.value())) host = std::move(authority);
        }

        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    if (!for_node) return Err{Rejection::Invalid};
    return ForwardedElement{std::move(host), std::move(*for_node), proto};
}

bool peer_is_trusted(const ProxySettings& settings, const std::optional<SocketAddress>& peer) noexcept {
    if (!peer) return settings.trust_unix_local;
    return trusted_peers_contain(settings.trusted_peers, peer->address());
}

ForwardedDecision decide_forwarded(const HeaderBlock& headers, const ProxySettings& settings,
                                   const std::optional<SocketAddress>& peer) {
    const bool standard_on = settings.forwarded_standard;
    const bool legacy_on = settings.forwarded_legacy;
    if (!standard_on && !legacy_on) return {ForwardedDecision::Ignored{}};

    const std::vector<SharedBytes> forwarded = headers.get_all(kForwarded);
    const std::vector<SharedBytes> xff = headers.get_all(kXForwardedFor);
    const std::vector<SharedBytes> xfp = headers.get_all(kXForwardedProto);
    const std::vector<SharedBytes> xfh = headers.get_all(kXForwardedHost);
    const bool standard_present = !forwarded.empty();
    const bool legacy_present = !xff.empty() || !xfp.empty() || !xfh.empty();

    bool standard = false;
    // The standard header is taken whenever it is present and enabled. Legacy headers are
    // considered only otherwise, and a family whose option is off counts as absent.
    if (standard_present && standard_on) standard = true;
    else if (!(legacy_present && legacy_on)) return {ForwardedDecision::Ignored{}};

    // Trust is checked once there is something to honour and before any value is parsed, so an
    // untrusted peer that sends both families gets UntrustedPeer and not Conflict.
    if (!peer_is_trusted(settings, peer)) return {Rejection::UntrustedPeer};
    if (standard_present && legacy_present && standard_on && legacy_on) return {Rejection::Conflict};

    std::uint64_t bytes = 0;
    if (standard_on) bytes = total_bytes(forwarded, bytes);
    if (legacy_on) bytes = total_bytes(xfh, total_bytes(xfp, total_bytes(xff, bytes)));
    // A sum equal to the limit passes.
    if (bytes > settings.forwarded_max_bytes) return {Rejection::TooLarge};

    auto resolved = standard ? resolve_standard(forwarded, settings) : resolve_legacy(xff, xfp, xfh, settings);
    if (!resolved) return {resolved.error()};
    ForwardedMetadata& meta = resolved.value();
    // Legacy headers that are all blank resolve to nothing and count as ignored. A standard header
    // such as "for=unknown" stays accepted even though it names no client, scheme or authority.
    if (!standard && !meta.client && !meta.scheme && !meta.authority) return {ForwardedDecision::Ignored{}};
    return {std::move(meta)};
}

void apply_forwarded(ConnectionMeta& meta, const ForwardedMetadata& metadata) {
    // for_request may already have put the PROXY source address here, and that one is kept.
    if (!meta.effective_client_address) meta.effective_client_address = metadata.client;
    if (!meta.effective_scheme) meta.effective_scheme = metadata.scheme;
    if (!meta.effective_authority) meta.effective_authority = metadata.authority;
    meta.forwarding_source = metadata.source;
}

}  // namespace proxy
}  // namespace tarnwick::http
