// The static responder for Python: method, target and body checks, confined
// resolution, index pages, trailing-slash redirects, compact listings,
// planned file bodies, content-type overrides and response settings.
#include "pymodule/static_files/static_responder.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/runtime_config.hpp"
#include "http/header_block.hpp"
#include "pymodule/args.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/static_files/static_common.hpp"
#include "staticfiles/listing.hpp"
#include "staticfiles/mime.hpp"
#include "staticfiles/planner.hpp"

namespace tarnwick::py {
namespace {

using staticfiles::PathErrorKind;
using staticfiles::ResolvedResource;

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::size_t kMaxListEntries = 4096;
constexpr std::uint64_t kMaxExtraHeaders = 32;
constexpr std::uint64_t kMaxExtraHeaderBytes = 8192;

[[noreturn]] void invalid_target(std::string_view reason) {
    throw_builtin(BuiltinError::ValueError, fmt::format("Invalid request target: {}", reason));
}

[[noreturn]] void runtime_failure(std::string_view what, std::string_view detail) {
    throw_builtin(BuiltinError::RuntimeError, fmt::format("{}{}", what, detail));
}

// ---------------------------------------------------------------- argument conversion

std::vector<TextPair> str_dict(PyObject* o, const char* arg) {
    if (!PyDict_Check(o)) throw_wrong_type(arg, "dict", o);
    std::vector<TextPair> items;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) items.emplace_back(to_str(key, arg), to_str(value, arg));
    return items;
}

std::optional<std::string> optional_str(PyObject* o, const char* arg) {
    if (is_none(o)) return std::nullopt;
    return to_str(o, arg);
}

std::vector<TextPair> str_pairs(PyObject* o, const char* arg) {
    std::vector<TextPair> pairs;
    for (const PyRef& item : sequence_items(o, arg)) {
        if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) throw_wrong_type(arg, "(str, str) pairs", o);
        pairs.emplace_back(to_str(PyTuple_GetItem(item.get(), 0), arg), to_str(PyTuple_GetItem(item.get(), 1), arg));
    }
    return pairs;
}

// ---------------------------------------------------------------- replies

StaticReply plain_text_response(std::uint16_t status, std::string_view reason) {
    StaticReply reply;
    reply.status = status;
    reply.set_header("content-type", "text/plain; charset=utf-8");
    reply.body = std::string(reason);
    return reply;
}

StaticReply forbidden() { return plain_text_response(403, "Forbidden"); }

StaticReply response_from_plan(const staticfiles::ResponsePlan& plan, http::BodySource body) {
    StaticReply reply;
    reply.status = plan.status;
    for (const auto& [name, value] : plan.headers) reply.set_header(name, value);
    reply.body = std::move(body);
    return reply;
}

struct Settings {
    std::string_view default_content_type;
    const std::vector<TextPair>* extra_headers;
};

void apply_response_settings(StaticReply& reply, const Settings& settings) {
    if (reply.status != 200) return;
    if (const std::string* ct = reply.header("content-type"); ct && *ct == kOctetStream)
        reply.set_header("content-type", std::string(settings.default_content_type));
    for (const auto& [name, value] : *settings.extra_headers) {
        bool present = false;
        for (const auto& field : reply.headers) present = present || ascii::equals_ignore_case(field.first, name);
        if (present) continue;
        std::string out = value;
        if (auto parsed = http::header_block::parse_value_owned(value)) {
            const std::string_view trimmed = parsed->view();
            out = utf8::is_valid(trimmed) ? std::string(trimmed) : std::string();
        }
        reply.extra_headers.emplace_back(name, std::move(out));
    }
}

void apply_override(StaticReply& reply, const StaticRespondArgs& request, std::string_view source) {
    if (!request.mime_overrides) return;
    const std::string key = extension_key(source);
    for (const auto& [ext, type] : *request.mime_overrides) {
        if (ext == key) {
            reply.set_header("content-type", type);
            return;
        }
    }
}

struct Request {
    const staticfiles::SecureRoot& root;
    const StaticRespondArgs& args;
    bool is_head;
    staticfiles::ConditionalHeaders conditional;
    Settings settings;
};

// Step F: a file named by the path itself (index false) or an index file.
StaticReply respond_file(const Request& r, staticfiles::ResolvedFile file, std::string_view override_source,
                         bool index) {
    const std::string_view content_type = file.content_type();
    const staticfiles::ResponsePlan plan =
        staticfiles::planner::plan_response(r.is_head, file.status, content_type, r.conditional);
    auto body = std::move(file).into_body(plan);
    if (!body) runtime_failure("body error: ", staticfiles::display(body.error()));
    StaticReply reply = response_from_plan(plan, std::move(body).value());
    if (index) {
        apply_response_settings(reply, r.settings);
        apply_override(reply, r.args, override_source);
    } else {
        apply_override(reply, r.args, override_source);
        apply_response_settings(reply, r.settings);
    }
    return reply;
}

// Step D: index pages, the trailing-slash redirect and the listing.
StaticReply respond_directory(const Request& r, const staticfiles::ResolvedDirectory& dir,
                              const staticfiles::StaticPath& path, std::string_view raw_path,
                              std::string_view query) {
    if (!r.args.index_pages) return forbidden();
    if (raw_path.empty() || raw_path.back() != '/') {
        // The decoded path encoded again, so "%", "?", "#" and spaces in
        // names stay part of the path the redirect names.
        std::string location;
        percent::append_encoded(location, path.decoded_path, percent::is_path_char);
        if (location.empty() || location.back() != '/') location += '/';
        if (!query.empty()) {
            location += '?';
            location += query;
        }
        StaticReply reply;
        reply.status = 301;
        reply.set_header("location", std::move(location));
        return reply;
    }
    for (const std::string& name : *r.args.index_pages) {
        ResolvedResource child = dir.resolve_child(name, r.root);
        if (auto* file = child.file()) return respond_file(r, std::move(*file), name, true);
        if (const auto* error = child.error()) runtime_failure("filesystem resolution failed: ", error->display());
    }
    const staticfiles::StaticPolicy& policy = r.root.policy();
    if (!policy.directory_listing) return forbidden();
    auto entries = dir.list(kMaxListEntries, policy.follow_symlinks, policy.allow_dotfiles);
    if (!entries) runtime_failure("directory listing failed: ", entries.error().display());
    std::string page = static_listing_page(entries.value());

    StaticReply reply;
    reply.set_header("content-type", "text/html; charset=utf-8");
    reply.set_header("x-content-type-options", "nosniff");
    reply.set_header("content-security-policy", "default-src 'none'; base-uri 'none'; form-action 'none'");
    reply.set_header("referrer-policy", "no-referrer");
    if (r.is_head) {
        reply.set_header("content-length", std::to_string(page.size()));
    } else {
        reply.body = std::move(page);
    }
    apply_response_settings(reply, r.settings);
    return reply;
}

}  // namespace

const std::string* StaticReply::header(std::string_view name) const noexcept {
    for (const auto& field : headers)
        if (field.first == name) return &field.second;
    return nullptr;
}

void StaticReply::set_header(std::string_view name, std::string value) {
    for (auto& field : headers) {
        if (field.first == name) {
            field.second = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

StaticRespondArgs static_respond_args(PyObject* args, PyObject* kwargs) {
    PyObject* a[10];
    bind_arguments("respond", args, kwargs,
                   {"method", "target", "headers", "has_body", "remote_addr", "http_version", "index_pages",
                    "mime_overrides", "default_content_type", "extra_response_headers"},
                   2, a);
    StaticRespondArgs out;
    out.method = to_str(a[0], "method");
    out.target = to_str(a[1], "target");
    if (!is_none(a[2])) out.headers = str_dict(a[2], "headers");
    out.has_body = a[3] ? to_bool(a[3], "has_body") : false;
    (void)optional_str(a[4], "remote_addr");   // accepted, no effect
    (void)optional_str(a[5], "http_version");  // accepted, no effect
    if (!is_none(a[6])) {
        std::vector<std::string> names;
        for (const PyRef& item : sequence_items(a[6], "index_pages")) names.push_back(to_str(item.get(), "index_pages"));
        out.index_pages = std::move(names);
    }
    if (!is_none(a[7])) out.mime_overrides = str_dict(a[7], "mime_overrides");
    out.default_content_type = optional_str(a[8], "default_content_type");
    if (!is_none(a[9])) out.extra_response_headers = str_pairs(a[9], "extra_response_headers");
    return out;
}

StaticReply respond_static(const staticfiles::SecureRoot& root, const StaticRespondArgs& args) {
    bool is_head = false;
    if (args.method == "HEAD") is_head = true;
    else if (args.method != "GET") throw_builtin(BuiltinError::ValueError, "Method not allowed; use GET, HEAD");
    if (args.target.empty() || args.target.front() != '/') invalid_target("target must start with '/'");
    if (args.has_body) throw_builtin(BuiltinError::ValueError, "Request body not allowed");

    const std::string_view target = args.target;
    const std::size_t question = target.find('?');
    const std::string_view raw_path = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    auto parsed = staticfiles::StaticPath::parse(raw_path, root.policy().allow_dotfiles, true);
    if (!parsed) {
        if (parsed.error().is_malformed_request()) invalid_target(parsed.error().message());
        return forbidden();
    }
    const staticfiles::StaticPath& path = parsed.value();

    Request r{root, args, is_head, {}, {}};
    for (const auto& [name, value] : args.headers) {
        if (name == "if-match") r.conditional.if_match = value;
        else if (name == "if-unmodified-since") r.conditional.if_unmodified_since = value;
        else if (name == "if-none-match") r.conditional.if_none_match = value;
        else if (name == "if-modified-since") r.conditional.if_modified_since = value;
        else if (name == "range") r.conditional.range = value;
        else if (name == "if-range") r.conditional.if_range = value;
    }
    r.settings.default_content_type = args.default_content_type ? std::string_view(*args.default_content_type)
                                                                : kOctetStream;
    r.settings.extra_headers = &args.extra_response_headers;
    if (auto valid = core::config::validate_response_settings(r.settings.default_content_type, args.extra_response_headers,
                                                        kMaxExtraHeaders, kMaxExtraHeaderBytes);
        !valid)
        throw_builtin(BuiltinError::ValueError, valid.error());

    ResolvedResource resolved = root.resolve(path);
    switch (resolved.kind()) {
        case ResolvedResource::Kind::Directory:
            return respond_directory(r, *resolved.directory(), path, raw_path, query);
        case ResolvedResource::Kind::File:
            return respond_file(r, std::move(*resolved.file()), raw_path, false);
        case ResolvedResource::Kind::NotFound:
            return plain_text_response(404, "Not Found");
        case ResolvedResource::Kind::Denied:
            return forbidden();
        case ResolvedResource::Kind::Error:
            break;
    }
    runtime_failure("filesystem resolution failed: ", resolved.error()->display());
}

std::string extension_key(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = segment.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string key(segment.substr(dot));
    ascii::to_lower_in_place(key);
    return key;
}

std::string static_listing_page(const std::vector<staticfiles::ListingEntry>& entries) {
    std::string page =
        "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>Directory listing</title></head>\n"
        "<body><h1>Directory listing</h1><ul>\n";
    for (const staticfiles::ListingEntry& e : entries) {
        page += "<li><a href=\"";
        percent::append_encoded(page, e.name, percent::is_unreserved);
        if (e.is_dir) page.push_back('/');
        page += "\">";
        staticfiles::lib::append_escaped_html(page, e.name);
        if (e.is_dir) page.push_back('/');
        page += "</a></li>\n";
    }
    page += "</ul>\n</body>\n</html>\n";
    return page;
}

}  // namespace tarnwick::py
