// Turns the request head the HTTP/1 engine parsed into the canonical request
// head a service receives, or into the refusal (a rejected ServiceError with
// its status) that the pipeline answers itself. Also the small request checks
// of the pipeline: message framing, whether the client accepts trailers, and
// the "100-continue" expectation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "connection/http1_engine.hpp"
#include "events/emitter.hpp"
#include "http/service.hpp"

namespace tarnwick::connection::request {

// The parts of a request target as received.
struct UriParts {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path_and_query;  // empty for the authority form
};
UriParts split_uri(std::string_view target) noexcept;

struct Limits {
    std::uint64_t max_request_target_bytes = 0;
    std::uint64_t max_header_bytes = 0;
};

// The head takes the request's fields over (they are left empty once the
// line is accepted), and its target when the head keeps it whole: read them
// from the head afterwards.
Result<http::CanonicalRequestHead, http::ServiceError> canonical_request(Http1Request& request, const Limits& limits,
                                                                         bool is_tls, std::uint64_t connection_id,
                                                                         const events::EventEmitter& emitter);

// What the pipeline's checks read of a head's fields, found in one pass
// over them rather than one pass per name.
struct FieldScan {
    // The first content-length, when it is visible text and a decimal number.
    std::optional<std::uint64_t> declared;
    bool transfer_encoding = false;
    // The first expect, trimmed, when it is visible text; empty otherwise.
    std::string_view expect;
    // Why the content-length and transfer-encoding fields cannot frame one
    // body (check_framing's refusal text); null when they can.
    const char* framing_refusal = nullptr;
};
FieldScan scan_fields(std::span<const http::HeaderField> fields) noexcept;

// Content-Length and Transfer-Encoding of the head that cannot frame one body.
Result<void, http::ServiceError> check_framing(std::span<const http::HeaderField> fields);

bool accepts_trailers(const http::CanonicalRequestHead& head);

// Every byte visible ASCII, SP or HTAB.
bool is_visible_text(std::string_view bytes) noexcept;

}  // namespace tarnwick::connection::request

namespace tarnwick::connection {
// "100-continue", ASCII case ignored.
bool is_100_continue(std::string_view text) noexcept;
}  // namespace tarnwick::connection
