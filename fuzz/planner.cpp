// The static file planner against a small model of its decision table:
// preconditions (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since), one byte range, If-Range, and the exact header list of
// each outcome. Any difference in status, headers or body is a finding.
// Input: 16 bytes for the flags, the file's size and its modification time,
// then the six header values separated by NUL bytes; in a value, the byte
// 0x01 stands for the file's entity tag, 0x02 for its last-modified date and
// 0x03 for that date a second later, so that matches are reachable.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "check.hpp"
#include "http/http_date.hpp"
#include "staticfiles/planner.hpp"

namespace {

using namespace tarnwick;
using namespace tarnwick::staticfiles;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kType = "text/plain; charset=utf-8";

// The choice is made per string, so a list member that is valid UTF-8 gets the Unicode trim even
// when another member of the same list is not valid.
std::string_view trim(std::string_view s) {
    return utf8::is_valid(s) ? utf8::trim_unicode_whitespace(s) : ascii::trim_sp_htab(s);
}

// Digits only, at least one, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because the product could wrap unnoticed. With n =
        // 1844674407370955161, a next digit of 5 still fits and gives UINT64_MAX, while 6 lowers
        // the bound to 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// The members of a list: pieces between commas, trimmed, empty ones skipped.
std::vector<std::string_view> members(std::string_view list) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view piece = trim(list.substr(0, comma));
        if (!piece.empty()) out.push_back(piece);
        // This must come before the remove_prefix below: npos + 1 wraps to 0, which would remove
        // nothing and loop forever on the last piece.
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

// Drops the weak mark so that If-None-Match compares tags weakly: W/"a" and "a" count as equal.
// The prefix is case-sensitive.
std::string_view without_w(std::string_view tag) { return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag; }

struct Model {
    std::uint16_t status = 200;
    Headers headers;
    PlanBody body;
};

struct File {
    std::uint64_t size = 0;
    std::int64_t secs = 0;
    long nanos = 0;
};

std::optional<std::string> model_etag(const File& f) {
    if (f.nanos < 0 || f.nanos >= 1000000000) return std::nullopt;
    std::string sign;
    std::uint64_t secs = 0;
    std::uint64_t nanos = static_cast<std::uint64_t>(f.nanos);
    if (f.secs >= 0) {
        secs = static_cast<std::uint64_t>(f.secs);
    } else {
        sign = "-";
        // The distance before the epoch of secs + nanos (secs < 0).
        secs = static_cast<std::uint64_t>(-(f.secs + 1)) + (nanos == 0 ? 1 : 0);
        // Comes after secs, which still needs the old nanos. For secs = -2 and nanos = 999999999
        // the time is 1.000000001 s before the epoch: secs becomes 1, nanos becomes 1, and the tag
        // ends in "--1-1".
        nanos = nanos == 0 ? 0 : 1000000000 - nanos;
    }
    return "W/\"" + std::to_string(f.size) + "-" + sign + std::to_string(secs) + "-" + std::to_string(nanos) + "\"";
}

std::optional<std::string> model_last_modified(const File& f) {
    if (f.nanos < 0 || f.nanos >= 1000000000) return std::nullopt;
    // Keeps the year within what the date text can hold; the dereference on the next line relies
    // on it.
    if (f.secs < http::kHttpDateMinSecs || f.secs > http::kHttpDateMaxSecs) return std::nullopt;
    return http::format_http_date(f.secs)->to_string();
}

// Both ends are inclusive, and they mean nothing when unsatisfiable is set.
struct Range {
    bool unsatisfiable = false;
    std::uint64_t start = 0, end = 0;
};

// Step 6: none when the header is ignored.
std::optional<Range> model_range(std::string_view value, std::uint64_t size) {
    value = trim(value);
    if (value.substr(0, 6) != "bytes=") return std::nullopt;
    const std::string_view rest = value.substr(6);
    // A list of ranges is ignored as a whole, so the file is then served in full.
    if (rest.empty() || rest.find(',') != std::string_view::npos) return std::nullopt;
    const std::string_view spec = trim(rest);
    // Decided before the spec is parsed, so with an empty file even "bytes=junk" is unsatisfiable.
    // It also keeps size - 1 below from wrapping.
    if (size == 0) return Range{true};
    if (!spec.empty() && spec[0] == '-') {
        const auto n = number(spec.substr(1));
        if (!n) return std::nullopt;
        if (*n == 0) return Range{true};
        // A suffix counts back from the end and is clipped to the whole file: for size 10, "-3"
        // gives 7 to 9 and "-20" gives 0 to 9.
        return Range{false, size > *n ? size - *n : 0, size - 1};
    }
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto start = number(spec.substr(0, dash));
    if (!start) return std::nullopt;
    const std::string_view end_text = spec.substr(dash + 1);
    if (end_text.empty()) return *start >= size ? Range{true} : Range{false, *start, size - 1};
    const auto end = number(end_text);
    // A reversed range is ignored before the size is looked at. For size 10, "20-15" is ignored,
    // "15-20" is unsatisfiable and "5-20" is cut to 5 to 9.
    if (!end || *end < *start) return std::nullopt;
    if (*start >= size) return Range{true};
    return Range{false, *start, std::min(*end, size - 1)};
}

// Walks the decision table in order and returns at the first outcome that applies, so moving a
// step changes which status wins. The lambdas fill the one local m and return a copy of it.
Model model(bool is_head, const File& f, const ConditionalHeaders& h, bool etag_on, bool lm_on) {
    const std::optional<std::string> etag = etag_on ? model_etag(f) : std::nullopt;
    const std::optional<std::string> lm = lm_on ? model_last_modified(f) : std::nullopt;
    // Read back from the text, so the date comparisons below work in whole seconds. It is empty
    // when last-modified is off or has no text form, and date conditions then have no effect.
    const auto lm_secs = lm ? http::parse_http_date(*lm) : std::nullopt;
    Model m;
    // The order matters because the header lists are compared as vectors: a 304 puts etag first,
    // while 200 and 206 put last-modified first.
    auto validators = [&](bool etag_first) {
        if (etag_first && etag) m.headers.emplace_back("etag", *etag);
        if (lm) m.headers.emplace_back("last-modified", *lm);
        if (!etag_first && etag) m.headers.emplace_back("etag", *etag);
    };
    auto failed = [&] {
        m.status = 412;
        m.headers = {{"content-length", "0"}};
        return m;
    };
    auto not_modified = [&] {
        m.status = 304;
        validators(true);
        return m;
    };
    if (h.if_match) {
        // Only "*" can pass. The model's tags are all weak and If-Match needs a strong match, so
        // even the file's own tag fails. Without a tag, "*" fails too.
        if (!etag || trim(*h.if_match) != "*") return failed();
    } else if (h.if_unmodified_since) {
        const auto date = http::parse_http_date(*h.if_unmodified_since);
        // An equal date passes; a date that does not parse leaves the condition ignored.
        if (date && lm_secs && *lm_secs > *date) return failed();
    }
    if (h.if_none_match) {
        const std::string_view v = trim(*h.if_none_match);
        // "*" matches even when the file has no tag. Once If-None-Match is present,
        // If-Modified-Since is not consulted, whether or not a tag matched.
        if (v == "*") return not_modified();
        if (etag)
            for (const auto member : members(v))
                if (without_w(member) == without_w(*etag)) return not_modified();
    } else if (h.if_modified_since) {
        const auto date = http::parse_http_date(*h.if_modified_since);
        if (date && lm_secs && *lm_secs <= *date) return not_modified();
    }
    std::optional<Range> range = h.range ? model_range(*h.range, f.size) : std::nullopt;
    // Comes before If-Range, so an unsatisfiable range gives 416 even where If-Range would have
    // dropped the range.
    if (range && range->unsatisfiable) {
        m.status = 416;
        m.headers = {{"content-length", "0"},
                     {"accept-ranges", "bytes"},
                     {"content-range", "bytes */" + std::to_string(f.size)}};
        return m;
    }
    if (range && h.if_range) {
        const std::string_view v = trim(*h.if_range);
        bool served = false;
        // Entity tags never keep the range, since weak tags cannot match strongly here. Only a
        // date exactly equal to the file's does; a later one is not enough.
        if (!v.empty() && v[0] != '"' && v.substr(0, 2) != "W/" && lm_secs) {
            const auto date = http::parse_http_date(v);
            served = date && *date == *lm_secs;
        }
        // Without its range the request falls through to the full 200 response.
        if (!served) range.reset();
    }
    if (range) {
        m.status = 206;
        // The ends are inclusive, hence the + 1: 7 to 9 is 3 bytes.
        m.headers = {{"content-length", std::to_string(range->end - range->start + 1)},
                     {"content-type", std::string(kType)},
                     {"accept-ranges", "bytes"},
                     {"content-range", "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) +
                                           "/" + std::to_string(f.size)},
                     {"x-content-type-options", "nosniff"}};
        validators(false);
        // HEAD keeps the same headers, including the length, and leaves the body at its default.
        if (!is_head) m.body = PlanBody::FileRange{range->start, range->end};
        return m;
    }
    m.headers = {{"content-length", std::to_string(f.size)},
                 {"content-type", std::string(kType)},
                 {"accept-ranges", "bytes"},
                 {"x-content-type-options", "nosniff"}};
    validators(false);
    if (!is_head) m.body = PlanBody::FileFull{};
    return m;
}

template <class T>
T take(const std::uint8_t*& p) {
    // Copied rather than cast because p may not be aligned for T. There is no bounds check: the
    // caller must have made sure of the bytes.
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

void print(const char* label, std::uint16_t status, const Headers& headers) {
    std::fprintf(stderr, "%s: %u\n", label, status);
    for (const auto& [n, v] : headers) std::fprintf(stderr, "  %s: %s\n", n.c_str(), v.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The sum of the four takes below: 2 + 4 + 8 + 2.
    constexpr std::size_t kFixed = 16;
    if (size < kFixed) return 0;
    const std::uint8_t* p = data;
    const auto flags = take<std::uint16_t>(p);
    const auto size_bits = take<std::uint32_t>(p);
    const auto secs_bits = take<std::int64_t>(p);
    const auto nanos_bits = take<std::uint16_t>(p);

    File f;
    // Small sizes most of the time, where ranges meet the file's end.
    f.size = (flags & 0x100) ? size_bits : size_bits % 64;
    // Times before the epoch, near it, and past the last date a text can hold.
    f.secs = (flags & 0x200) ? secs_bits : secs_bits % (std::int64_t{1} << 36);
    // The scaled form reaches 1310700000, so it also yields invalid times: nanos_bits = 50000
    // gives 1000000000, the first value refused. Otherwise the low bit picks one of the two valid
    // extremes.
    f.nanos = (flags & 0x400) ? static_cast<long>(nanos_bits) * 20000 : (nanos_bits & 1 ? 999999999 : 0);
    if (flags & 0x800) f.nanos = -1;  // not a valid time
    const bool is_head = flags & 1, etag_on = !(flags & 2), lm_on = !(flags & 4);

    struct stat st {};
    st.st_size = static_cast<off_t>(f.size);
    st.st_mtim.tv_sec = static_cast<time_t>(f.secs);
    st.st_mtim.tv_nsec = f.nanos;
    const auto etag = planner::generate_etag(st);
    FUZZ_CHECK(etag == model_etag(f));
    // The fallbacks here and below keep the placeholder bytes usable when the file has no tag or
    // no date text.
    const std::string tag = etag.value_or("\"none\"");
    const std::string date = model_last_modified(f).value_or("Sun, 06 Nov 1994 08:49:37 GMT");
    // The upper bound is strict so that secs + 1 still has a text form.
    const std::string later = f.secs >= http::kHttpDateMinSecs && f.secs < http::kHttpDateMaxSecs
                                  ? http::format_http_date(f.secs + 1)->to_string()
                                  : date;

    // Six values, absent when the input ends before them.
    std::array<std::optional<std::string>, 6> values;
    std::string_view rest(reinterpret_cast<const char*>(p), size - kFixed);
    for (std::size_t i = 0; i < values.size() && !rest.empty(); ++i) {
        // Turns npos into the remaining length, so the last value needs no NUL. An empty piece
        // before a NUL gives a present but empty header, not an absent one.
        const std::size_t nul = std::min(rest.find('\0'), rest.size());
        std::string v;
        for (const char c : rest.substr(0, nul)) {
            if (c == '\x01') v += tag;
            else if (c == '\x02') v += date;
            else if (c == '\x03') v += later;
            else v += c;
        }
        // A flag bit per value leaves it out, so the fields combine freely.
        const bool left_out = i < 4 && (flags & (0x1000u << i)) != 0;
        // The piece is consumed below even when left out, so later values keep their places.
        if (!left_out) values[i] = std::move(v);
        rest.remove_prefix(std::min(nul + 1, rest.size()));
    }
    ConditionalHeaders h;
    // The views point into values, which must stay alive and unchanged until both the planner and
    // the model have run.
    auto view = [&](std::size_t i) { return values[i] ? std::optional<std::string_view>(*values[i]) : std::nullopt; };
    h.if_match = view(0);
    h.if_unmodified_since = view(1);
    h.if_none_match = view(2);
    h.if_modified_since = view(3);
    h.range = view(4);
    h.if_range = view(5);

    const ResponsePlan plan = planner::plan_file_response(is_head, st, kType, h, etag_on, lm_on);
    const Model want = model(is_head, f, h, etag_on, lm_on);
    // Tested first so that both results are printed before the check below fails on the same
    // condition.
    if (plan.status != want.status || plan.headers != want.headers || !(plan.body == want.body)) {
        print("planner", plan.status, plan.headers);
        print("model", want.status, want.headers);
        FUZZ_CHECK(plan.status == want.status && plan.headers == want.headers && plan.body == want.body);
    }
    return 0;
}
