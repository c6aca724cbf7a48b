/*
 * Turns event values into single lines of JSON or text, and supplies the names, timestamps and
 * message clean-up that go with them. The constructors and new_owned fix the timestamp as a string
 * when the event is built, so rendering later does not read the clock. Both renderings append to a
 * string owned by the caller, look up names in tables indexed by enum value, and share one routine
 * for field values. Invalid UTF-8 is repaired while a line is written; the event itself keeps its
 * original bytes.
 */
#include "events/event.hpp"

#include <fmt/format.h>

#include <array>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "http/http_date.hpp"

namespace tarnwick::events {
namespace {

constexpr std::array<std::string_view, 4> kSeverityNames = {"DEBUG", "INFO", "WARN", "ERROR"};

// Indexed by the numeric value of EventKind, so the order here must match the enum. A name left
// out moves each later one down by a place and leaves an empty view at the end, which still
// compiles.
constexpr std::array<std::string_view, kEventKindCount> kKindNames = {
    "process_starting",
    "root_initialized",
    "listener_ready",
    "shutdown_requested",
    "draining_started",
    "forced_shutdown_started",
    "shutdown_complete",
    "connection_accepted",
    "connection_rejected",
    "tls_handshake_success",
    "tls_handshake_failure",
    "tls_handshake_timeout",
    "protocol_negotiated",
    "header_timeout",
    "body_read_timeout",
    "parser_rejection",
    "header_bytes_rejected",
    "request_target_too_long",
    "service_admission_rejected",
    "keep_alive_closed",
    "keep_alive_idle_timeout",
    "max_requests_close",
    "write_stall_timeout",
    "connection_total_timeout",
    "client_disconnect",
    "connection_panic",
    "request_completed",
    "file_not_found",
    "file_denied",
    "file_error",
    "dotfile_denied",
    "symlink_denied",
    "root_escape_denied",
    "body_policy_rejection",
    "incomplete_body_close",
    "service_invocation_suppressed",
    "service_timeout",
    "service_error",
    "directory_listing_limit",
    "response_stream_started",
    "response_stream_completed",
    "response_stream_length_mismatch",
    "response_stream_producer_error",
    "response_stream_producer_panic",
    "response_stream_cancelled",
    "deferred_body_delegated",
    "deferred_body_completed",
    "deferred_body_abandoned",
    "deferred_body_timeout",
    "request_lifecycle_peer_disconnect",
    "request_lifecycle_runtime_cancel",
    "request_trailer_rejected",
    "response_trailer_suppressed",
    "interim_sent",
    "interim_rejected",
    "expectation_failed",
    "tunnel_accepted",
    "tunnel_rejected",
    "tunnel_closed",
    "tunnel_upgrade_failed",
    "proxy_protocol_accepted",
    "proxy_protocol_rejected",
    "forwarded_metadata_accepted",
    "forwarded_metadata_rejected",
    "listener_transient_error",
    "listener_persistent_error",
    "resource_exhaustion",
    "blocking_worker_saturation",
    "log_sink_failure",
};
// A kind inserted before LogSinkFailure breaks this until kEventKindCount is raised. The order of
// the names is not covered here; event_test.cpp spot-checks it.
static_assert(static_cast<std::size_t>(EventKind::LogSinkFailure) + 1 == kEventKindCount);

// Counted in kept bytes. The ellipsis comes on top and takes 3 bytes, so a cut message is 515
// bytes long.
constexpr std::size_t kMessageLimit = 512;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// With only 64-bit overloads, a std::uint32_t argument would be ambiguous, so callers widen it
// explicitly to std::uint64_t.
void append_decimal(std::string& out, std::uint64_t v) {
    fmt::format_int f(v);
    out.append(f.data(), f.size());
}

void append_decimal(std::string& out, std::int64_t v) {
    fmt::format_int f(v);
    out.append(f.data(), f.size());
}

// Appends text as it is when it is valid UTF-8, else its lossy repair.
void append_valid_utf8(std::string& out, std::string_view text) {
    if (utf8::is_valid(text))
        out.append(text);
    else
        out.append(utf8::lossy(text));
}

// Expects valid UTF-8. Stretches that need no escape are copied in one piece: for a"b the quote at
// index 1 flushes a, writes \" and sets run to 2, and the append after the loop adds b.
void append_escaped_valid(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = ascii::byte(text[i]);
        // Bytes from 0x80 up pass here too, so multi-byte characters are copied unchanged, as is
        // DEL (0x7F).
        if (b >= 0x20 && b != '"' && b != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (b) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
                out.append(u, sizeof u);
            }
        }
    }
    // Copies what follows the last escape, or the whole text when nothing was escaped.
    out.append(text.data() + run, text.size() - run);
}

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    write_json_escaped(out, text);
    out.push_back('"');
}

// A field value is written the same way in both line forms.
void append_field_value(std::string& out, const EventField::Value& value) {
    // The case numbers are the positions in EventField::Value: bool, signed, unsigned, string.
    // Reordering the variant means reordering these cases.
    switch (value.index()) {
        case 0: out.append(std::get<0>(value) ? "true" : "false"); break;
        case 1: append_decimal(out, std::get<1>(value)); break;
        case 2: append_decimal(out, std::get<2>(value)); break;
        default: append_json_string(out, std::get<3>(value)); break;
    }
}

}  // namespace

std::string_view display(Severity s) noexcept {
    // A value cast from an integer may lie outside the enum, so the index is checked before the
    // lookup. The views point at string literals and stay valid for the whole run.
    const auto i = static_cast<std::size_t>(s);
    return i < kSeverityNames.size() ? kSeverityNames[i] : std::string_view("UNKNOWN");
}

std::string_view display(EventKind k) noexcept {
    const auto i = static_cast<std::size_t>(k);
    return i < kKindNames.size() ? kKindNames[i] : std::string_view("unknown");
}

void write_json_escaped(std::string& out, std::string_view text) {
    if (utf8::is_valid(text))
        append_escaped_valid(out, text);
    else
        append_escaped_valid(out, utf8::lossy(text));
}

std::string sanitize_message(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kMessageLimit + kEllipsis.size()));
    for (char c : text) {
        // Dropped bytes are skipped before the length test and do not count towards the limit. The
        // cut happens only when a 513th printable byte turns up, so exactly 512 stay as they are.
        if (!ascii::is_printable(ascii::byte(c))) continue;
        if (out.size() == kMessageLimit) {
            out.append(kEllipsis);
            break;
        }
        out.push_back(c);
    }
    return out;
}

std::string utc_timestamp_from_unix(std::int64_t secs, std::uint32_t nanos) {
    // The nanoseconds are cleared as well; otherwise -1 s with 500000000 ns would print as .500
    // instead of the plain epoch.
    if (secs < 0) {
        secs = 0;
        nanos = 0;
    }
    const http::CivilTime t = http::civil_from_unix(secs);
    // Milliseconds are truncated, not rounded: 999999999 ns gives .999. The modulo keeps them to
    // three digits, and nanoseconds of a full second or more are not carried into the seconds.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.year, t.month, t.day, t.hour, t.minute,
                       t.second, (nanos % 1'000'000'000u) / 1'000'000u);
}

std::string utc_timestamp(WallTime t) {
    const auto since = t.time_since_epoch();
    // Tested on the raw count because duration_cast truncates towards zero: 1 ns before the epoch
    // would give 0 seconds and -1 ns, and the unsigned cast would turn that into .294.
    if (since.count() < 0) return utc_timestamp_from_unix(0, 0);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return utc_timestamp_from_unix(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

std::string utc_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

void EventField::fmt_text(std::string& out) const {
    out.push_back('"');
    append_valid_utf8(out, key);
    out.append("\": ");
    append_field_value(out, value);
}

std::string EventField::fmt_text() const {
    std::string out;
    fmt_text(out);
    return out;
}

// The public constructors and new_owned all end here. The tag selects this overload, and both
// strings are moved, so a message handed to new_owned is not copied again.
Event::Event(Stamped, Severity s, EventKind k, std::string message_text, std::string stamp)
    : timestamp(std::move(stamp)), message(std::move(message_text)), severity(s), kind(k) {}

Event::Event(Severity s, EventKind k, std::string_view message_text)
    : Event(Stamped{}, s, k, std::string(message_text), utc_timestamp()) {}

Event::Event(Severity s, EventKind k, std::string_view message_text, WallTime at)
    : Event(Stamped{}, s, k, std::string(message_text), utc_timestamp(at)) {}

Event Event::new_owned(Severity s, EventKind k, std::string message_text) {
    return Event(Stamped{}, s, k, std::move(message_text), utc_timestamp());
}

Event Event::new_owned(Severity s, EventKind k, std::string message_text, WallTime at) {
    return Event(Stamped{}, s, k, std::move(message_text), utc_timestamp(at));
}

void Event::append_json_line(std::string& out) const {
    out.append("{\"schema_version\":");
    append_decimal(out, std::uint64_t{schema_version});
    out.append(",\"severity\":\"");
    out.append(display(severity));
    out.append("\",\"event\":\"");
    out.append(display(kind));
    out.append("\",\"timestamp\":");
    append_json_string(out, timestamp);
    out.append(",\"message\":");
    append_json_string(out, message);
    // Tests presence, not value: a connection id of 0 is written, an unset one leaves the key out.
    if (connection_id) {
        out.append(",\"connection_id\":");
        append_decimal(out, *connection_id);
    }
    if (request_seq) {
        out.append(",\"request_seq\":");
        append_decimal(out, std::uint64_t{*request_seq});
    }
    if (!fields.empty()) {
        // Each field becomes an object of its own inside an array, which keeps the order and lets
        // the same key occur twice.
        out.append(",\"fields\":[");
        bool first = true;
        for (const EventField& f : fields) {
            if (!first) out.push_back(',');
            first = false;
            out.push_back('{');
            append_json_string(out, f.key);
            out.push_back(':');
            append_field_value(out, f.value);
            out.push_back('}');
        }
        out.push_back(']');
    }
    out.push_back('}');
}

std::string Event::to_json_line() const {
    std::string out;
    out.reserve(256);
    append_json_line(out);
    return out;
}

void Event::append_text_line(std::string& out) const {
    out.push_back('[');
    out.append(display(severity));
    out.append("] ");
    out.append(display(kind));
    out.append(": ");
    append_valid_utf8(out, message);
    if (connection_id) {
        out.append(" conn=");
        append_decimal(out, *connection_id);
    }
    if (request_seq) {
        out.append(" seq=");
        append_decimal(out, std::uint64_t{*request_seq});
    }
    for (const EventField& f : fields) {
        out.push_back(' ');
        f.fmt_text(out);
    }
}

std::string Event::to_text_line() const {
    std::string out;
    out.reserve(128);
    append_text_line(out);
    return out;
}

}  // namespace tarnwick::events
