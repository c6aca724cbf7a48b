/*
 * Checks, counts and queues interim responses for one request. Handles copied from one sender
 * share a single State, whose mutex guards the queue, the counters and the 100 flag. A response
 * enters through send, which wakes the writer after releasing the lock; the writer drains the
 * queue with take_queued. Once commit_final has run, send refuses everything, while responses
 * already queued can still be taken.
 */
#include "http/interim.hpp"

#include <atomic>

#include <fmt/format.h>

#include "base/decimal.hpp"

namespace tarnwick::http {

struct InterimSender::State {
    std::mutex mutex;
    std::vector<InterimResponse> queue;
    std::uint64_t max_responses = kMaxInterimResponses;
    std::uint64_t max_bytes = kMaxInterimBytes;
    // Both totals cover the sender's whole life: taking the queue does not lower them, so draining
    // never frees a slot.
    std::uint64_t sent_count = 0;
    std::uint64_t sent_bytes = 0;
    // Written under the mutex; read without it where a stale "no" is
    // harmless: a second commit, and a take that a later wake repeats.
    std::atomic<bool> final_committed{false};
    std::atomic<bool> queued{false};  // the queue holds a response
    // Set by an accepted send(100) or by claim_continue, whichever comes first.
    bool continue_sent = false;
    const HttpVersion version;
    const std::shared_ptr<InterimWake> on_queued;

    State(HttpVersion v, std::shared_ptr<InterimWake> wake) : version(v), on_queued(std::move(wake)) {}
};

namespace {
// A wake that calls a function.
struct FunctionWake final : InterimWake {
    explicit FunctionWake(std::function<void()> f) : fn(std::move(f)) {}
    void interim_queued(const std::shared_ptr<InterimWake>&) override { fn(); }
    std::function<void()> fn;
};
}  // namespace

std::string InterimError::display() const {
    switch (kind) {
        case Kind::NotInterimStatus: return fmt::format("not an interim status: {}", status);
        case Kind::InvalidHeader: return fmt::format("invalid interim header: {}", http::display(field_error));
        case Kind::ForbiddenHeader: return fmt::format("forbidden interim header: {}", text);
        case Kind::TooManyResponses: return fmt::format("too many interim responses: {} exceeds {}", amount, limit);
        case Kind::HeadersTooLarge: return fmt::format("interim headers too large: {} exceeds {} bytes", amount, limit);
        case Kind::AfterFinalCommitment: return "interim response after final commitment";
        case Kind::DuplicateContinue: return "duplicate 100 Continue suppressed";
        case Kind::InvalidLimits: return fmt::format("invalid interim limits: {}", text);
    }
    return {};
}

InterimSender::InterimSender(HttpVersion version, std::function<void()> on_queued)
    : InterimSender(version, on_queued ? std::make_shared<FunctionWake>(std::move(on_queued)) : nullptr) {}

InterimSender::InterimSender(HttpVersion version, std::shared_ptr<InterimWake> on_queued)
    : state_(std::make_shared<State>(version, std::move(on_queued))) {}

Result<bool, InterimError> InterimSender::send(std::uint16_t status, HeaderBlock headers) const {
    // Needs no shared state, so it runs before the lock, and a bad status is reported even after
    // the final commitment.
    if (status < 100 || status > 199 || status == 101) return Err{InterimError::not_interim_status(status)};

    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    // Relaxed is enough here, because the flag is only written under the mutex held now.
    if (s.final_committed.load(std::memory_order_relaxed)) return Err{InterimError::after_final_commitment()};
    if (status == 100 && s.continue_sent) return Err{InterimError::duplicate_continue()};
    if (headers.contains("content-length")) return Err{InterimError::forbidden_header("content-length")};
    if (headers.contains("transfer-encoding")) return Err{InterimError::forbidden_header("transfer-encoding")};

    // Filter before measuring, so that dropped fields cost none of the byte limit.
    headers.retain(header_block::is_end_to_end);
    const std::uint64_t bytes = headers.byte_size();
    // Saturating sums cannot wrap round to a small number and pass the limit. With four responses
    // sent, count is 5, and 5 > 4 is refused.
    const std::uint64_t count = saturating_add(s.sent_count, 1);
    if (count > s.max_responses) return Err{InterimError::too_many_responses(count, s.max_responses)};
    const std::uint64_t total = saturating_add(s.sent_bytes, bytes);
    if (total > s.max_bytes) return Err{InterimError::headers_too_large(total, s.max_bytes)};

    // Changes begin only here, after the last check, which is why a refused send leaves the
    // totals, the 100 flag and the queue as they were.
    s.sent_count = count;
    s.sent_bytes = total;
    if (status == 100) s.continue_sent = true;
    s.queue.push_back(InterimResponse{status, std::move(headers)});
    s.queued.store(true, std::memory_order_release);
    // The wake may call back into this sender, for instance take_queued, which locks the same
    // non-recursive mutex; waking under the lock would deadlock.
    lock.unlock();
    const bool suppressed = s.version == HttpVersion::Http10;
    if (!suppressed && s.on_queued) s.on_queued->interim_queued(s.on_queued);
    return suppressed;
}

void InterimSender::commit_final() const {
    // The stage commits, then the write-out of the final head: the second
    // finds it done without the lock.
    if (state_->final_committed.load(std::memory_order_acquire)) return;
    // Waits for a send in progress: it either queues its response before the commitment or finds
    // the flag set.
    std::lock_guard lock(state_->mutex);
    state_->final_committed.store(true, std::memory_order_release);
}

bool InterimSender::claim_continue() const {
    std::lock_guard lock(state_->mutex);
    // The old flag value decides: the first caller swaps false for true and gets true, later ones
    // get false.
    return !std::exchange(state_->continue_sent, true);
}

std::vector<InterimResponse> InterimSender::take_queued() const {
    // Most requests queue none. A response queued after this look wakes its
    // engine, which takes again; one queued before the final commitment is
    // seen here, the commitment having taken the lock after it.
    if (!state_->queued.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(state_->mutex);
    // Cleared in the same locked section that empties the queue; otherwise a send in between could
    // have its flag wiped while its response stayed behind.
    state_->queued.store(false, std::memory_order_relaxed);
    return std::exchange(state_->queue, {});
}

bool InterimSender::final_committed() const {
    return state_->final_committed.load(std::memory_order_acquire);
}

std::uint64_t InterimSender::sent_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent_count;
}

std::uint64_t InterimSender::sent_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent_bytes;
}

HttpVersion InterimSender::version() const noexcept { return state_->version; }

}  // namespace tarnwick::http
