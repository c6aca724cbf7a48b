#include "pymodule/server/handler_call.hpp"

#include <algorithm>
#include <thread>

#include <cxxabi.h>

#include <fmt/format.h>

#include "pymodule/args.hpp"
#include "concurrency/spin_wait.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/gil.hpp"
#include "pymodule/request_response/response.hpp"
#include "pymodule/request_response/response_stream.hpp"

namespace tarnwick::py {
namespace {

using http::ServiceError;

// How long a runner leaves the waiting calls to the threads running calls
// when none of them ends a call: on a busy server a call ends within
// microseconds. Past it (a call blocks or runs long) the oldest waiting call
// runs on the runner's own thread. Not measured against other windows.
constexpr auto kTakeOverWindow = std::chrono::microseconds(200);
// While the threads running calls keep ending them, each window of a runner
// on watch is twice the one before, up to this: the runner of a busy server
// then wakes a few hundred times a second rather than thousands, and each
// wake-up is a context switch that can also push aside a thread doing the
// server's work. A runner that took a call over leaves the watch; the next
// one starts again from the short window. Chosen to end the runner's wake-up
// every 200 us on a busy handler server; the cap itself was not measured.
constexpr auto kLongestTakeOverWindow = std::chrono::microseconds(2000);
// How many take-over windows in a row a runner stays on watch with no call
// waiting: a busy server queues calls all the time and keeps its runner.
// Not measured.
constexpr unsigned kRunnerQuietWindows = 5;
// How many waiting calls a runner that found the running calls stuck hands
// to threads of their own at once: calls that block start together, at the
// cost of a thread made (and a turn at the lock) for each call of the wave
// that turns out short. Not measured.
constexpr std::size_t kMaxTakersPerWave = 64;
static_assert(kMaxTakersPerWave <= concurrency::BlockingPool::kDefaultMaxThreads);
// How long a runner waiting for a permit sleeps before it looks again by
// itself: a returned permit wakes it at once, so this only bounds how long
// calls whose awaits ended keep their requests while every permit stays
// held, against one wake-up per period (10 a second, not thousands). With
// two permits held by blocked handlers and a third call waiting, the server's
// threads switched about 500 times in 200 ms at a 200 us recheck, about 2 now.
// A runner waiting for a thread to get the interpreter lock looks again after
// as long, for the same reason: a wake-up missed costs at most this.
constexpr auto kPermitWatchRecheck = std::chrono::milliseconds(100);
// Ended calls kept for reuse: as many as a busy server has queued at once.
// Keeping them took hello at 1,024 connections from 1.1-1.4 to 0.64 futex
// calls per request; the count itself was not measured.
constexpr std::size_t kSpareCalls = 64;
// Calls run per hold of the lock, so other Python threads get it in between.
// Measured: eight threads each taking the lock per call cost 7-8 us a call, a
// thread running a few dozen queued calls per hold under 1.2 us.
constexpr unsigned kMaxCallsPerHold = 32;
// How long a thread that ran out of calls waits for the next (without the
// lock) before it lets its pool thread go: a busy server queues the next
// call within microseconds, and taking it here saves a thread wake-up.
// Not measured against other windows.
constexpr auto kLingerWindow = std::chrono::microseconds(100);

ServiceError failure(std::string message) { return ServiceError::internal(std::move(message)); }

// The attribute, or null with the Python error cleared.
PyRef attribute(PyObject* o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o, name);
    if (!v) PyErr_Clear();
    return PyRef::steal(v);
}

std::optional<std::string> utf8_of(PyObject* s) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s, &size);
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(text, static_cast<std::size_t>(size));
}

// A sequence (not a str) of 2-tuples of str.
std::optional<std::vector<TextPair>> pairs_from_sequence(PyObject* o) {
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::vector<TextPair> pairs;
    pairs.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyRef item = PyRef::steal(PySequence_GetItem(o, i));
        if (!item) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) return std::nullopt;
        PyObject* name = PyTuple_GetItem(item.get(), 0);
        PyObject* value = PyTuple_GetItem(item.get(), 1);
        if (!PyUnicode_Check(name) || !PyUnicode_Check(value)) return std::nullopt;
        auto n8 = utf8_of(name);
        auto v8 = utf8_of(value);
        if (!n8 || !v8) return std::nullopt;
        pairs.emplace_back(std::move(*n8), std::move(*v8));
    }
    return pairs;
}

// A dict (or subclass) of str to str.
std::optional<std::vector<TextPair>> pairs_from_dict(PyObject* o) {
    if (!PyDict_Check(o)) return std::nullopt;
    std::vector<TextPair> pairs;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) {
        if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) return std::nullopt;
        auto k8 = utf8_of(key);
        auto v8 = utf8_of(value);
        if (!k8 || !v8) return std::nullopt;
        pairs.emplace_back(std::move(*k8), std::move(*v8));
    }
    return pairs;
}

// bytes, bytearray or a sequence of ints 0 to 255 (never a str); nothing otherwise.
std::optional<SharedBytes> bytes_like(PyObject* o) {
    if (PyUnicode_Check(o)) return std::nullopt;
    if (!PyBytes_Check(o) && !PyByteArray_Check(o) && !PySequence_Check(o)) return std::nullopt;
    try {
        return SharedBytes(to_bytes(o, "body"));
    } catch (const PythonError&) {
    } catch (const ErrorAlreadySet&) {
    }
    PyErr_Clear();
    return std::nullopt;
}

Result<std::uint16_t, std::string> read_status(PyObject* result) {
    PyRef status = attribute(result, "status");
    if (!status) return Err{std::string("Python handler response status is missing")};
    PyRef index = PyRef::steal(PyNumber_Index(status.get()));
    if (!index) {
        PyErr_Clear();
        return Err{std::string("Python handler response status is invalid")};
    }
    const long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return Err{std::string("Python handler response status is invalid")};
    }
    if (value < 0 || value > UINT16_MAX) return Err{std::string("Python handler response status is invalid")};
    if (value < 100 || value > 599) return Err{std::string("Python handler response status is outside 100-599")};
    return static_cast<std::uint16_t>(value);
}

Result<std::vector<TextPair>, std::string> read_headers(PyObject* result) {
    PyRef headers = attribute(result, "headers");
    if (!headers) return Err{std::string("Python handler response headers are missing")};
    if (auto pairs = pairs_from_sequence(headers.get())) return std::move(*pairs);
    PyRef again = attribute(result, "headers");
    if (again) {
        if (auto pairs = pairs_from_dict(again.get())) return std::move(*pairs);
    }
    return Err{std::string("Python handler response headers are invalid")};
}

Result<http::ResponseBody, std::string> read_body(PyObject* result, bool is_head, std::optional<std::uint64_t> declared) {
    PyRef body = attribute(result, "body");
    if (!body) return Err{std::string("Python handler response body is missing")};
    if (auto bytes = bytes_like(body.get())) return handler_body_from(std::move(bytes), is_head, declared);
    PyRef kind = attribute(body.get(), "kind");
    if (!kind) return Err{std::string("Python handler response body is unsupported")};
    if (!PyUnicode_Check(kind.get())) return Err{std::string("Python handler response body kind is invalid")};
    const std::optional<std::string> k = utf8_of(kind.get());
    if (k == "empty") return http::ResponseBody::empty();
    if (k == "bytes") {
        PyRef data = PyRef::steal(PyObject_CallMethod(body.get(), "read_all", nullptr));
        std::optional<SharedBytes> bytes;
        if (data) bytes = bytes_like(data.get());
        else PyErr_Clear();
        if (!bytes) return Err{std::string("Python handler response body conversion failed")};
        return handler_body_from(std::move(bytes), is_head, declared);
    }
    return Err{std::string("Python handler response body kind is unsupported")};
}

// The answer of a result that is not a Response: read by duck typing.
http::ServiceResult duck_typed_response(PyObject* result, bool is_head) {
    auto status = read_status(result);
    if (!status) return Err{failure(std::move(status).error())};
    auto pairs = read_headers(result);
    if (!pairs) return Err{failure(std::move(pairs).error())};
    auto headers = validate_handler_headers(pairs.value());
    if (!headers) return Err{failure(std::move(headers).error())};
    auto body = read_body(result, is_head, headers->declared_length());
    if (!body) return Err{failure(std::move(body).error())};
    auto response = assemble_handler_response(status.value(), std::move(headers).value(), std::move(body).value(), is_head);
    if (!response) return Err{failure(std::move(response).error())};
    return std::move(response).value();
}

// `value` is moved into the Python Request for the call; when the handler
// kept no reference to it, what the parsing thread made goes back into
// `value`, to be freed on a runtime thread when the call's block is filled
// with the next request.
http::ServiceResult call_handler(PyObject* handler, RequestValue& value, bool is_head) {
    PyRef request;
    try {
        request = PyRef::steal(new_request(std::move(value)));
    } catch (...) {
        std::string text = "unknown error";
        if (PyErr_Occurred()) {
            PyObject *type = nullptr, *exc = nullptr, *traceback = nullptr;
            PyErr_Fetch(&type, &exc, &traceback);
            PyRef t = PyRef::steal(type), e = PyRef::steal(exc), tb = PyRef::steal(traceback);
            PyRef s = PyRef::steal(e ? PyObject_Str(e.get()) : nullptr);
            if (s) text = utf8_of(s.get()).value_or(text);
            PyErr_Clear();
        }
        return Err{failure(fmt::format("failed to create request: {}", text))};
    }
    PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(handler, request.get(), nullptr));
    if (Py_REFCNT(request.get()) == 1) reclaim_parsed_parts(request.get(), value);
    request.reset();
    if (!result) {
        emit_service_error(fmt::format("Python handler raised an exception ({})", take_exception_type_name()));
        return Err{failure("handler raised an exception")};
    }
    if (is_response(result.get())) {
        auto response = take_canonical_response(result.get(), is_head);
        if (!response) return Err{failure(std::move(response).error())};
        return std::move(response).value();
    }
    PyObject* awaitable = PyObject_GetAttrString(result.get(), "__await__");
    if (awaitable) {
        Py_DECREF(awaitable);
        return Err{failure("handler returned a coroutine; async handlers are not supported")};
    }
    const bool missing = PyErr_ExceptionMatches(PyExc_AttributeError);
    PyErr_Clear();
    if (!missing) return Err{failure("Python handler response inspection failed")};
    return duck_typed_response(result.get(), is_head);
}

}  // namespace

http::ServiceResult run_python_handler(HandlerCell& cell, HandlerJob& job) {
    PyRef handler;
    {
        std::lock_guard lock(cell.mutex);
        handler = cell.handler.clone();
    }
    if (!handler) return Err{failure("handler already consumed")};
    const bool is_head = job.request.method.is_head();
    http::ServiceResult result = call_handler(handler.get(), job.request, is_head);
    PyErr_Clear();  // nothing a handler raised outlives its call
    return result;
}

void keep_thread_states_on_handler_threads() noexcept {
    concurrency::BlockingPool::set_thread_exit_hook(release_own_thread_state);
}

HandlerQueue::HandlerQueue(std::shared_ptr<HandlerCell> handler, std::shared_ptr<CallbackLimit> callbacks,
                           concurrency::BlockingPool::Handle pool)
    : handler_(std::move(handler)), callbacks_(std::move(callbacks)), pool_(std::move(pool)) {
    spare_.reserve(kSpareCalls);
}

HandlerQueue::CallPtr HandlerQueue::prepare() {
    {
        std::lock_guard lock(spare_mutex_);
        if (!spare_.empty()) {
            CallPtr call = std::move(spare_.back());
            spare_.pop_back();
            return call;
        }
    }
    return std::make_unique<Call>();
}

void HandlerQueue::submit(CallPtr call, Completion done) noexcept {
    bool start = false;
    bool wake_runner = false;
    call->done = std::move(done);
    {
        std::lock_guard lock(mutex_);
        // A free permit that no call waits for is this call's at once: the
        // call is then run whatever becomes of its await meanwhile.
        if (without_permit_ == 0) {
            if (std::optional<CallbackLimit::Permit> permit = callbacks_->try_acquire())
                call->job.permit = std::move(*permit);
        }
        const bool with_permit = static_cast<bool>(call->job.permit);
        try {
            waiting_.push_back(std::move(call));
        } catch (const std::bad_alloc&) {
            // Not queued: `call` is dropped on return, outside the lock; its
            // await ends and its permit goes back.
        }
        if (!call) {
            if (!with_permit) ++without_permit_;
            waiting_count_.store(waiting_.size(), std::memory_order_release);
            // A lingering thread takes the call within microseconds, and a runner
            // already started sees it taken: at once when no thread runs calls,
            // or when it waits for a permit and this call has one.
            start = claim_runner_locked();
            wake_runner = !start && ((lingering_ == 0 && running_.load(std::memory_order_acquire) == 0) ||
                                     (permit_watch_ && front_runnable_locked()));
        }
    }
    if (start) start_runner();
    else if (wake_runner) runner_wake_.notify_one();
}

void HandlerQueue::start_runner(bool taker) noexcept {
    // Refused (the pool is shut down) or out of memory: the runner is dropped
    // unrun, which ends the waiting calls when no thread is left to take them.
    try {
        pool_.execute(Runner(shared_from_this(), taker));
    } catch (const std::bad_alloc&) {
    }
}

bool HandlerQueue::claim_runner_locked() {
    if (waiting_.size() <= takers_ || runners_ != 0 || lingering_.load(std::memory_order_acquire) != 0) return false;
    ++runners_;
    return true;
}

bool HandlerQueue::front_runnable_locked() const {
    return !waiting_.empty() && (waiting_.front()->job.permit || callbacks_->available() > 0);
}

unsigned HandlerQueue::runnable_beyond_takers_locked() const {
    const std::size_t with_permit = waiting_.size() - without_permit_;
    const std::size_t runnable =
        std::min(with_permit + std::min(without_permit_, callbacks_->available()), kMaxTakersPerWave);
    return runnable > takers_ ? static_cast<unsigned>(runnable - takers_) : 0;
}

void HandlerQueue::wake_permit_watch_locked() {
    if (permit_watch_ && (front_runnable_locked() || running_.load(std::memory_order_acquire) == 0))
        runner_wake_.notify_one();
}

HandlerQueue::CallPtr HandlerQueue::pop_locked(bool& start) {
    start = false;
    if (waiting_.empty()) return nullptr;
    if (Call& next = *waiting_.front(); !next.job.permit) {
        if (!next.done.abandoned()) {
            std::optional<CallbackLimit::Permit> permit = callbacks_->try_acquire();
            if (!permit) return nullptr;  // taken by the thread that returns one
            next.job.permit = std::move(*permit);
        }
        --without_permit_;
    }
    CallPtr call = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_count_.store(waiting_.size(), std::memory_order_release);
    // The calls behind it need a thread of their own should this one block.
    start = claim_runner_locked();
    return call;
}

void HandlerQueue::drop_front(std::unique_lock<concurrency::ShortMutex>& lock) {
    CallPtr dropped = std::move(waiting_.front());
    waiting_.pop_front();
    if (!dropped->job.permit) --without_permit_;
    waiting_count_.store(waiting_.size(), std::memory_order_release);
    lock.unlock();
    dropped.reset();
    lock.lock();
}

// Dropped unrun (the pool is shut down, or memory ran out as it was started):
// while no other thread will take the waiting calls, they are let go, and
// their awaits learn that the pool is gone.
HandlerQueue::Runner::~Runner() {
    if (!queue) return;
    HandlerQueue& q = *queue;
    std::unique_lock lock(q.mutex_);
    --(taker ? q.takers_ : q.runners_);
    while (!q.waiting_.empty() && q.runners_ == 0 && q.takers_ == 0 &&
           q.running_.load(std::memory_order_acquire) == 0)
        q.drop_front(lock);
}

void HandlerQueue::Runner::operator()() {
    std::shared_ptr<HandlerQueue> q = std::move(queue);
    HandlerQueue& self = *q;
    CallPtr call;
    bool start = false;
    std::size_t takers = 0;  // taker jobs to start for the calls behind this one
    {
        std::unique_lock lock(self.mutex_);
        // Under the mutex: the next call for this thread, if a permit is free.
        // It counts as running from here, so a call queued before it
        // reaches hold() wakes no other thread for itself.
        auto take = [&] {
            --self.runners_;
            call = self.pop_locked(start);
            if (call) self.running_.fetch_add(1, std::memory_order_acq_rel);
            else ++self.runners_;
        };
        if (taker) {
            // Started for one waiting call: takes the oldest at once. When
            // it is gone (another thread took it), a runner on watch is
            // enough; without one, this job becomes it.
            --self.takers_;
            ++self.runners_;
            take();
            if (!call && self.runners_ > 1) {
                --self.runners_;
                return;
            }
        }
        // A call waits and no thread runs calls or lingers for the next one.
        auto unattended = [&] {
            return !self.waiting_.empty() && self.running_.load(std::memory_order_acquire) == 0 &&
                   self.lingering_.load(std::memory_order_acquire) == 0;
        };
        unsigned quiet = 0;  // windows in a row with no call waiting
        std::chrono::microseconds window = kTakeOverWindow;
        while (!call) {
            const bool waiting = !self.waiting_.empty();
            const bool running = self.running_.load(std::memory_order_acquire) != 0;
            quiet = waiting ? 0 : quiet + 1;
            // Nothing runs and nothing waits, or nothing has waited for a
            // while: the runner's watch is over.
            if ((!waiting && !running) || quiet > kRunnerQuietWindows) {
                --self.runners_;
                return;
            }
            if (unattended()) {
                take();
                if (call) break;
            }
            if (waiting && !self.front_runnable_locked()) {
                // The oldest call needs a permit and none is free: nothing
                // can be taken over until one comes back, and the thread that
                // returns it takes the call itself or wakes this runner. The
                // calls in front whose awaits ended are let go meanwhile.
                if (!self.waiting_.empty() && !self.waiting_.front()->job.permit &&
                    self.waiting_.front()->done.abandoned()) {
                    self.drop_front(lock);
                    continue;
                }
                self.permit_watch_ = true;
                self.runner_wake_.wait_for(lock, kPermitWatchRecheck);
                self.permit_watch_ = false;
                continue;
            }
            // Calls run on other threads: the waiting ones are left to them
            // (or to a lingering thread) while they keep ending calls. One
            // that ends none within a window is stuck in its call (it blocks,
            // or runs long). The runner stays on watch while calls run, so a
            // busy server starts no runner (and wakes no thread) per call.
            // Nor is a call taken over while a thread waits for the
            // interpreter lock to run one: the new thread would only wait
            // for the same lock, and the threads would take turns at it.
            // Waited through rather than spun: the cores are the calls' own.
            // A call queued once the running threads have left ends the wait.
            const unsigned seen = self.ended_.load(std::memory_order_acquire);
            if (self.runner_wake_.wait_for(lock, window) == std::cv_status::no_timeout) continue;
            if (self.ended_.load(std::memory_order_acquire) != seen) {
                window = std::min(window * 2, kLongestTakeOverWindow);
                continue;
            }
            if (self.waiting_.empty() || self.running_.load(std::memory_order_acquire) == 0) continue;
            if (self.lingering_.load(std::memory_order_acquire) > 0) {
                window = std::min(window * 2, kLongestTakeOverWindow);
                continue;
            }
            if (self.gil_waiters_.load(std::memory_order_seq_cst) > 0) {
                // Nothing to take over until that thread has the lock, which
                // may be held for seconds (a long C call, or a long switch
                // interval): the runner sleeps until the thread gets it.
                self.gil_watch_.store(true, std::memory_order_seq_cst);
                if (self.gil_waiters_.load(std::memory_order_seq_cst) > 0)
                    self.runner_wake_.wait_for(lock, kPermitWatchRecheck);
                self.gil_watch_.store(false, std::memory_order_relaxed);
                continue;
            }
            take();
            // The running calls are stuck: every other call that can run now
            // gets a thread of its own at once, rather than one per window.
            if (call) {
                takers = self.runnable_beyond_takers_locked();
                self.takers_ += static_cast<unsigned>(takers);
            }
        }
    }
    for (; takers > 0; --takers) self.start_runner(true);
    self.hold(std::move(call), start);
}

bool HandlerQueue::run_call(Call& call) {
    // Left the queue without a permit: its await ended while it waited.
    if (!call.job.permit) return false;
    try {
        http::ServiceResult result = run_python_handler(*handler_, call.job);
        call.job.permit.release();
        call.done.finish(std::move(result));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        call.job.permit.release();
        call.done.panic(std::current_exception());
    }
    return true;
}

void HandlerQueue::hold(CallPtr call, bool start_first) {
    struct Counted {
        std::atomic<unsigned>& count;
        // Sequentially consistent: the runner reads the count after raising
        // gil_watch_, and this thread reads gil_watch_ after lowering it.
        explicit Counted(std::atomic<unsigned>& c) : count(c) { count.fetch_add(1, std::memory_order_seq_cst); }
        ~Counted() { count.fetch_sub(1, std::memory_order_seq_cst); }
    };
    // The runner counted this thread in running_ as it took `call`; it leaves
    // under the mutex in the step that finds no call for it.
    struct Running {
        std::atomic<unsigned>& count;
        bool in = true;
        ~Running() { leave(); }
        void leave() {
            if (std::exchange(in, false)) count.fetch_sub(1, std::memory_order_acq_rel);
        }
    } running{running_};
    if (start_first) start_runner();
    // A call that ran (its completion gone, its request gone or holding only
    // the parts the runtime thread made) is kept for reuse by the next
    // prepare(): its block and those parts were allocated on a runtime
    // thread, and freeing them here would contend for that thread's
    // allocator arena on every call. One that did not run still holds its
    // request: freed.
    auto take_next = [&](bool ran) {
        CallPtr ended = std::move(call);
        if (ran) {
            std::lock_guard lock(spare_mutex_);
            if (spare_.size() < spare_.capacity()) spare_.push_back(std::move(ended));
        }
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            call = pop_locked(start);
            wake_permit_watch_locked();
        }
        if (start) start_runner();
    };
    // A call this thread cannot run ends with the reason, and the next is taken.
    auto let_go = [&](const char* why) {
        call->job.permit.release();
        try {
            call->done.finish(Err{ServiceError::internal(why)});
        } catch (const std::bad_alloc&) {
            // No room for the text: the call is dropped, and its await
            // learns that the pool is gone.
        }
        take_next(false);
    };
    while (call) {
        if (interpreter_finalizing()) {
            let_go("interpreter is shutting down");
            continue;
        }
        bool full = false;  // ran a whole batch
        {
            std::optional<OwnThreadGil> gil;
            {
                Counted waiting(gil_waiters_);
                try {
                    gil.emplace();
                } catch (const std::bad_alloc&) {
                }
            }
            if (!gil) {
                // No room for this new thread's Python state: the next call
                // tries again, as memory may be back by then.
                let_go("no memory for the handler thread's Python state");
                continue;
            }
            // Once a batch, not per call: a runner waiting for this thread to
            // get the lock watches again.
            if (gil_watch_.load(std::memory_order_seq_cst)) {
                std::lock_guard lock(mutex_);
                runner_wake_.notify_all();
            }
            for (unsigned n = 1; call; ++n) {
                const bool ran = run_call(*call);
                ended_.fetch_add(1, std::memory_order_acq_rel);
                // Other Python threads get the lock in between.
                full = n == kMaxCallsPerHold;
                if (full || interpreter_finalizing()) {
                    call.reset();
                    break;
                }
                take_next(ran);
            }
            gil->release();
        }
        // A thread that waits for the lock with a call goes on with the
        // queue after this one's batch: this one leaves rather than take
        // turns with it at the lock, so a busy server goes back to one
        // thread running calls.
        if (full && gil_waiters_.load(std::memory_order_acquire) > 0) {
            bool start = false;
            {
                std::lock_guard lock(mutex_);
                start = claim_runner_locked();
                running.leave();
                wake_permit_watch_locked();
            }
            if (start) start_runner();
            return;
        }
        // Linger, without the lock, for the next call.
        {
            std::lock_guard lock(mutex_);
            lingering_.fetch_add(1, std::memory_order_acq_rel);
        }
        concurrency::spin_until(
            [&] { return waiting_count_.load(std::memory_order_acquire) != 0 || interpreter_finalizing(); },
            kLingerWindow);
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            lingering_.fetch_sub(1, std::memory_order_acq_rel);
            call = pop_locked(start);
            // Left in the same step as the queue was found empty: a call
            // queued after it wakes the runner on watch.
            if (!call) running.leave();
            wake_permit_watch_locked();
        }
        if (start) start_runner();
    }
}

}  // namespace tarnwick::py
