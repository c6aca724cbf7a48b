#include "connection/http1_parser.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <boost/beast/http/error.hpp>

#include "base/ascii.hpp"
#include "connection/canonical_request.hpp"
#include "http/trailers.hpp"

namespace tarnwick::connection {

namespace beast_http = boost::beast::http;

// The fields a head's list makes room for with its first.
constexpr std::size_t kFieldsAtOnce = 16;
// The bytes of values the head's values make room for when they first
// outgrow a string's inline room.
constexpr std::size_t kValuesAtOnce = 256;

std::uint16_t ParseFailure::status() const noexcept {
    switch (kind) {
        case Kind::HeadTooLarge:
        case Kind::TooManyHeaders: return 431;
        case Kind::UnsupportedVersion: return 505;
        case Kind::NotImplemented: return 501;
        case Kind::Head:
        case Kind::Body:
        case Kind::Trailers: break;
    }
    return 400;
}

Http1Parser::Http1Parser(std::size_t head_limit, std::size_t max_headers)
    : head_limit_(head_limit), max_headers_(max_headers) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(head_limit, UINT32_MAX)));
    body_limit(boost::none);
}

void Http1Parser::fail(ParseFailure::Kind kind, std::string text, error_code& ec) {
    if (!failure_) failure_ = ParseFailure{kind, std::move(text)};
    ec = beast_http::error::bad_value;
}

namespace {

// The request line ends with a bare LF instead of CRLF: its first CR or LF
// is an LF (an LF after a bare CR is not the request line's).
bool request_line_ends_with_bare_lf(std::string_view input) {
    const std::size_t eol = input.find_first_of("\r\n");
    return eol != std::string_view::npos && input[eol] == '\n';
}

// The request line's version (its third part, after method SP target SP) is
// well-formed ("HTTP/" DIGIT "." DIGIT) but neither 1.0 nor 1.1. The line ends
// at its first CR or LF: bytes after a bare CR belong to no version, so the
// answer never depends on how much of the head has arrived.
bool has_unsupported_version(std::string_view input) {
    const std::size_t eol = input.find_first_of("\r\n");
    const std::string_view line = input.substr(0, eol == std::string_view::npos ? input.size() : eol);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    const std::string_view v = line.substr(sp2 + 1);
    return v.size() == 8 && v.substr(0, 5) == "HTTP/" && ascii::is_digit(ascii::byte(v[5])) && v[6] == '.' &&
           ascii::is_digit(ascii::byte(v[7])) && v != "HTTP/1.0" && v != "HTTP/1.1";
}

constexpr std::string_view kConflictingFraming = "conflicting Transfer-Encoding and Content-Length";
constexpr std::string_view kConflictingLengths = "conflicting Content-Length headers";

// Whether the field whose name starts at `name` in `input` goes on over an
// obsolete line fold (its line is followed by one that starts with SP/HTAB).
bool folded(std::string_view input, const char* name) {
    const std::less<const char*> before;
    if (before(name, input.data()) || !before(name, input.data() + input.size())) return false;
    const std::string_view rest = input.substr(static_cast<std::size_t>(name - input.data()));
    const std::size_t eol = rest.find('\n');
    return eol != std::string_view::npos && eol + 1 < rest.size() && (rest[eol + 1] == ' ' || rest[eol + 1] == '\t');
}

}  // namespace

void Http1Parser::refuse_overlong(std::string_view pending) {
    if (failure_) return;
    // With the chunk line complete, only the last chunk's trailer section can
    // be what does not fit.
    if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);
    if (pending.find('\n') != std::string_view::npos)
        failure_ = ParseFailure{ParseFailure::Kind::Trailers, "trailer section is too large"};
    else
        failure_ = ParseFailure{ParseFailure::Kind::Body, "chunk line is too long"};
}

void Http1Parser::fail_from(const error_code& ec, std::string_view input) {
    if (failure_) return;
    using E = beast_http::error;
    const bool in_head = !is_header_done();
    if (!in_head) {
        if (ec == E::bad_chunk || ec == E::bad_chunk_extension) {
            failure_ = ParseFailure{ParseFailure::Kind::Body, "malformed chunk line"};
            return;
        }
        std::string text;
        if (ec == E::bad_content_length || ec == E::multiple_content_length) {
            text = http::TrailerError::forbidden_field("content-length").display();
        } else if (ec == E::bad_transfer_encoding) {
            text = http::TrailerError::forbidden_field("transfer-encoding").display();
        } else {
            text = ec == E::header_limit ? "trailer section is too large" : "invalid trailer section";
        }
        failure_ = ParseFailure{ParseFailure::Kind::Trailers, std::move(text)};
        return;
    }
    ParseFailure::Kind kind = ParseFailure::Kind::Head;
    std::string text;
    if (ec == E::bad_method) {
        text = "invalid HTTP method";
    } else if (ec == E::bad_target) {
        text = "invalid request target";
    } else if (ec == E::bad_version) {
        // A supported version before a bare LF: the line ending is the fault.
        if (request_line_ends_with_bare_lf(input)) {
            text = "invalid line ending";
        } else if (has_unsupported_version(input)) {
            kind = ParseFailure::Kind::UnsupportedVersion;
            text = "unsupported HTTP version";
        } else {
            text = "invalid HTTP version";
        }
    } else if (ec == E::bad_field) {
        text = "invalid header name";
    } else if (ec == E::bad_value) {
        text = "invalid header value";
    } else if (ec == E::bad_line_ending) {
        text = "invalid line ending";
    } else if (ec == E::header_limit) {
        kind = ParseFailure::Kind::HeadTooLarge;
        text = "message head is too large";
    } else if (ec == E::multiple_content_length) {
        text = kConflictingLengths;
    } else if (ec == E::bad_content_length) {
        text = transfer_encoding_ ? kConflictingFraming : "invalid content-length";
    } else if (ec == E::bad_transfer_encoding) {
        text = content_length_field_ ? kConflictingFraming : "invalid transfer-encoding";
    } else if (ec == E::bad_obs_fold) {
        text = "invalid header folding";
    } else {
        text = "invalid message head";
    }
    failure_ = ParseFailure{kind, std::move(text)};
}

std::size_t Http1Parser::feed(std::string_view bytes, const SharedBytes* block) {
    if (failure_ || is_done()) return 0;
    const bool head_before = is_header_done();
    // Once Beast has read the last chunk's line it reads that line again on
    // every later call, taking 5 bytes ("\r\n0\r\n") for granted. An empty
    // body's last chunk line ("0\r\n") is shorter. A body that starts with
    // "0" can neither end nor yield a byte in fewer than 5 bytes, so such
    // input waits for more.
    if (head_before && chunked() && !chunk_read_ && bytes.size() < 5 && bytes.substr(0, 1) == "0") return 0;
    error_code ec;
    // A feed that completes the head stops there: body bytes read with the
    // head stay in the caller's buffer, to go on with the rest of the body
    // as slices of one block, instead of being copied out here on their own.
    eager(head_before);
    if (!head_before) {
        // Beast limits each call, not the whole head, and allows its limit
        // again for the fields after the request line: it is shown no byte
        // past the head's room, so what it reads of a head never depends on
        // where earlier feeds ended.
        const std::size_t room = head_limit_ - head_bytes_;
        bytes = bytes.substr(0, room);
        header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(room, UINT32_MAX)));
    }
    input_ = bytes;
    block_ = block;
    std::size_t used = put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    input_ = {};
    block_ = nullptr;
    if (!head_before) {
        head_bytes_ += used;
        // A head that fills its room without ending is too large.
        if (!is_header_done() && (!ec || ec == beast_http::error::need_more) &&
            head_bytes_ + (bytes.size() - used) >= head_limit_) {
            failure_ = ParseFailure{ParseFailure::Kind::HeadTooLarge, "message head is too large"};
            return used;
        }
    }
    if (ec == beast_http::error::need_more) return used;
    // A well-formed version that ends the input is not settled yet while the
    // head has room for more: the byte after it decides between 505 (CR), a
    // bare-LF line ending and an invalid version, whatever the reads' sizes.
    // Beast reads the request line afresh on the next call.
    if (ec == beast_http::error::bad_version && !head_before && head_bytes_ + bytes.size() < head_limit_ &&
        bytes.find_first_of("\r\n") == std::string_view::npos && has_unsupported_version(bytes))
        return used;
    if (ec) fail_from(ec, bytes);
    return used;
}

void Http1Parser::on_request_impl(verb, string_view method, string_view target, int version, error_code& ec) {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version >= 11 ? http::HttpVersion::Http11 : http::HttpVersion::Http10;
}

void Http1Parser::on_response_impl(int, string_view, int, error_code& ec) {
    ec = beast_http::error::bad_method;
}

void Http1Parser::on_field_impl(field f, string_view name, string_view value, error_code& ec) {
    const std::string_view v(value.data(), value.size());
    if (is_header_done()) {
        // Trailer section: kept apart, never consulted for framing.
        if (!trailers_) trailers_.emplace();
        trailers_->push_back({http::HeaderName(std::string_view(name.data(), name.size())), SharedBytes::copy(v)});
        return;
    }
    if (fields_.size() >= max_headers_) return fail(ParseFailure::Kind::TooManyHeaders, "too many headers", ec);
    // Room for a browser's dozen fields at once: grown field by field, the
    // list would be made anew (with every field moved) five times.
    if (fields_.capacity() == 0) fields_.reserve(std::min(kFieldsAtOnce, max_headers_));
    // Folding is never undone for framing: a fold there is a smuggling attempt.
    if ((f == field::content_length || f == field::transfer_encoding) && folded(input_, name.data()))
        return fail(ParseFailure::Kind::Head, "obsolete line folding in a framing field", ec);

    switch (f) {
        case field::content_length:
            content_length_field_ = true;
            // One bare decimal per field; a list ("5, 5") is refused.
            if (v.empty()) return fail(ParseFailure::Kind::Head, "invalid content-length", ec);
            for (char c : v)
                if (!ascii::is_digit(ascii::byte(c))) return fail(ParseFailure::Kind::Head, "invalid content-length", ec);
            break;
        case field::transfer_encoding:
            transfer_encoding_ = true;
            http::header_block::for_each_list_element(v, [&](std::string_view element) {
                const std::string_view coding = ascii::trim_sp_htab(element);
                if (coding.empty()) return true;
                // A coding is a bare token: only chunked is decoded, and it
                // takes no parameters, so one with any is refused, not
                // read past.
                if (!ascii::is_token(coding)) codings_malformed_ = true;
                codings_.push_back(ascii::to_lower(coding));
                return true;
            });
            break;
        case field::connection:
            http::header_block::for_each_list_element(v, [&](std::string_view element) {
                const std::string_view token = ascii::trim_sp_htab(element);
                if (ascii::equals_ignore_case(token, "close")) close_requested_ = true;
                if (ascii::equals_ignore_case(token, "keep-alive")) keep_alive_requested_ = true;
                if (ascii::equals_ignore_case(token, "upgrade")) connection_upgrade_ = true;
                return true;
            });
            break;
        case field::upgrade:
            upgrade_field_ = true;
            break;
        case field::expect:
            // The first field decides, read as the pipeline reads it: a later
            // one must not have "100 Continue" sent for an expectation the
            // pipeline never saw.
            if (std::exchange(expect_seen_, true)) break;
            expect_continue_ = request::is_visible_text(v) && is_100_continue(ascii::trim_sp_htab(v));
            break;
        default:
            break;
    }
    value_spans_.emplace_back(values_.size(), v.size());
    // Values that outgrow the string's inline room get room for most heads'
    // values at once, not a doubling for each few fields.
    if (values_.capacity() - values_.size() < v.size())
        values_.reserve(std::max(values_.capacity() * 2, values_.size() + v.size() + kValuesAtOnce));
    values_.append(v);
    fields_.emplace_back(http::HeaderName(std::string_view(name.data(), name.size())), SharedBytes());
}

void Http1Parser::on_header_impl(error_code& ec) {
    // Values share one buffer.
    SharedBytes all(std::move(values_));
    for (std::size_t i = 0; i < fields_.size(); ++i)
        fields_[i].value = all.slice(value_spans_[i].first, value_spans_[i].second);
    value_spans_.clear();

    if (transfer_encoding_) {
        if (content_length_field_) return fail(ParseFailure::Kind::Head, std::string(kConflictingFraming), ec);
        if (version_ == http::HttpVersion::Http10)
            return fail(ParseFailure::Kind::Head, "transfer-encoding on an HTTP/1.0 request", ec);
        std::size_t chunked_count = 0;
        for (const auto& c : codings_) chunked_count += (c == "chunked");
        if (codings_malformed_ || codings_.empty() || codings_.back() != "chunked" || chunked_count != 1 || !chunked())
            return fail(ParseFailure::Kind::Head, "invalid transfer-encoding", ec);
        // Only chunked is decoded: a body under any other coding would reach
        // the service still coded.
        if (codings_.size() != 1) return fail(ParseFailure::Kind::NotImplemented, "unsupported transfer coding", ec);
        framing_ = BodyFraming::Chunked;
    } else if (auto len = content_length(); len) {
        content_length_ = *len;
        framing_ = *len > 0 ? BodyFraming::ContentLength : BodyFraming::None;
    }
    if (version_ != http::HttpVersion::Http11) expect_continue_ = false;
}

std::size_t Http1Parser::on_body_impl(string_view body, error_code&) {
    if (!body.empty()) {
        const std::string_view piece(body.data(), body.size());
        // std::less: the block and a piece Beast copied may be unrelated arrays.
        const std::less<const char*> before;
        if (block_ && !before(piece.data(), block_->data()) &&
            !before(block_->data() + block_->size(), piece.data() + piece.size())) {
            data_.push_back(block_->slice(static_cast<std::size_t>(piece.data() - block_->data()), piece.size()));
        } else {
            data_.push_back(SharedBytes::copy(piece));
        }
        data_bytes_ += body.size();
    }
    return body.size();
}

std::size_t Http1Parser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
    return on_body_impl(body, ec);
}

void Http1Parser::on_finish_impl(error_code&) {}

}  // namespace tarnwick::connection
