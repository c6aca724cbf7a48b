// The service of a server without a Python handler: GET and HEAD of files
// inside a secure root, a redirect that adds the trailing slash to a
// directory, index pages, directory listings and short plain-text errors.
// It is shared read-only by every connection; each call works synchronously
// on the calling thread, never reads file contents (the response body
// streams them later) and completes the first time it is run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/emitter.hpp"
#include "http/body_source.hpp"
#include "http/header_block.hpp"
#include "http/service.hpp"
#include "staticfiles/planner.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::staticfiles {

// What an error response of the responder carries.
enum class ErrorPolicy : std::uint8_t {
    Minimal = 0,  // a one-line text body with "content-type" "text/plain; charset=utf-8"
    Empty = 1,    // neither body nor content type
};

using HeaderPair = std::pair<std::string, std::string>;

// An error response's text and the digits of its length, made once per status.
struct ErrorText {
    SharedBytes body;
    SharedBytes length;

    // text: of static storage (a literal), shared as it stands.
    static ErrorText of(std::string_view text);
};

class StaticResponder final : public http::Service {
public:
    StaticResponder(SecureRoot root, std::string default_content_type, std::vector<HeaderPair> extra_response_headers,
                    std::uint64_t max_listing_entries, std::uint64_t max_listing_response_bytes,
                    ErrorPolicy error_policy, std::optional<events::EventEmitter> emitter = std::nullopt);

    // One request to one result: a response, or an internal ServiceError.
    // Its body reader is released before it returns (an unread body is
    // dropped, not read).
    http::ServiceResult respond(http::ServiceRequest&& request) const;
    // The service interface: respond, complete at once.
    boost::asio::awaitable<http::ServiceResult> call(http::ServiceRequest request) override;
    bool answers_at_once() const noexcept override { return true; }
    http::ServiceResult answer_now(const http::CanonicalRequestHead& head) override { return respond_head(head); }

    // An opened file planned against the request's conditional and range headers.
    http::ServiceResult respond_file(OpenedFile&& file, bool is_head, const http::HeaderBlock& headers) const;
    // The page of a directory without an index, with the extra headers.
    http::ServiceResult listing_response(const ResolvedDirectory& dir, bool is_head) const;

    // Appends each configured header whose name the plan does not hold yet
    // (compared ignoring ASCII case against the names present before).
    static void apply_extra_headers(std::span<const HeaderPair> extra, ResponsePlan& plan);
    // The validated, finalised response of a plan and its body source.
    static http::ServiceResult finish_response(ResponsePlan plan, http::BodySource body, bool is_head);
    // A short error: the text body under the minimal policy, "allow" when asked.
    static http::ServiceResult error_response(ErrorPolicy policy, std::uint16_t status, const ErrorText& text,
                                              bool is_head, bool allow);

    const SecureRoot& root() const noexcept { return root_; }
    const std::string& default_content_type() const noexcept { return default_content_type_; }
    std::span<const HeaderPair> extra_response_headers() const noexcept { return extra_response_headers_; }
    std::uint64_t max_listing_entries() const noexcept { return max_listing_entries_; }
    std::uint64_t max_listing_response_bytes() const noexcept { return max_listing_response_bytes_; }
    ErrorPolicy error_policy() const noexcept { return error_policy_; }

private:
    http::ServiceResult respond_head(const http::CanonicalRequestHead& head) const;
    http::ServiceResult respond_directory(const http::CanonicalRequestHead& head, const ResolvedDirectory& dir,
                                          bool is_head) const;
    http::ServiceResult error(std::uint16_t status, bool is_head) const;
    // A whole-file answer with fields kept from an earlier one.
    static http::ServiceResult kept_file_response(const http::HeaderBlock& kept, OpenedFile&& file, bool is_head);
    // A resolution that ran out of descriptors or memory: reported, then 503.
    http::ServiceResult exhausted(const FsError& error, bool is_head) const;

    std::string default_content_type_;
    // Whether it is a field value as it stands (no check per response then).
    bool default_content_type_valid_ = false;
    // Its bytes, shared by every response that has it.
    SharedBytes default_content_type_bytes_;
    // The configured extra headers' values, in bytes.
    std::size_t extra_values_bytes_ = 0;
    // No configured header is hop-by-hop: a file response is then made normalised.
    bool extra_headers_end_to_end_ = false;
    std::vector<HeaderPair> extra_response_headers_;
    SecureRoot root_;
    std::uint64_t max_listing_entries_;
    std::uint64_t max_listing_response_bytes_;
    ErrorPolicy error_policy_;
    std::optional<events::EventEmitter> emitter_;  // none: the process-wide default
    // Names this responder's kept file fields (a copy's configuration, and so its fields, are the same).
    std::uint64_t cache_owner_;
};

}  // namespace tarnwick::staticfiles
