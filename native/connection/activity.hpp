// The state a connection's driver shares with its request side: what is going
// on right now (requests in flight, responses being written, request bodies
// read after their response, tunnel tasks), when the connection last made
// progress, and the change notification that wakes the driver. Also the
// registry of the connection's live requests, the shutdown notice the
// connection task sets, the stream wrapper that records reads and writes as
// activity, and the record every request of the connection shares.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/duration.hpp"
#include "concurrency/context_gate.hpp"
#include "concurrency/permit_pool.hpp"
#include "concurrency/task_set.hpp"
#include "concurrency/word_mutex.hpp"
#include "connection/connection_settings.hpp"
#include "connection/http1_engine.hpp"
#include "connection/response_writer.hpp"
#include "connection/service_limits.hpp"
#include "events/emitter.hpp"
#include "http/connection_meta.hpp"
#include "http/request_lifecycle.hpp"
#include "http/service.hpp"

namespace tarnwick::connection {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The executor beneath the connection's strand, so that tasks of their own
// (tunnels, deferred bodies) run on any worker; `ex` itself when it is no
// strand this code knows.
boost::asio::any_io_executor worker_executor(const boost::asio::any_io_executor& ex);

// The earlier of two optional instants; an absent one loses, equal ones give the first.
std::optional<Instant> earlier_deadline(std::optional<Instant> a, std::optional<Instant> b) noexcept;
// from + d, absent when the sum cannot be represented.
std::optional<Instant> checked_deadline(Instant from, Duration d) noexcept;

struct ActivitySnapshot {
    std::uint64_t in_flight = 0;
    std::uint64_t writing = 0;
    std::uint64_t responses_started = 0;
    std::uint64_t deferred_bodies = 0;
    Instant last_activity;
    Instant last_write_progress;
};

class InFlightGuard;

// What a close request or a server shutdown wakes: the connection's driver.
// A close request comes from a thread of the runtime, which locks the weak
// hook: the reference taken to reach it is handed over to it, and it lets
// go of it on its own executor, so a connection that ends meanwhile is still
// torn down there, never on the waking thread. A shutdown comes from any
// thread (the one that stops the server) and crosses through a Reach
// (ShutdownNotice), locking the hook on its executor only.
class ConnectionWake {
public:
    // Wakes `target` (nothing when empty), taking its reference over.
    static void wake(std::shared_ptr<ConnectionWake>&& target) {
        if (ConnectionWake* t = target.get()) t->wake_owned(std::move(target));
    }

    // The wake-up itself, on the target's own executor.
    virtual void wake_here() = 0;

protected:
    ~ConnectionWake() = default;

private:
    // Called on the waking thread with the only reference it holds, which
    // must go to the target's own executor with the wake-up.
    virtual void wake_owned(std::shared_ptr<ConnectionWake>&& self) = 0;
};

class ConnectionActivity : public std::enable_shared_from_this<ConnectionActivity> {
    struct Private {};

public:
    static std::shared_ptr<ConnectionActivity> create();
    explicit ConnectionActivity(Private);
    ConnectionActivity(const ConnectionActivity&) = delete;
    ConnectionActivity& operator=(const ConnectionActivity&) = delete;

    Instant started() const noexcept { return started_; }

    void touch();
    void record_read(std::size_t n);
    void record_write(std::size_t n);

    // Counts a request in; its guard counts it out once.
    InFlightGuard begin_request();
    // The number of responses started before this one; also begins a write.
    std::uint64_t start_response();
    // Response bytes are being written from now until finish_write: the
    // write-stall clock runs from here.
    void begin_write();
    void finish_write();
    void register_deferred_body();
    void finish_deferred_body();
    void request_close();
    bool take_close_request() noexcept;
    // Woken by every close request, so that the driver keeps no wait for one.
    void on_close_request(std::weak_ptr<ConnectionWake> hook);

    ActivitySnapshot snapshot() const;

    // Starts a tunnel task in the connection's task set on `ex`; nobody keeps a
    // handle to it but the set.
    void spawn_tunnel_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> work);
    // Tunnel tasks still running (0 when none was ever started).
    std::size_t tunnel_task_count() const;
    // True once every tunnel task has ended; at the deadline (none: no limit)
    // the remaining ones are aborted, waited for, and the result is false.
    boost::asio::awaitable<bool> wait_for_tunnels(std::optional<Instant> deadline);

private:
    friend class InFlightGuard;
    void end_request();
    boost::asio::awaitable<void> stop_tunnels();

    // Stamps every read and write of the connection: a store each, no lock.
    static void stamp(std::atomic<Clock::rep>& at, Instant now) noexcept {
        at.store(now.time_since_epoch().count(), std::memory_order_release);
    }
    static Instant stamped(const std::atomic<Clock::rep>& at) noexcept {
        return Instant(Clock::duration(at.load(std::memory_order_acquire)));
    }

    const Instant started_;
    mutable concurrency::WordMutex hook_mutex_;
    std::atomic<Clock::rep> last_activity_;
    std::atomic<Clock::rep> last_write_progress_;
    std::atomic<std::uint64_t> in_flight_{0};
    std::atomic<std::uint64_t> writing_{0};
    std::atomic<std::uint64_t> responses_started_{0};
    std::atomic<std::uint64_t> deferred_bodies_{0};
    mutable concurrency::WordMutex tunnels_mutex_;
    std::unique_ptr<concurrency::TaskSet> tunnel_tasks_;  // made with the first tunnel
    std::atomic<bool> tunnels_tracked_{false};
    std::atomic<bool> close_requested_{false};
    std::weak_ptr<ConnectionWake> close_hook_;  // guarded by hook_mutex_
};

// One request's hold on the connection's in-flight count and, once admitted,
// on a permit of the server's in-flight pool. Released exactly once: by
// release() or by the destructor; a moved-from guard does nothing.
class InFlightGuard {
public:
    explicit InFlightGuard(std::shared_ptr<ConnectionActivity> activity) : activity_(std::move(activity)) {}
    InFlightGuard(InFlightGuard&& other) noexcept = default;
    InFlightGuard& operator=(InFlightGuard&& other) noexcept;
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
    ~InFlightGuard() { release(); }

    // Stores the admitted permit (a permit held before goes back first).
    void set_permit(concurrency::PermitPool::Permit permit) { permit_ = std::move(permit); }
    bool has_permit() const noexcept { return static_cast<bool>(permit_); }
    // Returns the permit, then counts the request out.
    void release() noexcept;
    bool released() const noexcept { return activity_ == nullptr; }
    const std::shared_ptr<ConnectionActivity>& activity() const noexcept { return activity_; }

private:
    std::shared_ptr<ConnectionActivity> activity_;
    concurrency::PermitPool::Permit permit_;
};

// The connection's live requests, held weakly, so that the driver can cancel them.
class RequestRegistry {
public:
    void register_request(const std::shared_ptr<http::RequestLifecycle>& lifecycle);
    // Forgets the requests that have ended: a record keeps its request's
    // lifecycle allocation, which an idle connection has no use for.
    void release_ended();
    // Cancels every live request that is not cancelled yet, with one event each.
    void cancel_all(http::CancellationReason reason, std::uint64_t connection_id,
                    const events::EventEmitter& emitter);
    std::size_t size() const;

private:
    void prune();

    mutable concurrency::WordMutex mutex_;
    // Whether any record is kept, written under the mutex: a connection whose
    // requests are answered at once registers none, and letting go of
    // nothing then takes no lock.
    std::atomic<bool> recorded_{false};
    // A connection has one live request at a time but for a pipelined or
    // abandoned one: its record needs no allocation; the others go to `more_`.
    std::weak_ptr<http::RequestLifecycle> first_;
    std::unique_ptr<std::vector<std::weak_ptr<http::RequestLifecycle>>> more_;
};

// The per-connection signal of a server shutdown: set once; it wakes its
// hook once instead of keeping waits. The trigger comes from the thread that
// sends the server's shutdown, which may be outside the runtime and run
// during its teardown (a destructor), so it crosses through a Reach made on
// the hook's executor (concurrency/context_gate.hpp): a trigger after the
// teardown does nothing, and the hook is locked on its executor only. It
// never throws, and a notice owned by a shared_ptr posts its wake in room
// of its own, so memory running out loses no wake.
class ShutdownNotice : public std::enable_shared_from_this<ShutdownNotice> {
public:
    // From any thread.
    void trigger() noexcept;
    bool is_triggered() const noexcept { return triggered_.load(std::memory_order_acquire); }
    // On `ex`, the hook's executor: wakes `hook` there once the notice is
    // triggered (posted at once when it already is). One hook; a later one
    // replaces it.
    void on_trigger(const boost::asio::any_io_executor& ex, std::weak_ptr<ConnectionWake> hook);

    // Set by the connection once the shutdown has cut it short (its drain
    // budget ran out first): its server reports it as aborted, not as ended.
    void mark_cut_short() noexcept { cut_short_.store(true, std::memory_order_release); }
    bool cut_short() const noexcept { return cut_short_.load(std::memory_order_acquire); }

private:
    // Room for the operations a post of the wake makes (one on a context's
    // own executor, two on a strand that is idle: 112 and 96 bytes with
    // Boost 1.81), for the first post of the notice, the one a connection
    // makes (its hook is set once, before or after the trigger); a later one
    // allocates. Room for two strand posts held 128 bytes more of every
    // idle connection.
    using WakeRoom = concurrency::PostRoom<256>;

    void post_wake_locked() noexcept;

    concurrency::WordMutex mutex_;
    std::atomic<bool> triggered_{false};
    std::optional<concurrency::Reach> reach_;  // guarded by mutex_
    std::weak_ptr<ConnectionWake> hook_;       // guarded by mutex_
    std::atomic<bool> cut_short_{false};
    WakeRoom wake_room_;
};

// How a request's body is handled before the service sees it.
enum class RequestBodyMode : std::uint8_t { Reject = 0, Buffer = 1, Stream = 2 };

struct BodyPolicy {
    RequestBodyMode mode = RequestBodyMode::Reject;
    std::uint64_t limit = 0;
};

// Everything a request needs from its connection; made once by the driver.
struct ConnectionShared {
    std::shared_ptr<const ConnectionSettings> settings;
    http::ConnectionMeta meta;
    std::shared_ptr<http::Service> service;
    BodyPolicy body_policy;  // the service's own body mode and limit
    // The server's pools, emitter and file reader, which its connections
    // share: a copy of each was a sixth of the record an idle connection keeps.
    std::shared_ptr<const ServiceLimits> limits;
    std::shared_ptr<ConnectionActivity> activity;
    std::uint64_t connection_id = 0;
    // The response policy as the write-out applies it; the server's connections share it.
    std::shared_ptr<const ResponsePolicy> write_policy;
    // Chunk size and connection id of response bodies, the emitter and the
    // file reader of `limits`.
    ConversionOptions conversion;
    // The connection's live requests; in the record, as every request
    // reaches them through it. Last: made empty with the record.
    mutable RequestRegistry registry;

    const events::EventEmitter& emitter() const noexcept { return limits->emitter; }
    const concurrency::PermitPool& file_streams() const noexcept { return limits->file_streams; }
    const std::optional<concurrency::PermitPool>& in_flight() const noexcept { return limits->in_flight; }
    const std::optional<concurrency::PermitPool>& tunnels() const noexcept { return limits->tunnels; }

    std::uint64_t max_request_body_bytes() const noexcept { return settings->max_request_body_bytes; }
    Duration handler_timeout() const noexcept { return settings->handler_timeout; }
    Duration body_read_timeout() const noexcept { return settings->body_read_timeout; }
    std::uint64_t stream_chunk_size() const noexcept { return settings->stream_chunk_size; }
    bool empty_errors() const noexcept { return settings->response_policy.error_policy == ErrorPolicy::Empty; }
};

// The connection's stream as the engine sees it: every successful read or
// write of at least one byte is recorded in the activity.
class TrackedIo final : public Http1Io {
public:
    TrackedIo(std::unique_ptr<Http1Io> inner, std::shared_ptr<ConnectionActivity> activity)
        : inner_(std::move(inner)), activity_(std::move(activity)) {}

    boost::asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    boost::asio::awaitable<std::pair<error_code, std::size_t>> read_some(boost::asio::mutable_buffer buf) override;
    void start_read(boost::asio::mutable_buffer buf, ReadCompletion done) override {
        inner_->start_read(buf, std::move(done));
    }
    std::pair<error_code, std::size_t> read_now(boost::asio::mutable_buffer buf) override {
        return inner_->read_now(buf);
    }
    void note_read(std::size_t n) override {
        activity_->record_read(n);
        inner_->note_read(n);
    }
    boost::asio::awaitable<std::pair<error_code, std::size_t>> write_all(
        const std::vector<boost::asio::const_buffer>& bufs) override;
    std::pair<error_code, std::size_t> write_now(const std::vector<boost::asio::const_buffer>& bufs) override;
    bool can_wait_readable() const override { return inner_->can_wait_readable(); }
    bool can_send_file() const override { return inner_->can_send_file(); }
    boost::asio::awaitable<std::pair<error_code, std::size_t>> send_file(int fd, std::uint64_t offset,
                                                                         std::size_t length) override;
    void shutdown_send() override { inner_->shutdown_send(); }
    void cancel() override { inner_->cancel(); }
    void close() override { inner_->close(); }
    bool sends_close_message() const override { return inner_->sends_close_message(); }
    boost::asio::awaitable<void> close_gracefully(std::chrono::milliseconds budget) override {
        return inner_->close_gracefully(budget);
    }

private:
    std::unique_ptr<Http1Io> inner_;
    std::shared_ptr<ConnectionActivity> activity_;
};

}  // namespace tarnwick::connection
