// Forwarding headers: the standard header and the legacy x-forwarded-* ones.
// Input: one byte of switches (the two options, the limits, the immediate
// peer and whether Unix-domain peers are trusted), then header lines "name:
// value" (name taken from a small set by its first byte so the fuzzer
// reaches every header). Property: the decision (ignored, rejected with its
// category, or accepted with the client, scheme and authority) is the one a
// plain reading of the rules below makes of the same fields, from trusted
// and untrusted peers alike; applied to a request's metadata, an accepted
// decision fills only what a PROXY preamble left empty.
#include <arpa/inet.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "check.hpp"
#include "port_model.hpp"
#include "http/authority.hpp"
#include "http/forwarded.hpp"

using namespace tarnwick;
using namespace tarnwick::http;

namespace {

using Rejection = ForwardedRejection;
// Ignored (monostate), rejected, or accepted.
using Reading = std::variant<std::monostate, Rejection, ForwardedMetadata>;

// Whitespace here is the Unicode set, wider than the SP and HTAB the authority rule trims. List
// pieces, pairs, names and values are all cut with it.
std::string_view trim(std::string_view s) { return utf8::trim_unicode_whitespace(s); }

// Folds A to Z and leaves other bytes alone, so the result depends on no locale and UTF-8
// sequences pass through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// inet_pton needs a terminated string, hence the copy, and returns 1 for a full match alone: a
// port, brackets or a missing IPv4 part give none. A family other than AF_INET is read as IPv6, so
// a mapped address stays an IPv6 one.
std::optional<boost::asio::ip::address> ip(std::string_view s, int family) {
    const std::string text(s);
    if (family == AF_INET) {
        boost::asio::ip::address_v4::bytes_type b{};
        if (::inet_pton(AF_INET, text.c_str(), b.data()) != 1) return std::nullopt;
        return boost::asio::ip::address_v4(b);
    }
    boost::asio::ip::address_v6::bytes_type b{};
    if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return std::nullopt;
    return boost::asio::ip::address_v6(b);
}

// Repeated header lines read as one comma-separated list, in the order they came.
std::string joined(const std::vector<SharedBytes>& values) {
    std::string out;
    for (const auto& v : values) {
        // Comparing element addresses puts a separator after an empty first value too: "" and "a"
        // join to ", a". The two extra bytes count towards the size read_standard checks.
        if (!out.empty() || &v != &values.front()) out += ", ";
        // A value that is not UTF-8 goes through lossy, so the joined text can differ in length
        // from the raw values.
        out += utf8::is_valid(v.view()) ? std::string(v.view()) : utf8::lossy(v.view());
    }
    return out;
}

// A joined list split on ",", trimmed, empty pieces dropped.
std::variant<Rejection, std::vector<std::string_view>> pieces(std::string_view list, std::uint64_t max) {
    // The pieces are views into the caller's list, which must outlive them.
    std::vector<std::string_view> out;
    // Going on while at equals the size visits the piece after a last comma. With "a,,b", at runs
    // 0, 2, 3, then 5 and stops, keeping "a" and "b". Quotes do not protect a comma: the halves of
    // a quoted value reach the reader as separate pieces.
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = list.find(',', at);
        if (comma == std::string_view::npos) comma = list.size();
        if (const auto p = trim(list.substr(at, comma - at)); !p.empty()) out.push_back(p);
        at = comma + 1;
    }
    // A list of nothing but commas and blanks is malformed, not absent. The count below is taken
    // after empty pieces are dropped, so ",,a" counts as one.
    if (out.empty()) return Rejection::Invalid;
    if (out.size() > max) return Rejection::TooMany;
    return out;
}

// One element of the standard header. has_for is kept apart from client because a for of "unknown"
// or "_name" is present and valid yet gives no address.
struct Element {
    bool has_for = false;
    std::optional<SocketAddress> client;
    std::optional<Scheme> proto;
    std::optional<std::string> host;
};

// A for value: "unknown", an obfuscated "_name", or an address with or
// without a port.
std::optional<std::optional<SocketAddress>> node(std::string_view v) {
    using Node = std::optional<SocketAddress>;
    // The outer optional says whether the value is well formed, the inner one whether it names an
    // address. The caller must pass non-empty text, since v[0] is read next.
    if (lower(v) == "unknown") return Node();
    if (v[0] == '_') {
        if (v.size() < 2) return std::nullopt;
        for (const char c : v)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-'))
                return std::nullopt;
        return Node();
    }
    // With "[::1]:80", close is 4, the address is the 3 characters from 1, and after is ":80".
    // Anything behind the bracket that is not a colon and a valid port refuses the value; with
    // nothing there the port is 0.
    if (v[0] == '[') {
        const std::size_t close = v.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto a = ip(v.substr(1, close - 1), AF_INET6);
        const std::string_view after = v.substr(close + 1);
        if (!a) return std::nullopt;
        if (after.empty()) return Node(SocketAddress(*a, 0));
        const auto p = after[0] == ':' ? port(after.substr(1)) : std::nullopt;
        if (!p) return std::nullopt;
        return Node(SocketAddress(*a, *p));
    }
    // The colon count picks the form: none is IPv4, one is IPv4 with a port, more is IPv6. An IPv6
    // address without brackets therefore carries no port, and "::1:80" is read whole as an
    // address.
    const std::size_t colons = static_cast<std::size_t>(std::count(v.begin(), v.end(), ':'));
    if (colons == 0) {
        if (auto a = ip(v, AF_INET)) return Node(SocketAddress(*a, 0));
    } else if (colons == 1) {
        const std::size_t colon = v.find(':');
        const auto a = ip(v.substr(0, colon), AF_INET);
        const auto p = port(v.substr(colon + 1));
        if (a && p) return Node(SocketAddress(*a, *p));
    } else if (auto a = ip(v, AF_INET6)) {
        return Node(SocketAddress(*a, 0));
    }
    return std::nullopt;
}

// A parameter's value: a quoted string unquoted, or the value itself.
std::optional<std::string> parameter(std::string_view v) {
    // The size test keeps a lone quote from serving as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == '"') return std::nullopt;
            if (v[i] == '\\') {
                // A backslash may escape a quote or a backslash, and not the closing quote: in
                // "a\" with its quotes, size is 4 and the backslash sits at 2, so 2 + 2 >= 4
                // refuses it.
                if (i + 2 >= v.size() || (v[i + 1] != '"' && v[i + 1] != '\\')) return std::nullopt;
                ++i;
            }
            out += v[i];
        }
        return out;
    }
    // Outside quotes neither character may appear, which also refuses a value whose quotes do not
    // pair up.
    if (v.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
    return std::string(v);
}

// Reads one element's name=value pairs. Unknown names are ignored, but their values must still
// pass parameter, and a repeated name takes the later usable value.
std::optional<Element> element(std::string_view text) {
    Element e;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t semi = text.find(';', at);
        if (semi == std::string_view::npos) semi = text.size();
        const std::string_view pair = trim(text.substr(at, semi - at));
        at = semi + 1;
        const std::size_t eq = pair.find('=');
        // Unlike empty list pieces, an empty pair is refused, so a trailing ";" makes the element
        // malformed.
        if (pair.empty() || eq == std::string_view::npos) return std::nullopt;
        const std::string name = lower(trim(pair.substr(0, eq)));
        const auto value = parameter(trim(pair.substr(eq + 1)));
        if (!value) return std::nullopt;
        if (name == "for") {
            const std::string_view v = trim(*value);
            if (v.empty()) return std::nullopt;
            const auto n = node(v);
            if (!n) return std::nullopt;
            e.has_for = true;
            e.client = *n;
        } else if (name == "proto") {
            const std::string p = lower(*value);
            // Another scheme name is no error: proto keeps what it had. An authority that does not
            // parse is passed over the same way below, whereas a bad for refuses the element.
            if (p == "http") e.proto = Scheme::Http;
            if (p == "https") e.proto = Scheme::Https;
        } else if (name == "host") {
            if (auto a = authority::parse_authority(*value)) e.host = std::move(*a);
        }
    }
    if (!e.has_for) return std::nullopt;
    return e;
}

// Every element is checked, so one malformed element rejects the header even if a later one is
// good.
Reading read_standard(const std::vector<SharedBytes>& values, const ProxySettings& s) {
    const std::string text = joined(values);
    // This measures the joined text, after read_forwarded has measured the raw bytes. Two values
    // that together just reach the limit pass there, then the ", " between them takes the text 2
    // over and the answer is Invalid, not TooLarge.
    if (text.size() > s.forwarded_max_bytes) return Rejection::Invalid;
    auto list = pieces(text, s.forwarded_max_elements);
    if (auto* r = std::get_if<Rejection>(&list)) return *r;
    ForwardedMetadata m;
    m.source = ForwardingSource::Forwarded;
    for (const std::string_view piece : std::get<1>(list)) {
        auto e = element(piece);
        if (!e) return Rejection::Invalid;
        // The client is overwritten even with none, while scheme and authority keep the latest one
        // given. "for=_a;proto=https, for=_b" yields https and no client.
        m.client = e->client;  // the last element's
        if (e->proto) m.scheme = e->proto;
        if (e->host) m.authority = e->host;
    }
    return m;
}

// The last piece of a legacy header as `take` reads each piece; none when
// the header is blank.
template <class T, class Take>
std::variant<Rejection, std::optional<T>> legacy(const std::vector<SharedBytes>& values, const ProxySettings& s,
                                                 Take take) {
    // The pieces point into this local text, so T has to own its data, as the address, scheme and
    // string used here do.
    const std::string text = joined(values);
    // A missing or blank header is simply no value; "," is not blank and becomes Invalid in
    // pieces.
    if (trim(text).empty()) return std::optional<T>();
    auto list = pieces(text, s.forwarded_max_elements);
    if (auto* r = std::get_if<Rejection>(&list)) return *r;
    std::optional<T> last;
    for (const std::string_view piece : std::get<1>(list)) {
        // Each piece must be readable although just the last is returned, so a bad early entry
        // rejects the whole header.
        last = take(piece);
        if (!last) return Rejection::Invalid;
    }
    return last;
}

// Drops one pair of quotes and handles no escapes, unlike parameter. The client and host readers
// use it; the proto reader does not, so a quoted scheme is refused.
std::string_view unwrapped(std::string_view p) {
    if (p.size() >= 2 && p.front() == '"' && p.back() == '"') return p.substr(1, p.size() - 2);
    return p;
}

// Accepts addresses alone: "unknown" and "_name", valid in the standard header, end here as none
// and so as Invalid.
std::optional<SocketAddress> legacy_client(std::string_view p) {
    p = unwrapped(p);
    if (!p.empty() && p[0] == '[') {
        const std::size_t close = p.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto a = ip(p.substr(1, close - 1), AF_INET6);
        const std::string_view after = p.substr(close + 1);
        if (!a) return std::nullopt;
        if (after.empty()) return SocketAddress(*a, 0);
        const auto n = after[0] == ':' ? port(after.substr(1)) : std::nullopt;
        if (!n) return std::nullopt;
        return SocketAddress(*a, *n);
    }
    // The whole text is tried as an address before it is split at the last colon; otherwise the
    // end of an IPv6 address could be taken for a port. After the split just IPv4 is tried, so
    // IPv6 with a port needs brackets.
    if (auto a = ip(p, AF_INET)) return SocketAddress(*a, 0);
    if (auto a = ip(p, AF_INET6)) return SocketAddress(*a, 0);
    const std::size_t colon = p.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto a = ip(p.substr(0, colon), AF_INET);
    const auto n = port(p.substr(colon + 1));
    if (!a || !n) return std::nullopt;
    return SocketAddress(*a, *n);
}

// The headers are read in the order for, proto, host, and the first refusal is returned. That
// order decides the category when one header has too many pieces and another is malformed.
Reading read_legacy(const HeaderBlock& headers, const ProxySettings& s) {
    ForwardedMetadata m;
    m.source = ForwardingSource::LegacyForwarded;
    auto client = legacy<SocketAddress>(headers.get_all("x-forwarded-for"), s, legacy_client);
    if (auto* r = std::get_if<Rejection>(&client)) return *r;
    m.client = std::get<1>(client);
    auto scheme = legacy<Scheme>(headers.get_all("x-forwarded-proto"), s, [](std::string_view p) {
        const std::string l = lower(p);
        return l == "http" ? std::optional(Scheme::Http) : l == "https" ? std::optional(Scheme::Https) : std::nullopt;
    });
    if (auto* r = std::get_if<Rejection>(&scheme)) return *r;
    m.scheme = std::get<1>(scheme);
    // Here an authority that does not parse rejects the request, where the standard header skips
    // it.
    auto host = legacy<std::string>(headers.get_all("x-forwarded-host"), s,
                                    [](std::string_view p) { return authority::parse_authority(unwrapped(p)); });
    if (auto* r = std::get_if<Rejection>(&host)) return *r;
    m.authority = std::get<1>(host);
    // Headers that were present but all blank come to the same as none.
    if (!m.client && !m.scheme && !m.authority) return std::monostate();
    return m;
}

// The order of these tests is part of the rule, since several can hold at once: ignored comes
// first, then untrusted peer, conflict, size, and last the contents.
Reading read_forwarded(const HeaderBlock& headers, const ProxySettings& s, bool trusted) {
    if (!s.forwarded_standard && !s.forwarded_legacy) return std::monostate();
    const auto standard = headers.get_all("forwarded");
    std::uint64_t legacy_bytes = 0;
    std::size_t legacy_count = 0;
    // Values are counted as well as measured, so an empty legacy header still counts as present
    // for the trust and conflict tests.
    for (const std::string_view name : {"x-forwarded-for", "x-forwarded-proto", "x-forwarded-host"})
        for (const auto& v : headers.get_all(name)) legacy_bytes += v.size(), ++legacy_count;
    const bool use_standard = !standard.empty() && s.forwarded_standard;
    if (!use_standard && !(legacy_count > 0 && s.forwarded_legacy)) return std::monostate();
    // Reached when an enabled kind of header is there, so an untrusted peer that sends none is
    // ignored, not rejected.
    if (!trusted) return Rejection::UntrustedPeer;
    if (!standard.empty() && legacy_count > 0 && s.forwarded_standard && s.forwarded_legacy)
        return Rejection::Conflict;
    // Headers of a disabled kind add nothing to the size.
    std::uint64_t bytes = s.forwarded_legacy ? legacy_bytes : 0;
    if (s.forwarded_standard)
        for (const auto& v : standard) bytes += v.size();
    if (bytes > s.forwarded_max_bytes) return Rejection::TooLarge;
    return use_standard ? read_standard(standard, s) : read_legacy(headers, s);
}

// Brings the decision into the model's type, so one comparison covers the outcome, the rejection
// category and the accepted metadata. A decision neither ignored nor accepted must hold a
// rejection, as it is dereferenced.
Reading reading_of(const ForwardedDecision& d) {
    if (d.ignored()) return std::monostate();
    if (const auto* m = d.accepted()) return *m;
    return *d.rejected();
}

}  // namespace

// Builds the headers, settings and peer from the input, compares the decision with read_forwarded,
// then checks how an accepted one is applied.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // Bits 1 and 2 enable the standard and legacy headers, 4 and 8 pick the smallest limits, 16
    // and 32 choose the peer, 64 trusts Unix-domain peers, 128 sets a PROXY client. A value of 3
    // enables both kinds with the largest limits and a trusted peer.
    const std::uint8_t switches = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    // "Forwarded" sends a second spelling of the first name through the block, and "host" is a
    // field the model does not consult.
    static constexpr std::string_view kNames[] = {"forwarded", "x-forwarded-for", "x-forwarded-proto",
                                                  "x-forwarded-host", "Forwarded", "host"};
    HeaderBlock headers;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        // Without the npos case, eol + 1 would wrap to 0 and the last line would be read again for
        // ever.
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (line.empty()) continue;
        // The first byte is used up as the selector: 'f' is 102, and 102 % 6 is 0, so "ffor=_a"
        // becomes forwarded with the value "for=_a".
        const auto name = kNames[static_cast<unsigned char>(line.front()) % std::size(kNames)];
        (void)headers.try_append(name, line.substr(1));  // values the header rules refuse never arrive
    }

    ProxySettings settings;
    settings.forwarded_standard = (switches & 1) != 0;
    settings.forwarded_legacy = (switches & 2) != 0;
    settings.forwarded_max_bytes = (switches & 4) ? FORWARDED_MAX_BYTES_MIN : FORWARDED_MAX_BYTES_MAX;
    settings.forwarded_max_elements = (switches & 8) ? FORWARDED_MAX_ELEMENTS_MIN : FORWARDED_MAX_ELEMENTS_MAX;
    settings.trust_unix_local = (switches & 64) != 0;
    for (const char* network : {"192.0.2.0/24", "2001:db8::/32"}) {
        auto peer = TrustedPeer::parse(network);
        // The expected trust below rests on these networks, so a parse failure must stop the run.
        FUZZ_CHECK(peer.ok());
        settings.trusted_peers.push_back(*peer);
    }

    // The immediate peer, and whether the networks above trust it: an
    // IPv4-mapped address is an IPv6 one, which no IPv4 network holds.
    std::optional<SocketAddress> from;
    // What the model is told about trust is set by hand in each case, so it must change along with
    // the networks above.
    bool trusted = false;
    switch ((switches >> 4) & 3) {
        case 0:
            from = SocketAddress(boost::asio::ip::make_address("192.0.2.1"), 40000);
            trusted = true;
            break;
        case 1: from = SocketAddress(boost::asio::ip::make_address("198.51.100.7"), 40000); break;
        // from stays empty here, which stands for a Unix-domain peer.
        case 2: trusted = settings.trust_unix_local; break;
        case 3: from = SocketAddress(boost::asio::ip::make_address("::ffff:192.0.2.1"), 40000); break;
    }

    const ForwardedDecision decision = proxy::decide_forwarded(headers, settings, from);
    FUZZ_CHECK(reading_of(decision) == read_forwarded(headers, settings, trusted));

    if (const ForwardedMetadata* m = decision.accepted()) {
        // A request whose connection had a PROXY source: that client stays,
        // the rest comes from the headers.
        ConnectionMeta meta;
        if (switches & 128) meta.effective_client_address = SocketAddress(boost::asio::ip::make_address("203.0.113.9"), 1);
        // apply_forwarded changes meta in place, so the client check needs the earlier state.
        const ConnectionMeta before = meta;
        proxy::apply_forwarded(meta, *m);
        FUZZ_CHECK(meta.effective_client_address == (before.effective_client_address ? before.effective_client_address : m->client));
        // Scheme and authority must match even when the headers gave none, because meta had
        // neither before.
        FUZZ_CHECK(meta.effective_scheme == m->scheme);
        FUZZ_CHECK(meta.effective_authority == m->authority);
        FUZZ_CHECK(meta.forwarding_source == m->source);
    }
    return 0;
}
