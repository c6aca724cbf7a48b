#include "staticfiles/static_path.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/ascii.hpp"
#include "base/thread_owned.hpp"
#include "base/utf8.hpp"
#include "staticfiles/decode.hpp"

namespace tarnwick::staticfiles {

namespace {

// What the checks of a target ask of its bytes, found in one look at each
// byte (a table of each byte's marks).
enum TargetMark : std::uint8_t {
    kUnprintable = 1,  // below 0x21, or 0x7F
    kNul = 2,
    kPercent = 4,
    kSlash = 8,
    kNonAscii = 16,
    kQuery = 32,       // "?"
    kComponentRule = 64,  // "\\" or ":", which rules of a component look for
};
constexpr std::array<std::uint8_t, 256> kTargetMarks = [] {
    std::array<std::uint8_t, 256> marks{};
    for (unsigned b = 0; b < 256; ++b) {
        marks[b] = static_cast<std::uint8_t>((b < 0x21 || b == 0x7F ? kUnprintable : 0) | (b == 0 ? kNul : 0) |
                                             (b == '%' ? kPercent : 0) | (b == '/' ? kSlash : 0) |
                                             (b > 0x7F ? kNonAscii : 0) | (b == '?' ? kQuery : 0) |
                                             (b == '\\' || b == ':' ? kComponentRule : 0));
    }
    return marks;
}();

struct TargetBytes {
    std::size_t path_end = 0;     // the first "?" (the query begins there), or the size
    std::uint8_t marks = 0;       // every mark of the target's bytes
    std::uint8_t path_marks = 0;  // every mark of the path's bytes
    std::uint8_t pair_marks = 0;  // the marks two neighbouring bytes of the path share

    explicit TargetBytes(std::string_view target) noexcept {
        std::uint8_t seen = 0, pairs = 0, previous = 0;
        std::size_t i = 0;
        for (; i < target.size(); ++i) {
            const std::uint8_t mark = kTargetMarks[ascii::byte(target[i])];
            if ((mark & kQuery) != 0) break;
            pairs |= mark & previous;
            seen |= mark;
            previous = mark;
        }
        path_end = i;
        path_marks = seen;
        pair_marks = pairs;
        for (; i < target.size(); ++i) seen |= kTargetMarks[ascii::byte(target[i])];
        marks = seen;
    }
    // "//" in the path.
    bool double_slash() const noexcept { return (pair_marks & kSlash) != 0; }
};

// "/" followed by the non-empty segments joined with single slashes, with
// one trailing "/" when the text ended with a slash.
std::string normalise_slashes(std::string_view decoded) {
    std::string out;
    out.reserve(decoded.size() + 1);
    out.push_back('/');
    std::size_t i = decoded.find_first_not_of('/');
    if (i == std::string_view::npos) return out;
    for (; i < decoded.size(); ++i) {
        if (decoded[i] == '/' && out.back() == '/') continue;
        out.push_back(decoded[i]);
    }
    return out;
}

// Fills a checked path from a target: its text, decoded when it must be.
// The whole target, query included, is checked before anything is decoded.
// `plain`: the text holds no byte that a rule of a component looks for
// (NUL, control, "%", "\\", ":"). The first failure, if any.
std::optional<PathErrorKind> fill(std::string_view target, std::string_view& raw, std::string& decoded_text,
                                  bool& plain) {
    if (target.size() > kMaxTargetLength) return PathErrorKind::PathTooLong;
    const TargetBytes bytes(target);
    if ((bytes.marks & kNul) != 0) return PathErrorKind::NulByte;
    if (target.empty()) return PathErrorKind::EmptyPath;
    if (target == "*" || target.front() != '/' || target.starts_with("//"))
        return PathErrorKind::UnsupportedUriForm;
    if ((bytes.marks & kUnprintable) != 0) return PathErrorKind::UnsupportedUriForm;
    const std::string_view path = target.substr(0, bytes.path_end);
    if ((bytes.path_marks & kPercent) == 0 && !bytes.double_slash()) {
        // Already decoded and normalised; raw bytes must still be UTF-8.
        if ((bytes.path_marks & kNonAscii) != 0 && !utf8::is_valid(path)) return PathErrorKind::InvalidUtf8;
        raw = path;
        // Bytes below 0x21, 0x7F and "%" were refused or sent to decoding above.
        plain = (bytes.path_marks & kComponentRule) == 0;
        return std::nullopt;
    }
    auto decoded = decode::percent_decode(path);
    if (!decoded) return decoded.error();
    decoded_text = normalise_slashes(decoded.value());
    return std::nullopt;
}

// The outcome of checking one short target under one policy, kept so that
// the same target asked for again is not checked byte by byte again: a
// failure, or a path that stands in the target as it is (a path that needed
// decoding is not kept).
struct KeptCheck {
    // Longer targets are checked each time; most a site serves are shorter.
    // Not measured.
    static constexpr std::size_t kTargetRoom = 80;
    static_assert(kTargetRoom <= UINT8_MAX, "a kept target's size is one byte");

    std::array<char, kTargetRoom> target{};
    std::uint8_t size = 0;
    bool used = false;
    bool allow_dotfiles = false;
    bool reject_backslash = false;
    std::uint8_t error = PathErrorKind::kCount;  // kCount: the target passed
    std::uint8_t path_size = 0;
    std::uint8_t last_at = 0;
    std::uint8_t last_size = 0;

    bool holds(std::string_view t, bool dotfiles, bool backslash) const noexcept {
        return used && size == t.size() && allow_dotfiles == dotfiles && reject_backslash == backslash &&
               std::memcmp(target.data(), t.data(), t.size()) == 0;
    }
    void keep(std::string_view t, bool dotfiles, bool backslash) noexcept {
        std::memcpy(target.data(), t.data(), t.size());
        size = static_cast<std::uint8_t>(t.size());
        used = true;
        allow_dotfiles = dotfiles;
        reject_backslash = backslash;
    }
};

// Targets kept per thread: the ones a site is asked for most, not all.
// Keeping them took the check of a static GET's target from 372 to 157
// instructions (callgrind, wrk -c8); the count itself was not measured.
constexpr std::size_t kKeptChecks = 16;
// The entry is picked by the hash's top four bits.
static_assert(kKeptChecks <= 16, "kept_check() reaches 16 entries at most");

// The calling thread's entry for a target of at most KeptCheck::kTargetRoom
// bytes, chosen by its size and its first and last eight bytes; none when
// the thread's entries could not be made (memory is out).
KeptCheck* kept_check(std::string_view t) noexcept {
    auto* kept = ThreadOwned<std::array<KeptCheck, kKeptChecks>>::get();
    if (kept == nullptr) return nullptr;
    std::uint64_t head = 0, tail = 0;
    if (t.size() >= 8) {
        std::memcpy(&head, t.data(), 8);
        std::memcpy(&tail, t.data() + t.size() - 8, 8);
    } else if (!t.empty()) {
        std::memcpy(&head, t.data(), t.size());
    }
    std::uint64_t h = (head * 0x9E3779B97F4A7C15ULL) ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ t.size();
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    return &(*kept)[static_cast<std::size_t>(h >> 60) % kKeptChecks];
}

}  // namespace

Result<CheckedPath, PathErrorKind> CheckedPath::parse(std::string_view target, bool allow_dotfiles,
                                                      bool reject_backslash) {
    // Made in its place in the result; every return gives back that one
    // result, so it is not moved (a failure replaces it).
    Result<CheckedPath, PathErrorKind> out(std::in_place);
    CheckedPath& checked = out.value();
    KeptCheck* kept = nullptr;
    if (target.size() <= KeptCheck::kTargetRoom) {
        kept = kept_check(target);
        if (kept && kept->holds(target, allow_dotfiles, reject_backslash)) {
            if (kept->error != PathErrorKind::kCount) {
                out = Err{PathErrorKind(static_cast<PathErrorKind::Value>(kept->error))};
                return out;
            }
            checked.raw_ = target.substr(0, kept->path_size);
            checked.last_at_ = kept->last_at;
            checked.last_size_ = kept->last_size;
            return out;
        }
    }
    bool plain = false;
    std::optional<PathErrorKind> failed = fill(target, checked.raw_, checked.decoded_, plain);
    if (!failed) {
        // The first failing component decides.
        const std::string_view text = checked.text();
        for (const std::string_view component : checked.components()) {
            const auto ok = plain ? decode::check_plain_component(component, allow_dotfiles)
                                  : decode::check_component(component, allow_dotfiles, reject_backslash);
            if (!ok) {
                failed = ok.error();
                break;
            }
            checked.last_at_ = static_cast<std::size_t>(component.data() - text.data());
            checked.last_size_ = component.size();
        }
    }
    if (failed) {
        if (kept) {
            kept->keep(target, allow_dotfiles, reject_backslash);
            kept->error = failed->value();
        }
        out = Err{*failed};
        return out;
    }
    if (kept && checked.decoded_.empty()) {
        kept->keep(target, allow_dotfiles, reject_backslash);
        kept->error = PathErrorKind::kCount;
        kept->path_size = static_cast<std::uint8_t>(checked.raw_.size());
        kept->last_at = static_cast<std::uint8_t>(checked.last_at_);
        kept->last_size = static_cast<std::uint8_t>(checked.last_size_);
    }
    return out;
}

Result<StaticPath, PathErrorKind> StaticPath::parse(std::string_view target, bool allow_dotfiles,
                                                    bool reject_backslash) {
    const auto checked = CheckedPath::parse(target, allow_dotfiles, reject_backslash);
    if (!checked) return Err{checked.error()};
    // The path is made in its place in the result and filled there, so it
    // is not moved on return.
    Result<StaticPath, PathErrorKind> out(std::in_place);
    StaticPath& path = out.value();
    path.assign(*checked);
    path.allow_dotfiles = allow_dotfiles;
    path.reject_backslash = reject_backslash;
    return out;
}

void StaticPath::assign(const CheckedPath& checked) {
    decoded_path.assign(checked.text());
    components = decode::split_components(decoded_path);
}

}  // namespace tarnwick::staticfiles
