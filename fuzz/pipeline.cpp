// A request read by the HTTP/1 parser and taken through the pipeline's
// checks: the canonical head, the field scan (Content-Length, Transfer-
// Encoding, Expect), whether the client accepts trailers, tunnel
// classification and the validation of received trailers. Properties: the
// parser accepts, refuses (with the status and reason) or waits for a head
// as the head rules say (head_model.hpp), and the canonical request then
// accepts or refuses it as they say, at and past its limits; the field
// scan and the framing check read the fields as a plain reading of the
// framing rules does (on the parser's fields, and on the input's lines
// taken as fields, which reach lists the parser refuses); the parser and
// the pipeline agree on the framing of every head the parser accepts; a
// tunnel comes only from a CONNECT with an authority or from well-formed
// Connection and Upgrade lists (and always from those); a forbidden trailer
// field is always refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "check.hpp"
#include "head_model.hpp"
#include "connection/canonical_request.hpp"
#include "connection/http1_parser.hpp"
#include "http/trailers.hpp"
#include "http/tunnel.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::connection;

constexpr std::size_t kHeadLimit = 4096;
constexpr std::size_t kMaxHeaders = 64;
// Limits a short input reaches: a head too large, too many fields.
constexpr std::size_t kSmallHeadLimit = 256;
constexpr std::size_t kFewHeaders = 6;

class Handle final : public http::PendingUpgrade {};

// The elements of one list value, trimmed of SP and HTAB (empty ones kept).
std::vector<std::string_view> list_of_value(std::string_view v) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = std::min(v.find(',', start), v.size());
        out.push_back(ascii::trim_sp_htab(v.substr(start, comma - start)));
        if (comma == v.size()) return out;
        start = comma + 1;
    }
}

std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n))
            return std::nullopt;
    }
    return n;
}

// The elements of every field of that name: split at ",", trimmed of SP
// and HTAB; none when a value is not UTF-8 or an element is empty.
std::optional<std::vector<std::string_view>> list_of(const http::HeaderBlock& headers, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& f : headers) {
        if (!ascii::equals_ignore_case(f.name, name)) continue;
        const std::string_view v = f.value.view();
        if (!utf8::is_valid(v)) return std::nullopt;
        for (const auto e : list_of_value(v)) {
            if (e.empty()) return std::nullopt;
            out.push_back(e);
        }
    }
    return out;
}

bool token(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        const bool ok = ascii::is_alnum(b) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// The protocol an HTTP/1.1 upgrade request names, from its own reading of
// the Connection and Upgrade lists; none when they do not ask for one.
std::optional<std::string_view> upgrade_protocol(const http::HeaderBlock& headers) {
    const auto connection = list_of(headers, "connection");
    if (!connection) return std::nullopt;
    std::size_t upgrades = 0;
    for (const auto e : *connection) {
        if (!token(e)) return std::nullopt;
        upgrades += ascii::equals_ignore_case(e, "upgrade");
    }
    if (upgrades != 1) return std::nullopt;
    const auto protocols = list_of(headers, "upgrade");
    if (!protocols || protocols->size() != 1) return std::nullopt;
    const std::string_view p = protocols->front();
    if (p.size() > 64 || !token(p)) return std::nullopt;
    return p;
}

bool same_name(std::string_view a, std::string_view b) { return ascii::equals_ignore_case(a, b); }

// Every byte visible ASCII, SP or HTAB.
bool visible(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; });
}

// What the framing rules read of a head's fields.
struct FramingReading {
    std::optional<std::string_view> refusal;
    std::optional<std::uint64_t> declared;  // the first Content-Length, when a number
    bool transfer_encoding = false;
    std::string_view expect;  // the first Expect, trimmed; empty when not text
};

FramingReading read_framing(std::span<const http::HeaderField> fields) {
    FramingReading r;
    std::vector<std::string_view> lengths;
    std::optional<std::string_view> expect;
    for (const auto& f : fields) {
        const std::string_view v = f.value.view();
        if (same_name(f.name, "content-length")) lengths.push_back(v);
        if (same_name(f.name, "transfer-encoding")) r.transfer_encoding = true;
        if (same_name(f.name, "expect") && !expect) expect = v;
    }
    if (!lengths.empty() && visible(lengths[0])) r.declared = decimal(lengths[0]);
    if (expect && visible(*expect)) r.expect = ascii::trim_sp_htab(*expect);
    bool differ = false;
    for (std::size_t i = 1; i < lengths.size(); ++i) differ |= lengths[i] != lengths[i - 1];
    if (r.transfer_encoding && !lengths.empty())
        r.refusal = "conflicting Transfer-Encoding and Content-Length";
    else if (lengths.size() >= 2)
        r.refusal = differ ? "conflicting Content-Length headers" : "duplicate Content-Length headers";
    return r;
}

void check_framing_reading(std::span<const http::HeaderField> fields) {
    const FramingReading want = read_framing(fields);
    const request::FieldScan scan = request::scan_fields(fields);
    FUZZ_CHECK(scan.declared == want.declared);
    FUZZ_CHECK(scan.transfer_encoding == want.transfer_encoding);
    FUZZ_CHECK(scan.expect == want.expect);
    FUZZ_CHECK((scan.framing_refusal != nullptr) == want.refusal.has_value());
    const auto checked = request::check_framing(fields);
    FUZZ_CHECK(checked.ok() == !want.refusal);
    if (want.refusal) {
        FUZZ_CHECK(scan.framing_refusal == *want.refusal);
        FUZZ_CHECK(checked.error() == http::ServiceError::rejected(400, *want.refusal));
    }
}

// The lines after the first, up to an empty one, as "name: value" fields,
// without the parser's checks of the framing fields.
std::vector<http::HeaderField> fields_of_lines(std::string_view input) {
    std::vector<http::HeaderField> out;
    std::size_t at = input.find('\n');
    while (at != std::string_view::npos && out.size() < kMaxHeaders) {
        const std::size_t start = at + 1;
        at = input.find('\n', start);
        std::string_view line = input.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto name = http::header_block::parse_name(line.substr(0, colon));
        const std::string_view value = ascii::trim_sp_htab(line.substr(colon + 1));
        if (name && http::header_block::find_control_char(value))
            out.push_back({std::move(name).value(), SharedBytes::copy(value)});
    }
    return out;
}

constexpr std::string_view kForbiddenTrailers[] = {
    "content-length",      "transfer-encoding",   "trailer", "te",   "connection", "keep-alive", "proxy-connection",
    "proxy-authenticate", "proxy-authorization", "upgrade", "host", "expect"};

bool forbidden_trailer(std::string_view name) {
    const std::string lower = ascii::to_lower(name);
    return std::find(std::begin(kForbiddenTrailers), std::end(kForbiddenTrailers), lower) !=
           std::end(kForbiddenTrailers);
}

// The received trailers as the body's reader takes them: names checked,
// values checked for control bytes, then the block validated.
void check_trailers(std::vector<http::HeaderField> fields) {
    http::HeaderBlock block;
    bool forbidden = false;
    for (auto& f : fields) {
        forbidden = forbidden || forbidden_trailer(f.name.view());
        auto name = http::header_block::parse_name_owned(std::move(f.name));
        if (!name || !http::header_block::find_control_char(f.value.view())) return;
        block.push(std::move(name).value(), std::move(f.value));
    }
    auto validated = http::Trailers::validate(std::move(block));
    if (forbidden) {
        FUZZ_CHECK(!validated);
        FUZZ_CHECK(validated.error().kind == http::TrailerError::Kind::ForbiddenField);
        FUZZ_CHECK(forbidden_trailer(validated.error().text));
    }
}

// The request the engine hands the pipeline for a head the parser accepted.
Http1Request request_of(Http1Parser& p) {
    Http1Request req;
    req.upgrade_requested = p.asks_upgrade();
    req.method = p.method();
    req.target = p.target();
    req.version = p.version();
    req.fields = p.take_fields();
    req.head_tokenised = true;
    req.framing = p.framing();
    req.content_length = p.declared_length();
    return req;
}

void print_flaws(const head_model::Reading& want) {
    std::fprintf(stderr, "the rules:%s\n", want.accepted() ? " accept" : "");
    for (const auto& f : want.flaws)
        std::fprintf(stderr, "  %u \"%s\" (lines %zu to %zd)\n", f.status, f.text.c_str(), f.earliest,
                     f.latest == head_model::kEnd ? -1 : static_cast<std::ptrdiff_t>(f.latest));
}

// The canonical request of an accepted head under the given limits, as the
// rules make it.
void check_canonical(const Http1Request& accepted, const head_model::Head& head, std::uint64_t max_target,
                     std::uint64_t max_header_bytes) {
    Http1Request req;
    req.method = accepted.method;
    req.target = accepted.target;
    req.version = accepted.version;
    req.fields = accepted.fields;
    req.head_tokenised = true;
    const auto got = request::canonical_request(req, {max_target, max_header_bytes}, false, 1,
                                                events::EventEmitter(nullptr));
    const head_model::Canonical want = head_model::canonical(head, max_target, max_header_bytes);
    if (got.ok() != (want.status == 0) ||
        (!got.ok() && !(got.error() == http::ServiceError::rejected(want.status, want.text)))) {
        std::fprintf(stderr, "canonical request under limits %llu, %llu: %s; the rules: %u \"%s\"\n",
                     static_cast<unsigned long long>(max_target), static_cast<unsigned long long>(max_header_bytes),
                     got.ok() ? "accepted" : got.error().display().c_str(), want.status, want.text.c_str());
        FUZZ_CHECK(got.ok() == (want.status == 0));
        FUZZ_CHECK(got.error() == http::ServiceError::rejected(want.status, want.text));
    }
    if (!got.ok()) return;
    FUZZ_CHECK(got->target.raw.raw() == want.target);
    FUZZ_CHECK(got->authority == want.authority);
    FUZZ_CHECK(got->method.as_str() == head.method);
    FUZZ_CHECK(got->headers.size() == head.fields.size());
}

// The parser's decision on the head at the front of the input, fed at once
// under these limits, against the rules'; then the canonical request's.
void check_head_decision(std::string_view input, std::size_t head_limit, std::size_t max_fields) {
    const head_model::Reading want = head_model::read_head(input, head_limit, max_fields);
    Http1Parser p(head_limit, max_fields);
    p.feed(input);
    if (const auto& f = p.failure(); f && !f->in_body()) {
        if (!want.allows(f->status(), f->text)) {
            std::fprintf(stderr, "parser refused %u \"%s\" (limit %zu, fields %zu)\n", f->status(), f->text.c_str(),
                         head_limit, max_fields);
            print_flaws(want);
            FUZZ_CHECK(want.allows(f->status(), f->text));
        }
        return;
    }
    if (!p.head_done()) {
        if (!want.allows(0, "")) {
            std::fprintf(stderr, "parser waits for more (limit %zu, fields %zu)\n", head_limit, max_fields);
            print_flaws(want);
            FUZZ_CHECK(want.allows(0, ""));
        }
        return;
    }
    if (!want.accepted()) {
        std::fprintf(stderr, "parser accepted the head (limit %zu, fields %zu)\n", head_limit, max_fields);
        print_flaws(want);
        FUZZ_CHECK(want.accepted());
    }
    const head_model::Head& head = want.head;
    FUZZ_CHECK(p.method() == head.method);
    FUZZ_CHECK(p.target() == head.target);
    FUZZ_CHECK((p.version() == http::HttpVersion::Http11) == head.http11);
    const Http1Request req = request_of(p);
    FUZZ_CHECK(req.fields.size() == head.fields.size());
    for (std::size_t i = 0; i < head.fields.size(); ++i) {
        FUZZ_CHECK(req.fields[i].name.view() == head.fields[i].name);
        FUZZ_CHECK(req.fields[i].value.view() == head.fields[i].value);
    }
    // Under limits far above the head, and at each limit's edge (the
    // input's last bit says which side).
    const std::uint64_t below = input.size() & 1;
    const std::uint64_t target = head_model::target_length(head);
    const std::uint64_t bytes = head_model::header_bytes(head);
    check_canonical(req, head, 8192, 8192);
    check_canonical(req, head, target - std::min(target, below), 8192);
    check_canonical(req, head, 8192, bytes - std::min(bytes, below));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Limits the inputs reach, and the pipeline's own below.
    check_head_decision(input, kSmallHeadLimit, kFewHeaders);
    check_head_decision(input, kHeadLimit, kMaxHeaders);
    check_framing_reading(fields_of_lines(input));
    Http1Parser p(kHeadLimit, kMaxHeaders);
    std::string_view rest = input;
    while (!p.failure() && !p.message_done()) {
        const std::size_t used = p.feed(rest);
        rest.remove_prefix(used);
        if (used == 0) break;
    }
    if (!p.head_done()) return 0;

    Http1Request req = request_of(p);

    // The framing the parser read is the pipeline's. The pipeline refuses
    // (and the engine skips the body by the parser's reading) only repeated
    // Content-Length fields that all give the parser's length.
    check_framing_reading(req.fields);
    const request::FieldScan scan = request::scan_fields(req.fields);
    if (scan.framing_refusal) {
        FUZZ_CHECK(p.framing() != BodyFraming::Chunked && p.declared_length());
        for (const auto& f : req.fields) {
            if (!ascii::equals_ignore_case(f.name, "content-length")) continue;
            for (const auto& element : list_of_value(f.value.view())) FUZZ_CHECK(decimal(element) == p.declared_length());
        }
        return 0;
    }
    FUZZ_CHECK(scan.transfer_encoding == (p.framing() == BodyFraming::Chunked));
    if (!scan.transfer_encoding) FUZZ_CHECK(scan.declared == p.declared_length());
    if (p.framing() == BodyFraming::ContentLength) FUZZ_CHECK(scan.declared && *scan.declared > 0);
    const bool has_body = (scan.declared && *scan.declared != 0) || scan.transfer_encoding;
    FUZZ_CHECK(has_body == (p.framing() != BodyFraming::None));
    // The engine's own reading of Expect is the pipeline's.
    if (p.expects_continue()) FUZZ_CHECK(is_100_continue(scan.expect));

    if (p.message_done())
        if (auto t = p.take_trailers()) check_trailers(std::move(*t));

    auto head = request::canonical_request(req, {8192, 8192}, false, 1, events::EventEmitter(nullptr));
    if (!head) return 0;
    if (request::accepts_trailers(*head)) {
        FUZZ_CHECK(head->version == http::HttpVersion::Http11);
        const SharedBytes* te = head->headers.get_first("te");
        FUZZ_CHECK(te && ascii::to_lower(te->view()).find("trailers") != std::string::npos);
    }

    // The engine offers the upgrade handle only for a head that asks for one.
    http::PendingUpgradeHandle upgrade;
    if (req.upgrade_requested) upgrade = std::make_unique<Handle>();
    const auto tunnel = http::tunnel::classify_request(
        http::TunnelRequestHead{head->method, head->version, head->authority, head->headers}, has_body,
        std::move(upgrade));
    const bool eligible = req.upgrade_requested && !has_body && head->version == http::HttpVersion::Http11;
    if (eligible && head->method.as_str() == "CONNECT") {
        FUZZ_CHECK(tunnel.has_value() == head->authority.has_value());
        if (tunnel) FUZZ_CHECK(tunnel->kind == http::TunnelKind::Connect && !tunnel->protocol);
        return 0;
    }
    const auto protocol = eligible ? upgrade_protocol(head->headers) : std::nullopt;
    FUZZ_CHECK(tunnel.has_value() == protocol.has_value());
    if (tunnel) {
        FUZZ_CHECK(tunnel->kind == http::TunnelKind::Http1Upgrade);
        FUZZ_CHECK(tunnel->protocol && *tunnel->protocol == *protocol);
        FUZZ_CHECK(tunnel->authority == head->authority);
    }
    return 0;
}
