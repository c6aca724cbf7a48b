// Trailer blocks: the header fields after a chunked body, in requests and in
// streamed responses. No field there may change framing or routing, and the
// block is bounded in field count and bytes.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "http/header_block.hpp"

namespace tarnwick::http {

inline constexpr std::uint64_t kMaxTrailerFields = 32;
inline constexpr std::uint64_t kMaxTrailerBytes = 8192;

struct TrailerError {
    enum class Kind : std::uint8_t {
        InvalidField = 0,   // field_error
        ForbiddenField = 1, // text: the lower-cased name
        TooManyFields = 2,  // amount: count, limit
        TooLarge = 3,       // amount: bytes, limit
        InvalidLimits = 4,  // text
    };

    Kind kind = Kind::InvalidField;
    HeaderFieldError field_error = HeaderFieldError::InvalidName;
    std::string text;
    std::uint64_t amount = 0;
    std::uint64_t limit = 0;

    static TrailerError invalid_field(HeaderFieldError e) { return {Kind::InvalidField, e, {}, 0, 0}; }
    static TrailerError forbidden_field(std::string name) {
        return {Kind::ForbiddenField, {}, std::move(name), 0, 0};
    }
    static TrailerError too_many_fields(std::uint64_t count, std::uint64_t limit) {
        return {Kind::TooManyFields, {}, {}, count, limit};
    }
    static TrailerError too_large(std::uint64_t bytes, std::uint64_t limit) {
        return {Kind::TooLarge, {}, {}, bytes, limit};
    }
    static TrailerError invalid_limits(std::string reason) {
        return {Kind::InvalidLimits, {}, std::move(reason), 0, 0};
    }

    std::string display() const;
    friend bool operator==(const TrailerError&, const TrailerError&) = default;
};

// A header block that passed validate().
class Trailers {
public:
    // Checks, in order: forbidden names (first one wins), the field count,
    // the saturated sum of name and value lengths.
    static Result<Trailers, TrailerError> validate(HeaderBlock block, std::uint64_t max_fields = kMaxTrailerFields,
                                                  std::uint64_t max_bytes = kMaxTrailerBytes);

    const HeaderBlock& block() const& noexcept { return block_; }
    HeaderBlock into_block() && noexcept { return std::move(block_); }

private:
    explicit Trailers(HeaderBlock block) : block_(std::move(block)) {}
    HeaderBlock block_;
};

}  // namespace tarnwick::http
