/*
 * Decides how a GET or HEAD of a file is answered, using only its stat record and the request's
 * conditional and range headers. plan_file_fields makes the decision: it derives the entity tag
 * and date once, then tests the preconditions (412), the not-modified conditions (304) and the
 * range (416 or 206), and otherwise plans the whole file (200). The first step that settles the
 * answer returns, so the order of the steps is the precedence between the headers. Header fields
 * go to a PlanFields receiver while status and body are returned; plan_file_response runs the same
 * decision with a receiver that stores strings.
 */
#include "staticfiles/planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "http/http_date.hpp"

namespace tarnwick::staticfiles {

// The returned view points into the plan's own string, so it lasts only as long as that header
// entry is neither changed nor destroyed.
std::optional<std::string_view> ResponsePlan::header(std::string_view name) const noexcept {
    for (const auto& [n, v] : headers)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

namespace planner {
namespace {

constexpr long kNanosPerSec = 1'000'000'000;
// A file response has up to seven fields, and a few configured extra ones.
constexpr std::size_t kFileHeadersRoom = 10;

// A file whose nanoseconds fall outside 0 to 999,999,999 gets neither an entity tag nor a date.
// The subtraction in etag_text relies on this range.
bool valid_mtime(const struct stat& st) noexcept { return st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < kNanosPerSec; }

// st_size is signed; a negative size counts as 0 instead of wrapping to a huge unsigned number.
std::uint64_t file_size(const struct stat& st) noexcept {
    return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Unicode White_Space at both ends; a value that is not UTF-8 loses only
// its ASCII blanks.
std::string_view trim(std::string_view s) noexcept {
    return utf8::is_valid(s) ? utf8::trim_unicode_whitespace(s) : ascii::trim_sp_htab(s);
}

// Calls f on each trimmed, non-empty member of a comma-separated list until
// f returns true; reports whether it did.
template <class F>
bool any_member(std::string_view list, F f) {
    // Without a comma, substr takes all that is left, so the last member is tested before the loop
    // ends. For "a, ,b" f sees "a" and "b"; the blank member is skipped.
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view piece = trim(list.substr(0, comma));
        if (!piece.empty() && f(piece)) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// Stripping both sides gives the weak comparison that If-None-Match uses: W/"5-10-7" and "5-10-7"
// count as equal.
std::string_view without_weak_prefix(std::string_view tag) noexcept {
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    return tag;
}

// W/"size-[sign]secs-nanos" in a buffer of its own: a plan makes no string for it.
class EtagText {
public:
    // Size 5, no sign, 10 seconds and 7 nanoseconds give W/"5-10-7". The digit buffers are local,
    // which is enough because put copies out of them.
    EtagText(std::uint64_t size, std::string_view sign, std::uint64_t secs, std::uint32_t nanos) noexcept {
        const fmt::format_int size_digits(size), secs_digits(secs), nanos_digits(nanos);
        put("W/\"");
        put({size_digits.data(), size_digits.size()});
        put("-");
        put(sign);
        put({secs_digits.data(), secs_digits.size()});
        put("-");
        put({nanos_digits.data(), nanos_digits.size()});
        put("\"");
    }
    // Points into this object's buffer, so the object must outlive the view.
    std::string_view view() const noexcept { return {bytes_.data(), size_}; }

private:
    // Copies without a bounds check. The longest tag, 57 bytes, must stay within the 64 of the
    // buffer, so recount when adding a part.
    void put(std::string_view part) noexcept {
        std::copy(part.begin(), part.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
        size_ += part.size();
    }
    // 3 + 20 + 1 + 1 + 20 + 1 + 10 + 1 at most.
    std::array<char, 64> bytes_{};
    // Both the length so far and the offset of the next write.
    std::size_t size_ = 0;
};

std::optional<EtagText> etag_text(const struct stat& st) noexcept {
    if (!valid_mtime(st)) return std::nullopt;
    const std::int64_t secs = st.st_mtim.tv_sec;
    const auto nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    const std::uint64_t size = file_size(st);
    if (secs >= 0) return EtagText(size, {}, static_cast<std::uint64_t>(secs), nanos);
    // Distance before the epoch, computed without overflowing at INT64_MIN.
    std::uint64_t back_secs = static_cast<std::uint64_t>(-(secs + 1));
    std::uint32_t back_nanos = 0;
    // Before the epoch, stat counts nanoseconds forward from an earlier whole second, while the
    // tag holds the distance back. Seconds -2 with 250,000,000 nanoseconds is -1.75 s: back_secs
    // is 1 and back_nanos 750,000,000. Seconds -2 with none is exactly 2 back, hence the added
    // second.
    if (nanos == 0) {
        back_secs += 1;
    } else {
        back_nanos = static_cast<std::uint32_t>(kNanosPerSec) - nanos;
    }
    return EtagText(size, "-", back_secs, back_nanos);
}

// Derived once per plan and used both for the comparisons and for the response fields, so the two
// agree. An absent member was switched off or has no valid text; last_modified_secs means
// something only while last_modified is set.
struct Validators {
    std::optional<EtagText> etag;
    std::optional<http::HttpDateText> last_modified;
    std::int64_t last_modified_secs = 0;  // whole seconds of last_modified
};

Validators validators(const struct stat& st, bool etag_enabled, bool last_modified_enabled) {
    Validators v;
    if (etag_enabled) v.etag = etag_text(st);
    if (last_modified_enabled && valid_mtime(st)) {
        // The date text has whole seconds, so comparisons use the truncated
        // seconds. Times before the epoch or past year 9999 have no text.
        v.last_modified = http::format_http_date(static_cast<std::int64_t>(st.st_mtim.tv_sec));
        if (v.last_modified) v.last_modified_secs = st.st_mtim.tv_sec;
    }
    return v;
}

// Both ends are inclusive, and evaluate_range returns only ranges with start <= end < size.
struct ByteRange {
    std::uint64_t start;
    std::uint64_t end;
};
// Unsatisfiable leads to a 416 answer; Ignored leads to the whole file, as if no Range had been
// sent.
struct Unsatisfiable {};
struct Ignored {};
using RangeOutcome = std::variant<Ignored, Unsatisfiable, ByteRange>;

RangeOutcome evaluate_range(std::string_view value, std::uint64_t size) {
    constexpr std::string_view kPrefix = "bytes=";
    value = trim(value);
    if (value.substr(0, kPrefix.size()) != kPrefix) return Ignored{};
    std::string_view rest = value.substr(kPrefix.size());
    // Several ranges are answered with the whole file.
    if (rest.empty() || rest.find(',') != std::string_view::npos) return Ignored{};
    const std::string_view spec = trim(rest);
    // An empty file has no last byte, and size - 1 below would wrap around.
    if (size == 0) return Unsatisfiable{};
    if (!spec.empty() && spec.front() == '-') {
        const auto suffix = parse_range_number(spec.substr(1));
        if (!suffix) return Ignored{};
        if (*suffix == 0) return Unsatisfiable{};
        // The last bytes of the file: for 100 bytes, "-30" gives 70 to 99, and "-500" is cut to 0
        // to 99.
        return ByteRange{saturating_sub(size, *suffix), size - 1};
    }
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return Ignored{};
    const auto start = parse_range_number(spec.substr(0, dash));
    if (!start) return Ignored{};
    const std::string_view end_text = spec.substr(dash + 1);
    if (end_text.empty()) {
        if (*start >= size) return Unsatisfiable{};
        return ByteRange{*start, size - 1};
    }
    const auto end = parse_range_number(end_text);
    // Tested before the start is compared with the size, so for 100 bytes "200-150" is ignored
    // while "200-250" is unsatisfiable.
    if (!end || *end < *start) return Ignored{};
    if (*start >= size) return Unsatisfiable{};
    // An end past the file is cut to its last byte: "90-500" of 100 bytes gives 90 to 99.
    return ByteRange{*start, std::min(*end, size - 1)};
}

// Whether an If-Range value lets the range be served.
bool if_range_allows(std::string_view value, const Validators& v) {
    value = trim(value);
    // Must come before the calls to front, which need a non-empty text.
    if (value.empty()) return false;
    // An entity tag needs the strong comparison, which this server's weak
    // tags never satisfy.
    if (value.front() == '"') return false;
    if (value.substr(0, 2) == "W/") return false;
    if (!v.last_modified) return false;
    const auto date = http::parse_http_date(value);
    // Only the same second will do; an earlier or a later date refuses the range.
    return date && *date == v.last_modified_secs;
}

void add_validators(PlanFields& out, const Validators& v) {
    if (v.last_modified) out.add(PlanField::LastModified, v.last_modified->view());
    if (v.etag) out.add(PlanField::Etag, v.etag->view());
}

// Keeps the fields as strings in a plan.
class PlanStrings final : public PlanFields {
public:
    // Keeps a reference, so the plan must outlive this receiver.
    explicit PlanStrings(ResponsePlan& plan) : plan_(plan) {}
    void add(PlanField field, std::string_view value) override {
        plan_.headers.emplace_back(std::string(field_name(field)), std::string(value));
    }

private:
    ResponsePlan& plan_;
};

}  // namespace

std::optional<std::string> generate_etag(const struct stat& st) {
    if (auto tag = etag_text(st)) return std::string(tag->view());
    return std::nullopt;
}

std::optional<std::uint64_t> parse_range_number(std::string_view text) noexcept {
    auto r = parse_decimal_u64(text);
    if (!r) return std::nullopt;
    return r.value();
}

ResponsePlan plan_file_response(bool is_head, const struct stat& status, std::string_view content_type,
                                const ConditionalHeaders& h, bool etag_enabled, bool last_modified_enabled) {
    ResponsePlan plan;
    plan.headers.reserve(kFileHeadersRoom);
    PlanStrings strings(plan);
    PlanOutcome outcome =
        plan_file_fields(is_head, status, content_type, h, etag_enabled, last_modified_enabled, strings);
    plan.status = outcome.status;
    plan.body = std::move(outcome.body);
    return plan;
}

// Fields are added only once an answer is settled, so the receiver never holds fields of an answer
// that was dropped.
PlanOutcome plan_file_fields(bool is_head, const struct stat& status, std::string_view content_type,
                             const ConditionalHeaders& h, bool etag_enabled, bool last_modified_enabled,
                             PlanFields& out) {
    const std::uint64_t size = file_size(status);
    const Validators v = validators(status, etag_enabled, last_modified_enabled);

    const auto precondition_failed = [&] {
        out.add_static(PlanField::ContentLength, "0");
        return PlanOutcome{PlanBody::Empty{}, 412};
    };
    const auto not_modified = [&] {
        if (v.etag) out.add(PlanField::Etag, v.etag->view());
        if (v.last_modified) out.add(PlanField::LastModified, v.last_modified->view());
        return PlanOutcome{PlanBody::Empty{}, 304};
    };

    if (h.if_match) {
        // Only "*" can pass: a listed tag needs the strong comparison, which
        // a weak tag never satisfies.
        if (!v.etag || trim(*h.if_match) != "*") return precondition_failed();
    } else if (h.if_unmodified_since) {
        const auto date = http::parse_http_date(*h.if_unmodified_since);
        // A date that does not parse, or a file without a date, lets the request pass.
        if (date && v.last_modified && v.last_modified_secs > *date) return precondition_failed();
    }

    // When present, this header alone decides: If-Modified-Since is not read even if no tag
    // matches.
    if (h.if_none_match) {
        const std::string_view list = trim(*h.if_none_match);
        if (list == "*") return not_modified();
        if (v.etag) {
            const std::string_view own = without_weak_prefix(v.etag->view());
            if (any_member(list, [&](std::string_view m) { return without_weak_prefix(m) == own; }))
                return not_modified();
        }
    } else if (h.if_modified_since) {
        const auto date = http::parse_http_date(*h.if_modified_since);
        // Equal seconds count as unmodified: a file changed at 100.9 s is compared as 100, so a
        // date of 100 gives 304.
        if (date && v.last_modified && v.last_modified_secs <= *date) return not_modified();
    }

    RangeOutcome range = Ignored{};
    if (h.range) range = evaluate_range(*h.range, size);

    if (std::holds_alternative<Unsatisfiable>(range)) {
        out.add_static(PlanField::ContentLength, "0");
        out.add_static(PlanField::AcceptRanges, "bytes");
        out.add(PlanField::ContentRange, fmt::format("bytes */{}", size));
        return PlanOutcome{PlanBody::Empty{}, 416};
    }
    // A range refused by If-Range falls through to the whole file with status 200.
    if (const auto* r = std::get_if<ByteRange>(&range); r && (!h.if_range || if_range_allows(*h.if_range, v))) {
        // Both ends count, hence the plus one: 90 to 99 is 10 bytes.
        const fmt::format_int length(r->end - r->start + 1);
        out.add(PlanField::ContentLength, {length.data(), length.size()});
        out.add(PlanField::ContentType, content_type);
        out.add_static(PlanField::AcceptRanges, "bytes");
        out.add(PlanField::ContentRange, fmt::format("bytes {}-{}/{}", r->start, r->end, size));
        out.add_static(PlanField::ContentTypeOptions, "nosniff");
        add_validators(out, v);
        if (is_head) return PlanOutcome{PlanBody::Empty{}, 206};
        return PlanOutcome{PlanBody::FileRange{r->start, r->end}, 206};
    }

    const fmt::format_int length(size);
    out.add(PlanField::ContentLength, {length.data(), length.size()});
    out.add(PlanField::ContentType, content_type);
    out.add_static(PlanField::AcceptRanges, "bytes");
    out.add_static(PlanField::ContentTypeOptions, "nosniff");
    add_validators(out, v);
    // HEAD gets the same fields as GET, content-length included, but no body.
    if (is_head) return PlanOutcome{PlanBody::Empty{}, 200};
    return PlanOutcome{PlanBody::FileFull{}, 200};
}

ResponsePlan plan_response(bool is_head, const struct stat& status, std::string_view content_type,
                           const ConditionalHeaders& headers) {
    return plan_file_response(is_head, status, content_type, headers, true, true);
}

}  // namespace planner
}  // namespace tarnwick::staticfiles
