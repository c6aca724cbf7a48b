// Structured events: what the server reports, as one value per occurrence.
//
// An event is built where something happens, handed to exactly one sink
// (sinks.hpp) and destroyed; nothing stores or queues events. This header
// holds the value types and the two line renderings (JSON and text).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::events {

// Ordered: a filter compares by this order.
enum class Severity : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view display(Severity s) noexcept;

// Each emitting site chooses kind and severity independently.
enum class EventKind : std::uint8_t {
    ProcessStarting = 0,
    RootInitialized,
    ListenerReady,
    ShutdownRequested,
    DrainingStarted,
    ForcedShutdownStarted,
    ShutdownComplete,
    ConnectionAccepted,
    ConnectionRejected,
    TlsHandshakeSuccess,
    TlsHandshakeFailure,  // 10
    TlsHandshakeTimeout,
    ProtocolNegotiated,
    HeaderTimeout,
    BodyReadTimeout,
    ParserRejection,
    HeaderBytesRejected,
    RequestTargetTooLong,
    ServiceAdmissionRejected,
    KeepAliveClosed,
    KeepAliveIdleTimeout,  // 20
    MaxRequestsClose,
    WriteStallTimeout,
    ConnectionTotalTimeout,
    ClientDisconnect,
    ConnectionPanic,
    RequestCompleted,
    FileNotFound,
    FileDenied,
    FileError,
    DotfileDenied,  // 30
    SymlinkDenied,
    RootEscapeDenied,
    BodyPolicyRejection,
    IncompleteBodyClose,
    ServiceInvocationSuppressed,
    ServiceTimeout,
    ServiceError,
    DirectoryListingLimit,
    ResponseStreamStarted,
    ResponseStreamCompleted,  // 40
    ResponseStreamLengthMismatch,
    ResponseStreamProducerError,
    ResponseStreamProducerPanic,
    ResponseStreamCancelled,
    DeferredBodyDelegated,
    DeferredBodyCompleted,
    DeferredBodyAbandoned,
    DeferredBodyTimeout,
    RequestLifecyclePeerDisconnect,
    RequestLifecycleRuntimeCancel,  // 50
    RequestTrailerRejected,
    ResponseTrailerSuppressed,
    InterimSent,
    InterimRejected,
    ExpectationFailed,
    TunnelAccepted,
    TunnelRejected,
    TunnelClosed,
    TunnelUpgradeFailed,
    ProxyProtocolAccepted,  // 60
    ProxyProtocolRejected,
    ForwardedMetadataAccepted,
    ForwardedMetadataRejected,
    ListenerTransientError,
    ListenerPersistentError,
    ResourceExhaustion,
    BlockingWorkerSaturation,
    LogSinkFailure,  // 68
};

inline constexpr std::size_t kEventKindCount = 69;

// The snake_case name ("connection_accepted").
std::string_view display(EventKind k) noexcept;

// One typed key/value detail of an event. Keys are chosen by the emitting
// site and are neither checked nor escaped here.
struct EventField {
    using Value = std::variant<bool, std::int64_t, std::uint64_t, std::string>;

    std::string key;
    Value value;

    static EventField Bool(std::string key, bool v) { return {std::move(key), Value(std::in_place_index<0>, v)}; }
    static EventField I64(std::string key, std::int64_t v) { return {std::move(key), Value(std::in_place_index<1>, v)}; }
    static EventField U64(std::string key, std::uint64_t v) { return {std::move(key), Value(std::in_place_index<2>, v)}; }
    static EventField Str(std::string key, std::string v) {
        return {std::move(key), Value(std::in_place_index<3>, std::move(v))};
    }

    // The variant chosen by the value's type: bool, signed or unsigned
    // integer, or anything that makes a std::string.
    template <class V>
    static EventField of(std::string key, V&& v) {
        using D = std::remove_cvref_t<V>;
        if constexpr (std::is_same_v<D, bool>) {
            return Bool(std::move(key), v);
        } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
            return I64(std::move(key), static_cast<std::int64_t>(v));
        } else if constexpr (std::is_integral_v<D>) {
            return U64(std::move(key), static_cast<std::uint64_t>(v));
        } else {
            static_assert(std::is_constructible_v<std::string, V&&>, "field value must be bool, integer or text");
            return Str(std::move(key), std::string(std::forward<V>(v)));
        }
    }

    // Text-line form: "key": value, the key unescaped, a Str value quoted and
    // JSON-escaped.
    void fmt_text(std::string& out) const;
    std::string fmt_text() const;

    friend bool operator==(const EventField&, const EventField&) = default;
};

using WallTime = std::chrono::system_clock::time_point;

struct Event {
    std::optional<std::uint64_t> connection_id;
    std::string timestamp;
    std::string message;
    std::vector<EventField> fields;
    std::optional<std::uint32_t> request_seq;
    std::uint32_t schema_version = 1;
    Severity severity = Severity::Info;
    EventKind kind = EventKind::ProcessStarting;

    // Stamped with the current UTC time.
    Event(Severity s, EventKind k, std::string_view message);
    // Stamped with the given wall-clock time.
    Event(Severity s, EventKind k, std::string_view message, WallTime at);

    // Takes an already formatted message.
    static Event new_owned(Severity s, EventKind k, std::string message);
    static Event new_owned(Severity s, EventKind k, std::string message, WallTime at);

    // Builder steps: append one field at the end and pass the event on.
    Event&& with_field(EventField f) && {
        fields.push_back(std::move(f));
        return std::move(*this);
    }
    Event& with_field(EventField f) & {
        fields.push_back(std::move(f));
        return *this;
    }
    template <class V>
    Event&& with_field(std::string key, V&& v) && {
        return std::move(*this).with_field(EventField::of(std::move(key), std::forward<V>(v)));
    }
    template <class V>
    Event& with_field(std::string key, V&& v) & {
        return with_field(EventField::of(std::move(key), std::forward<V>(v)));
    }

    // One JSON object, without the line feed. Every text is written as valid
    // UTF-8 (invalid sequences become U+FFFD), so the line always parses.
    std::string to_json_line() const;
    void append_json_line(std::string& out) const;

    // "[SEVERITY] kind: message conn=N seq=N "key": value ...", without the
    // line feed and without a timestamp.
    std::string to_text_line() const;
    void append_text_line(std::string& out) const;

private:
    struct Stamped {};
    Event(Stamped, Severity s, EventKind k, std::string message, std::string timestamp);
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for the current wall-clock time.
std::string utc_timestamp();
// The same for a given time; a time before 1970 gives 1970-01-01T00:00:00.000Z.
std::string utc_timestamp(WallTime t);
// The same from seconds and nanoseconds since 1970-01-01T00:00:00Z; negative
// seconds give the epoch.
std::string utc_timestamp_from_unix(std::int64_t secs, std::uint32_t nanos);

// Keeps only printable ASCII (space to tilde); longer than 512 characters is
// cut to 512 followed by "…". For texts that come from peers or errors.
std::string sanitize_message(std::string_view text);

// Appends text JSON-escaped (without quotation marks). Invalid UTF-8 is
// written as U+FFFD, one per maximal invalid subpart.
void write_json_escaped(std::string& out, std::string_view text);

}  // namespace tarnwick::events
