// The request body as a service sees it. A RequestBodyReader hands the body
// out chunk by chunk (next_chunk) or whole (read_request_body), enforcing the
// byte limit and the declared content length, collecting and validating
// trailers, and reporting the outcome to the request's lifecycle: finished at
// the end, failed on any error, abandoned when a streamed body is released
// unread. The connection engine supplies streamed bodies through the abstract
// RequestBodyStream.
#pragma once

#include "base/result.hpp"
#include "base/shared_bytes.hpp"
#include "http/header_block.hpp"
#include "http/request_lifecycle.hpp"
#include "http/trailers.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tarnwick::http {

struct BodyReadError {
    // The numbers index the status table of the canonical error responses.
    enum class Kind : std::uint8_t {
        Rejected = 0,
        DeclaredTooLarge = 1,
        BodyTooLarge = 2,
        ReadTimeout = 3,
        Incomplete = 4,
        LengthMismatch = 5,
        InvalidChunkFraming = 6,
        Cancelled = 7,
        Disconnected = 8,
        AlreadyConsumed = 9,
        MixedConsumption = 10,
        TransportError = 11,
        InvalidTrailers = 12,
        TrailersNotReady = 13,
    };

    Kind kind = Kind::Rejected;
    std::uint64_t declared = 0;             // DeclaredTooLarge, LengthMismatch
    std::uint64_t limit = 0;                // DeclaredTooLarge, BodyTooLarge
    std::uint64_t received = 0;             // BodyTooLarge, Incomplete
    std::uint64_t actual = 0;               // LengthMismatch
    std::optional<std::uint64_t> expected;  // Incomplete
    std::string text;                       // InvalidChunkFraming, TransportError, InvalidTrailers

    static BodyReadError rejected() { return of(Kind::Rejected); }
    static BodyReadError declared_too_large(std::uint64_t declared, std::uint64_t limit) {
        BodyReadError e = of(Kind::DeclaredTooLarge);
        e.declared = declared;
        e.limit = limit;
        return e;
    }
    static BodyReadError body_too_large(std::uint64_t limit, std::uint64_t received) {
        BodyReadError e = of(Kind::BodyTooLarge);
        e.limit = limit;
        e.received = received;
        return e;
    }
    static BodyReadError read_timeout() { return of(Kind::ReadTimeout); }
    static BodyReadError incomplete(std::uint64_t received, std::optional<std::uint64_t> expected) {
        BodyReadError e = of(Kind::Incomplete);
        e.received = received;
        e.expected = expected;
        return e;
    }
    static BodyReadError length_mismatch(std::uint64_t declared, std::uint64_t actual) {
        BodyReadError e = of(Kind::LengthMismatch);
        e.declared = declared;
        e.actual = actual;
        return e;
    }
    static BodyReadError invalid_chunk_framing(std::string text) { return of(Kind::InvalidChunkFraming, std::move(text)); }
    static BodyReadError cancelled() { return of(Kind::Cancelled); }
    static BodyReadError disconnected() { return of(Kind::Disconnected); }
    static BodyReadError already_consumed() { return of(Kind::AlreadyConsumed); }
    static BodyReadError mixed_consumption() { return of(Kind::MixedConsumption); }
    static BodyReadError transport_error(std::string text) { return of(Kind::TransportError, std::move(text)); }
    static BodyReadError invalid_trailers(std::string text) { return of(Kind::InvalidTrailers, std::move(text)); }
    static BodyReadError trailers_not_ready() { return of(Kind::TrailersNotReady); }

    std::uint8_t number() const noexcept { return static_cast<std::uint8_t>(kind); }
    // The status of the canonical error response for this kind.
    std::uint16_t status() const noexcept;
    // The kind under which Python sees it: InvalidTrailers as TransportError,
    // TrailersNotReady as AlreadyConsumed, the others as themselves.
    Kind python_kind() const noexcept;
    // The message text, as Python reports it (see python_kind).
    std::string display() const;

    friend bool operator==(const BodyReadError&, const BodyReadError&) = default;

private:
    static BodyReadError of(Kind k, std::string text = {}) {
        BodyReadError e;
        e.kind = k;
        e.text = std::move(text);
        return e;
    }
};

// Where the connection engine deposits the trailer block (or the failure of
// the trailer section) of a streamed body; the reader takes it out once.
class TrailerSlot {
public:
    using Content = std::variant<std::monostate, HeaderBlock, std::string>;
    void put_block(HeaderBlock block);
    void put_failure(std::string text);
    // Takes the content out, leaving the slot empty.
    Content take();

private:
    std::mutex mutex_;
    Content content_;
};

// One item of a streamed body.
struct BodyItem {
    enum class Kind : std::uint8_t { Data, Failure, End };
    Kind kind = Kind::End;
    SharedBytes data;     // Data (possibly empty)
    std::string failure;  // Failure
    // Failure: InvalidChunkFraming, Incomplete (the peer closed early),
    // InvalidTrailers or TransportError.
    BodyReadError::Kind failure_kind = BodyReadError::Kind::TransportError;

    static BodyItem chunk(SharedBytes bytes) { return {Kind::Data, std::move(bytes), {}}; }
    static BodyItem failed(std::string text, BodyReadError::Kind kind = BodyReadError::Kind::TransportError) {
        return {Kind::Failure, {}, std::move(text), kind};
    }
    static BodyItem end() { return {Kind::End, {}, {}}; }
};

// The request body of a connection, implemented by the connection engine.
class RequestBodyStream {
public:
    virtual ~RequestBodyStream() = default;
    // Takes the next item when one is ready; nullopt while none is.
    virtual std::optional<BodyItem> try_next() = 0;
    // Completes once try_next() has an item. It must take nothing, so that it
    // can be cancelled (raced against a timer or the lifecycle) at no loss.
    virtual boost::asio::awaitable<void> wait_ready() = 0;
};

enum class ReaderState : std::uint8_t { Fresh = 0, Reading = 1, Finished = 2, Failed = 3 };

// The whole body with its trailers, as read_request_body yields it.
struct BufferedBody {
    SharedBytes bytes;
    std::optional<Trailers> trailers;
};

// The results of the reads. Default-made (as an empty success) only so that
// awaitables yielding them can be spawned and raced.
class ChunkResult : public Result<std::optional<SharedBytes>, BodyReadError> {
    using Base = Result<std::optional<SharedBytes>, BodyReadError>;

public:
    using Base::Base;
    ChunkResult() : Base(std::optional<SharedBytes>()) {}
    ChunkResult(Base&& r) : Base(std::move(r)) {}
};

class BodyReadResult : public Result<BufferedBody, BodyReadError> {
    using Base = Result<BufferedBody, BodyReadError>;

public:
    using Base::Base;
    BodyReadResult() : Base(BufferedBody{}) {}
};

class RequestBodyReader {
public:
    // A fresh reader over the connection's streamed body (a new lifecycle
    // when none is given).
    RequestBodyReader(std::unique_ptr<RequestBodyStream> stream, std::optional<std::uint64_t> declared_length,
                      std::uint64_t max_body_bytes, std::shared_ptr<RequestLifecycle> lifecycle,
                      std::shared_ptr<TrailerSlot> trailer_slot);
    // A buffered body with a new lifecycle, finished at once when `bytes` is empty.
    static RequestBodyReader buffered(SharedBytes bytes, std::uint64_t max_body_bytes);
    static RequestBodyReader buffered_with_trailers(SharedBytes bytes, std::uint64_t max_body_bytes, Trailers trailers);
    // No body: ends at once, never fails for size; its lifecycle is created finished.
    static RequestBodyReader empty();

    // A moved-from reader is Taken: it reads nothing and abandons nothing.
    RequestBodyReader(RequestBodyReader&& other) noexcept;
    RequestBodyReader& operator=(RequestBodyReader&& other) noexcept;
    RequestBodyReader(const RequestBodyReader&) = delete;
    RequestBodyReader& operator=(const RequestBodyReader&) = delete;
    // Abandons the lifecycle while a streamed body is still unread.
    ~RequestBodyReader();

    // The next chunk, nullopt at the end of the body, or the failure. On a
    // streamed body it ends with Cancelled when the request's lifecycle is
    // cancelled while it waits. Cancelling the await itself leaves the reader
    // reading and takes no chunk off the stream. Run it on a strand.
    boost::asio::awaitable<ChunkResult> next_chunk();
    // The same, at once, for a body that needs no waiting (one already in
    // memory, or no body); nothing for a streamed body, which needs
    // next_chunk().
    std::optional<ChunkResult> next_chunk_now();

    // The running byte count after `n` more data bytes, or the failure: over
    // the limit (a sum past the largest 64-bit value always counts as over and
    // is reported as that value), or past the declared length when one is given.
    static Result<std::uint64_t, BodyReadError> count_data(std::uint64_t received, std::uint64_t n,
                                                           std::uint64_t max_body_bytes,
                                                           std::optional<std::uint64_t> declared);

    // Takes the slot's content once into `trailers` / `trailer_error`.
    static Result<void, std::string> record_trailers(TrailerSlot& slot, std::uint64_t max_trailer_fields,
                                                     std::uint64_t max_trailer_bytes, std::optional<Trailers>& trailers,
                                                     std::optional<std::string>& trailer_error);

    std::optional<std::uint64_t> declared_length() const noexcept { return declared_length_; }
    std::uint64_t bytes_received() const noexcept { return bytes_received_; }
    std::uint64_t max_body_bytes() const noexcept { return max_body_bytes_; }
    ReaderState state() const noexcept { return state_; }
    bool is_complete() const noexcept { return state_ == ReaderState::Finished; }
    const std::optional<Trailers>& trailers() const noexcept { return trailers_; }
    const std::optional<std::string>& trailer_error() const noexcept { return trailer_error_; }
    const std::shared_ptr<RequestLifecycle>& lifecycle() const noexcept { return lifecycle_; }
    bool is_taken() const noexcept { return std::holds_alternative<Taken>(source_); }
    // Whether the body comes from a stream (only such a reader acts when released).
    bool is_streamed() const noexcept { return std::holds_alternative<Streamed>(source_); }

private:
    struct Streamed {
        std::unique_ptr<RequestBodyStream> stream;
    };
    struct Buffered {
        SharedBytes bytes;
        std::uint64_t position = 0;
    };
    struct NoBody {};
    struct Taken {};
    using Source = std::variant<Streamed, Buffered, NoBody, Taken>;

    RequestBodyReader(Source source, std::optional<std::uint64_t> declared_length, std::uint64_t max_body_bytes,
                      std::shared_ptr<RequestLifecycle> lifecycle, std::shared_ptr<TrailerSlot> trailer_slot);

    // The next step when it needs no wait: for a streamed body, what the
    // stream holds now; nothing while it has nothing.
    std::optional<ChunkResult> next_chunk_ready();
    friend boost::asio::awaitable<BodyReadResult> read_request_body(RequestBodyReader reader);

    ChunkResult next_buffered(Buffered& b);
    // A data item or the end taken off the stream.
    ChunkResult on_item(BodyItem item);
    ChunkResult end_of_body();
    // What a read answers without taking bytes (ended, failed, taken, no
    // body), marking the reader reading when it goes on; nothing when bytes
    // are to be taken.
    std::optional<ChunkResult> answer_without_bytes();
    ChunkResult fail(BodyReadError e);
    void release() noexcept;

    std::optional<std::uint64_t> declared_length_;
    Source source_;
    std::optional<Trailers> trailers_;
    std::optional<std::string> trailer_error_;
    std::shared_ptr<RequestLifecycle> lifecycle_;
    std::uint64_t bytes_received_ = 0;
    std::uint64_t max_body_bytes_ = 0;
    std::uint64_t max_trailer_fields_ = kMaxTrailerFields;
    std::uint64_t max_trailer_bytes_ = kMaxTrailerBytes;
    std::shared_ptr<TrailerSlot> trailer_slot_;
    ReaderState state_ = ReaderState::Fresh;
};

// Reads the whole body (consuming the reader): the bytes and a copy of the
// trailers, or the failure. A reader that already handed out chunks fails
// with MixedConsumption, a finished, failed or taken one with AlreadyConsumed.
boost::asio::awaitable<BodyReadResult> read_request_body(RequestBodyReader reader);

}  // namespace tarnwick::http
