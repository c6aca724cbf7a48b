/*
 * Joins a producing thread to the task that polls for chunks through one shared state: a bounded
 * queue, a note of how the sending ended and the waiting receiver's waker. A send queues its item
 * and then wakes; a poll that finds nothing registers its waker and looks again before it answers
 * Pending. Ending the sender notes the reason, closes the queue and wakes, in that order, so
 * queued chunks are handed out before the end is seen. A stream body with trailers also gets their
 * names and a source for the block.
 */
#include "http/chunk_channel.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "concurrency/bounded_channel.hpp"

namespace tarnwick::http {
namespace detail {

struct ChunkItem {
    SharedBytes bytes;
    std::optional<std::string> error;  // the failure item: always the last one
};

enum class PipeEnd : std::uint8_t { Open, Finished, Abnormal };

struct ChunkPipeState {
    explicit ChunkPipeState(std::size_t capacity) : channel(capacity) {}

    concurrency::BoundedChannel<ChunkItem> channel;
    // Leaves Open at most once, and before the sender closes the channel.
    std::atomic<PipeEnd> end{PipeEnd::Open};
    std::mutex waker_mutex;
    Waker waker;  // the receiver's, while it waits

    void set_waker(const Waker& w) {
        std::lock_guard lock(waker_mutex);
        waker = w;
    }
    void clear_waker() noexcept {
        // Declared before the lock so that it is destroyed after the unlock: whatever the waker
        // captured is released outside the mutex.
        Waker old;
        std::lock_guard lock(waker_mutex);
        old.swap(waker);
    }
    // Calls the registered waker once; the receiver registers again when it
    // next finds nothing.
    void wake() {
        // Taken out under the lock but called after it, because a waker that polls at once would
        // lock the same mutex in set_waker.
        Waker w;
        {
            std::lock_guard lock(waker_mutex);
            w.swap(waker);
        }
        if (w) w();
    }
};

}  // namespace detail

namespace {

using detail::ChunkItem;
using detail::ChunkPipeState;
using detail::PipeEnd;

class ChunkReceiver final : public ChunkProducer {
public:
    explicit ChunkReceiver(std::shared_ptr<ChunkPipeState> state) noexcept : state_(std::move(state)) {}
    ~ChunkReceiver() override {
        // Closing releases a sender blocked on a full pipe. A wake that has already taken the
        // waker may still call it after this destructor.
        state_->channel.close();
        state_->clear_waker();
    }

    ChunkPoll poll_next(const Waker& waker) override {
        if (auto item = state_->channel.try_receive()) return answer(std::move(*item));
        // Register before looking again, so an item sent in between wakes us.
        state_->set_waker(waker);
        if (auto item = state_->channel.try_receive()) return answer(std::move(*item));
        if (!state_->channel.is_closed()) return ChunkPoll::pending();
        // Closed: nothing can be queued any more, so one last look is final.
        if (auto item = state_->channel.try_receive()) return answer(std::move(*item));
        state_->clear_waker();
        // The sender stores the reason before it closes the channel, so it is settled by the time
        // a sender's close is seen here.
        if (state_->end.load(std::memory_order_acquire) == PipeEnd::Abnormal) return ChunkPoll::panicked();
        return ChunkPoll::end();
    }

private:
    static ChunkPoll answer(ChunkItem item) {
        if (item.error) return ChunkPoll::failed(std::move(*item.error));
        return ChunkPoll::data(std::move(item.bytes));
    }
    std::shared_ptr<ChunkPipeState> state_;
};

class EndedProducer final : public ChunkProducer {
public:
    ChunkPoll poll_next(const Waker&) override { return ChunkPoll::end(); }
};

class FixedTrailerSource final : public TrailerSource {
public:
    explicit FixedTrailerSource(HeaderBlock block) noexcept : block_(std::move(block)) {}
    // Moves the block out, so only the first answer carries the fields.
    TrailerPoll poll_trailers(const Waker&) override { return TrailerPoll::trailers(std::move(block_)); }

private:
    HeaderBlock block_;
};

}  // namespace

ChunkSender& ChunkSender::operator=(ChunkSender&& o) noexcept {
    if (this != &o) {
        // The pipe held so far ends as if its sender had been destroyed: abnormally, unless it was
        // already ended.
        end(true);
        state_ = std::move(o.state_);
    }
    return *this;
}

ChunkSender::~ChunkSender() { end(true); }

bool ChunkSender::send(SharedBytes chunk) {
    if (!state_) return false;
    if (!state_->channel.blocking_send(ChunkItem{std::move(chunk), std::nullopt})) return false;
    // Wakes after queuing, so the woken receiver finds the item.
    state_->wake();
    return true;
}

void ChunkSender::fail(std::string text) {
    if (!state_) return;
    if (state_->channel.blocking_send(ChunkItem{SharedBytes(), std::move(text)})) state_->wake();
    // A normal end, since the queued item already carries the failure.
    end(false);
}

void ChunkSender::finish() { end(false); }

bool ChunkSender::receiver_gone() const noexcept {
    // A closed channel whose end is still Open can only have been closed by the receiver.
    return !state_ || (state_->channel.is_closed() && state_->end.load(std::memory_order_acquire) == PipeEnd::Open);
}

void ChunkSender::end(bool abnormal) noexcept {
    if (!state_) return;
    // Taking the state out makes a second end, such as the destructor's after finish(), do
    // nothing.
    std::shared_ptr<ChunkPipeState> state = std::move(state_);
    state_.reset();
    PipeEnd expected = PipeEnd::Open;
    state->end.compare_exchange_strong(expected, abnormal ? PipeEnd::Abnormal : PipeEnd::Finished,
                                       std::memory_order_acq_rel);
    state->channel.close();
    try {
        state->wake();
    } catch (...) {
        // A waker that throws loses nothing here: the receiver looks again on its next poll.
    }
}

ChunkPipe make_chunk_pipe(std::size_t capacity) {
    auto state = std::make_shared<ChunkPipeState>(capacity);
    return ChunkPipe{ChunkSender(state), std::make_unique<ChunkReceiver>(state)};
}

std::unique_ptr<ChunkProducer> ended_chunk_producer() { return std::make_unique<EndedProducer>(); }

StreamBody make_stream_body(std::unique_ptr<ChunkProducer> producer, std::optional<std::uint64_t> length,
                            std::optional<Trailers> trailers) {
    StreamBody body;
    body.declared_length = length;
    body.producer = std::move(producer);
    if (trailers) {
        HeaderBlock block = std::move(*trailers).into_block();
        std::vector<std::string> names;
        // Names are collected before the block is moved into the source. X-Sum, x-sum, x-other
        // declares X-Sum and x-other, while the block keeps all three fields.
        for (const HeaderField& field : block) {
            bool seen = false;
            for (const std::string& n : names) seen = seen || ascii::equals_ignore_case(n, field.name);
            if (!seen) names.push_back(field.name.to_string());
        }
        body.trailer_names = std::move(names);
        body.trailer_source = std::make_unique<FixedTrailerSource>(std::move(block));
    }
    return body;
}

}  // namespace tarnwick::http
