#include "connection/response_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <array>
#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "base/ascii.hpp"
#include "base/thread_owned.hpp"
#include "base/decimal.hpp"
#include "connection/activity.hpp"
#include "connection/error_responses.hpp"
#include "events/event.hpp"
#include "http/http_date.hpp"

namespace tarnwick::connection {

namespace {
// "HTTP/1.1 {status} {reason}\r\n" of each status from 100 to 599, made
// once for the process: a head starts with a copy. Empty for any other.
// The lines are made by the first call, which throws std::bad_alloc when
// memory is out then (the next call makes them).
std::string_view made_status_line(std::uint16_t status);
}  // namespace

// Where a head's text goes: the engine's room for final heads, kept from one
// head to the next, or a string for the heads written now and then
// (interim, refusal, trailers). Both are written by one HeadText.
class BufferRoom {
public:
    explicit BufferRoom(HeadBuffer& out) noexcept : out_(out) {}
    // Writing starts over what the room held.
    std::size_t start() const noexcept { return 0; }
    char* data() noexcept { return out_.room_.get(); }
    std::size_t capacity() const noexcept { return out_.capacity_; }
    // Room for `capacity` bytes, keeping the first `used`.
    void grow(std::size_t used, std::size_t capacity) {
        auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
        if (used > 0) std::memcpy(fresh.get(), out_.room_.get(), used);
        out_.room_ = std::move(fresh);
        out_.capacity_ = capacity;
    }
    void finish(std::size_t used) noexcept { out_.size_ = used; }

private:
    HeadBuffer& out_;
};

class StringRoom {
public:
    explicit StringRoom(std::string& out) noexcept : out_(out) {}
    // Writing goes on after what the string holds.
    std::size_t start() const noexcept { return out_.size(); }
    char* data() noexcept { return out_.data(); }
    std::size_t capacity() const noexcept { return out_.size(); }
    void grow(std::size_t, std::size_t capacity) { out_.resize(capacity); }
    void finish(std::size_t used) { out_.resize(used); }

private:
    std::string& out_;
};

// A head's text written through a cursor into a room, which grows when a
// step asks for more than is left: heads of one connection or thread are
// much alike, so the engine's room rarely does once it has served one.
template <class Room>
class HeadText {
public:
    explicit HeadText(Room room) noexcept
        : room_(room), p_(room_.data() + room_.start()), end_(room_.data() + room_.capacity()) {}
    HeadText(const HeadText&) = delete;
    HeadText& operator=(const HeadText&) = delete;
    void finish() { room_.finish(static_cast<std::size_t>(p_ - room_.data())); }

    [[gnu::always_inline]] void field(std::string_view name, std::string_view value) {
        reserve(name.size() + value.size() + 4);
        put(name);
        put(": ");
        put(value);
        put("\r\n");
    }
    void fields(const http::HeaderBlock& block) {
        for (const auto& f : block) field(f.name, f.value.view());
    }
    void status_line(std::uint16_t status) {
        if (const std::string_view line = made_status_line(status); !line.empty())
            text(line);
        else
            slow_status_line(status);
    }
    // The status line written out, for a status without one made before.
    void slow_status_line(std::uint16_t status) {
        const std::string_view reason = http::response::reason_phrase(status).value_or(std::string_view());
        reserve(9 + 5 + 1 + reason.size() + 2);
        put("HTTP/1.1 ");
        const fmt::format_int digits(status);
        put(std::string_view(digits.data(), digits.size()));
        put(" ");
        put(reason);
        put("\r\n");
    }
    void number_field(std::string_view name, std::uint64_t value) {
        const fmt::format_int digits(value);
        field(name, std::string_view(digits.data(), digits.size()));
    }
    void text(std::string_view bytes) {
        reserve(bytes.size());
        put(bytes);
    }
    void end() { text("\r\n"); }

private:
    static constexpr std::size_t kFirstRoom = 512;

    void reserve(std::size_t n) {
        if (n > static_cast<std::size_t>(end_ - p_)) [[unlikely]]
            grow(n);
    }
    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t used = static_cast<std::size_t>(p_ - room_.data());
        room_.grow(used, std::max({room_.capacity() * 2, used + n, kFirstRoom}));
        p_ = room_.data() + used;
        end_ = room_.data() + room_.capacity();
    }
    // Within room reserved before. Names and values are mostly short:
    // they are copied by two moves that overlap, not by a call.
    [[gnu::always_inline]] void put(std::string_view s) noexcept {
        const char* from = s.data();
        const std::size_t n = s.size();
        if (n >= 8 && n <= 16) {
            move_word<8>(p_, from);
            move_word<8>(p_ + n - 8, from + n - 8);
        } else if (n > 16 && n <= 32) {
            move_word<16>(p_, from);
            move_word<16>(p_ + n - 16, from + n - 16);
        } else if (n >= 4 && n < 8) {
            move_word<4>(p_, from);
            move_word<4>(p_ + n - 4, from + n - 4);
        } else if (n > 32) {
            std::memcpy(p_, from, n);
        } else if (n > 0) {
            p_[0] = from[0];
            p_[n / 2] = from[n / 2];
            p_[n - 1] = from[n - 1];
        }
        p_ += n;
    }
    template <std::size_t N>
    [[gnu::always_inline]] static void move_word(char* to, const char* from) noexcept {
        struct Word {
            char bytes[N];
        } w;
        std::memcpy(&w, from, N);
        std::memcpy(to, &w, N);
    }

    Room room_;
    char* p_;
    const char* end_;
};

HeadText(BufferRoom) -> HeadText<BufferRoom>;
HeadText(StringRoom) -> HeadText<StringRoom>;

namespace {

std::string_view made_status_line(std::uint16_t status) {
    constexpr std::uint16_t kFirst = 100;
    constexpr std::uint16_t kLast = 599;
    struct Line {
        // "HTTP/1.1 ", three digits, a space, the longest phrase (31 bytes), CRLF.
        std::array<char, 48> text{};
        std::uint8_t size = 0;
    };
    static const std::array<Line, kLast - kFirst + 1> lines = [] {
        std::array<Line, kLast - kFirst + 1> made{};
        for (std::uint16_t s = kFirst; s <= kLast; ++s) {
            std::string line;
            HeadText out{StringRoom(line)};
            out.slow_status_line(s);
            out.finish();
            Line& l = made[s - kFirst];
            if (line.size() > l.text.size()) continue;  // written each time instead
            std::memcpy(l.text.data(), line.data(), line.size());
            l.size = static_cast<std::uint8_t>(line.size());
        }
        return made;
    }();
    if (status < kFirst || status > kLast) return {};
    const Line& l = lines[status - kFirst];
    return {l.text.data(), l.size};
}

// Whether `name` is the lower-case `lower`, of the same size, in any case;
// the first letter sorts out most other names without a compare.
[[gnu::always_inline]] inline bool is_named(std::string_view name, std::string_view lower) noexcept {
    return (static_cast<unsigned char>(name[0]) | 0x20) == static_cast<unsigned char>(lower[0]) &&
           http::header_block::same_name(name, lower);
}

bool has_close_token(std::string_view value) {
    return !http::header_block::for_each_list_element(value, [](std::string_view element) {
        return !ascii::equals_ignore_case(ascii::trim_sp_htab(element), "close");
    });
}

}  // namespace

HeadFraming write_head(HeadBuffer& buffer, std::uint16_t status, const http::HeaderBlock& headers,
                       const ResponseBodyStream* body, const HeadContext& ctx) {
    HeadFraming head;
    HeadText out{BufferRoom(buffer)};
    out.status_line(status);

    const bool connect_2xx = ctx.connect_request && status >= 200 && status < 300;
    // Statuses whose responses never carry a length.
    const bool no_length = status < 200 || status == 204 || connect_2xx;
    const bool no_body = no_length || status == 205 || status == 304 || ctx.head_request;

    std::optional<std::uint64_t> declared;
    // The declared length's own text when it is the number as written
    // again (no leading zero): it is copied instead of formatted anew.
    std::string_view declared_text;
    bool close_field = false;
    bool keep_alive_field = false;
    bool date_field = false;
    for (const auto& f : headers) {
        const std::string_view name = f.name;
        // The length picks the one name worth comparing.
        switch (name.size()) {
            case 17:
                if (is_named(name, "transfer-encoding")) continue;
                break;
            case 14:
                if (is_named(name, "content-length")) {
                    if (!declared) {
                        const std::string_view text = ascii::trim_sp_htab(f.value.view());
                        if (auto v = parse_decimal_u64(text); v) {
                            declared = *v;
                            if (text.size() == 1 || text[0] != '0') declared_text = text;
                        }
                    }
                    continue;
                }
                break;
            case 10:
                if (is_named(name, "connection")) {
                    if (has_close_token(f.value.view())) close_field = true;
                    http::header_block::for_each_list_element(f.value.view(), [&](std::string_view e) {
                        if (ascii::equals_ignore_case(ascii::trim_sp_htab(e), "keep-alive")) keep_alive_field = true;
                        return true;
                    });
                }
                break;
            case 4:
                if (is_named(name, "date")) date_field = true;
                break;
        }
        out.field(name, f.value.view());
    }

    std::optional<std::uint64_t> length_out;
    if (no_body) {
        head.mode = BodyMode::None;
        // 205 says "no body" with a zero length: without one a client would
        // wait for the close to end the body.
        if (status == 205)
            out.field("content-length", "0");
        else if (!no_length && declared)
            length_out = declared;
    } else {
        std::optional<std::uint64_t> length = declared;
        if (!length && body == nullptr) length = 0;
        if (!length && body != nullptr) {
            const SizeHint hint = body->size_hint();
            if (hint.upper && *hint.upper == hint.lower) length = hint.lower;
        }
        if (length) {
            head.mode = BodyMode::Fixed;
            head.length = *length;
            length_out = length;
        } else if (ctx.version == http::HttpVersion::Http11) {
            head.mode = BodyMode::Chunked;
            out.field("transfer-encoding", "chunked");
        } else {
            head.mode = BodyMode::UntilClose;
        }
    }
    if (length_out) {
        if (!declared_text.empty() && *length_out == *declared)
            out.field("content-length", declared_text);
        else
            out.number_field("content-length", *length_out);
    }

    head.close = !ctx.keep_alive || close_field || head.mode == BodyMode::UntilClose;
    if (head.close && !close_field) out.field("connection", "close");
    if (!head.close && ctx.version == http::HttpVersion::Http10 && !keep_alive_field)
        out.field("connection", "keep-alive");
    if (!date_field) {
        if (ctx.date) {
            out.field("date", *ctx.date);
        } else if (ctx.current_date) {
            if (const auto now = http::format_http_date(std::chrono::system_clock::now())) out.field("date", now->view());
        }
    }
    out.end();
    out.finish();
    return head;
}

std::string serialize_interim(const http::InterimResponse& interim) {
    std::string bytes;
    HeadText out{StringRoom(bytes)};
    out.status_line(interim.status);
    out.fields(interim.headers);
    out.end();
    out.finish();
    return bytes;
}

std::string serialize_refusal(std::uint16_t status, std::optional<std::string_view> date) {
    std::string bytes;
    HeadText out{StringRoom(bytes)};
    out.status_line(status);
    out.field("content-length", "0");
    out.field("connection", "close");
    if (date) out.field("date", *date);
    out.end();
    out.finish();
    return bytes;
}

std::string chunk_size_line(std::size_t size) { return fmt::format("{:x}\r\n", size); }

std::string chunked_end(const http::HeaderBlock* trailers) {
    std::string bytes = "0\r\n";
    if (trailers) {
        HeadText out{StringRoom(bytes)};
        out.fields(*trailers);
        out.finish();
    }
    bytes += "\r\n";
    return bytes;
}

// ---------------------------------------------------------------------------

void ResponseEnd::operator()() {
    file_permit.release();
    if (activity) activity->finish_write();
}

ResponseEnd* response_end(const Http1Response& response) noexcept {
    ResponseBodyStream* body = response.body.get();
    if (!body) return nullptr;
    const std::type_info& type = typeid(*body);
    if (type == typeid(EndTrackedBody<FileBody>)) return &static_cast<EndTrackedBody<FileBody>*>(body)->on_finish();
    if (type == typeid(EndTrackedBody<FullBody>)) return &static_cast<EndTrackedBody<FullBody>*>(body)->on_finish();
    if (type == typeid(WriteTrackedBody<ResponseEnd>))
        return &static_cast<WriteTrackedBody<ResponseEnd>*>(body)->on_finish();
    if (type == typeid(EndTrackedBody<StreamedBody>))
        return &static_cast<EndTrackedBody<StreamedBody>*>(body)->on_finish();
    return nullptr;
}

namespace {

// The body of the response, tracked by `end`, made in `out`, which the
// caller made: nothing, or why the response cannot be converted. The
// responses go from here to the caller's result without a move.
std::optional<http::ResponseError> convert_into(Http1Response& out, http::CanonicalResponse& response,
                                                const ConversionOptions& options, ResponseEnd& end) {
    if (response.status < 100 || response.status > 999) return http::ResponseError::invalid_status(response.status);
    out.status = response.status;
    out.headers = std::move(response.headers);
    // The body is converted where it is: the response is the caller's to drop.
    std::optional<http::ResponseBody>& body = response.body;
    if (!body) return std::nullopt;

    // A body is made together with its end, in one allocation.
    const auto tracked = [&end]<class Body, class... A>(std::type_identity<Body>, A&&... args) {
        return std::make_unique<EndTrackedBody<Body>>(std::in_place, std::move(end), std::forward<A>(args)...);
    };
    using Kind = http::ResponseBody::Kind;
    switch (body->kind()) {
        case Kind::Empty:
        case Kind::Omitted:
            break;
        case Kind::Bytes:
            out.body = tracked(std::type_identity<FullBody>(), std::move(std::get<1>(body->variant())));
            break;
        case Kind::File: {
            http::BodySource& source = *body->as_file();
            switch (source.kind()) {
                case http::BodySource::Kind::Empty:
                    break;
                case http::BodySource::Kind::Bytes:
                    out.body = tracked(std::type_identity<FullBody>(), std::string(source.data()));
                    break;
                case http::BodySource::Kind::FileFull:
                case http::BodySource::Kind::FileRange:
                    if (options.spawner && *options.spawner)
                        out.body = tracked(std::type_identity<FileBody>(), std::move(source),
                                           options.chunk_size, *options.spawner);
                    else
                        out.body = tracked(std::type_identity<FileBody>(), std::move(source),
                                           options.chunk_size, default_spawner());
                    break;
            }
            break;
        }
        case Kind::Stream: {
            http::StreamBody stream = std::move(*body->as_stream());
            body.reset();
            const std::uint16_t s = out.status;
            if (s < 200 || s == 204 || s == 205 || s == 304) break;  // the producer is released here
            const events::EventEmitter& emitter = events::EventEmitter::or_default(options.emitter);
            if (emitter.enabled(events::Severity::Debug)) {
                events::Event e(events::Severity::Debug, events::EventKind::ResponseStreamStarted,
                                "streaming response started");
                e.connection_id = options.connection_id;
                emitter.emit(std::move(e));
            }
            out.body = tracked(std::type_identity<StreamedBody>(), std::move(stream), options.chunk_size, emitter,
                               options.connection_id);
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<Http1Response, http::ResponseError> build_http_response(http::CanonicalResponse&& response,
                                                               const ConversionOptions& options, ResponseEnd end) {
    Http1Response out;
    if (auto failed = convert_into(out, response, options, end)) return Err{std::move(*failed)};
    return out;
}

Http1Response convert_response(http::CanonicalResponse&& response, const ConversionOptions& options,
                               bool empty_errors, ResponseEnd end) {
    Http1Response out;
    if (convert_into(out, response, options, end)) out = internal_error(empty_errors);
    return out;
}

Http1Response prepare_service_response(http::CanonicalResponse&& response, bool head_request, bool trailers_allowed,
                                       const ConversionOptions& options, bool empty_errors, ResponseEnd end) {
    // Finalising twice changes nothing: a finalised response goes on as it is.
    if (!response.normalize(head_request)) return internal_error(empty_errors);
    http::CanonicalResponse& r = response;
    if (trailers_allowed && r.body) {
        const http::StreamBody* stream = r.body->as_stream();
        if (stream && stream->trailer_source && stream->trailer_names) {
            r.headers.remove_all("content-length");
            r.headers.remove_all("trailer");
            std::string joined;
            for (const auto& name : *stream->trailer_names) {
                if (!joined.empty()) joined += ", ";
                joined += name;
            }
            if (!r.headers.append("trailer", std::move(joined))) return internal_error(empty_errors);
        }
    }
    return convert_response(std::move(r), options, empty_errors, std::move(end));
}

namespace {

// What the policy keeps per thread from one response to the next: the date
// field of the current second, the server field of the configured text and
// the seconds of the last last-modified value read. One object, so that a
// response looks the thread's storage up once.
struct PolicyCache {
    std::int64_t date_secs = 0;
    SharedBytes date;
    bool server_known = false;
    std::string server_text;
    std::optional<SharedBytes> server;
    std::array<char, http::kHttpDateLength> modified_text{};
    std::optional<std::int64_t> modified_secs;
};

// The thread's cache, looked up once by the caller: the reference it returns
// is kept, where a thread_local named in place is looked up again after
// every call in between.
[[gnu::noinline]] PolicyCache& thread_policy_cache() {
    PolicyCache* cache = ThreadOwned<PolicyCache>::get();
    if (cache == nullptr) throw std::bad_alloc();
    return *cache;
}

// The date field's value at a clock reading: formatted once a second and
// shared by that second's responses on this thread. Nothing outside the
// years the format can show.
std::optional<SharedBytes> date_field_value(PolicyCache& cache, std::chrono::system_clock::time_point now) {
    const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    if (cache.date.empty() || secs != cache.date_secs) {
        const auto text = http::format_http_date(now);
        if (!text) return std::nullopt;
        cache.date = SharedBytes::copy(text->view());
        cache.date_secs = secs;
    }
    return cache.date;
}

// The server field's value for a configured text: checked once per text and
// shared by the responses on this thread. Nothing for a text that is no
// valid field value.
const std::optional<SharedBytes>& server_field_value(PolicyCache& cache, const std::string& text) {
    if (!cache.server_known || text != cache.server_text) {
        auto value = http::header_block::parse_value(text);
        cache.server = value ? std::optional<SharedBytes>(std::move(value).value()) : std::nullopt;
        cache.server_text = text;
        cache.server_known = true;
    }
    return cache.server;
}

// The seconds of a last-modified value. An IMF-fixdate's seconds do not
// depend on the clock, so the last one read on this thread is kept: a file
// served again parses nothing.
std::optional<std::int64_t> last_modified_secs(PolicyCache& cache, std::string_view text) {
    const bool fixdate = text.size() == http::kHttpDateLength && text[3] == ',';
    if (fixdate && cache.modified_secs &&
        std::string_view(cache.modified_text.data(), cache.modified_text.size()) == text)
        return cache.modified_secs;
    const auto secs = http::parse_http_date(text);
    if (fixdate && secs) {
        std::copy(text.begin(), text.end(), cache.modified_text.begin());
        cache.modified_secs = secs;
    }
    return secs;
}

bool is_field_name(std::string_view name) noexcept {
    return !name.empty() && name.size() <= http::kMaxHeaderNameLength && http::header_block::is_token(name);
}

}  // namespace

void apply_response_policy(Http1Response& response, const ResponsePolicy& policy) {
    http::HeaderBlock& h = response.headers;
    // The fields the policy strips or replaces go in one pass, which also
    // finds where the first last-modified field that stays will be.
    std::size_t kept = 0;
    std::optional<std::size_t> modified_at;
    h.retain([&](std::string_view name) {
        using http::header_block::same_name;
        // The length picks the one name worth comparing.
        switch (name.size()) {
            case 4:
                if (same_name(name, "date")) return false;
                break;
            case 6:
                if (same_name(name, "server")) return false;
                break;
        }
        if (!policy.stripped_headers.empty() &&
            std::any_of(policy.stripped_headers.begin(), policy.stripped_headers.end(),
                        [name](const std::string& s) { return same_name(name, s) && is_field_name(s); }))
            return false;
        if (name.size() == 13 && !modified_at && same_name(name, "last-modified")) modified_at = kept;
        ++kept;
        return true;
    });
    PolicyCache& cache = thread_policy_cache();
    if (policy.server_identification) {
        if (const auto& v = server_field_value(cache, *policy.server_identification)) h.push("server", *v);
    }
    if (!policy.system_date) return;
    const auto now = policy.clock ? policy.clock() : std::chrono::system_clock::now();
    std::optional<SharedBytes> date = date_field_value(cache, now);
    if (!date) return;
    // The field's own seconds, as a reader of it would parse them back.
    const std::int64_t date_secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    h.push("date", std::move(*date));
    if (modified_at) {
        const auto m = last_modified_secs(cache, h[*modified_at].value.view());
        if (m && *m > date_secs) h.remove_all("last-modified");
    }
}

void apply_close(Http1Response& response, bool close) {
    if (!close) return;
    response.headers.remove_all("connection");
    response.headers.push("connection", SharedBytes::copy("close"));
    response.close = true;
}

}  // namespace tarnwick::connection
