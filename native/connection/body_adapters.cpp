#include "connection/body_adapters.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <limits>

#include "base/ascii.hpp"
#include "base/thread_owned.hpp"
#include "base/decimal.hpp"
#include "events/event.hpp"

namespace tarnwick::connection {

// ---------------------------------------------------------------------------
// FullBody

FullBody::FullBody(SharedBytes bytes) {
    if (!bytes.empty()) data_ = std::move(bytes);
}

ResponseFrame FullBody::poll_frame(const http::Waker&) {
    if (!data_) return ResponseFrame::end();
    SharedBytes out = std::move(*data_);
    data_.reset();
    return ResponseFrame::bytes(std::move(out));
}

SizeHint FullBody::size_hint() const {
    const std::uint64_t n = data_ ? data_->size() : 0;
    return {n, n};
}

BlockingSpawner pool_spawner(concurrency::BlockingPool& pool) {
    // Through the pool's handle: a read spawned after the pool shut down
    // runs on the calling thread.
    return [pool = pool.handle()](std::function<void()> job) {
        auto shared = std::make_shared<std::function<void()>>(std::move(job));
        if (!pool.execute([shared] { (*shared)(); })) (*shared)();
    };
}

BlockingSpawner default_spawner() {
    static concurrency::BlockingPool pool;
    return pool_spawner(pool);
}

// ---------------------------------------------------------------------------
// FileBody

struct FileBody::Read {
    explicit Read(http::BodySource s) : source(std::move(s)) {}
    http::BodySource source;  // owns the descriptor while a read may run
    std::mutex mutex;
    bool busy = false;
    std::optional<Result<std::string, http::BodyIoError>> result;
    http::Waker waker;
};

FileBody::FileBody(http::BodySource source, std::size_t chunk_size, BlockingSpawner spawner)
    : chunk_size_(std::max<std::size_t>(chunk_size, 1)), spawner_(std::move(spawner)) {
    if (source.kind() == http::BodySource::Kind::FileRange) {
        if (auto r = source.range()) offset_ = r->start();
    }
    remaining_ = source.length();
    source_ = std::move(source);
}

FileBody::~FileBody() = default;

namespace {

// Frames up to this size are read into one buffer per thread, which keeps
// that much per thread. Measured at 1 KiB frames: a static GET went from 37.9k
// to 37.2k instructions per request (callgrind, wrk -c8); 16 KiB not measured.
constexpr std::size_t kReusedFrameBytes = 16 * 1024;
// A small file read whole as its answer is made takes one frame of it.
static_assert(FileBody::kWholeBytes <= kReusedFrameBytes);

// The thread's frame buffer once no frame read into it is held any more;
// nothing while one still is. A small cached file is then read with no
// allocation per request (an exact block of about 1 KiB misses the
// allocator's per-thread cache and costs a merge pass on its release).
std::shared_ptr<char[]> free_frame_buffer() {
    auto* kept = ThreadOwned<std::shared_ptr<char[]>>::get();
    if (kept == nullptr) return nullptr;
    std::shared_ptr<char[]>& buffer = *kept;
    if (!buffer) {
        buffer = std::make_shared_for_overwrite<char[]>(kReusedFrameBytes);
        return buffer;
    }
    if (buffer.use_count() != 1) return nullptr;
    // The last frame may have been released on another thread: its reads of
    // the bytes come before the writes of the next frame. The copy returned
    // takes its hold with an acquire-release increment of the count that
    // frame's release decremented (libstdc++'s shared_ptr), which orders
    // them: no separate fence, which ThreadSanitizer could not see.
    return buffer;
}

// Reads the whole frame when the page cache holds it, without blocking, so a
// cached file costs no thread hop; nothing when it would wait for the disk,
// the file system cannot say, or the file is shorter now (the pool's exact
// read decides then, as for any other frame).
std::optional<SharedBytes> read_cached(int fd, std::uint64_t offset, std::size_t want) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
    const auto read_into = [&](char* room) {
        iovec iov{room, want};
        const ssize_t got = ::preadv2(fd, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        return got >= 0 && static_cast<std::size_t>(got) == want;
    };
    if (want <= kReusedFrameBytes) {
        if (std::shared_ptr<char[]> buffer = free_frame_buffer()) {
            char* room = buffer.get();
            if (!read_into(room)) return std::nullopt;
            return SharedBytes::held(std::move(buffer), std::string_view(room, want));
        }
    }
    bool whole = false;
    SharedBytes out = SharedBytes::written(want, [&](char* room) {
        whole = read_into(room);
        return whole ? want : 0;
    });
    if (!whole) return std::nullopt;
    return out;
}

}  // namespace

ResponseFrame FileBody::poll_frame(const http::Waker& waker) {
    if (whole_) {
        SharedBytes bytes = std::move(*whole_);
        whole_.reset();
        return ResponseFrame::bytes(std::move(bytes));
    }
    if (!read_) {
        if (remaining_ == 0) return ResponseFrame::end();
        const std::uint64_t want = std::min<std::uint64_t>(chunk_size_, remaining_);
        if (!uncached_) {
            if (auto bytes = read_cached(source_.fd(), offset_, static_cast<std::size_t>(want))) {
                remaining_ -= bytes->size();
                offset_ += bytes->size();
                return ResponseFrame::bytes(std::move(*bytes));
            }
            // Once the cache missed, the rest goes through the pool too.
            uncached_ = true;
        }
        read_ = std::make_shared<Read>(std::move(source_));
    }
    std::unique_lock lock(read_->mutex);
    if (read_->result) {
        auto r = std::move(*read_->result);
        read_->result.reset();
        read_->busy = false;
        lock.unlock();
        if (!r) {
            if (r.error().kind == http::BodyIoError::Kind::UnexpectedEof)
                return ResponseFrame::failed("file ended before the advertised response length");
            return ResponseFrame::failed(r.error().display());
        }
        std::string bytes = std::move(r).value();
        remaining_ -= bytes.size();
        offset_ += bytes.size();
        return ResponseFrame::bytes(SharedBytes(std::move(bytes)));
    }
    if (read_->busy) {
        read_->waker = waker;
        return ResponseFrame::pending();
    }
    if (remaining_ == 0) return ResponseFrame::end();

    const std::uint64_t want = std::min<std::uint64_t>(chunk_size_, remaining_);
    read_->busy = true;
    read_->waker = waker;
    lock.unlock();
    spawner_([read = read_, offset = offset_, want] {
        auto r = http::body_source::read_exact_at(read->source.fd(), offset, want);
        http::Waker wake;
        {
            std::lock_guard guard(read->mutex);
            read->result = std::move(r);
            wake = std::move(read->waker);
            read->waker = nullptr;
        }
        if (wake) wake();
    });
    return ResponseFrame::pending();
}

bool FileBody::take_whole() {
    if (read_) return false;
    if (whole_) return true;
    if (remaining_ != 0) {
        if (uncached_ || remaining_ > std::min(kWholeBytes, chunk_size_)) return false;
        std::optional<SharedBytes> bytes = read_cached(source_.fd(), offset_, static_cast<std::size_t>(remaining_));
        if (!bytes) {
            uncached_ = true;  // as after a frame's miss: the pool reads it
            return false;
        }
        offset_ += remaining_;
        remaining_ = 0;
        whole_ = std::move(*bytes);
    }
    source_ = http::BodySource();  // the file closes
    return true;
}

std::optional<FileRegion> FileBody::file_region() const {
    if (!read_) {
        if (remaining_ == 0) return std::nullopt;
        return FileRegion{source_.fd(), offset_, remaining_};
    }
    std::lock_guard lock(read_->mutex);
    if (read_->busy || read_->result || remaining_ == 0) return std::nullopt;
    return FileRegion{read_->source.fd(), offset_, remaining_};
}

void FileBody::file_sent(std::uint64_t n) {
    n = std::min(n, remaining_);
    offset_ += n;
    remaining_ -= n;
}

// ---------------------------------------------------------------------------
// StreamedBody

StreamedBody::StreamedBody(http::StreamBody stream, std::size_t max_frame, events::EventEmitter emitter,
                           std::optional<std::uint64_t> connection_id)
    : declared_length_(stream.declared_length),
      declared_trailers_(std::move(stream.trailer_names)),
      producer_(std::move(stream.producer)),
      trailer_source_(std::move(stream.trailer_source)),
      max_frame_(std::max<std::size_t>(max_frame, 1)),
      emitter_(std::move(emitter)),
      connection_id_(connection_id) {}

StreamedBody::~StreamedBody() {
    if (!finished_ && emitter_.enabled(events::Severity::Debug))
        emit(events::Event(events::Severity::Debug, events::EventKind::ResponseStreamCancelled,
                           "streaming response cancelled"),
             true);
}

void StreamedBody::emit(events::Event event, bool always) const {
    if (!always && !emitter_.enabled(event.severity)) return;
    event.connection_id = connection_id_;
    emitter_.emit(std::move(event));
}

ResponseFrame StreamedBody::take_part(SharedBytes chunk) {
    if (chunk.size() > max_frame_) {
        pending_ = chunk.slice(max_frame_);
        chunk = chunk.slice(0, max_frame_);
    }
    const std::uint64_t total = saturating_add(emitted_, chunk.size());
    if (declared_length_ && total > *declared_length_) {
        pending_.reset();
        return length_mismatch(total);
    }
    emitted_ = total;
    return ResponseFrame::bytes(std::move(chunk));
}

ResponseFrame StreamedBody::fail_stream(events::Event event, bool always, std::string text) {
    finished_ = true;
    emit(std::move(event), always);
    producer_.reset();
    trailer_source_.reset();
    pending_.reset();
    return ResponseFrame::failed(std::move(text));
}

ResponseFrame StreamedBody::length_mismatch(std::uint64_t reported) {
    return fail_stream(events::Event(events::Severity::Warn, events::EventKind::ResponseStreamLengthMismatch,
                                     "streaming response length mismatch; closing connection")
                           .with_field(events::EventField::U64("declared_bytes", declared_length_.value_or(0)))
                           .with_field(events::EventField::U64("emitted_bytes", reported)),
                       true, "response stream length mismatch");
}

ResponseFrame StreamedBody::producer_failed() {
    return fail_stream(events::Event(events::Severity::Warn, events::EventKind::ResponseStreamProducerError,
                                     "streaming response producer failed; closing connection"),
                       false, "response stream failed");
}

ResponseFrame StreamedBody::producer_panicked() {
    return fail_stream(events::Event(events::Severity::Error, events::EventKind::ResponseStreamProducerPanic,
                                     "streaming response producer panicked; closing connection"),
                       false, "response stream failed");
}

ResponseFrame StreamedBody::completed() {
    finished_ = true;
    emit(events::Event(events::Severity::Debug, events::EventKind::ResponseStreamCompleted,
                       "streaming response completed"),
         false);
    producer_.reset();
    trailer_source_.reset();
    return ResponseFrame::end();
}

ResponseFrame StreamedBody::poll_frame(const http::Waker& waker) {
    if (pending_) {
        SharedBytes part = std::move(*pending_);
        pending_.reset();
        return take_part(std::move(part));
    }
    if (finished_) return ResponseFrame::end();

    if (producer_) {
        http::ChunkPoll item = producer_->poll_next(waker);
        switch (item.kind) {
            case http::ChunkPoll::Kind::Pending:
                return ResponseFrame::pending();
            case http::ChunkPoll::Kind::Panicked:
                return producer_panicked();
            case http::ChunkPoll::Kind::Failed:
                return producer_failed();
            case http::ChunkPoll::Kind::Chunk:
                if (item.chunk.empty()) {
                    if (waker) waker();
                    return ResponseFrame::pending();
                }
                return take_part(std::move(item.chunk));
            case http::ChunkPoll::Kind::End:
                if (declared_length_ && emitted_ != *declared_length_) return length_mismatch(emitted_);
                producer_.reset();
                break;
        }
    }

    if (!trailer_source_) return completed();
    http::TrailerPoll t = trailer_source_->poll_trailers(waker);
    switch (t.kind) {
        case http::TrailerPoll::Kind::Pending:
            return ResponseFrame::pending();
        case http::TrailerPoll::Kind::Panicked:
            return producer_panicked();
        case http::TrailerPoll::Kind::Failed:
            return producer_failed();
        case http::TrailerPoll::Kind::None:
            trailer_source_.reset();
            return completed();
        case http::TrailerPoll::Kind::Trailers:
            break;
    }
    if (declared_trailers_) {
        for (const auto& field : t.block) {
            const bool declared = std::any_of(declared_trailers_->begin(), declared_trailers_->end(),
                                              [&](const std::string& n) { return ascii::equals_ignore_case(n, field.name); });
            if (!declared) {
                emit(events::Event(events::Severity::Warn, events::EventKind::ResponseStreamProducerError,
                                   "response trailer outside declared set; closing connection"),
                     true);
                return producer_failed();
            }
        }
    }
    trailer_source_.reset();
    pending_.reset();
    return ResponseFrame::trailer_block(std::move(t.block));
}

}  // namespace tarnwick::connection
