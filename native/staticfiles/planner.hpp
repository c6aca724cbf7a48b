// The response planner: from a file's status record and the request's
// conditional and range headers, decide the status, the exact header list and
// which bytes to send for a GET or HEAD of that file. No I/O happens here;
// ResolvedFile::into_body turns the plan into a body source.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::staticfiles {

// What the body of a planned response is.
struct PlanBody {
    struct Empty {
        friend bool operator==(const Empty&, const Empty&) = default;
    };
    // Owned bytes (directory listings).
    struct Bytes {
        std::string bytes;
        friend bool operator==(const Bytes&, const Bytes&) = default;
    };
    // The whole file.
    struct FileFull {
        friend bool operator==(const FileFull&, const FileFull&) = default;
    };
    // Bytes start..=end_inclusive of the file.
    struct FileRange {
        std::uint64_t start = 0;
        std::uint64_t end_inclusive = 0;
        friend bool operator==(const FileRange&, const FileRange&) = default;
    };

    std::variant<Empty, Bytes, FileFull, FileRange> value;

    PlanBody() = default;
    template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, PlanBody>>>
    PlanBody(T&& v) : value(std::forward<T>(v)) {}

    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(value); }
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&value); }
    friend bool operator==(const PlanBody&, const PlanBody&) = default;
};

struct ResponsePlan {
    // Header fields in the order they were added; names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    PlanBody body;
    std::uint16_t status = 200;

    // First value of a header (names compared exactly), or none.
    std::optional<std::string_view> header(std::string_view name) const noexcept;
};

// The six request header values the planner reads, each absent or a UTF-8 text.
struct ConditionalHeaders {
    std::optional<std::string_view> if_match{};
    std::optional<std::string_view> if_unmodified_since{};
    std::optional<std::string_view> if_none_match{};
    std::optional<std::string_view> if_modified_since{};
    std::optional<std::string_view> range{};
    std::optional<std::string_view> if_range{};
};

// The fields a plan gives, each under its lower-case name (field_name).
enum class PlanField : std::uint8_t {
    ContentLength,
    ContentType,
    AcceptRanges,
    ContentRange,
    ContentTypeOptions,
    LastModified,
    Etag,
};

// "content-length", "content-type", "accept-ranges", "content-range",
// "x-content-type-options", "last-modified", "etag".
constexpr std::string_view field_name(PlanField field) noexcept {
    switch (field) {
        case PlanField::ContentLength: return "content-length";
        case PlanField::ContentType: return "content-type";
        case PlanField::AcceptRanges: return "accept-ranges";
        case PlanField::ContentRange: return "content-range";
        case PlanField::ContentTypeOptions: return "x-content-type-options";
        case PlanField::LastModified: return "last-modified";
        case PlanField::Etag: return "etag";
    }
    return {};
}

// Where the planner puts a response's header fields, in order. A field is
// named by what it is, so a receiver knows it without comparing texts; a
// value may be a temporary, so it is copied before add returns.
class PlanFields {
public:
    virtual void add(PlanField field, std::string_view value) = 0;
    // A value of static storage (a literal), which may be kept as it is.
    virtual void add_static(PlanField field, std::string_view value) { add(field, value); }

protected:
    ~PlanFields() = default;
};

// A plan without its header list (the fields went to a PlanFields).
struct PlanOutcome {
    PlanBody body;
    std::uint16_t status = 200;
};

namespace planner {

// Weak entity tag W/"{size}-{sign}{secs}-{nanos}" from the size and the
// modification time; none when the modification time is not a valid time.
std::optional<std::string> generate_etag(const struct stat& status);

// Digits 0-9 only (leading zeros allowed); none when empty, when any other
// byte is present or when the value overflows 64 bits.
std::optional<std::uint64_t> parse_range_number(std::string_view text) noexcept;

// Plans a GET (is_head false) or HEAD response. With etag_enabled off no
// entity tag exists; with last_modified_enabled off no last-modified date.
ResponsePlan plan_file_response(bool is_head, const struct stat& status, std::string_view content_type,
                                const ConditionalHeaders& headers, bool etag_enabled, bool last_modified_enabled);

// The same decision, with the header fields given to `fields` instead of
// being kept as strings.
PlanOutcome plan_file_fields(bool is_head, const struct stat& status, std::string_view content_type,
                             const ConditionalHeaders& headers, bool etag_enabled, bool last_modified_enabled,
                             PlanFields& fields);

// plan_file_response with entity tags and last-modified dates on.
ResponsePlan plan_response(bool is_head, const struct stat& status, std::string_view content_type,
                           const ConditionalHeaders& headers);

}  // namespace planner
}  // namespace tarnwick::staticfiles
