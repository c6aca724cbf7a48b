// Request targets: the split into scheme, authority and path, the canonical
// request built from a GET with that target, and the static path decoded
// from it under every policy. Property: the static path parser and the
// in-place check the static server opens files by both decide as a plain
// reading of the path rules below: the same refusal, or the same decoded
// path and components.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "check.hpp"
#include "connection/canonical_request.hpp"
#include "events/emitter.hpp"
#include "staticfiles/static_path.hpp"

namespace {

using tarnwick::staticfiles::CheckedPath;
using tarnwick::staticfiles::PathErrorKind;
using tarnwick::staticfiles::StaticPath;
using Kind = PathErrorKind::Value;

// What the rules make of a target: a refusal, or a path and its components.
struct Reading {
    std::optional<Kind> refused;
    std::string path;
    std::vector<std::string> components;
};

Reading refused(Kind kind) {
    Reading r;
    r.refused = kind;
    return r;
}

bool is_control(unsigned char b) { return b < 0x20 || b == 0x7F; }

int hex(unsigned char b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

// Percent-decoding, left to right, the first problem found being the answer.
std::optional<Kind> percent_decode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b == '%') {
            if (i + 2 >= text.size()) return PathErrorKind::MalformedPercentEncoding;
            const int hi = hex(static_cast<unsigned char>(text[i + 1]));
            const int lo = hex(static_cast<unsigned char>(text[i + 2]));
            if (hi < 0 || lo < 0) return PathErrorKind::MalformedPercentEncoding;
            b = static_cast<unsigned char>(hi * 16 + lo);
            i += 2;
            if (b == '/' || b == '\\') return PathErrorKind::SeparatorAmbiguity;
        }
        if (b == 0) return PathErrorKind::NulByte;
        if (is_control(b)) return PathErrorKind::ControlCharacter;
        out += static_cast<char>(b);
    }
    if (!tarnwick::utf8::is_valid(out)) return PathErrorKind::InvalidUtf8;
    return std::nullopt;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The rules of one component, in their order.
std::optional<Kind> refuse_component(const std::string& c, bool dotfiles, bool backslash) {
    for (const char ch : c) {
        if (ch == '\0') return PathErrorKind::NulByte;
        if (is_control(static_cast<unsigned char>(ch))) return PathErrorKind::ControlCharacter;
    }
    if (c == ".") return PathErrorKind::CurrentComponent;
    if (c == "..") return PathErrorKind::TraversalDenied;
    if (backslash && c.find('\\') != std::string::npos) return PathErrorKind::SeparatorAmbiguity;
    if (!dotfiles && c[0] == '.') return PathErrorKind::DotfileDenied;
    std::string again;
    if (c.find('%') != std::string::npos && !percent_decode(c, again)) {
        if (again == ".") return PathErrorKind::CurrentComponent;
        if (again == "..") return PathErrorKind::TraversalDenied;
    }
    const auto first = static_cast<unsigned char>(c[0]);
    if (c.size() >= 2 && ((first | 0x20) >= 'a' && (first | 0x20) <= 'z') && c[1] == ':')
        return PathErrorKind::WindowsPrefixDenied;
    if (c.find(':') != std::string::npos) return PathErrorKind::WindowsAlternateStreamDenied;
    static const std::array<std::string_view, 22> kDevices = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    const std::string stem = upper(std::string_view(c).substr(0, c.find('.')));
    for (const std::string_view device : kDevices)
        if (stem == device) return PathErrorKind::WindowsReservedNameDenied;
    if (c.back() == '.' || c.back() == ' ') return PathErrorKind::WindowsReservedNameDenied;
    return std::nullopt;
}

// The target read by the rules as written: every path is decoded and its
// slashes normalised (a path that needs neither comes out unchanged).
Reading read_target(std::string_view target, bool dotfiles, bool backslash) {
    if (target.size() > 8192) return refused(PathErrorKind::PathTooLong);
    if (target.find('\0') != std::string_view::npos) return refused(PathErrorKind::NulByte);
    if (target.empty()) return refused(PathErrorKind::EmptyPath);
    bool unprintable = false;
    for (const char c : target) unprintable |= static_cast<unsigned char>(c) < 0x21 || c == 0x7F;
    if (target == "*" || unprintable || target[0] != '/' || target.starts_with("//"))
        return refused(PathErrorKind::UnsupportedUriForm);
    std::string decoded;
    if (auto e = percent_decode(target.substr(0, target.find('?')), decoded)) return refused(*e);
    Reading r;
    r.path = "/";
    std::string piece;
    for (std::size_t i = 0; i <= decoded.size(); ++i) {
        if (i < decoded.size() && decoded[i] != '/') {
            piece += decoded[i];
            continue;
        }
        if (piece.empty()) continue;
        r.path += piece;
        if (i < decoded.size()) r.path += '/';
        r.components.push_back(std::move(piece));
        piece.clear();
    }
    for (const std::string& c : r.components)
        if ((r.refused = refuse_component(c, dotfiles, backslash))) return r;
    return r;
}

void check_same(const Reading& want, std::optional<Kind> refused, std::string_view path,
                const std::vector<std::string_view>& components) {
    FUZZ_CHECK(refused == want.refused);
    if (refused) return;
    FUZZ_CHECK(path == want.path);
    FUZZ_CHECK(components.size() == want.components.size());
    for (std::size_t i = 0; i < components.size(); ++i) FUZZ_CHECK(components[i] == want.components[i]);
}

void check_parsers(std::string_view target, bool dotfiles, bool backslash) {
    const Reading want = read_target(target, dotfiles, backslash);

    // Asked twice, so that the second answer may come from what the first kept.
    for (int round = 0; round < 2; ++round) {
        const auto checked = CheckedPath::parse(target, dotfiles, backslash);
        std::vector<std::string_view> pieces;
        if (checked) {
            for (const std::string_view piece : checked->components()) pieces.push_back(piece);
            FUZZ_CHECK(checked->last_component() == (pieces.empty() ? std::string_view() : pieces.back()));
        }
        check_same(want, checked ? std::nullopt : std::optional(checked.error().value()),
                   checked ? checked->text() : std::string_view(), pieces);
    }

    const auto parsed = StaticPath::parse(target, dotfiles, backslash);
    std::vector<std::string_view> pieces;
    if (parsed) pieces.assign(parsed->components.begin(), parsed->components.end());
    check_same(want, parsed ? std::nullopt : std::optional(parsed.error().value()),
               parsed ? std::string_view(parsed->decoded_path) : std::string_view(), pieces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);

    const auto parts = tarnwick::connection::request::split_uri(target);
    (void)parts;

    for (const bool dotfiles : {false, true})
        for (const bool backslash : {false, true}) check_parsers(target, dotfiles, backslash);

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
        check_parsers(head->target.raw.raw(), false, true);
    }
    return 0;
}
