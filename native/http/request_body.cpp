#include "http/request_body.hpp"

#include "base/block_pool.hpp"
#include "base/decimal.hpp"
#include "concurrency/start_guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace tarnwick::http {

namespace asio = boost::asio;
using Kind = BodyReadError::Kind;

namespace {
constexpr std::uint64_t kBufferedSlice = 8192;
}

std::uint16_t BodyReadError::status() const noexcept {
    switch (kind) {
        case Kind::Rejected:
        case Kind::DeclaredTooLarge:
        case Kind::BodyTooLarge: return 413;
        case Kind::ReadTimeout: return 408;
        case Kind::Incomplete:
        case Kind::LengthMismatch:
        case Kind::InvalidChunkFraming:
        case Kind::InvalidTrailers: return 400;
        case Kind::Cancelled:
        case Kind::Disconnected: return 499;
        case Kind::AlreadyConsumed:
        case Kind::MixedConsumption:
        case Kind::TransportError:
        case Kind::TrailersNotReady: return 500;
    }
    return 500;
}

BodyReadError::Kind BodyReadError::python_kind() const noexcept {
    switch (kind) {
        case Kind::InvalidTrailers: return Kind::TransportError;
        case Kind::TrailersNotReady: return Kind::AlreadyConsumed;
        default: return kind;
    }
}

std::string BodyReadError::display() const {
    switch (python_kind()) {
        case Kind::Rejected: return "request body rejected by policy";
        case Kind::DeclaredTooLarge: return fmt::format("declared content-length {} exceeds limit {}", declared, limit);
        case Kind::BodyTooLarge: return fmt::format("body exceeded limit: received {} bytes, limit is {}", received, limit);
        case Kind::ReadTimeout: return "body read timed out";
        case Kind::Incomplete:
            if (expected) return fmt::format("premature EOF: received {} of {} expected bytes", received, *expected);
            return fmt::format("premature EOF after {} bytes", received);
        case Kind::LengthMismatch: return fmt::format("body length mismatch: declared {}, actual {}", declared, actual);
        case Kind::InvalidChunkFraming: return fmt::format("invalid chunk framing: {}", text);
        case Kind::Cancelled: return "body consumption cancelled";
        case Kind::Disconnected: return "client disconnected";
        case Kind::AlreadyConsumed: return "body already consumed";
        case Kind::MixedConsumption: return "mixed consumption mode: cannot switch between read_all and streaming";
        case Kind::TransportError: return fmt::format("transport error: {}", text);
        case Kind::InvalidTrailers:
        case Kind::TrailersNotReady: break;  // mapped by python_kind
    }
    return "body already consumed";
}

// ---------------------------------------------------------------------------

void TrailerSlot::put_block(HeaderBlock block) {
    std::lock_guard lock(mutex_);
    content_ = std::move(block);
}

void TrailerSlot::put_failure(std::string text) {
    std::lock_guard lock(mutex_);
    content_ = std::move(text);
}

TrailerSlot::Content TrailerSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(content_, std::monostate{});
}

// ---------------------------------------------------------------------------

RequestBodyReader::RequestBodyReader(Source source, std::optional<std::uint64_t> declared_length,
                                     std::uint64_t max_body_bytes, std::shared_ptr<RequestLifecycle> lifecycle,
                                     std::shared_ptr<TrailerSlot> trailer_slot)
    : declared_length_(declared_length),
      source_(std::move(source)),
      lifecycle_(lifecycle ? std::move(lifecycle) : RequestLifecycle::create()),
      max_body_bytes_(max_body_bytes),
      trailer_slot_(std::move(trailer_slot)) {}

RequestBodyReader::RequestBodyReader(std::unique_ptr<RequestBodyStream> stream,
                                     std::optional<std::uint64_t> declared_length, std::uint64_t max_body_bytes,
                                     std::shared_ptr<RequestLifecycle> lifecycle,
                                     std::shared_ptr<TrailerSlot> trailer_slot)
    : RequestBodyReader(Source(Streamed{std::move(stream)}), declared_length, max_body_bytes, std::move(lifecycle),
                        std::move(trailer_slot)) {}

RequestBodyReader RequestBodyReader::buffered(SharedBytes bytes, std::uint64_t max_body_bytes) {
    const std::uint64_t n = bytes.size();
    auto lifecycle = RequestLifecycle::create();
    if (n == 0) lifecycle->mark_finished();
    return RequestBodyReader(Source(Buffered{std::move(bytes), 0}), n, max_body_bytes, std::move(lifecycle), nullptr);
}

RequestBodyReader RequestBodyReader::buffered_with_trailers(SharedBytes bytes, std::uint64_t max_body_bytes,
                                                            Trailers trailers) {
    RequestBodyReader r = buffered(std::move(bytes), max_body_bytes);
    r.trailers_.emplace(std::move(trailers));
    return r;
}

RequestBodyReader RequestBodyReader::empty() {
    return RequestBodyReader(Source(NoBody{}), std::nullopt, std::numeric_limits<std::uint64_t>::max(),
                             RequestLifecycle::create(RequestState::Finished), nullptr);
}

RequestBodyReader::RequestBodyReader(RequestBodyReader&& other) noexcept
    : declared_length_(other.declared_length_),
      source_(std::exchange(other.source_, Taken{})),
      trailers_(std::move(other.trailers_)),
      trailer_error_(std::move(other.trailer_error_)),
      lifecycle_(other.lifecycle_),  // shared: the moved-from reader can still report it
      bytes_received_(other.bytes_received_),
      max_body_bytes_(other.max_body_bytes_),
      max_trailer_fields_(other.max_trailer_fields_),
      max_trailer_bytes_(other.max_trailer_bytes_),
      trailer_slot_(std::move(other.trailer_slot_)),
      state_(other.state_) {}

RequestBodyReader& RequestBodyReader::operator=(RequestBodyReader&& other) noexcept {
    if (this != &other) {
        release();
        declared_length_ = other.declared_length_;
        source_ = std::exchange(other.source_, Taken{});
        trailers_ = std::move(other.trailers_);
        trailer_error_ = std::move(other.trailer_error_);
        lifecycle_ = other.lifecycle_;
        bytes_received_ = other.bytes_received_;
        max_body_bytes_ = other.max_body_bytes_;
        max_trailer_fields_ = other.max_trailer_fields_;
        max_trailer_bytes_ = other.max_trailer_bytes_;
        trailer_slot_ = std::move(other.trailer_slot_);
        state_ = other.state_;
    }
    return *this;
}

RequestBodyReader::~RequestBodyReader() { release(); }

void RequestBodyReader::release() noexcept {
    // Only a streamed body still being read (or never touched) is abandoned;
    // after its end or failure the lifecycle is no longer active anyway.
    if (std::holds_alternative<Streamed>(source_) && lifecycle_ &&
        (state_ == ReaderState::Fresh || state_ == ReaderState::Reading)) {
        lifecycle_->abandon();
    }
}

Result<void, std::string> RequestBodyReader::record_trailers(TrailerSlot& slot, std::uint64_t max_trailer_fields,
                                                             std::uint64_t max_trailer_bytes,
                                                             std::optional<Trailers>& trailers,
                                                             std::optional<std::string>& trailer_error) {
    TrailerSlot::Content content = slot.take();
    if (std::holds_alternative<std::monostate>(content)) return {};
    if (auto* text = std::get_if<std::string>(&content)) {
        trailer_error = *text;
        return Err{std::move(*text)};
    }
    auto validated = Trailers::validate(std::move(std::get<HeaderBlock>(content)), max_trailer_fields, max_trailer_bytes);
    if (!validated) {
        std::string text = validated.error().display();
        trailer_error = text;
        return Err{std::move(text)};
    }
    if (trailers) {
        std::string text = "repeated trailer block";
        trailer_error = text;
        return Err{std::move(text)};
    }
    trailers.emplace(std::move(validated).value());
    return {};
}

Result<std::uint64_t, BodyReadError> RequestBodyReader::count_data(std::uint64_t received, std::uint64_t n,
                                                                  std::uint64_t max_body_bytes,
                                                                  std::optional<std::uint64_t> declared) {
    const bool overflow = n > std::numeric_limits<std::uint64_t>::max() - received;
    const std::uint64_t total = saturating_add(received, n);
    if (overflow || total > max_body_bytes) return Err{BodyReadError::body_too_large(max_body_bytes, total)};
    if (declared && total > *declared) return Err{BodyReadError::length_mismatch(*declared, total)};
    return total;
}

ChunkResult RequestBodyReader::fail(BodyReadError e) {
    state_ = ReaderState::Failed;
    lifecycle_->mark_failed();
    // A failed body is read no further: letting go of its stream tells the
    // connection at once that the body will not be read to its end.
    if (std::holds_alternative<Streamed>(source_)) source_ = Taken{};
    return Err{std::move(e)};
}

ChunkResult RequestBodyReader::end_of_body() {
    if (trailer_slot_) {
        auto recorded = record_trailers(*trailer_slot_, max_trailer_fields_, max_trailer_bytes_, trailers_, trailer_error_);
        if (!recorded) return fail(BodyReadError::invalid_trailers(std::move(recorded).error()));
    }
    state_ = ReaderState::Finished;
    lifecycle_->mark_finished();
    return std::optional<SharedBytes>();
}

ChunkResult RequestBodyReader::next_buffered(Buffered& b) {
    const std::uint64_t remaining = b.bytes.size() - b.position;
    if (remaining == 0) return end_of_body();
    const std::uint64_t n = std::min(remaining, kBufferedSlice);
    // The declared length is the buffer's own: not checked again.
    auto total = count_data(bytes_received_, n, max_body_bytes_, std::nullopt);
    if (!total) return fail(std::move(total).error());
    SharedBytes chunk = b.bytes.slice(b.position, n);
    b.position += n;
    bytes_received_ = *total;
    if (b.position == b.bytes.size()) {
        ChunkResult end = end_of_body();
        if (!end) return end;  // the chunk in hand is dropped
    }
    return std::optional<SharedBytes>(std::move(chunk));
}

ChunkResult RequestBodyReader::on_item(BodyItem item) {
    switch (item.kind) {
        case BodyItem::Kind::Failure:
            // The server's shutdown cancelled the request first (a forced
            // one cancels it, then aborts its connection): the failure is the
            // shutdown's doing and reads as the cancellation.
            if (lifecycle_->cancellation_reason() == CancellationReason::ServerShutdown)
                return fail(BodyReadError::cancelled());
            switch (item.failure_kind) {
                case Kind::InvalidChunkFraming:
                    return fail(BodyReadError::invalid_chunk_framing(std::move(item.failure)));
                case Kind::Incomplete: return fail(BodyReadError::incomplete(bytes_received_, declared_length_));
                case Kind::InvalidTrailers: return fail(BodyReadError::invalid_trailers(std::move(item.failure)));
                default: return fail(BodyReadError::transport_error(std::move(item.failure)));
            }
        case BodyItem::Kind::Data: {
            auto total = count_data(bytes_received_, item.data.size(), max_body_bytes_, declared_length_);
            if (!total) return fail(std::move(total).error());
            bytes_received_ = *total;
            return std::optional<SharedBytes>(std::move(item.data));
        }
        case BodyItem::Kind::End:
            if (declared_length_ && bytes_received_ < *declared_length_) {
                return fail(BodyReadError::incomplete(bytes_received_, *declared_length_));
            }
            return end_of_body();
    }
    return end_of_body();
}

std::optional<ChunkResult> RequestBodyReader::answer_without_bytes() {
    if (state_ == ReaderState::Finished) return ChunkResult(std::optional<SharedBytes>());
    if (state_ == ReaderState::Failed) return ChunkResult(Err{BodyReadError::already_consumed()});
    state_ = ReaderState::Reading;
    if (std::holds_alternative<Taken>(source_)) return ChunkResult(Err{BodyReadError::already_consumed()});
    if (std::holds_alternative<NoBody>(source_)) return end_of_body();
    return std::nullopt;
}

std::optional<ChunkResult> RequestBodyReader::next_chunk_now() {
    // A streamed body is left untouched: next_chunk() answers for it.
    if (std::holds_alternative<Streamed>(source_)) return std::nullopt;
    if (auto answer = answer_without_bytes()) return answer;
    return next_buffered(std::get<Buffered>(source_));
}

std::optional<ChunkResult> RequestBodyReader::next_chunk_ready() {
    if (auto answer = answer_without_bytes()) return answer;
    if (auto* b = std::get_if<Buffered>(&source_)) return next_buffered(*b);
    if (auto item = std::get<Streamed>(source_).stream->try_next()) return on_item(std::move(*item));
    return std::nullopt;
}

asio::awaitable<ChunkResult> RequestBodyReader::next_chunk() {
    using namespace asio::experimental::awaitable_operators;
    if (auto answer = answer_without_bytes()) co_return std::move(*answer);

    // Bytes are taken only as the very last step before this await completes,
    // and only when it was not cancelled: an await that loses a race against
    // a time-out takes nothing. A coroutine that completes without having been
    // resumed by a handler gets one more hop through its executor after its
    // value is made (a window in which a race can discard it), so take the hop
    // first.
    co_await asio::post(co_await asio::this_coro::executor, concurrency::awaitable_guarded);
    auto throw_if_cancelled = [](const asio::cancellation_state& cs) {
        if (cs.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted, "next_chunk");
        }
    };
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    if (auto* b = std::get_if<Buffered>(&source_)) co_return next_buffered(*b);

    RequestBodyStream& stream = *std::get<Streamed>(source_).stream;
    for (;;) {
        if (auto item = stream.try_next()) co_return on_item(std::move(*item));
        if (lifecycle_->is_cancelled()) co_return fail(BodyReadError::cancelled());
        // Both waits take nothing, so losing either side (or the whole await
        // being cancelled) loses no chunk.
        // The lifecycle wait reports its own cancellation as a value, so the
        // usual end of the race (data came) throws nothing.
        auto woke = co_await (stream.wait_ready() || lifecycle_->cancelled(concurrency::awaitable_tuple_guarded));
        if (woke.index() == 1) {
            // An error: the await itself was cancelled, which ends it as before.
            if (auto [ec] = std::get<1>(woke); ec) throw boost::system::system_error(ec, "next_chunk");
            co_return fail(BodyReadError::cancelled());
        }
        throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    }
}

asio::awaitable<BodyReadResult> read_request_body(RequestBodyReader reader) {
    if (reader.state_ == ReaderState::Finished || reader.state_ == ReaderState::Failed) {
        co_return Err{BodyReadError::already_consumed()};
    }
    if (reader.state_ == ReaderState::Reading) co_return Err{BodyReadError::mixed_consumption()};
    if (reader.is_taken()) co_return Err{BodyReadError::already_consumed()};

    // Chunks that continue one another in one buffer are taken in as one
    // view (no copy); pieces from other buffers are joined once, at the end,
    // into a block that goes round (the body's reader, on another thread,
    // lets go of it).
    SharedBytes body;
    std::vector<SharedBytes> more;  // pieces after `body` that do not continue it
    bool any = false;
    std::size_t total = 0;
    for (;;) {
        // This read owns every chunk it takes (a cancelled read drops them
        // all), so a chunk already there is taken without the hop that keeps
        // a raced next_chunk() from losing one.
        std::optional<ChunkResult> step = reader.next_chunk_ready();
        if (!step) step.emplace(co_await reader.next_chunk());
        ChunkResult& chunk = *step;
        if (!chunk) co_return Err{std::move(chunk).error()};
        if (!*chunk) break;
        total += (*chunk)->size();
        if (!std::exchange(any, true)) {
            body = std::move(**chunk);
        } else if (!(more.empty() ? body : more.back()).absorb(**chunk)) {
            more.push_back(std::move(**chunk));
        }
    }
    if (reader.trailer_error_) co_return Err{BodyReadError::invalid_trailers(*reader.trailer_error_)};
    if (!more.empty()) {
        body = body_blocks().written(total, [&](char* room) {
            std::size_t at = 0;
            auto put = [&](const SharedBytes& part) {
                if (part.empty()) return;
                std::memcpy(room + at, part.data(), part.size());
                at += part.size();
            };
            put(body);
            for (const SharedBytes& part : more) put(part);
            return at;
        });
    }
    co_return BufferedBody{std::move(body), reader.trailers_};
}

}  // namespace tarnwick::http
