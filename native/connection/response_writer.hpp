// Response heads and their write-out: the serializer of the HTTP/1 engine
// (status line, fields, framing by status and method, chunk lines and the
// chunked end with trailers), and the conversion of a CanonicalResponse into
// the engine's response with the server's response policy applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "concurrency/permit_pool.hpp"
#include "connection/body_adapters.hpp"
#include "connection/http1_engine.hpp"
#include "events/emitter.hpp"
#include "http/header_block.hpp"
#include "http/http_version.hpp"
#include "http/interim.hpp"
#include "http/response.hpp"

namespace tarnwick::connection {

// ---------------------------------------------------------------------------
// Serializer

// How the body after a head is framed.
enum class BodyMode : std::uint8_t {
    None,        // no body bytes follow (HEAD, 1xx, 204, 205, 304, 2xx to CONNECT)
    Fixed,       // exactly `length` bytes
    Chunked,     // chunked transfer coding, trailers possible
    UntilClose,  // HTTP/1.0 without a length: the close ends the body
};

struct HeadContext {
    http::HttpVersion version = http::HttpVersion::Http11;  // of the request
    bool head_request = false;
    bool connect_request = false;
    bool keep_alive = true;  // the connection may stay open after this response
    std::optional<std::string_view> date;  // add this date when the head has none
    // Without `date`: add the current date when the head has none. The clock
    // is read only then: a service's head usually has its own.
    bool current_date = false;
};

// What follows a head, and whether the connection goes on after it.
struct HeadFraming {
    BodyMode mode = BodyMode::None;
    std::uint64_t length = 0;  // Fixed
    bool close = false;        // the connection ends after this response
};

// The room heads are written into, kept from one head to the next: once it
// has grown to fit a head, writing the next allocates nothing.
class HeadBuffer {
public:
    std::string_view text() const noexcept { return {room_.get(), size_}; }

private:
    friend class BufferRoom;
    std::unique_ptr<char[]> room_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// The head of a final response. Fields are written in order as given, except
// that framing fields are the serializer's: content-length is kept only where
// a body or a HEAD/304 length may stand, transfer-encoding is always replaced.
// Without a usable content-length: the body's exact size when known, chunked
// for HTTP/1.1, until-close for HTTP/1.0. A connection field "close" (any
// case, any list position) ends keep-alive; a closing head gets
// "connection: close", a kept-alive HTTP/1.0 head "connection: keep-alive".
// The head is written over what `out` held.
HeadFraming write_head(HeadBuffer& out, std::uint16_t status, const http::HeaderBlock& headers,
                       const ResponseBodyStream* body, const HeadContext& ctx);

// "HTTP/1.1 {status} {reason}\r\n{fields}\r\n" for an interim response.
std::string serialize_interim(const http::InterimResponse& interim);
// The head the engine sends itself before closing on a malformed request:
// the status, content-length 0 and connection: close.
std::string serialize_refusal(std::uint16_t status, std::optional<std::string_view> date);
// "{size in hex}\r\n".
std::string chunk_size_line(std::size_t size);
// "0\r\n", the trailer fields, "\r\n".
std::string chunked_end(const http::HeaderBlock* trailers);

// ---------------------------------------------------------------------------
// What a response's body lets go of

class ConnectionActivity;

// What a response's body lets go of: a file body's file-stream permit once
// the body has ended or failed (no file is read any more), and the
// connection's write once the body is let go of, which the engine does after
// its last byte has been written (or when the response is dropped). One
// object carries both, kept in the body's own tracker.
struct ResponseEnd {
    concurrency::PermitPool::Permit file_permit;
    std::shared_ptr<ConnectionActivity> activity;  // set by the write-out, which begins the write

    // The body is let go of: the permit if still held, then the write.
    void operator()();
    void body_ended() noexcept { file_permit.release(); }
    // The body read its file whole: no file is streamed any more, though
    // its bytes are still to be written.
    void source_released() noexcept { file_permit.release(); }
    // The file's stream, counted free while the body waits to be sent, and
    // counted again as it is sent: false when no stream is free then.
    bool lend_stream() noexcept {
        if (!file_permit) return false;
        file_permit.lend();
        return true;
    }
    bool take_stream_back() noexcept { return file_permit.take_back(); }
};

// A body with its end, made together in one object.
template <class Body>
using EndTrackedBody = WriteTrackedBody<ResponseEnd, Body>;

// The end that the response's body already carries, or null: a later step
// then adds to it rather than tracking the body again. The tracker classes
// are final, so the body's exact type tells it, without a search of its bases.
ResponseEnd* response_end(const Http1Response& response) noexcept;

// ---------------------------------------------------------------------------
// Conversion of a CanonicalResponse

struct ConversionOptions {
    std::size_t chunk_size = 131072;  // largest data frame of a file or stream
    // Both owned by the caller and outliving the conversion (a connection
    // points at its server's): a connection keeps no copy of them.
    const events::EventEmitter* emitter = nullptr;  // the default emitter when none
    std::optional<std::uint64_t> connection_id;
    const BlockingSpawner* spawner = nullptr;  // runs file reads; default_spawner() when none
};

// Status 100..999, fields copied in order, the body object by body kind,
// made together with `end` (see response_end); a response without a body
// drops `end`; a file body's file-stream permit is the caller's to take and
// comes in `end`. These three take the response's fields and body (taken
// by reference: a response is large, and each step that took its own copy
// cost a move).
Result<Http1Response, http::ResponseError> build_http_response(http::CanonicalResponse&& response,
                                                               const ConversionOptions& options,
                                                               ResponseEnd end = {});

// build_http_response; a failure becomes 500 under the error policy
// (empty_errors: no body).
Http1Response convert_response(http::CanonicalResponse&& response, const ConversionOptions& options,
                               bool empty_errors, ResponseEnd end = {});

// finalize, the trailer header of a stream with trailers (when they may be
// sent), then convert_response. Never fails.
Http1Response prepare_service_response(http::CanonicalResponse&& response, bool head_request, bool trailers_allowed,
                                       const ConversionOptions& options, bool empty_errors, ResponseEnd end = {});

struct ResponsePolicy {
    std::vector<std::string> stripped_headers;
    std::optional<std::string> server_identification;
    bool system_date = true;
    // The clock for the date field; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> clock;
};

// Stripped names removed, server replaced, date replaced (or removed), and a
// last-modified later than the date dropped.
void apply_response_policy(Http1Response& response, const ResponsePolicy& policy);
// Sets the connection field to "close" when asked to close.
void apply_close(Http1Response& response, bool close);
// Wraps the body so that on_finish runs once when the body ends, fails or is
// released (an empty body is given a FullBody to carry it, made with it).
template <class OnFinish>
void track_writes(Http1Response& response, OnFinish on_finish) {
    if (!response.body) {
        response.body = std::make_unique<WriteTrackedBody<OnFinish, FullBody>>(std::in_place, std::move(on_finish));
        return;
    }
    response.body = std::make_unique<WriteTrackedBody<OnFinish>>(std::move(response.body), std::move(on_finish));
}

}  // namespace tarnwick::connection
