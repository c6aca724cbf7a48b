/*
 * Checks a server's configuration and turns it into the settings one connection runs with. The
 * limits are tested by small helpers that append to a shared issue list, so one run reports all
 * violated bounds, joined into a single message; the response policy and proxy settings follow and
 * stop at the first failure. check() wraps that message in a ServerError, while
 * connection_settings() repeats the validation before copying fields, so no settings come from a
 * rejected configuration. Checks on the default content type and extra response headers stand
 * apart and are called with their own arguments.
 */
#include "core/runtime_config.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "http/header_block.hpp"

namespace tarnwick::core {

namespace {

constexpr std::string_view kGreaterThanZero = "> 0";
constexpr std::string_view kAtMostTotal = "<= connection_total_timeout";

using connection::header_names::check_header_value;

void check_count_nonzero(std::vector<ConfigIssue>& issues, std::string_view field, std::uint64_t v) {
    if (v == 0) ConfigIssue::push(issues, field, std::string(kGreaterThanZero), "0");
}

// The two tests exclude each other, so a field adds at most one issue here. The maximum itself is
// accepted.
void check_permit_count(std::vector<ConfigIssue>& issues, std::string_view field, std::uint64_t v) {
    if (v == 0)
        ConfigIssue::push(issues, field, std::string(kGreaterThanZero), "0");
    else if (v > MAX_SEMAPHORE_PERMITS)
        ConfigIssue::push(issues, field,
                          fmt::format("<= {} (the largest permit count of a server semaphore)", MAX_SEMAPHORE_PERMITS),
                          fmt::format("{}", v));
}

void check_duration_nonzero(std::vector<ConfigIssue>& issues, std::string_view field, Duration d) {
    if (d.is_zero()) ConfigIssue::push(issues, field, std::string(kGreaterThanZero), "0s");
}

// A zero total means no limit, so nothing is compared. Equality passes: with a total of 60s, 60s
// is fine and 61s is reported. A zero d passes too, which leaves it to check_duration_nonzero and
// avoids a double report.
void check_within_total(std::vector<ConfigIssue>& issues, std::string_view field, Duration d, Duration total) {
    if (!total.is_zero() && d > total) ConfigIssue::push(issues, field, std::string(kAtMostTotal), duration_text(d));
}

// min and max inclusive; the remark follows the upper bound.
void check_range(std::vector<ConfigIssue>& issues, std::string_view field, std::uint64_t v, std::uint64_t min,
                 std::uint64_t max, std::string_view max_remark) {
    // Reports the one bound that was crossed: a stream_chunk_size of 63 yields ">= 64" with "63"
    // as the actual value.
    if (v < min)
        ConfigIssue::push(issues, field, fmt::format(">= {}", min), fmt::format("{}", v));
    else if (v > max)
        ConfigIssue::push(issues, field, fmt::format("<= {} ({})", max, max_remark), fmt::format("{}", v));
}

// Besides the hop-by-hop names, the names of an extra response header that
// belong to the runtime or to the representation.
constexpr std::array<std::string_view, 9> kOwnedExtraHeaderNames = {
    "content-length", "date", "server", "content-type", "content-range",
    "accept-ranges",  "etag", "last-modified", "x-content-type-options",
};

}  // namespace

// The new issue goes to the end, so the order of the checks is the order of the final message.
void ConfigIssue::push(std::vector<ConfigIssue>& issues, std::string_view field, std::string expected,
                       std::string actual) {
    issues.push_back(ConfigIssue{std::string(field), std::move(expected), std::move(actual)});
}

// For example "max_connections must be > 0: got 0".
std::string ConfigIssue::display() const { return fmt::format("{} must be {}: got {}", field, expected, actual); }

// The separator goes in before every issue but the first, so there is none at the end, and an
// empty list gives an empty string.
std::string join_issues(const std::vector<ConfigIssue>& issues) {
    std::string out;
    for (const auto& issue : issues) {
        if (!out.empty()) out += "; ";
        out += issue.display();
    }
    return out;
}

// Uses the largest unit whose whole part is not zero and writes the rest as a decimal fraction. No
// rounding takes place, so two different durations never print alike: a limit missed by one
// nanosecond still shows it.
std::string duration_text(Duration d) {
    if (d.is_zero()) return "0s";
    // Whole part, fractional part of `digits` digits, unit.
    auto render = [](std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
        std::string out = fmt::format("{}", whole);
        if (frac != 0) {
            // Zero padding on the left keeps the fraction's place value. For 1 s and 1000 ns it
            // gives "000001000", trimmed to "000001" and printed as "1.000001s"; unpadded, it
            // would read "1.1s".
            std::string f = fmt::format("{:0{}}", frac, digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            out += '.';
            out += f;
        }
        out += unit;
        return out;
    };
    // The digit count has to match the divisor: 9 for nanoseconds in a second, 6 in a millisecond,
    // 3 in a microsecond. The branches run from large to small, so the later ones can rely on secs
    // being zero.
    if (d.secs > 0) return render(d.secs, d.nanos, 9, "s");
    // 2,500,000 ns splits into 2 and 500,000, which prints as "2.5ms"; 250 ms has no remainder and
    // prints without a point.
    if (d.nanos >= 1'000'000) return render(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
    // The micro sign is written as its two UTF-8 bytes, which makes the output independent of the
    // source file's encoding.
    if (d.nanos >= 1'000) return render(d.nanos / 1'000, d.nanos % 1'000, 3, "\xC2\xB5s");
    return render(d.nanos, 0, 0, "ns");
}

// Goes through all checks without an early return. A new limit needs its own line here, and its
// position decides where it appears in the message.
std::vector<ConfigIssue> RuntimeLimits::validate() const {
    std::vector<ConfigIssue> issues;
    // Zero is a legal total, so the field has no check of its own. Only the header, handler and
    // body time-outs are held against it.
    const Duration total = connection_total_timeout;
    check_permit_count(issues, "max_connections", max_connections);
    check_permit_count(issues, "max_file_streams", max_file_streams);
    check_duration_nonzero(issues, "header_read_timeout", header_read_timeout);
    check_duration_nonzero(issues, "tls_handshake_timeout", tls_handshake_timeout);
    check_within_total(issues, "header_read_timeout", header_read_timeout, total);
    check_duration_nonzero(issues, "handler_timeout", handler_timeout);
    check_duration_nonzero(issues, "body_read_timeout", body_read_timeout);
    check_within_total(issues, "handler_timeout", handler_timeout, total);
    check_within_total(issues, "body_read_timeout", body_read_timeout, total);
    check_duration_nonzero(issues, "graceful_shutdown_timeout", graceful_shutdown_timeout);
    check_range(issues, "stream_chunk_size", stream_chunk_size, 64, 1048576, "1 MiB");
    // Zero passes, since it means that bodies are rejected; exactly 1 GiB passes as well. That
    // double meaning is why check_range with its lower bound is not used.
    if (max_request_body_bytes > 1073741824)
        ConfigIssue::push(issues, "max_request_body_bytes", "<= 1073741824 (1 GiB), or 0 to reject bodies",
                          fmt::format("{}", max_request_body_bytes));
    // Only a lower bound is enforced for this field.
    if (max_buf_size < 8192)
        ConfigIssue::push(issues, "max_buf_size", ">= 8192 (the minimum of the HTTP/1 protocol engine)",
                          fmt::format("{}", max_buf_size));
    check_count_nonzero(issues, "max_headers", max_headers);
    check_range(issues, "max_header_bytes", max_header_bytes, 1024, 1048576, "1 MiB");
    check_range(issues, "max_request_target_bytes", max_request_target_bytes, 128, 65536, "64 KiB");
    check_permit_count(issues, "max_in_flight_requests", max_in_flight_requests);
    check_duration_nonzero(issues, "keep_alive_idle_timeout", keep_alive_idle_timeout);
    // An absent value means unlimited and has to be ruled out before the dereference. Only an
    // explicit zero is an issue.
    if (max_requests_per_connection && *max_requests_per_connection == 0)
        ConfigIssue::push(issues, "max_requests_per_connection", ">= 1 or None (unlimited)", "0");
    check_duration_nonzero(issues, "response_write_timeout", response_write_timeout);
    check_permit_count(issues, "max_active_tunnels", max_active_tunnels);
    return issues;
}

namespace config {

// Returns the first failure, going from the content type to the header count, the combined size
// and then each header. The cheap limits come first, so an oversized list is refused before any
// name is parsed.
Result<void, std::string> validate_response_settings(std::string_view default_content_type,
                                                     std::span<const HeaderPair> extra_headers,
                                                     std::uint64_t max_headers, std::uint64_t max_bytes) {
    auto content_type = check_header_value(default_content_type);
    if (!content_type) return Err{fmt::format("invalid default content type: {}", http::display(content_type.error()))};
    // Looks at the value returned by check_header_value, not at the raw argument; the same is done
    // for each extra header below.
    if (content_type->empty())
        return Err{std::string("default content type must be a non-empty value without CR/LF/NUL")};

    if (extra_headers.size() > max_headers)
        return Err{fmt::format("too many extra response headers: maximum is {}", max_headers)};

    // The sum covers names and values only, with no allowance for separators: "x-a" with "1"
    // counts as 4. Saturating addition keeps a huge sum at the maximum, where a wrapped one could
    // slip under max_bytes.
    std::uint64_t total = 0;
    for (const auto& [name, value] : extra_headers)
        total = saturating_add(saturating_add(total, name.size()), value.size());
    if (total > max_bytes) return Err{fmt::format("extra response headers exceed maximum size of {} bytes", max_bytes)};

    for (const auto& [name, value] : extra_headers) {
        // Only the success of the parse matters here; the tests below go on with the name as it
        // was given.
        if (auto n = http::header_block::parse_name(name); !n)
            return Err{fmt::format("invalid extra response header: {}", http::display(n.error()))};
        auto v = check_header_value(value);
        if (!v) return Err{fmt::format("invalid extra response header: {}", http::display(v.error()))};
        if (v->empty())
            return Err{fmt::format("invalid extra response header: value for {} must contain non-whitespace", name)};
        // Refuses names the server sets or controls itself, which an extra header would duplicate
        // or contradict. The owned names are matched without regard to case, so "Date" is refused
        // like "date".
        if (http::header_block::is_hop_by_hop(name) ||
            header_names::contains_ignore_ascii_case(name, kOwnedExtraHeaderNames))
            return Err{fmt::format("extra response header is runtime- or representation-owned: {}", name)};
    }
    return {};
}

Result<void, std::string> validate_response_settings_default_limits(std::string_view default_content_type,
                                                                    std::span<const HeaderPair> extra_headers) {
    return validate_response_settings(default_content_type, extra_headers, 32, 8192);
}

}  // namespace config

// The switch has no default, so a compiler can warn when a new Kind lacks its text. The final
// return covers values outside the enumeration.
std::string ServerError::display() const {
    switch (kind_) {
        // bind() and accept() store the I/O failure and leave the text empty, so the message comes
        // from io_; the text is only the fallback.
        case Kind::Bind: return fmt::format("failed to bind: {}", io_ ? io_->display() : text_);
        case Kind::Config: return fmt::format("configuration error: {}", text_);
        case Kind::AlreadyStarted: return "server already started";
        case Kind::NotStarted: return "server not started";
        case Kind::Accept: return fmt::format("accept error: {}", io_ ? io_->display() : text_);
        case Kind::Tls: return fmt::format("TLS setup error: {}", text_);
        case Kind::Transport: return fmt::format("transport error: {}", text_);
        case Kind::ShutdownTimedOut: return "graceful shutdown timed out";
        case Kind::Startup: return fmt::format("startup error: {}", text_);
        case Kind::Runtime: return fmt::format("terminal runtime error: {}", text_);
    }
    return {};
}

// The order decides what the caller sees: a policy or proxy fault stays hidden until the limits
// pass.
Result<void, std::string> RuntimeConfig::validate() const {
    if (auto issues = limits.validate(); !issues.empty()) return Err{join_issues(issues)};
    if (auto r = response_policy.validate(); !r) return Err{fmt::format("invalid response_policy: {}", r.error())};
    if (auto r = proxy.validate(); !r) return Err{fmt::format("invalid trusted_proxy: {}", r.error().display())};
    return {};
}

Result<void, ServerError> RuntimeConfig::check() const {
    // Moves the message out of the result, which is not used again.
    if (auto r = validate(); !r) return Err{ServerError::config(std::move(r).error())};
    return {};
}

// Each field is assigned explicitly, so these values hold whatever defaults http::ProxySettings
// brings along. RuntimeConfig uses this as the initializer of its proxy member.
http::ProxySettings RuntimeConfig::default_proxy_settings() {
    http::ProxySettings p;
    p.trusted_peers.clear();
    p.proxy_protocol = false;
    p.proxy_protocol_timeout = Duration::from_secs(5);
    p.trust_unix_local = false;
    p.forwarded_standard = false;
    p.forwarded_legacy = false;
    p.forwarded_max_bytes = 4096;
    p.forwarded_max_elements = 16;
    return p;
}

// Starts from a default object and copies four members; the TLS pointers stay null and the capture
// flag false. A member added to RuntimeConfig reaches connections only if it is copied here too.
RuntimeConfig RuntimeConfig::per_connection_copy() const {
    RuntimeConfig copy;
    copy.limits = limits;
    copy.response_policy = response_policy;
    copy.proxy = proxy;
    copy.bind_address = bind_address;
    return copy;
}

// The copy is by hand, field by field, so a new per-connection limit must be added here or the
// connection keeps its own default. The limits on connections, file streams, in-flight requests
// and tunnels and the TLS handshake time-out are not carried over.
Result<ConnectionSettings, std::string> RuntimeConfig::connection_settings() const {
    if (auto r = validate(); !r) return Err{std::move(r).error()};
    ConnectionSettings s;
    s.max_requests_per_connection = limits.max_requests_per_connection;
    s.response_policy = response_policy;
    s.proxy = proxy;
    s.header_read_timeout = limits.header_read_timeout;
    s.connection_total_timeout = limits.connection_total_timeout;
    s.handler_timeout = limits.handler_timeout;
    s.body_read_timeout = limits.body_read_timeout;
    s.graceful_shutdown_timeout = limits.graceful_shutdown_timeout;
    s.keep_alive_idle_timeout = limits.keep_alive_idle_timeout;
    s.response_write_timeout = limits.response_write_timeout;
    s.max_request_body_bytes = limits.max_request_body_bytes;
    s.max_buf_size = limits.max_buf_size;
    s.max_headers = limits.max_headers;
    s.max_header_bytes = limits.max_header_bytes;
    s.max_request_target_bytes = limits.max_request_target_bytes;
    s.stream_chunk_size = limits.stream_chunk_size;
    return s;
}

}  // namespace tarnwick::core
