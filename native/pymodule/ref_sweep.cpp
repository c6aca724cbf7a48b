#include "pymodule/ref_sweep.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pymodule/forks.hpp"
#include "pymodule/gil.hpp"
#include "pymodule/py_ref.hpp"

namespace tarnwick::py {
namespace {

// How long a sweep waits before it looks at the list: a server that is
// answering releases it itself within that time (each handler call takes the
// lock), and the sweep then leaves the lock to the calls; an idle server
// keeps what was let go this long, and a stop waits this long at most for a
// sweep. Not measured.
constexpr auto kSweepDelay = std::chrono::milliseconds(50);

struct Lender {
    const RefSweepPool* owner;
    concurrency::BlockingPool::Handle pool;
    std::uint64_t generation;  // a pool of the process that made it: a forked child leaves it alone
};

struct Sweeps {
    std::mutex mutex;
    std::vector<Lender> pools;
    std::atomic<bool> queued{false};
};

// Leaked on purpose: references may be dropped during exit.
Sweeps& sweeps() {
    static auto* s = new Sweeps;
    return *s;
}

// A queued sweep. Dropped unrun (its pool shut down), it lets the next drop
// ask for another.
struct SweepJob {
    bool armed = true;
    SweepJob() = default;
    SweepJob(SweepJob&& o) noexcept : armed(std::exchange(o.armed, false)) {}
    SweepJob& operator=(SweepJob&&) = delete;
    ~SweepJob() {
        if (armed) sweeps().queued.store(false, std::memory_order_release);
    }

    void operator()() {
        std::this_thread::sleep_for(kSweepDelay);
        // A drop from here on asks for the next sweep; one that found this
        // sweep queued is seen below (it listed its reference first).
        armed = false;
        sweeps().queued.exchange(false, std::memory_order_acq_rel);
        if (pending_ref_count() == 0 || interpreter_finalizing()) return;
        OwnThreadGil gil;  // takes the lock and releases the list
        gil.release();
    }
};

// The n-th pool lent in this process, if there is one. Copied out, so
// that the job is queued without the registry's lock: queueing may join a
// retired pool thread, which may wait for the interpreter lock, whose holder
// may be making or dropping a server.
std::optional<concurrency::BlockingPool::Handle> lent_pool(std::size_t n) {
    Sweeps& s = sweeps();
    const std::uint64_t generation = fork_generation();
    std::lock_guard lock(s.mutex);
    for (const Lender& lender : s.pools) {
        if (lender.generation == generation && n-- == 0) return lender.pool;
    }
    return std::nullopt;
}

}  // namespace

void request_ref_sweep() noexcept {
    Sweeps& s = sweeps();
    if (s.queued.exchange(true, std::memory_order_acq_rel)) return;
    for (std::size_t n = 0;; ++n) {
        const std::optional<concurrency::BlockingPool::Handle> pool = lent_pool(n);
        if (!pool) break;
        try {
            if (pool->execute(SweepJob{})) return;  // false: that pool is shut down
        } catch (const std::bad_alloc&) {
            return;  // the job, dropped unrun, lets the next drop ask again
        }
    }
    s.queued.store(false, std::memory_order_release);
}

SweptRef::~SweptRef() {
    const bool off_lock = ref_ && !holds_gil();
    ref_.reset();
    if (off_lock) request_ref_sweep();
}

RefSweepPool::RefSweepPool(concurrency::BlockingPool::Handle pool) {
    Sweeps& s = sweeps();
    std::lock_guard lock(s.mutex);
    s.pools.push_back(Lender{this, std::move(pool), fork_generation()});
}

RefSweepPool::~RefSweepPool() {
    Sweeps& s = sweeps();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.pools, [this](const Lender& lender) { return lender.owner == this; });
}

void hold_ref_sweeps() noexcept { sweeps().mutex.lock(); }
void let_go_ref_sweeps() noexcept { sweeps().mutex.unlock(); }

}  // namespace tarnwick::py
