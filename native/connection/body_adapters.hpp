// Response bodies as the HTTP/1 engine pulls them: a sequence of frames
// (data, then at most one trailer block, then the end, or a failure), asked
// for from the connection's task with a waker for "not ready yet".
//
// FullBody holds bytes in memory; FileBody reads a file or a byte range in
// bounded chunks under a file-stream permit, at once while the page cache
// holds them and with pread on the blocking pool otherwise;
// StreamedBody pulls chunks and trailers from a producer and checks them
// against what the response declared; WriteTrackedBody tells the connection
// once that the response's write has finished, however it finished.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/shared_bytes.hpp"
#include "concurrency/blocking_pool.hpp"
#include "events/emitter.hpp"
#include "http/body_source.hpp"
#include "http/chunk_producer.hpp"
#include "http/header_block.hpp"
#include "http/response.hpp"

namespace tarnwick::connection {

struct ResponseFrame {
    enum class Kind : std::uint8_t { Pending, Data, Trailers, End, Failed };

    Kind kind = Kind::Pending;
    SharedBytes data;           // Data: never empty
    http::HeaderBlock trailers; // Trailers
    std::string error;          // Failed: the failure text

    static ResponseFrame pending() { return {}; }
    static ResponseFrame bytes(SharedBytes b) { return {Kind::Data, std::move(b), {}, {}}; }
    static ResponseFrame trailer_block(http::HeaderBlock t) { return {Kind::Trailers, {}, std::move(t), {}}; }
    static ResponseFrame end() { return {Kind::End, {}, {}, {}}; }
    static ResponseFrame failed(std::string text) { return {Kind::Failed, {}, {}, std::move(text)}; }
};

// A run of an open file that the transport may send by itself (sendfile)
// instead of the body's data frames.
struct FileRegion {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct SizeHint {
    std::uint64_t lower = 0;
    std::optional<std::uint64_t> upper;  // exact when equal to lower
};

class ResponseBodyStream {
public:
    virtual ~ResponseBodyStream() = default;
    // Asked only from the connection's task; the waker may be called from any
    // thread once a Pending answer can make progress.
    virtual ResponseFrame poll_frame(const http::Waker& waker) = 0;
    // Whether the body knows it has no more frames.
    virtual bool is_end_stream() const = 0;
    virtual SizeHint size_hint() const = 0;
    // The rest of the body as a file run, when it is one and no read of it is
    // in flight; whoever sends from it reports the bytes with file_sent.
    virtual std::optional<FileRegion> file_region() const { return std::nullopt; }
    virtual void file_sent(std::uint64_t n) { (void)n; }
    // Reads the rest of the body into memory when one read of bytes the page
    // cache holds takes it, and lets go of what it read from: true when the
    // body then holds nothing open (its bytes are in memory). A body that
    // cannot holds what it held.
    virtual bool take_whole() { return false; }
    // Lets the stream the body is counted against go for a wait before it is
    // sent (nothing is read meanwhile): false when it has none to lend.
    virtual bool lend_stream() { return false; }
    // Counts it again before the body is sent: false when no stream is free,
    // and the body must not be sent.
    virtual bool take_stream_back() { return true; }
};

// Bytes held in memory, given as one data frame.
class FullBody final : public ResponseBodyStream {
public:
    FullBody() = default;
    explicit FullBody(SharedBytes bytes);
    explicit FullBody(std::string bytes) : FullBody(SharedBytes(std::move(bytes))) {}

    ResponseFrame poll_frame(const http::Waker& waker) override;
    bool is_end_stream() const override { return !data_.has_value(); }
    SizeHint size_hint() const override;
    bool take_whole() override { return true; }

private:
    std::optional<SharedBytes> data_;
};

// Runs a job off the connection's task (the blocking pool) and calls nothing
// back itself: the job reports through state it shares.
using BlockingSpawner = std::function<void(std::function<void()> job)>;
// Jobs on the given pool, which must outlive every body that uses it; once
// the pool is shut down a job runs at once on the caller's thread.
BlockingSpawner pool_spawner(concurrency::BlockingPool& pool);
// Jobs on a pool of this process, for callers that have none of their own.
BlockingSpawner default_spawner();

// A file or a byte range of it, read in frames of at most chunk_size bytes:
// from the page cache on the connection's task when it holds them, else with
// pread off the task. Holds the file until it is released.
class FileBody final : public ResponseBodyStream {
public:
    // source is FileFull or FileRange.
    FileBody(http::BodySource source, std::size_t chunk_size, BlockingSpawner spawner);
    ~FileBody() override;

    ResponseFrame poll_frame(const http::Waker& waker) override;
    // Known only while no read off the task was made.
    bool is_end_stream() const override { return !read_ && !whole_ && remaining_ == 0; }
    SizeHint size_hint() const override { return {}; }
    std::optional<FileRegion> file_region() const override;
    void file_sent(std::uint64_t n) override;
    // A rest of one frame, and at most kWholeBytes, that the page cache
    // holds: read now, and the file let go of. The bound is
    // what an answer held until the end of its turn keeps in memory, and
    // fits a frame of the thread's reused buffer (a static_assert ties them).
    bool take_whole() override;
    static constexpr std::size_t kWholeBytes = 16 * 1024;

    struct Read;

private:
    // Made for the first read off the task, which may outlive the body; until
    // then the body holds the source itself (a cached file allocates nothing more).
    std::shared_ptr<Read> read_;
    http::BodySource source_;
    bool uncached_ = false;     // a read found the page cache cold: the pool reads the rest
    std::uint64_t offset_ = 0;  // next byte to read
    std::uint64_t remaining_ = 0;
    std::size_t chunk_size_ = 0;
    BlockingSpawner spawner_;
    std::optional<SharedBytes> whole_;  // the rest, once take_whole read it
};

// Chunks from a ChunkProducer, then trailers from an optional TrailerSource.
class StreamedBody final : public ResponseBodyStream {
public:
    StreamedBody(http::StreamBody stream, std::size_t max_frame, events::EventEmitter emitter,
                 std::optional<std::uint64_t> connection_id = std::nullopt);
    ~StreamedBody() override;

    ResponseFrame poll_frame(const http::Waker& waker) override;
    bool is_end_stream() const override { return false; }
    SizeHint size_hint() const override { return {}; }

private:
    ResponseFrame take_part(SharedBytes chunk);
    ResponseFrame fail_stream(events::Event event, bool always, std::string text);
    ResponseFrame length_mismatch(std::uint64_t reported);
    ResponseFrame producer_failed();
    ResponseFrame producer_panicked();
    ResponseFrame completed();
    void emit(events::Event event, bool always) const;

    std::optional<std::uint64_t> declared_length_;
    std::optional<std::vector<std::string>> declared_trailers_;
    std::unique_ptr<http::ChunkProducer> producer_;
    std::unique_ptr<http::TrailerSource> trailer_source_;
    std::uint64_t emitted_ = 0;
    std::size_t max_frame_ = 0;
    std::optional<SharedBytes> pending_;
    events::EventEmitter emitter_;
    std::optional<std::uint64_t> connection_id_;
    bool finished_ = false;
};

// Calls `on_finish` exactly once: when the inner body ends or fails, or when
// the wrapper is released first. A finish with `body_ended()` hears of the
// end through that instead, and is called only as the wrapper is released:
// a response's write outlasts its body's last frame, and the engine lets go
// of the body once its last byte has been written. The callback is kept in
// the wrapper itself, and so is the inner body when `Inner` is a body class
// rather than a pointer to one: a body made tracked then costs one
// allocation, and its frames are asked for without a second virtual call.
template <class OnFinish, class Inner = std::unique_ptr<ResponseBodyStream>>
class WriteTrackedBody final : public ResponseBodyStream {
public:
    WriteTrackedBody(Inner inner, OnFinish on_finish) : inner_(std::move(inner)), on_finish_(std::move(on_finish)) {}
    // The inner body made in its place from `args`.
    template <class... A>
    WriteTrackedBody(std::in_place_t, OnFinish on_finish, A&&... args)
        : inner_(std::forward<A>(args)...), on_finish_(std::move(on_finish)) {}
    ~WriteTrackedBody() override { release(); }

    ResponseFrame poll_frame(const http::Waker& waker) override {
        ResponseFrame f = inner().poll_frame(waker);
        if (f.kind == ResponseFrame::Kind::End || f.kind == ResponseFrame::Kind::Failed) {
            if constexpr (requires { on_finish_.body_ended(); }) {
                on_finish_.body_ended();
            } else {
                release();
            }
        }
        return f;
    }
    bool is_end_stream() const override { return inner().is_end_stream(); }
    SizeHint size_hint() const override { return inner().size_hint(); }
    std::optional<FileRegion> file_region() const override { return inner().file_region(); }
    void file_sent(std::uint64_t n) override { inner().file_sent(n); }
    // The finish learns that the body's bytes are in memory when it cares
    // (a file-stream permit is let go of then, not when the bytes are sent).
    bool take_whole() override {
        if (!inner().take_whole()) return false;
        if constexpr (requires { on_finish_.source_released(); }) on_finish_.source_released();
        return true;
    }
    // The finish holds what the body is counted against, when anything.
    bool lend_stream() override {
        if constexpr (requires { on_finish_.lend_stream(); }) {
            return on_finish_.lend_stream();
        } else {
            return inner().lend_stream();
        }
    }
    bool take_stream_back() override {
        if constexpr (requires { on_finish_.take_stream_back(); }) {
            return on_finish_.take_stream_back();
        } else {
            return inner().take_stream_back();
        }
    }
    void release() {
        if (released_.exchange(true, std::memory_order_acq_rel)) return;
        on_finish_();
    }
    // What it will call: a later step may add to it before the body is written.
    OnFinish& on_finish() noexcept { return on_finish_; }

private:
    static constexpr bool kHeld = std::is_base_of_v<ResponseBodyStream, Inner>;
    decltype(auto) inner() noexcept {
        if constexpr (kHeld) return (inner_); else return (*inner_);
    }
    decltype(auto) inner() const noexcept {
        if constexpr (kHeld) return (inner_); else return (std::as_const(*inner_));
    }

    Inner inner_;
    OnFinish on_finish_;
    std::atomic<bool> released_{false};
};

}  // namespace tarnwick::connection
