// The responses the connection engine sends on its own: four fixed ones and
// a plain-text response for any status, under the error policy (minimal:
// "{status} {reason}\n" as text/plain; empty: no body and no content type),
// and the status and close decision of each request-body error kind.
#pragma once

#include <cstdint>
#include <string_view>

#include "connection/http1_engine.hpp"

namespace tarnwick::connection {

inline constexpr std::string_view kErrorContentType = "text/plain; charset=utf-8";

// status, content-type (minimal only), content-length, and the body text
// unless `empty`.
Http1Response canonical_error(std::uint16_t status, std::string_view body, bool empty);

Http1Response bad_request(bool empty);          // 400 "400 Bad Request\n"
Http1Response expectation_failed(bool empty);   // 417 "417 Expectation Failed\n"
Http1Response internal_error(bool empty);       // 500 "500 Internal Server Error\n"
Http1Response service_unavailable(bool empty);  // 503 "503 Service Unavailable\n"

// Any status (outside 100..599: 500). The text body only for a status that
// may have one, a request that is not HEAD, the minimal policy and a status
// with a reason phrase; 405 also carries allow "GET, HEAD".
Http1Response runtime_error_response(std::uint16_t status, bool head_request, bool empty);
inline Http1Response error_response(std::uint16_t status, bool head_request, bool empty) {
    return runtime_error_response(status, head_request, empty);
}

// The status of a failed service: internal and panicked 500, timed out 504,
// rejected its own status (500 outside 100..599).
enum class ServiceFailure : std::uint8_t { Internal = 0, Rejected = 1, Panicked = 2, TimedOut = 3 };
std::uint16_t service_failure_status(ServiceFailure kind, std::uint16_t rejected_status) noexcept;
Http1Response service_failure_response(ServiceFailure kind, std::uint16_t rejected_status, bool head_request,
                                       bool empty);

// Request-body error kinds 0..13: their status (499 marks a client that went
// away) and whether the connection closes after the response.
std::uint16_t body_error_status(std::uint8_t kind) noexcept;
bool body_error_closes(std::uint8_t kind) noexcept;
// The response for a body error kind; 499 is sent as 500.
Http1Response body_error_response(std::uint8_t kind, bool head_request, bool empty);

}  // namespace tarnwick::connection
