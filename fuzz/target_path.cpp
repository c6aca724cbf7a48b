// Request targets: the split into scheme, authority and path, the canonical
// request built from a GET with that target, and the static path decoded
// from it under every policy. Properties: a decoded static path is absolute,
// never has an empty, "." or ".." segment and never a NUL byte, and its
// components are exactly its segments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "connection/canonical_request.hpp"
#include "events/emitter.hpp"
#include "staticfiles/static_path.hpp"

namespace {

using tarnwick::staticfiles::CheckedPath;
using tarnwick::staticfiles::StaticPath;

void check_static_path(const StaticPath& p) {
    const std::string& d = p.decoded_path;
    FUZZ_CHECK(!d.empty() && d.front() == '/');
    FUZZ_CHECK(d.find('\0') == std::string::npos);
    std::size_t segment = 0;
    std::size_t start = 1;
    while (start < d.size()) {
        std::size_t end = d.find('/', start);
        if (end == std::string::npos) end = d.size();
        const std::string_view s(d.data() + start, end - start);
        FUZZ_CHECK(!s.empty() && s != "." && s != "..");
        FUZZ_CHECK(segment < p.components.size() && p.components[segment] == s);
        ++segment;
        start = end + 1;
    }
    FUZZ_CHECK(segment == p.components.size());
}

// The in-place check the static server opens files by decides exactly as
// the parser: the same error, or the same text and components.
void check_same_as_checked_path(std::string_view target, bool dotfiles, bool backslash,
                                const tarnwick::Result<StaticPath, tarnwick::staticfiles::PathErrorKind>& parsed) {
    const auto checked = CheckedPath::parse(target, dotfiles, backslash);
    FUZZ_CHECK(checked.ok() == parsed.ok());
    if (!parsed) {
        FUZZ_CHECK(checked.error() == parsed.error());
        return;
    }
    FUZZ_CHECK(checked->text() == parsed->decoded_path);
    std::size_t i = 0;
    for (const std::string_view piece : checked->components()) {
        FUZZ_CHECK(i < parsed->components.size() && parsed->components[i] == piece);
        ++i;
    }
    FUZZ_CHECK(i == parsed->components.size());
    FUZZ_CHECK(checked->last_component() == (i ? std::string_view(parsed->components.back()) : std::string_view()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);

    const auto parts = tarnwick::connection::request::split_uri(target);
    (void)parts;

    for (const bool dotfiles : {false, true}) {
        for (const bool backslash : {false, true}) {
            auto p = StaticPath::parse(target, dotfiles, backslash);
            if (p) check_static_path(*p);
            check_same_as_checked_path(target, dotfiles, backslash, p);
        }
    }

    static const tarnwick::events::EventEmitter emitter(nullptr);
    tarnwick::connection::Http1Request request;
    request.method = "GET";
    request.target = std::string(target);
    request.fields.push_back({"host", tarnwick::SharedBytes::copy("example.test")});
    const tarnwick::connection::request::Limits limits{8192, 32768};
    if (auto head = tarnwick::connection::request::canonical_request(request, limits, false, 1, emitter)) {
        // What a service receives is an origin-form path, and what the static
        // server makes of it obeys the same rules.
        const std::string_view path = head->target.path();
        FUZZ_CHECK(!path.empty() && path.front() == '/');
        FUZZ_CHECK(path.find('?') == std::string_view::npos);
        if (auto p = StaticPath::parse(head->target.raw.raw(), false, true)) check_static_path(*p);
    }
    return 0;
}
