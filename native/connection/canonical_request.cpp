#include "connection/canonical_request.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "connection/conn_events.hpp"
#include "http/authority.hpp"
#include "http/header_block.hpp"
#include "http/method.hpp"
#include "http/request_target.hpp"

namespace tarnwick::connection {

bool is_100_continue(std::string_view text) noexcept { return ascii::equals_ignore_case(text, "100-continue"); }

namespace request {

namespace {

using http::ServiceError;

bool is_scheme(std::string_view s) noexcept {
    if (s.empty() || !ascii::is_alpha(ascii::byte(s[0]))) return false;
    for (char c : s) {
        const unsigned char b = ascii::byte(c);
        if (!ascii::is_alnum(b) && b != '+' && b != '-' && b != '.') return false;
    }
    return true;
}

bool has_control_or_space(std::string_view s) noexcept {
    for (char c : s) {
        const unsigned char b = ascii::byte(c);
        if (b < 0x21 || b == 0x7F) return true;
    }
    return false;
}

// Why a target text that is not a valid origin form is refused;
// `tokenised`: the text's bytes were checked for controls and spaces.
std::optional<http::TargetFormError> origin_form_error(std::string_view text, bool tokenised) noexcept {
    if (text.empty()) return http::TargetFormError::Empty;
    if (!tokenised && has_control_or_space(text)) return http::TargetFormError::ContainsWhitespace;
    if (text[0] != '/') {
        if (text.find("://") != std::string_view::npos) return http::TargetFormError::AbsoluteForm;
        if (text.find('@') != std::string_view::npos) return http::TargetFormError::AuthorityForm;
        if (text.find(':') != std::string_view::npos) return http::TargetFormError::AbsoluteForm;
        return http::TargetFormError::MissingLeadingSlash;
    }
    if (text.size() > 1 && text[1] == '/') return http::TargetFormError::AuthorityForm;
    return std::nullopt;
}

bool authorities_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

bool is_visible_text(std::string_view bytes) noexcept {
    for (char c : bytes) {
        const unsigned char b = ascii::byte(c);
        if (!ascii::is_printable(b) && b != '\t') return false;
    }
    return true;
}

UriParts split_uri(std::string_view target) noexcept {
    UriParts parts;
    if (target.empty() || target[0] == '/' || target == "*") {
        parts.path_and_query = target;
        return parts;
    }
    if (const auto sep = target.find("://"); sep != std::string_view::npos && is_scheme(target.substr(0, sep))) {
        parts.scheme = target.substr(0, sep);
        std::string_view rest = target.substr(sep + 3);
        const auto end = rest.find_first_of("/?#");
        parts.authority = rest.substr(0, end);
        parts.path_and_query = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        return parts;
    }
    // The authority form (CONNECT): no path, no query.
    if (target.find_first_of("/?#") == std::string_view::npos && !has_control_or_space(target)) {
        parts.authority = target;
        return parts;
    }
    parts.path_and_query = target;
    return parts;
}

namespace {

// Steps 1 to 8: the request line checked, and the head made from it in its
// place in the result (returned as a prvalue, so it is not moved).
Result<http::CanonicalRequestHead, ServiceError> head_of_line(Http1Request& request, const UriParts& uri,
                                                             const Limits& limits, bool is_tls,
                                                             std::uint64_t connection_id,
                                                             const events::EventEmitter& emitter) {
    // 1. Method. The engine's tokeniser read a tokenised head's method as a
    // non-empty token: it is not checked again.
    auto method = request.head_tokenised ? Result<http::Method, http::MethodParseError>(
                                               http::Method::tokenised(request.method))
                                         : http::Method::parse(request.method);
    if (!method) return Err{ServiceError::rejected(400, fmt::format("invalid method: {}", request.method))};

    // 2. Version.
    const http::HttpVersion version = request.version;
    if (version != http::HttpVersion::Http10 && version != http::HttpVersion::Http11 &&
        version != http::HttpVersion::Http2)
        return Err{ServiceError::rejected(505, fmt::format("unsupported HTTP version: {}", version.as_str()))};
    const bool http1 = version != http::HttpVersion::Http2;
    const bool is_connect = method->as_str() == "CONNECT";

    // 3. Target text.
    std::string_view target_text;
    if (uri.scheme)
        target_text = request.target;
    else if (uri.authority)
        target_text = "/";
    else
        target_text = uri.path_and_query;

    // 4, 5. Lengths.
    if (target_text.size() > limits.max_request_target_bytes) {
        emitter.emit(conn_event(events::Severity::Debug, events::EventKind::RequestTargetTooLong,
                                "request target too long", connection_id)
                         .with_field("target_bytes", std::uint64_t{target_text.size()})
                         .with_field("limit_bytes", limits.max_request_target_bytes));
        return Err{ServiceError::rejected(414, "request target too long")};
    }
    if (uri.authority && !uri.authority->empty() && uri.authority->size() > limits.max_request_target_bytes) {
        emitter.emit(conn_event(events::Severity::Debug, events::EventKind::RequestTargetTooLong,
                                "CONNECT authority too long", connection_id)
                         .with_field("target_bytes", std::uint64_t{uri.authority->size()})
                         .with_field("limit_bytes", limits.max_request_target_bytes));
        return Err{ServiceError::rejected(414, "request target too long")};
    }

    // 6. Absolute form.
    if (uri.scheme) {
        if (http1) return Err{ServiceError::rejected(400, "absolute-form request target not allowed")};
        if (!ascii::equals_ignore_case(*uri.scheme, is_tls ? "https" : "http"))
            return Err{ServiceError::rejected(400, "conflicting request scheme")};
    }

    // 7. Asterisk.
    if (target_text == "*")
        return Err{ServiceError::rejected(405, fmt::format("method not allowed: {}", method->as_str()))};

    // 8. Form of the target.
    std::string_view canonical_target;
    if (http1 && uri.authority && !uri.scheme) {
        if (!is_connect)
            return Err{ServiceError::rejected(405, fmt::format("method not allowed: {}", method->as_str()))};
        canonical_target = "/";
    } else {
        // The engine's tokeniser, which made the fields, read the request
        // line too: it refused a target with a control byte or a space.
        if (auto e = origin_form_error(target_text, request.head_tokenised))
            return Err{ServiceError::rejected(400, fmt::format("invalid request target: {}", http::display(*e)))};
        canonical_target = target_text;
    }

    // The request's own target, when it is the canonical one, is taken over
    // rather than copied (a copy allocates for one over 15 bytes). Only then:
    // an authority read from the target still points into it.
    const bool whole = !uri.scheme && !uri.authority && canonical_target.data() == request.target.data() &&
                       canonical_target.size() == request.target.size();
    return Result<http::CanonicalRequestHead, ServiceError>(
        std::in_place,
        whole ? http::CanonicalTarget(std::move(request.target)) : http::CanonicalTarget(canonical_target),
        std::move(method).value(), http::HeaderBlock(), std::nullopt, version);
}

// Steps 9 to 12: the header fields and the authority filled into the head.
Result<void, ServiceError> fill_fields(http::CanonicalRequestHead& head, Http1Request& request, const UriParts& uri,
                                       const Limits& limits, std::uint64_t connection_id,
                                       const events::EventEmitter& emitter) {
    // 9. Headers: checked where they are, then the head takes the request's
    // fields over, so that no name or vector is copied.
    std::uint64_t total = 0;
    for (auto& field : request.fields) {
        total = saturating_add(saturating_add(total, field.name.size()), field.value.size());
        if (total > limits.max_header_bytes) {
            emitter.emit(conn_event(events::Severity::Debug, events::EventKind::HeaderBytesRejected,
                                    "request headers too large", connection_id)
                             .with_field("limit_bytes", limits.max_header_bytes));
            return Err{ServiceError::rejected(431, "request headers too large")};
        }
        // A head the engine tokenised has token names and trimmed values
        // without control bytes: the checks it did are not made again.
        const bool name_ok = request.head_tokenised ? field.name.size() <= http::kMaxHeaderNameLength
                                                      : http::header_block::check_name(field.name).ok();
        if (!name_ok)
            return Err{ServiceError::rejected(400, fmt::format("invalid header name: {}", field.name.view()))};
        if (!request.head_tokenised && !http::header_block::check_value_in_place(field.value))
            return Err{ServiceError::rejected(400, fmt::format("invalid header value for {}", field.name.view()))};
    }
    head.headers = http::HeaderBlock(std::move(request.fields));
    const http::HeaderBlock& headers = head.headers;

    // 10. Host.
    std::optional<std::string>& host = head.authority;
    bool hosts_differ = false;
    bool first_host = true;
    for (const auto& field : headers) {
        if (!http::header_block::same_name(field.name, "host")) continue;
        // A byte that is not visible text is one parse_authority refuses.
        // The first is parsed into its place in the head.
        if (first_host) {
            host = http::authority::parse_authority(field.value.view());
            if (!host) return Err{ServiceError::rejected(400, "invalid Host header")};
            first_host = false;
            continue;
        }
        auto parsed = http::authority::parse_authority(field.value.view());
        if (!parsed) return Err{ServiceError::rejected(400, "invalid Host header")};
        if (!authorities_equal(host, parsed)) hosts_differ = true;
    }

    // 11. Request authority.
    std::optional<std::string> uri_authority;
    if (uri.authority) {
        uri_authority = http::authority::parse_authority(*uri.authority);
        if (!uri_authority) return Err{ServiceError::rejected(400, "invalid :authority")};
    }
    if (hosts_differ) return Err{ServiceError::rejected(400, "conflicting Host headers")};
    if (uri_authority && host && *uri_authority != *host)
        return Err{ServiceError::rejected(400, "conflicting authority metadata")};

    // 12. Result: the request's own authority before the Host header's.
    if (uri_authority) host = std::move(uri_authority);
    return {};
}

}  // namespace

Result<http::CanonicalRequestHead, ServiceError> canonical_request(Http1Request& request, const Limits& limits,
                                                                  bool is_tls, std::uint64_t connection_id,
                                                                  const events::EventEmitter& emitter) {
    // The head is made in its place in the result and filled there; every
    // return gives back that one result, so it is never moved (a failure
    // after the line replaces it).
    const UriParts uri = split_uri(request.target);
    Result<http::CanonicalRequestHead, ServiceError> out =
        head_of_line(request, uri, limits, is_tls, connection_id, emitter);
    if (!out) return out;
    if (auto filled = fill_fields(out.value(), request, uri, limits, connection_id, emitter); !filled)
        out = Err{std::move(filled).error()};
    return out;
}

FieldScan scan_fields(std::span<const http::HeaderField> fields) noexcept {
    using http::header_block::same_name;
    FieldScan scan;
    std::size_t lengths = 0;
    bool differ = false;
    bool expect_seen = false;
    const SharedBytes* previous = nullptr;
    for (const auto& field : fields) {
        const std::string_view name = field.name;
        const std::string_view value = field.value.view();
        // The length picks the one name worth comparing.
        switch (name.size()) {
            case 17:
                if (same_name(name, "transfer-encoding")) scan.transfer_encoding = true;
                break;
            case 14:
                if (!same_name(name, "content-length")) break;
                if (lengths++ == 0) {
                    if (is_visible_text(value)) {
                        if (auto n = parse_decimal_u64(value)) scan.declared = *n;
                    }
                } else if (!(previous->view() == value)) {
                    differ = true;
                }
                previous = &field.value;
                break;
            case 6:
                if (expect_seen || !same_name(name, "expect")) break;
                expect_seen = true;
                if (is_visible_text(value)) scan.expect = ascii::trim_sp_htab(value);
                break;
        }
    }
    if (scan.transfer_encoding && lengths > 0)
        scan.framing_refusal = "conflicting Transfer-Encoding and Content-Length";
    else if (lengths >= 2)
        scan.framing_refusal = differ ? "conflicting Content-Length headers" : "duplicate Content-Length headers";
    return scan;
}

Result<void, ServiceError> check_framing(std::span<const http::HeaderField> fields) {
    if (const char* refusal = scan_fields(fields).framing_refusal) return Err{ServiceError::rejected(400, refusal)};
    return {};
}

bool accepts_trailers(const http::CanonicalRequestHead& head) {
    if (head.version == http::HttpVersion::Http2 || head.version == http::HttpVersion::Http3) return true;
    if (head.version != http::HttpVersion::Http11) return false;
    const SharedBytes* te = head.headers.get_first("te");
    if (!te || !is_visible_text(te->view())) return false;
    bool found = false;
    http::header_block::for_each_list_element(te->view(), [&](std::string_view element) {
        if (ascii::equals_ignore_case(ascii::trim_sp_htab(element), "trailers")) found = true;
        return !found;
    });
    return found;
}

}  // namespace request
}  // namespace tarnwick::connection
