/*
 * Builds the engine's own responses along two paths. Fixed texts go through canonical_error to
 * assemble, which fills an Http1Response directly. Any other status is built by the http layer and
 * converted, with the fixed 500 as fallback. Service failures and body error kinds are mapped to a
 * status first and then take the second path.
 */
#include "connection/error_responses.hpp"

#include <string>

#include <fmt/format.h>

#include "connection/response_writer.hpp"
#include "http/response.hpp"

namespace tarnwick::connection {

namespace {

Http1Response assemble(std::uint16_t status, std::string body, bool empty, bool allow) {
    Http1Response r;
    r.status = status;
    if (!empty) r.headers.push("content-type", SharedBytes::copy(kErrorContentType));
    if (allow) r.headers.push("allow", SharedBytes::copy("GET, HEAD"));
    // Clearing comes before the length is taken, so the empty policy sends content-length 0, while
    // "400 Bad Request\n" gives 16.
    if (empty) body.clear();
    r.headers.push("content-length", SharedBytes::copy(fmt::format_int(body.size()).c_str()));
    if (!body.empty()) r.body = std::make_unique<FullBody>(std::move(body));
    return r;
}

}  // namespace

Http1Response canonical_error(std::uint16_t status, std::string_view body, bool empty) {
    return assemble(status, std::string(body), empty, false);
}

Http1Response bad_request(bool empty) { return canonical_error(400, "400 Bad Request\n", empty); }
Http1Response expectation_failed(bool empty) { return canonical_error(417, "417 Expectation Failed\n", empty); }
Http1Response internal_error(bool empty) { return canonical_error(500, "500 Internal Server Error\n", empty); }
Http1Response service_unavailable(bool empty) { return canonical_error(503, "503 Service Unavailable\n", empty); }

Http1Response runtime_error_response(std::uint16_t status, bool head_request, bool empty) {
    if (status < 100 || status > 599) status = 500;
    const auto phrase = http::response::reason_phrase(status);
    // HTTP gives these statuses no content, so text sent after such a head could be read as the
    // start of the next response.
    const bool bodiless = status < 200 || status == 204 || status == 205 || status == 304;
    http::HeaderBlock headers;
    if (!empty) headers.push("content-type", SharedBytes::copy(kErrorContentType));
    if (status == 405) headers.push("allow", SharedBytes::copy("GET, HEAD"));
    http::ResponseBody body;
    if (phrase && !bodiless && !head_request && !empty)
        body = http::ResponseBody::bytes(fmt::format("{} {}\n", status, *phrase));
    auto finalized = http::CanonicalResponse(status, std::move(headers), std::move(body)).finalize(head_request);
    // Both finalize and the conversion can fail; either failure falls through to the fixed 500,
    // which needs neither step.
    if (finalized) {
        auto built = build_http_response(std::move(finalized).value(), ConversionOptions{});
        if (built) return std::move(built).value();
    }
    // Unreachable for these inputs; answer with the fixed 500 all the same.
    return internal_error(empty);
}

std::uint16_t service_failure_status(ServiceFailure kind, std::uint16_t rejected_status) noexcept {
    switch (kind) {
        case ServiceFailure::Rejected:
            return (rejected_status < 100 || rejected_status > 599) ? 500 : rejected_status;
        case ServiceFailure::TimedOut:
            return 504;
        case ServiceFailure::Internal:
        case ServiceFailure::Panicked:
            break;
    }
    return 500;
}

Http1Response service_failure_response(ServiceFailure kind, std::uint16_t rejected_status, bool head_request,
                                       bool empty) {
    return error_response(service_failure_status(kind, rejected_status), head_request, empty);
}

namespace {
constexpr std::uint16_t kBodyErrorStatus[14] = {413, 413, 413, 408, 400, 400, 400, 499, 499, 500, 500, 500, 400, 500};
}

// The bound equals the table's length, so kind 14 and above never index past it and count as 500.
std::uint16_t body_error_status(std::uint8_t kind) noexcept { return kind < 14 ? kBodyErrorStatus[kind] : 500; }

bool body_error_closes(std::uint8_t kind) noexcept {
    const std::uint16_t s = body_error_status(kind);
    // Kind 11 is named on its own because its status, 500, is shared with kinds 9, 10 and 13,
    // which do not close.
    return s == 400 || s == 408 || s == 413 || s == 499 || kind == 11;
}

Http1Response body_error_response(std::uint8_t kind, bool head_request, bool empty) {
    std::uint16_t status = body_error_status(kind);
    // Replaced only here, because body_error_closes needs the 499: kind 7 closes the connection,
    // yet its response says 500.
    if (status == 499) status = 500;
    return error_response(status, head_request, empty);
}

}  // namespace tarnwick::connection
