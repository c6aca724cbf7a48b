// One request message read with Beast's tokeniser, plus the guards the
// tokeniser lacks: a field-count limit on the head, a head-size ceiling,
// Transfer-Encoding whose last coding must be chunked (and chunked once, never
// on HTTP/1.0), Content-Length only as one bare decimal, and trailer fields
// kept apart from the head so they cannot change framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/container/small_vector.hpp>

#include "base/shared_bytes.hpp"
#include "connection/http1_engine.hpp"
#include "http/header_block.hpp"
#include "http/http_version.hpp"

namespace tarnwick::connection {

// Why a message could not be read.
struct ParseFailure {
    enum class Kind : std::uint8_t {
        Head,                // the head is malformed or refused: status 400
        HeadTooLarge,        // the head outgrew the buffer ceiling: status 431
        TooManyHeaders,      // more fields than allowed: status 431
        UnsupportedVersion,  // a well-formed version other than 1.0 and 1.1: status 505
        NotImplemented,      // a transfer coding other than chunked: status 501
        Body,                // the body's chunk framing is broken
        Trailers,            // the trailer section is refused
    };
    Kind kind = Kind::Head;
    std::string text;

    // The status of the response sent before closing (Head kinds only).
    std::uint16_t status() const noexcept;
    bool in_body() const noexcept { return kind == Kind::Body || kind == Kind::Trailers; }
};

class Http1Parser final : public boost::beast::http::basic_parser<true> {
public:
    // head_limit: most bytes in a head; max_headers: most fields in a head.
    Http1Parser(std::size_t head_limit, std::size_t max_headers);

    // Feeds bytes; returns how many were consumed (a feed that ends the head
    // consumes no body byte after it). Consumed body bytes are
    // copied out (take_data), or shared as slices of `block` when they lie in
    // it. On failure, failure() says why.
    std::size_t feed(std::string_view bytes, const SharedBytes* block = nullptr);

    const std::optional<ParseFailure>& failure() const noexcept { return failure_; }
    // A head refused while it completed (Transfer-Encoding rules) is not done.
    bool head_done() const noexcept { return is_header_done() && (!failure_ || failure_->in_body()); }
    // Records that a body step of `pending` bytes was consumed not at all: a
    // chunk line or a trailer section longer than any step can complete.
    void refuse_overlong(std::string_view pending);
    bool message_done() const noexcept { return is_done() && !failure_; }

    // Head, valid once head_done().
    const std::string& method() const noexcept { return method_; }
    const std::string& target() const noexcept { return target_; }
    http::HttpVersion version() const noexcept { return version_; }
    std::vector<http::HeaderField> take_fields() { return std::move(fields_); }
    // The head's fields go into `list` (emptied first): the room of an
    // earlier request's list is used again instead of a list made anew.
    void reuse_fields(std::vector<http::HeaderField>&& list) noexcept {
        fields_ = std::move(list);
        fields_.clear();
    }
    // The same, for the request to take by a move (a long target then needs
    // no copy of its own).
    std::string&& take_method() noexcept { return std::move(method_); }
    std::string&& take_target() noexcept { return std::move(target_); }
    BodyFraming framing() const noexcept { return framing_; }
    std::optional<std::uint64_t> declared_length() const noexcept { return content_length_; }
    bool wants_close() const noexcept { return close_requested_; }
    bool wants_keep_alive() const noexcept { return keep_alive_requested_; }
    bool connection_upgrade() const noexcept { return connection_upgrade_; }
    bool has_upgrade_field() const noexcept { return upgrade_field_; }
    // The head asks for another protocol: Connection: upgrade with an
    // Upgrade field, or CONNECT.
    bool asks_upgrade() const noexcept {
        // As a view: a method of another length is told apart by its size.
        return (connection_upgrade_ && upgrade_field_) || std::string_view(method_) == "CONNECT";
    }
    bool expects_continue() const noexcept { return expect_continue_; }

    // Body: data consumed since the last take (in order), and the trailer
    // fields once the message is done.
    std::vector<SharedBytes> take_data() { return std::exchange(data_, {}); }
    std::uint64_t data_bytes() const noexcept { return data_bytes_; }
    std::optional<std::vector<http::HeaderField>> take_trailers() { return std::exchange(trailers_, std::nullopt); }

private:
    using field = boost::beast::http::field;
    using verb = boost::beast::http::verb;
    using string_view = boost::beast::string_view;

    void on_request_impl(verb, string_view method, string_view target, int version, error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code& ec) override;
    void on_field_impl(field f, string_view name, string_view value, error_code& ec) override;
    void on_header_impl(error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override { chunk_read_ = true; }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
    void on_finish_impl(error_code& ec) override;

    void fail(ParseFailure::Kind kind, std::string text, error_code& ec);
    void fail_from(const error_code& ec, std::string_view input);

    std::size_t head_limit_;
    std::size_t max_headers_;
    std::size_t head_bytes_ = 0;
    std::string_view input_;  // the bytes of the put() in progress
    const SharedBytes* block_ = nullptr;  // where body bytes of that put() may be shared from

    std::string method_;
    std::string target_;
    http::HttpVersion version_ = http::HttpVersion::Http11;
    std::vector<http::HeaderField> fields_;
    std::string values_;  // every head value, sliced once the head is done
    // Where each value lies in values_, with room for most heads' fields in
    // the parser itself.
    boost::container::small_vector<std::pair<std::size_t, std::size_t>, 16> value_spans_;
    std::vector<std::string> codings_;  // transfer codings, lower case, in order
    bool codings_malformed_ = false;    // a coding that is not a token (parameters included)
    bool transfer_encoding_ = false;
    bool content_length_field_ = false;
    BodyFraming framing_ = BodyFraming::None;
    std::optional<std::uint64_t> content_length_;
    bool close_requested_ = false;
    bool keep_alive_requested_ = false;
    bool connection_upgrade_ = false;
    bool upgrade_field_ = false;
    bool expect_seen_ = false;
    bool expect_continue_ = false;

    bool chunk_read_ = false;  // a chunk line was read whole
    std::vector<SharedBytes> data_;
    std::uint64_t data_bytes_ = 0;
    std::optional<std::vector<http::HeaderField>> trailers_;
    std::optional<ParseFailure> failure_;
};

}  // namespace tarnwick::connection
