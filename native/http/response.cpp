/*
 * Brings a response into its final form: the body is settled, hop-by-hop fields are stripped, and
 * any content-length is made to agree with the body. ResponseBuilder gathers the fields and build
 * joins them to a status and a body; finalize then takes the response over and normalizes it once.
 * Failures travel as ResponseError values, which can be worded for display or for debugging.
 * Reason phrases come from a table indexed at compile time.
 */
#include "http/response.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/decimal.hpp"

namespace tarnwick::http {

namespace {

constexpr std::string_view kContentLength = "content-length";

// Statuses whose body is dropped whatever was supplied. They also end up without a content-length,
// except a 304 that declared the matching one.
bool never_has_body(std::uint16_t status) noexcept {
    return (status >= 100 && status <= 199) || status == 204 || status == 205 || status == 304;
}

// Digits only, with one optional leading "+".
std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept {
    // Removes one sign at most: "+12" is parsed as "12", while "++12" still hands a "+" to the
    // decimal parser.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    auto n = parse_decimal_u64(value);
    if (!n) return std::nullopt;
    return n.value();
}

struct Phrase {
    std::uint16_t status;
    std::string_view text;
};

// A new row needs the array size raised with it and a status from 100 to 599. Row order does not
// matter, but with a repeated status the later row would win. The index below stores positions in
// one byte, which limits the table to 255 rows.
constexpr std::array<Phrase, 62> kPhrases = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

// Each status's place in kPhrases plus one (zero: no phrase), at status - 100:
// every response looks its phrase up once, without a search.
constexpr std::uint16_t kFirstStatus = 100;
// For example 404 is row 26, so slot 304 holds 27. The shift by one keeps row 0, status 100, apart
// from the zero that means no phrase.
constexpr std::array<std::uint8_t, 500> kPhraseIndex = [] {
    std::array<std::uint8_t, 500> index{};
    for (std::size_t i = 0; i < kPhrases.size(); ++i)
        index[kPhrases[i].status - kFirstStatus] = static_cast<std::uint8_t>(i + 1);
    return index;
}();

}  // namespace

// ---- ResponseError ----

std::string ResponseError::display() const {
    switch (kind) {
        case Kind::InvalidStatus: return fmt::format("invalid status code: {}", status);
        // Qualified because the member function of the same name hides the free ones here.
        case Kind::InvalidHeader: return fmt::format("invalid header: {}", http::display(field_error));
        case Kind::ForbiddenFramingHeader: return fmt::format("forbidden framing header: {}", name);
        case Kind::BodyAlreadyConsumed: return "response body already consumed";
        case Kind::ContentLengthMismatch:
            return fmt::format("content-length mismatch: declared {}, actual {}", declared, actual);
        case Kind::FileStreamLimit: return "file stream admission limit reached";
    }
    return {};
}

std::string ResponseError::debug() const {
    switch (kind) {
        case Kind::InvalidStatus: return fmt::format("InvalidStatus({})", status);
        case Kind::InvalidHeader: return fmt::format("InvalidHeader({})", debug_name(field_error));
        case Kind::ForbiddenFramingHeader: return fmt::format("ForbiddenFramingHeader(\"{}\")", name);
        case Kind::BodyAlreadyConsumed: return "BodyAlreadyConsumed";
        case Kind::ContentLengthMismatch:
            // Doubled braces print as single ones: declared 5 and actual 3 give
            // "ContentLengthMismatch { declared: 5, actual: 3 }".
            return fmt::format("ContentLengthMismatch {{ declared: {}, actual: {} }}", declared, actual);
        case Kind::FileStreamLimit: return "FileStreamLimit";
    }
    return {};
}

// ---- ResponseBody ----

std::optional<std::uint64_t> ResponseBody::length() const noexcept {
    // An empty result means the length is unknown, which only a stream's declared_length may bring
    // about here; an omitted body still reports the length of what it stands for.
    switch (kind()) {
        case Kind::Empty: return 0;
        case Kind::Bytes: return as_bytes()->size();
        case Kind::File: return as_file()->length();
        case Kind::Stream: return as_stream()->declared_length;
        case Kind::Omitted: return as_omitted()->length;
    }
    return 0;
}

// ---- CanonicalResponse ----

Result<CanonicalResponse, ResponseError> CanonicalResponse::finalize(bool head_only) && {
    // Consumed: whatever happens below, the caller's response is released here.
    CanonicalResponse r = std::move(*this);
    // Emptied by hand, because a move need not leave its source without a body.
    body.reset();
    if (auto done = r.normalize(head_only); !done) return Err{std::move(done).error()};
    return r;
}

Result<void, ResponseError> CanonicalResponse::normalize(bool head_only) {
    CanonicalResponse& r = *this;
    // The first successful run settles everything, so a later call changes nothing, even with
    // another head_only.
    if (r.normalized) return {};

    // Taken before the body is replaced below, so a head-only response can still announce the full
    // size. No body counts as length 0, unlike a stream of unknown length, which has none.
    const std::optional<std::uint64_t> length = r.body ? r.body->length() : std::optional<std::uint64_t>(0);
    const bool bodiless = never_has_body(r.status);

    if (head_only) {
        // A 200 with 1234 bytes becomes an omitted body of length 1234 and still gets
        // "content-length: 1234". With an unknown length there is nothing to announce, so the body
        // is simply empty.
        if (bodiless || !length) r.body = ResponseBody::empty();
        else r.body = ResponseBody::omitted(*length);
    }
    if (bodiless) r.body = ResponseBody::empty();

    r.headers.strip_hop_by_hop();

    // A 205 is refused for carrying the field at all, even with value 0; the other bodiless
    // statuses just lose it further down.
    if (r.status == 205 && r.headers.contains(kContentLength))
        return Err{ResponseError::forbidden_framing_header(std::string(kContentLength))};

    std::optional<std::uint64_t> kept_304;
    // A 304 keeps its declared length only when it equals the supplied body's: 1234 against a
    // 1234-byte body stays, 1234 against an empty body is dropped without an error. A failed
    // unique lookup is an error.
    if (r.status == 304 && length) {
        auto unique = r.headers.get_unique(kContentLength);
        if (!unique) return Err{ResponseError::forbidden_framing_header(std::string(kContentLength))};
        if (const SharedBytes* v = unique.value()) {
            const auto declared = parse_content_length(v->view());
            if (declared && *declared == *length) kept_304 = declared;
        }
    }

    std::optional<std::uint64_t> content_length;
    // For other statuses the body's length overrides the handler's field: a declared 10 over 7
    // bytes is sent as 7. A stream of unknown length gets no field.
    if (r.status == 304) content_length = kept_304;
    else if (!bodiless) content_length = length;
    // Owns the characters that text views, so it must outlive the uses below. The 0 is only a
    // filler; without a content_length the text is never used.
    const fmt::format_int digits(content_length.value_or(0));
    const std::string_view text(digits.data(), digits.size());
    // A response that already ends with its one right length field (as the
    // server's own file responses do) is as this would make it.
    if (!content_length || !r.headers.last_is_only(kContentLength, text)) {
        // Clears every copy first, so the push leaves exactly one field, in last place.
        r.headers.remove_all(kContentLength);
        // Digits under a valid name: nothing to check.
        if (content_length) r.headers.push(HeaderName::known(kContentLength), SharedBytes::copy(text));
    }

    // Set only on the success path; the error returns above leave it false.
    r.normalized = true;
    return {};
}

// ---- ResponseBuilder ----

Result<ResponseBuilder, ResponseError> ResponseBuilder::header(std::string_view name, std::string_view value) && {
    // The builder is consumed even on failure: a refused field drops the ones added before it.
    ResponseBuilder b = std::move(*this);
    if (auto added = b.headers.try_append(name, value); !added) return Err{ResponseError::invalid_header(added.error())};
    return b;
}

Result<CanonicalResponse, ResponseError> ResponseBuilder::build(ResponseBody body) && {
    ResponseBuilder b = std::move(*this);
    // A missing status is reported as invalid status 0. The body and length rules are not applied
    // here but in finalize.
    if (!b.status) return Err{ResponseError::invalid_status(0)};
    return CanonicalResponse(*b.status, std::move(b.headers), std::move(body));
}

namespace response {

std::optional<std::string_view> reason_phrase(std::uint16_t status) noexcept {
    if (status < kFirstStatus) return std::nullopt;
    const std::size_t slot = status - kFirstStatus;
    // Slots run from 0 to 499: 599 is looked up and finds zero, while 600 gives slot 500 and is
    // turned away before the read.
    if (slot >= kPhraseIndex.size()) return std::nullopt;
    const std::uint8_t at = kPhraseIndex[slot];
    if (at == 0) return std::nullopt;
    return kPhrases[at - 1].text;
}

}  // namespace response

}  // namespace tarnwick::http
