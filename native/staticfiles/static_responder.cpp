#include "staticfiles/static_responder.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/thread_owned.hpp"
#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "http/response.hpp"
#include "staticfiles/file_fields_cache.hpp"
#include "staticfiles/listing.hpp"
#include "staticfiles/mime.hpp"

namespace tarnwick::staticfiles {

namespace {

constexpr std::string_view kErrorContentType = "text/plain; charset=utf-8";
constexpr std::string_view kAllow = "GET, HEAD";
constexpr std::array<std::string_view, 2> kIndexNames = {"index.html", "index.htm"};

// Made once and shared by every error response with that status, on any
// thread (only the count changes).
const ErrorText& error_text(std::uint16_t status) {
    static const ErrorText bad_request = ErrorText::of("400 Bad Request\n");
    static const ErrorText forbidden = ErrorText::of("403 Forbidden\n");
    static const ErrorText not_found = ErrorText::of("404 Not Found\n");
    static const ErrorText unavailable = ErrorText::of("503 Service Unavailable\n");
    static const ErrorText not_allowed = ErrorText::of("405 Method Not Allowed\n");
    switch (status) {
        case 400: return bad_request;
        case 403: return forbidden;
        case 404: return not_found;
        case 503: return unavailable;
        default: return not_allowed;
    }
}

bool never_has_body(std::uint16_t status) noexcept {
    return (status >= 100 && status <= 199) || status == 204 || status == 205 || status == 304;
}

http::ServiceResult internal(std::string message) { return Err{http::ServiceError::internal(std::move(message))}; }

http::ServiceResult finalized(http::CanonicalResponse&& response, bool is_head) {
    if (auto done = response.normalize(is_head); !done) return internal(done.error().display());
    return std::move(response);
}

http::ServiceResult finalized(Result<http::CanonicalResponse, http::ResponseError> built, bool is_head) {
    if (!built) return internal(built.error().display());
    return finalized(std::move(built).value(), is_head);
}

// A response the responder made in the form normalising gives (a status of
// its own, no hop-by-hop field, its one length field last and equal to the
// body's, for HEAD a body that only tells that length) is marked so, and
// nothing is checked again; one that holds a configured field which may be
// hop-by-hop is normalised as any response is. In place: the response stays
// where it was made, or the result becomes the failure.
void make_normal(http::ServiceResult& out, bool is_head, bool normal) {
    http::CanonicalResponse& response = out.value();
    if (normal) {
        response.normalized = true;
        return;
    }
    if (auto done = response.normalize(is_head); !done) out = internal(done.error().display());
}

// A result that holds a response with that status and nothing else yet. The
// responder fills the response where it stays, so that its fields and body
// are not built apart and then moved through each layer's constructor (a
// file body's source would be moved about ten times).
http::ServiceResult empty_response(std::uint16_t status) {
    http::ServiceResult out(std::in_place);
    out.value().status = status;
    return out;
}

// The six request headers the planner reads: for each name, the first
// field whose value is valid UTF-8.
ConditionalHeaders conditional_headers(const http::HeaderBlock& headers) {
    using Slot = std::optional<std::string_view> ConditionalHeaders::*;
    static constexpr std::array<std::pair<std::string_view, Slot>, 6> kSlots = {{
        {"if-match", &ConditionalHeaders::if_match},
        {"if-unmodified-since", &ConditionalHeaders::if_unmodified_since},
        {"if-none-match", &ConditionalHeaders::if_none_match},
        {"if-modified-since", &ConditionalHeaders::if_modified_since},
        {"range", &ConditionalHeaders::range},
        {"if-range", &ConditionalHeaders::if_range},
    }};
    ConditionalHeaders out;
    for (const http::HeaderField& field : headers) {
        // Each name read begins with "i" or "r": most of a request's fields are passed over at once.
        const std::string_view named = field.name;
        const unsigned first = named.empty() ? 0 : (ascii::byte(named[0]) | 0x20U);
        if (first != 'i' && first != 'r') continue;
        for (const auto& [name, member] : kSlots) {
            std::optional<std::string_view>& slot = out.*member;
            if (slot.has_value() || !ascii::equals_ignore_case(named, name)) continue;
            if (utf8::is_valid(field.value.view())) slot = field.value.view();
            break;
        }
    }
    return out;
}

// The body of a planned response that sends no file: for HEAD an empty body
// that announces the length a GET would have sent.
http::ResponseBody planned_body(std::uint16_t status, bool is_head, std::optional<std::string_view> content_length) {
    if (is_head && !never_has_body(status) && content_length) {
        if (auto length = parse_decimal_u64(*content_length)) return http::ResponseBody::omitted(length.value());
    }
    return http::ResponseBody::empty();
}

// The response body of a plan.
http::ResponseBody body_of(ResponsePlan& plan, http::BodySource source, bool is_head) {
    if (plan.body.is<PlanBody::FileFull>() || plan.body.is<PlanBody::FileRange>())
        return http::ResponseBody::file(std::move(source));
    if (auto* bytes = std::get_if<PlanBody::Bytes>(&plan.body.value))
        return http::ResponseBody::bytes(std::move(bytes->bytes));
    std::optional<std::string_view> length;
    for (const auto& [name, value] : plan.headers) {
        if (!ascii::equals_ignore_case(name, "content-length")) continue;
        length = value;
        break;
    }
    return planned_body(plan.status, is_head, length);
}

// Room for the values the planner makes: a length (20 digits), a content
// range (68), a date (29) and an entity tag (57).
constexpr std::size_t kPlannedValuesRoom = 176;
// A file response has up to seven fields.
constexpr std::size_t kPlannedFields = 7;

// A content type as a field value: one of the table's (static text, kept
// as it stands) or the configured one (shared by every response).
struct ContentTypeValue {
    std::string_view text;
    const SharedBytes& bytes;
    bool valid = true;  // a field value as it stands (else checked as any field is)
};

// Blocks each thread keeps for file responses' values: as many as the
// responses a thread typically has in flight at once (each keeps its block
// until its head is written).
constexpr std::size_t kKeptValueBlocks = 32;

// The block for a file response's values. Each thread keeps a few and hands
// one out again once every response that shared it has ended (only the
// thread's own hold is left), so that a file response makes no allocation
// for its values; when all are held, the response gets a block of its own.
std::shared_ptr<char[]> values_block(std::size_t room) {
    struct Kept {
        std::shared_ptr<char[]> block;
        std::size_t room = 0;
    };
    auto* kept = ThreadOwned<std::array<Kept, kKeptValueBlocks>>::get();
    if (kept == nullptr) return std::make_shared_for_overwrite<char[]>(room);
    for (Kept& k : *kept) {
        if (!k.block || k.block.use_count() == 1) {
            if (k.block && k.room >= room) {
                // What the other holders read of the block must happen
                // before it is written again. The copy returned takes its
                // hold with an acquire-release increment of the count that
                // the last other hold's release decremented (libstdc++'s
                // shared_ptr), which orders them: no separate fence, which
                // ThreadSanitizer could not see.
                return k.block;
            }
            k.block = std::make_shared_for_overwrite<char[]>(room);
            k.room = room;
            return k.block;
        }
    }
    return std::make_shared_for_overwrite<char[]>(room);
}

// A file response's fields, put into its header block as the planner gives
// them. The values the planner makes are written side by side into one
// block made before planning, with room for them and the configured extra
// headers, and are handed out as slices of it; static values and the
// content type are shared, not copied. So each value is copied at most
// once and each field made once. The planner's own names and values are
// valid fields; the content type and the configured extra headers come from
// outside and are checked as any field is.
class FileFields final : public PlanFields {
public:
    // headers: the response's own block, filled where it stays.
    // extra_bytes: the configured extra headers' values.
    FileFields(http::HeaderBlock& headers, const ContentTypeValue& content_type, std::size_t extra_bytes,
               std::size_t extra_fields)
        : room_(kPlannedValuesRoom + extra_bytes),
          block_(values_block(room_)),
          content_type_(content_type),
          headers_(headers) {
        // Room for the fields the write-out adds (date, server).
        headers_.reserve(kPlannedFields + extra_fields + 2);
    }

    // The length is kept aside: it goes last (see finish).
    void add(PlanField field, std::string_view value) override {
        if (field == PlanField::ContentLength) {
            length_ = written(value);
            return;
        }
        if (field == PlanField::ContentType && value.data() == content_type_.text.data() &&
            value.size() == content_type_.text.size()) {
            if (content_type_.valid) {
                headers_.push(http::HeaderName::known(field_name(field)), content_type_.bytes);
                return;
            }
            auto added = headers_.append_shared(http::HeaderName::known(field_name(field)), content_type_.bytes);
            if (!added && !failed_) failed_ = added.error();
            return;
        }
        headers_.push(http::HeaderName::known(field_name(field)), written(value));
    }
    void add_static(PlanField field, std::string_view value) override {
        if (field == PlanField::ContentLength) {
            length_ = SharedBytes::unowned(value);
            return;
        }
        headers_.push(http::HeaderName::known(field_name(field)), SharedBytes::unowned(value));
    }

    // Completes the response in `out` (whose block these fields fill): the
    // extra headers whose names the plan does not hold yet, the body, and
    // the length last, where finalising leaves it, so that finalising keeps
    // it instead of making it again. `normal`: no extra header is
    // hop-by-hop (see make_normal). On failure `out` becomes the error.
    void finish(http::ServiceResult& out, const PlanOutcome& plan, std::span<const HeaderPair> extra,
                http::BodySource& source, bool is_head, bool normal) {
        if (failed_) {
            out = internal(http::ResponseError::invalid_header(*failed_).display());
            return;
        }
        const std::size_t planned = headers_.size();
        for (const HeaderPair& pair : extra) {
            bool taken = length_ && ascii::equals_ignore_case(pair.first, "content-length");
            for (std::size_t i = 0; i < planned && !taken; ++i)
                taken = ascii::equals_ignore_case(headers_[i].name, pair.first);
            if (taken) continue;
            if (auto added = headers_.append_shared(pair.first, written(pair.second)); !added) {
                out = internal(http::ResponseError::invalid_header(added.error()).display());
                return;
            }
        }
        // The body first: a HEAD body announces the length, which then moves into the block.
        http::CanonicalResponse& response = out.value();
        if (plan.body.is<PlanBody::FileFull>() || plan.body.is<PlanBody::FileRange>()) {
            response.body.emplace().variant().emplace<http::BodySource>(std::move(source));
        } else {
            std::optional<std::string_view> length;
            if (length_) length = length_->view();
            response.body.emplace(planned_body(plan.status, is_head, length));
        }
        if (length_) headers_.push("content-length", std::move(*length_));
        make_normal(out, is_head, normal);
    }

private:

    // The value copied into the block, or into a block of its own when the
    // block has no room left for it.
    SharedBytes written(std::string_view value) {
        if (value.size() > room_ - used_) return SharedBytes::copy(value);
        char* at = block_.get() + used_;
        std::copy(value.begin(), value.end(), at);
        used_ += value.size();
        return SharedBytes::held(block_, std::string_view(at, value.size()));
    }

    std::size_t room_;
    std::size_t used_ = 0;
    std::shared_ptr<char[]> block_;
    const ContentTypeValue& content_type_;
    http::HeaderBlock& headers_;
    std::optional<SharedBytes> length_;
    std::optional<http::HeaderFieldError> failed_;
};

std::size_t to_size(std::uint64_t v) noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::size_t>::max()));
}

}  // namespace

StaticResponder::StaticResponder(SecureRoot root, std::string default_content_type,
                                 std::vector<HeaderPair> extra_response_headers, std::uint64_t max_listing_entries,
                                 std::uint64_t max_listing_response_bytes, ErrorPolicy error_policy,
                                 std::optional<events::EventEmitter> emitter)
    : default_content_type_(std::move(default_content_type)),
      extra_response_headers_(std::move(extra_response_headers)),
      root_(std::move(root)),
      max_listing_entries_(max_listing_entries),
      max_listing_response_bytes_(max_listing_response_bytes),
      error_policy_(error_policy),
      emitter_(std::move(emitter)),
      cache_owner_(FileFieldsCache::next_owner()) {
    const auto value = http::header_block::parse_value(default_content_type_);
    default_content_type_valid_ = value && value.value().view() == default_content_type_;
    default_content_type_bytes_ = SharedBytes::copy(default_content_type_);
    for (const HeaderPair& pair : extra_response_headers_) extra_values_bytes_ += pair.second.size();
    extra_headers_end_to_end_ = std::none_of(extra_response_headers_.begin(), extra_response_headers_.end(),
                                             [](const HeaderPair& h) { return http::header_block::is_hop_by_hop(h.first); });
}

http::ServiceResult StaticResponder::respond(http::ServiceRequest&& request) const {
    // A streamed body reader is taken and released here, so an unread body
    // ends before the result is returned; no other reader acts when released.
    // Nothing else of the request acts when it ends: it stays with the caller
    // rather than being moved (most of a kilobyte) to end here.
    std::optional<http::RequestBodyReader> body;
    if (request.body.is_streamed()) body.emplace(std::move(request.body));
    return respond_head(request.head);
}

boost::asio::awaitable<http::ServiceResult> StaticResponder::call(http::ServiceRequest request) {
    co_return respond(std::move(request));
}

http::ServiceResult StaticResponder::error(std::uint16_t status, bool is_head) const {
    return error_response(error_policy_, status, error_text(status), is_head, status == 405);
}

http::ServiceResult StaticResponder::respond_head(const http::CanonicalRequestHead& head) const {
    const bool is_head = head.method.is_head();
    if (head.target.absolute_form) return error(400, is_head);
    if (!head.method.permits_static_resolution()) return error(405, is_head);

    auto resolved = root_.open_target(head.target.path());
    if (!resolved) return error(resolved.error().responder_status(), is_head);
    if (auto* file = std::get_if<OpenedFile>(&resolved.value()))
        return respond_file(std::move(*file), is_head, head.headers);
    ResolvedResource& resource = std::get<ResolvedResource>(resolved.value());
    switch (resource.kind()) {
        case ResolvedResource::Kind::File:
            return respond_file(std::move(*resource.file()).opened(), is_head, head.headers);
        case ResolvedResource::Kind::Directory: return respond_directory(head, *resource.directory(), is_head);
        case ResolvedResource::Kind::Denied: return error(403, is_head);
        case ResolvedResource::Kind::Error:
            // A file that exists must not be answered 404 (caches keep that).
            if (resource.error()->is_exhaustion()) return exhausted(*resource.error(), is_head);
            break;
        case ResolvedResource::Kind::NotFound: break;
    }
    return error(404, is_head);
}

http::ServiceResult StaticResponder::exhausted(const FsError& error, bool is_head) const {
    events::EventEmitter::or_default(emitter_).emit(
        events::Event::new_owned(events::Severity::Error, events::EventKind::ResourceExhaustion,
                                 "static file resolution failed: " + error.display()));
    return this->error(503, is_head);
}

http::ServiceResult StaticResponder::respond_directory(const http::CanonicalRequestHead& head,
                                                       const ResolvedDirectory& dir, bool is_head) const {
    const std::string_view path = head.target.path();
    if (path.empty() || path.back() != '/') {
        std::string location;
        const auto query = head.target.query();
        location.reserve(path.size() + 2 + (query ? query->size() : 0));
        location.append(path).push_back('/');
        if (query) location.append("?").append(*query);
        auto builder = http::ResponseBuilder(301).header("location", location);
        if (!builder) return internal(builder.error().display());
        return finalized(std::move(builder).value().build(http::ResponseBody::empty()), is_head);
    }

    for (std::string_view name : kIndexNames) {
        ResolvedResource child = dir.resolve_child(name, root_);
        if (child.kind() == ResolvedResource::Kind::NotFound) continue;
        if (ResolvedFile* file = child.file()) return respond_file(std::move(*file).opened(), is_head, head.headers);
        if (const FsError* failed = child.error(); failed && failed->is_exhaustion()) return exhausted(*failed, is_head);
        return error(403, is_head);
    }
    if (!root_.policy().directory_listing) return error(403, is_head);
    return listing_response(dir, is_head);
}

http::ServiceResult StaticResponder::listing_response(const ResolvedDirectory& dir, bool is_head) const {
    auto plan = staticfiles::listing_response(dir, root_.policy(), to_size(max_listing_entries_),
                                              to_size(max_listing_response_bytes_), is_head);
    if (!plan) return internal(std::string(display(plan.error())));
    apply_extra_headers(extra_response_headers_, plan.value());
    return finish_response(std::move(plan).value(), http::BodySource::empty(), is_head);
}

http::ServiceResult StaticResponder::respond_file(OpenedFile&& file, bool is_head,
                                                  const http::HeaderBlock& headers) const {
    const ConditionalHeaders conditions = conditional_headers(headers);
    // Without conditions the answer is a 200 whose fields follow from the
    // file's status and type alone (see FileFieldsCache); an answer that is
    // normalised when made may be kept as it is.
    std::optional<FileFieldsCache::Slot> slot;
    if (!conditions.if_match && !conditions.if_unmodified_since && !conditions.if_none_match &&
        !conditions.if_modified_since && !conditions.range && !conditions.if_range &&
        (extra_response_headers_.empty() || extra_headers_end_to_end_)) {
        slot = FileFieldsCache::find(FileFieldsKey::of(cache_owner_, file.content_type, file.status));
        if (const http::HeaderBlock* kept = slot->fields()) return kept_file_response(*kept, std::move(file), is_head);
    }
    // The table's types are valid field values of static text; the
    // configured one was checked when set.
    const SharedBytes table_type = SharedBytes::unowned(file.content_type);
    const ContentTypeValue content_type =
        file.content_type == mime::kDefaultContentType
            ? ContentTypeValue{default_content_type_, default_content_type_bytes_, default_content_type_valid_}
            : ContentTypeValue{file.content_type, table_type, true};
    const StaticPolicy& policy = root_.policy();
    // Every return gives back this one result: the response is filled in it.
    http::ServiceResult out = empty_response(200);
    FileFields fields(out.value().headers, content_type, extra_values_bytes_, extra_response_headers_.size());
    const PlanOutcome plan = planner::plan_file_fields(is_head, file.status, content_type.text, conditions,
                                                       policy.etag, policy.last_modified, fields);
    out.value().status = plan.status;
    auto body = std::move(file).into_body(plan.body);
    if (!body) {
        out = internal(std::string(display(body.error())));
        return out;
    }
    const std::span<const HeaderPair> extra =
        plan.status == 200 ? std::span<const HeaderPair>(extra_response_headers_) : std::span<const HeaderPair>();
    fields.finish(out, plan, extra, body.value(), is_head, extra.empty() || extra_headers_end_to_end_);
    if (slot && slot->wants_fields() && out.ok()) slot->keep(out.value().headers);
    return out;
}

http::ServiceResult StaticResponder::kept_file_response(const http::HeaderBlock& kept, OpenedFile&& file,
                                                        bool is_head) {
    http::ServiceResult out = empty_response(200);
    http::CanonicalResponse& response = out.value();
    http::HeaderBlock::Fields fields;
    // Room for the fields the write-out adds (date, server).
    fields.reserve(kept.size() + 2);
    for (const http::HeaderField& field : kept) fields.emplace_back(field);
    response.headers = http::HeaderBlock(std::move(fields));
    // As a planned whole-file answer: GET sends the file, HEAD announces its length.
    const std::uint64_t size = file.status.st_size > 0 ? static_cast<std::uint64_t>(file.status.st_size) : 0;
    if (is_head) {
        response.body.emplace(http::ResponseBody::omitted(size));
        file.fd.reset();
    } else {
        response.body.emplace().variant().emplace<http::BodySource>(
            http::BodySource::file_full(std::move(file.fd), size, file.content_type));
    }
    response.normalized = true;
    return out;
}

void StaticResponder::apply_extra_headers(std::span<const HeaderPair> extra, ResponsePlan& plan) {
    const std::size_t present = plan.headers.size();
    for (const auto& [name, value] : extra) {
        const auto first = plan.headers.begin();
        const bool taken = std::any_of(first, first + static_cast<std::ptrdiff_t>(present), [&](const HeaderPair& h) {
            return ascii::equals_ignore_case(h.first, name);
        });
        if (!taken) plan.headers.emplace_back(name, value);
    }
}

http::ServiceResult StaticResponder::finish_response(ResponsePlan plan, http::BodySource body, bool is_head) {
    if (plan.status < 100 || plan.status > 599) return internal("static planner returned invalid status");
    http::ResponseBody response_body = body_of(plan, std::move(body), is_head);
    http::ResponseBuilder builder(plan.status);
    // Room for the fields the write-out adds (date, server).
    builder.headers.reserve(plan.headers.size() + 2);
    // The values share one buffer: one allocation for all of them.
    std::size_t total = 0;
    for (const auto& [name, value] : plan.headers) total += value.size();
    const SharedBytes values = SharedBytes::written(total, [&](char* room) {
        for (const auto& [name, value] : plan.headers) room = std::copy(value.begin(), value.end(), room);
        return total;
    });
    std::size_t at = 0;
    for (auto& [name, value] : plan.headers) {
        const SharedBytes raw = values.slice(at, value.size());
        at += value.size();
        if (auto added = builder.headers.append_shared(std::move(name), raw); !added)
            return internal(http::ResponseError::invalid_header(added.error()).display());
    }
    return finalized(std::move(builder).build(std::move(response_body)), is_head);
}

ErrorText ErrorText::of(std::string_view text) {
    return ErrorText{SharedBytes::unowned(text), SharedBytes::copy(fmt::format_int(text.size()).str())};
}

http::ServiceResult StaticResponder::error_response(ErrorPolicy policy, std::uint16_t status, const ErrorText& text,
                                                    bool is_head, bool allow) {
    // Static text, shared by every error response without a count.
    const SharedBytes content_type = SharedBytes::unowned(kErrorContentType);
    const SharedBytes allowed = SharedBytes::unowned(kAllow);
    const SharedBytes zero = SharedBytes::unowned("0");
    // The responder's error statuses are valid: the response is made directly, not built and checked.
    http::ServiceResult out = empty_response(status);
    http::CanonicalResponse& response = out.value();
    http::HeaderBlock& headers = response.headers;
    // Room for the fields the write-out adds (content-length, date, server).
    headers.reserve(5);
    const bool minimal = policy == ErrorPolicy::Minimal;
    if (minimal) headers.push("content-type", content_type);
    if (allow) headers.push("allow", allowed);
    // The length goes last, where finalising leaves it, so that finalising
    // keeps it instead of making it again.
    headers.push("content-length", minimal ? text.length : zero);
    // HEAD announces the length GET would send, as normalising leaves it.
    http::ResponseBody::Variant& body = response.body.emplace().variant();
    using Omitted = http::ResponseBody::OmittedBody;
    if (is_head) body.emplace<Omitted>(Omitted{minimal ? text.body.size() : 0});
    else if (minimal) body.emplace<SharedBytes>(text.body);
    make_normal(out, is_head, true);
    return out;
}

}  // namespace tarnwick::staticfiles
