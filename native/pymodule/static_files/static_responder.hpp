// The static responder for Python: one static-file request answered from a
// confined root without a running server. The answer is a plain value that
// the Python Response is made from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/body_source.hpp"
#include "pymodule/python.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::py {

using TextPair = std::pair<std::string, std::string>;

// The arguments of StaticResponder.respond, converted.
struct StaticRespondArgs {
    std::string method;
    std::string target;
    std::vector<TextPair> headers;  // the request headers as given (dict items)
    bool has_body = false;
    std::optional<std::vector<std::string>> index_pages;
    std::optional<std::vector<TextPair>> mime_overrides;  // ".ext" key to content type
    std::optional<std::string> default_content_type;
    std::vector<TextPair> extra_response_headers;
};

// Converts the arguments in parameter order; the first of a wrong type
// raises TypeError naming it.
StaticRespondArgs static_respond_args(PyObject* args, PyObject* kwargs);

// What the responder answers.
struct StaticReply {
    struct Empty {};
    std::uint16_t status = 200;
    // A map with exact, case-sensitive keys: setting an existing key replaces its value.
    std::vector<TextPair> headers;
    // Sent after the map; not part of it.
    std::vector<TextPair> extra_headers;
    std::variant<Empty, std::string, http::BodySource> body;

    // The value under exactly this key, or none.
    const std::string* header(std::string_view name) const noexcept;
    void set_header(std::string_view name, std::string value);
};

// Answers one request under root. Refusals of the request raise ValueError;
// file-system failures raise RuntimeError.
StaticReply respond_static(const staticfiles::SecureRoot& root, const StaticRespondArgs& request);

// The override key of a path: "." and the ASCII lower-cased text after the
// last "." of its last segment; "" when that segment has no ".".
std::string extension_key(std::string_view path);
// The compact listing page of the entries, in the order given.
std::string static_listing_page(const std::vector<staticfiles::ListingEntry>& entries);

}  // namespace tarnwick::py
