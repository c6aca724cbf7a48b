// The response every service returns, its body forms, and the one
// normalisation (finalize) that applies the HTTP/1.1 framing rules before
// the head is written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/shared_bytes.hpp"
#include "http/body_source.hpp"
#include "http/chunk_producer.hpp"
#include "http/header_block.hpp"

namespace tarnwick::http {

struct ResponseError {
    enum class Kind : std::uint8_t {
        InvalidStatus = 0,           // status
        InvalidHeader = 1,           // field_error
        ForbiddenFramingHeader = 2,  // name
        BodyAlreadyConsumed = 3,
        ContentLengthMismatch = 4,   // declared, actual
        FileStreamLimit = 5,
    };

    Kind kind = Kind::InvalidStatus;
    std::uint16_t status = 0;
    HeaderFieldError field_error = HeaderFieldError::InvalidName;
    std::string name;
    std::uint64_t declared = 0;
    std::uint64_t actual = 0;

    static ResponseError invalid_status(std::uint16_t s) { return {Kind::InvalidStatus, s, {}, {}, 0, 0}; }
    static ResponseError invalid_header(HeaderFieldError e) { return {Kind::InvalidHeader, 0, e, {}, 0, 0}; }
    static ResponseError forbidden_framing_header(std::string n) {
        return {Kind::ForbiddenFramingHeader, 0, {}, std::move(n), 0, 0};
    }
    static ResponseError body_already_consumed() { return {Kind::BodyAlreadyConsumed, 0, {}, {}, 0, 0}; }
    static ResponseError content_length_mismatch(std::uint64_t d, std::uint64_t a) {
        return {Kind::ContentLengthMismatch, 0, {}, {}, d, a};
    }
    static ResponseError file_stream_limit() { return {Kind::FileStreamLimit, 0, {}, {}, 0, 0}; }

    std::string display() const;
    // The variant name with its fields, e.g. InvalidStatus(0).
    std::string debug() const;
    friend bool operator==(const ResponseError&, const ResponseError&) = default;
};

// A streamed body: chunks come from the producer; trailers, when the response
// has them, from the trailer source once the data has ended.
struct StreamBody {
    std::optional<std::uint64_t> declared_length;
    std::optional<std::vector<std::string>> trailer_names;
    std::unique_ptr<ChunkProducer> producer;
    std::unique_ptr<TrailerSource> trailer_source;
};

class ResponseBody {
public:
    enum class Kind : std::uint8_t { Empty, Bytes, File, Stream, Omitted };
    struct EmptyBody {};
    // The body of a response to HEAD: a length for the head, no bytes sent.
    struct OmittedBody {
        std::uint64_t length = 0;
    };
    using Variant = std::variant<EmptyBody, SharedBytes, BodySource, StreamBody, OmittedBody>;

    ResponseBody() = default;  // Empty
    static ResponseBody empty() { return ResponseBody(); }
    static ResponseBody bytes(std::string data) {
        return bytes(data.empty() ? SharedBytes() : SharedBytes(std::move(data)));
    }
    static ResponseBody bytes(SharedBytes data) { return ResponseBody(Variant(std::in_place_index<1>, std::move(data))); }
    static ResponseBody file(BodySource source) { return ResponseBody(Variant(std::in_place_index<2>, std::move(source))); }
    static ResponseBody stream(StreamBody s) { return ResponseBody(Variant(std::in_place_index<3>, std::move(s))); }
    static ResponseBody omitted(std::uint64_t length) {
        return ResponseBody(Variant(std::in_place_index<4>, OmittedBody{length}));
    }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    // The body's length; nothing for a stream without a declared length.
    std::optional<std::uint64_t> length() const noexcept;

    // Null unless the body is of that kind.
    const SharedBytes* as_bytes() const noexcept { return std::get_if<1>(&v_); }
    BodySource* as_file() noexcept { return std::get_if<2>(&v_); }
    const BodySource* as_file() const noexcept { return std::get_if<2>(&v_); }
    StreamBody* as_stream() noexcept { return std::get_if<3>(&v_); }
    const StreamBody* as_stream() const noexcept { return std::get_if<3>(&v_); }
    const OmittedBody* as_omitted() const noexcept { return std::get_if<4>(&v_); }

    Variant& variant() noexcept { return v_; }
    const Variant& variant() const noexcept { return v_; }

private:
    explicit ResponseBody(Variant v) : v_(std::move(v)) {}
    Variant v_;
};

class CanonicalResponse {
public:
    std::optional<ResponseBody> body;  // absent once the write-out took it
    HeaderBlock headers;
    std::uint16_t status = 0;
    bool normalized = false;

    CanonicalResponse() = default;
    CanonicalResponse(std::uint16_t s, HeaderBlock h, ResponseBody b)
        : body(std::move(b)), headers(std::move(h)), status(s) {}

    // Normalises once, in this order: HEAD bodies dropped to their length,
    // no body for 1xx/204/205/304, hop-by-hop fields stripped, content-length
    // recomputed (205 refuses one; 304 keeps one that matches). The response
    // is consumed: on failure it is released, closing a file body.
    Result<CanonicalResponse, ResponseError> finalize(bool head_only) &&;
    // The same in place, for a caller that keeps the response (no move in
    // or out); on failure the response is left part-way, to be dropped.
    Result<void, ResponseError> normalize(bool head_only);

    std::optional<ResponseBody> take_body() noexcept {
        std::optional<ResponseBody> out = std::move(body);
        body.reset();
        return out;
    }
};

class ResponseBuilder {
public:
    HeaderBlock headers;
    std::optional<std::uint16_t> status;

    ResponseBuilder() = default;
    explicit ResponseBuilder(std::uint16_t s) : status(s) {}

    // Appends a validated field; on failure the builder is released.
    Result<ResponseBuilder, ResponseError> header(std::string_view name, std::string_view value) &&;
    // InvalidStatus(0) without a status (headers and body released).
    Result<CanonicalResponse, ResponseError> build(ResponseBody body) &&;
};

namespace response {
// The canonical reason phrase of a status, or nothing for an unlisted one.
std::optional<std::string_view> reason_phrase(std::uint16_t status) noexcept;
}  // namespace response

}  // namespace tarnwick::http
