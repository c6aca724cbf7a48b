/*
 * Runs Python request handlers on blocking-pool threads and turns what they return into service
 * results. A submitted call goes both into a shared waiting list and into a pool job of its own;
 * whichever thread marks it taken first, under the queue's mutex, runs it and completes it. That
 * thread builds the request object, calls the handler, and reads the answer either as a native
 * response or attribute by attribute. Failed conversions come back as internal errors with the
 * Python error cleared, so the next call on the same thread starts with none pending.
 */
#include "pymodule/handler_call.hpp"

#include <algorithm>

#include <cxxabi.h>

#include <fmt/format.h>

#include "pymodule/args.hpp"
#include "concurrency/spin_wait.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/gil.hpp"
#include "pymodule/response.hpp"
#include "pymodule/response_stream.hpp"

namespace tarnwick::py {
namespace {

using http::ServiceError;

// How long a call's own thread leaves the call to a thread that holds the
// lock and is about to end its call: on a busy server that takes
// microseconds. Past it (that call blocks or runs long) the call runs on its
// own thread.
constexpr auto kTakeOverWindow = std::chrono::microseconds(50);
// Calls run per hold of the lock, so other Python threads get it in between.
constexpr unsigned kMaxCallsPerHold = 32;
// How long a thread that holds the lock and ran out of calls waits for the next.
constexpr auto kNextCallWindow = std::chrono::microseconds(20);

ServiceError failure(std::string message) { return ServiceError::internal(std::move(message)); }

// The attribute, or null with the Python error cleared.
PyRef attribute(PyObject* o, const char* name) {
    PyObject* v = PyObject_GetAttrString(o, name);
    if (!v) PyErr_Clear();
    return PyRef::steal(v);
}

// Copies by the reported size, so text with embedded NUL characters survives whole. A str that has
// no UTF-8 form, such as one with a lone surrogate, gives nothing, and the error is cleared.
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
    // A str is itself a sequence, so it has to be refused by name. A dict fails the sequence check
    // and is left to pairs_from_dict.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(o);
    // The length may come from a Python `__len__`, which can raise; a negative size must not reach
    // reserve().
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
        // Both are borrowed from the tuple, so `item` has to stay alive until their text is
        // copied.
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
    // Key and value are borrowed, and the walk requires that the dict does not change meanwhile;
    // the body only checks types and copies text.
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
std::optional<std::string> bytes_like(PyObject* o) {
    if (PyUnicode_Check(o)) return std::nullopt;
    if (!PyBytes_Check(o) && !PyByteArray_Check(o) && !PySequence_Check(o)) return std::nullopt;
    try {
        return to_bytes(o, "body");
    } catch (const PythonError&) {
    } catch (const ErrorAlreadySet&) {
    }
    // Reached only after to_bytes threw, since success returns from inside the try. Clearing here
    // lets the caller go on to another reading of the object.
    PyErr_Clear();
    return std::nullopt;
}

Result<std::uint16_t, std::string> read_status(PyObject* result) {
    PyRef status = attribute(result, "status");
    if (!status) return Err{std::string("Python handler response status is missing")};
    // Takes an int or anything with `__index__`, such as an IntEnum member; a float like 200.0 is
    // refused instead of being rounded.
    PyRef index = PyRef::steal(PyNumber_Index(status.get()));
    if (!index) {
        PyErr_Clear();
        return Err{std::string("Python handler response status is invalid")};
    }
    const long long value = PyLong_AsLongLong(index.get());
    // -1 is both a possible value and the error mark, so only a pending error tells them apart. A
    // real -1 falls through to the range check below.
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return Err{std::string("Python handler response status is invalid")};
    }
    // Two ranges give two messages: 70000 or -1 is "invalid", while 99 or 600 is "outside
    // 100-599". What passes both fits the 16-bit cast.
    if (value < 0 || value > UINT16_MAX) return Err{std::string("Python handler response status is invalid")};
    if (value < 100 || value > 599) return Err{std::string("Python handler response status is outside 100-599")};
    return static_cast<std::uint16_t>(value);
}

Result<std::vector<TextPair>, std::string> read_headers(PyObject* result) {
    PyRef headers = attribute(result, "headers");
    if (!headers) return Err{std::string("Python handler response headers are missing")};
    // A sequence of pairs keeps its order and repeated names, so two entries of the same name both
    // arrive; a dict can hold a name only once.
    if (auto pairs = pairs_from_sequence(headers.get())) return std::move(*pairs);
    // Reads the attribute afresh, so a property behind it runs a second time when the first value
    // was not a usable sequence.
    PyRef again = attribute(result, "headers");
    if (again) {
        if (auto pairs = pairs_from_dict(again.get())) return std::move(*pairs);
    }
    return Err{std::string("Python handler response headers are invalid")};
}

Result<http::ResponseBody, std::string> read_body(PyObject* result, bool is_head, std::optional<std::uint64_t> declared) {
    PyRef body = attribute(result, "body");
    if (!body) return Err{std::string("Python handler response body is missing")};
    // Raw bytes are tried before `kind`, so an object that converts as a byte sequence is never
    // asked for one.
    if (auto bytes = bytes_like(body.get())) return handler_body_from(std::move(bytes), is_head, declared);
    PyRef kind = attribute(body.get(), "kind");
    if (!kind) return Err{std::string("Python handler response body is unsupported")};
    if (!PyUnicode_Check(kind.get())) return Err{std::string("Python handler response body kind is invalid")};
    const std::optional<std::string> k = utf8_of(kind.get());
    // A kind with no UTF-8 form leaves `k` without a value, which equals neither literal and ends
    // as unsupported.
    if (k == "empty") return http::ResponseBody::empty();
    if (k == "bytes") {
        PyRef data = PyRef::steal(PyObject_CallMethod(body.get(), "read_all", nullptr));
        std::optional<std::string> bytes;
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
    // Headers have to be validated before the body is read, because the length they declare is
    // passed on to the body conversion. The first step to fail decides the error, and later
    // attributes are then not read.
    auto body = read_body(result, is_head, headers->declared_length());
    if (!body) return Err{failure(std::move(body).error())};
    auto response = assemble_handler_response(status.value(), std::move(headers).value(), std::move(body).value(), is_head);
    if (!response) return Err{failure(std::move(response).error())};
    return std::move(response).value();
}

http::ServiceResult call_handler(PyObject* handler, RequestValue value, bool is_head) {
    PyRef request;
    try {
        request = PyRef::steal(new_request(std::move(value)));
    } catch (...) {
        std::string text = "unknown error";
        if (PyErr_Occurred()) {
            PyObject *type = nullptr, *exc = nullptr, *traceback = nullptr;
            PyErr_Fetch(&type, &exc, &traceback);
            // PyErr_Fetch hands over three references, each possibly null; owning them here
            // releases them on the way out.
            PyRef t = PyRef::steal(type), e = PyRef::steal(exc), tb = PyRef::steal(traceback);
            PyRef s = PyRef::steal(e ? PyObject_Str(e.get()) : nullptr);
            if (s) text = utf8_of(s.get()).value_or(text);
            // PyObject_Str runs Python code and may itself raise; the text then stays "unknown
            // error".
            PyErr_Clear();
        }
        return Err{failure(fmt::format("failed to create request: {}", text))};
    }
    PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(handler, request.get(), nullptr));
    // Drops this side's reference before the result is looked at, so the request does not stay
    // alive on its account while the response is read.
    request.reset();
    if (!result) {
        // The exception's type name goes only to the emitted error; the returned failure carries
        // fixed text.
        emit_service_error(fmt::format("Python handler raised an exception ({})", take_exception_type_name()));
        return Err{failure("handler raised an exception")};
    }
    if (is_response(result.get())) {
        auto response = take_canonical_response(result.get(), is_head);
        if (!response) return Err{failure(std::move(response).error())};
        return std::move(response).value();
    }
    // A result that is not a native response is checked for being awaitable first, so a coroutine
    // gets its own message instead of "status is missing".
    PyObject* awaitable = PyObject_GetAttrString(result.get(), "__await__");
    if (awaitable) {
        Py_DECREF(awaitable);
        return Err{failure("handler returned a coroutine; async handlers are not supported")};
    }
    // Must be read before the clear. Only AttributeError means "not awaitable"; a lookup that
    // raises something else is reported as a failed inspection.
    const bool missing = PyErr_ExceptionMatches(PyExc_AttributeError);
    PyErr_Clear();
    if (!missing) return Err{failure("Python handler response inspection failed")};
    return duck_typed_response(result.get(), is_head);
}

}  // namespace

http::ServiceResult run_python_handler(HandlerJob& job) {
    PyRef handler;
    {
        std::lock_guard lock(job.handler->mutex);
        // Takes a reference of its own, so the call needs neither the mutex nor the cell's copy
        // while Python code runs.
        handler = job.handler->handler.clone();
    }
    if (!handler) return Err{failure("handler already consumed")};
    // Has to be read before the request is moved into the call below, which also means a job can
    // be run only once.
    const bool is_head = job.request.method == "HEAD";
    http::ServiceResult result = call_handler(handler.get(), std::move(job.request), is_head);
    PyErr_Clear();  // nothing a handler raised outlives its call
    return result;
}

void keep_thread_states_on_handler_threads() noexcept {
    concurrency::BlockingPool::set_thread_exit_hook(release_own_thread_state);
}

void HandlerQueue::submit(concurrency::BlockingPool& pool, HandlerJob job, Completion done) {
    auto call = std::make_shared<Call>(std::move(job), std::move(done));
    {
        std::lock_guard lock(mutex_);
        // Listed before its pool job exists: take() expects an untaken call to be in the list, and
        // a thread already holding the lock may run it before its own job starts.
        waiting_.push_back(call);
        waiting_count_.store(waiting_.size(), std::memory_order_release);
    }
    // Refused (the pool is shut down): the job is dropped unrun and ends the call.
    pool.execute(CallJob(shared_from_this(), std::move(call)));
}

HandlerQueue::CallJob::~CallJob() {
    // `queue` is null once the job was moved from or started, so this acts only for a job dropped
    // unrun. If another thread took the call, its completion is left alone.
    if (queue && queue->take(*call)) call->done = Completion();
}

void HandlerQueue::CallJob::operator()() {
    // Emptying the member disarms the destructor, and the local keeps the queue alive until run()
    // returns.
    auto q = std::move(queue);
    q->run(call);
}

void HandlerQueue::run(const std::shared_ptr<Call>& call) {
    // The call is left to the thread holding the lock for as long as that
    // thread keeps ending calls: calls queued behind others wait longer than
    // one window, and taking the lock from a busy holder would hand it back
    // and forth. A holder that ends no call within a window is stuck in one.
    auto settled = [&] {
        return call->taken.load(std::memory_order_acquire) || running_.load(std::memory_order_acquire) == 0;
    };
    // Each ended call opens a new window. With a holder ending a call every 10 microseconds, the
    // count moves from 7 to 8 and the wait starts over; 50 microseconds without a change ends it.
    for (unsigned seen = ended_.load(std::memory_order_acquire); !settled();) {
        const bool moved = concurrency::spin_until(
            [&] { return settled() || ended_.load(std::memory_order_acquire) != seen; }, kTakeOverWindow);
        if (!moved) break;
        seen = ended_.load(std::memory_order_acquire);
    }
    // Losing here means another thread owns the call, its permit and its completion, so nothing is
    // left to do.
    if (!take(*call)) return;
    if (interpreter_finalizing()) {
        // Ends the call without asking for the interpreter lock, which could end this thread
        // during finalisation and leave the await unanswered.
        call->job.permit.release();
        call->done.finish(Err{ServiceError::internal("interpreter is shutting down")});
        return;
    }
    OwnThreadGil gil;
    run_calls(call);
    gil.release();
}

void HandlerQueue::run_calls(std::shared_ptr<Call> next) {
    struct Running {
        std::atomic<unsigned>& count;
        explicit Running(std::atomic<unsigned>& c) : count(c) { count.fetch_add(1, std::memory_order_acq_rel); }
        // Runs on unwinding too; a count left above zero would make later calls wait for a holder
        // that is gone.
        ~Running() { count.fetch_sub(1, std::memory_order_acq_rel); }
    } running(running_);
    for (unsigned n = 1; next; ++n) {
        try {
            http::ServiceResult result = run_python_handler(next->job);
            // The permit goes back before the result is delivered, so it is already free when the
            // waiting side resumes.
            next->job.permit.release();
            next->done.finish(std::move(result));
        } catch (abi::__forced_unwind&) {
            // glibc ends a thread by unwinding it with this exception, and swallowing it aborts
            // the process, so it must be caught ahead of the catch-all and passed on.
            throw;
        } catch (...) {
            next->job.permit.release();
            next->done.panic(std::current_exception());
        }
        // Counts failed calls as well, since they are progress too for the threads waiting in
        // run().
        ended_.fetch_add(1, std::memory_order_acq_rel);
        // Has to come before the next call is taken: a taken call is skipped by its own job, so
        // leaving with one in hand would lose it. After the 32nd call, those still listed are left
        // to their own jobs.
        if (n == kMaxCallsPerHold || interpreter_finalizing()) break;
        next = take_next();
        // A busy server queues the next call within microseconds: waiting
        // that long for it, lock in hand, saves a hand-off of the lock.
        if (!next && concurrency::spin_until([&] { return waiting_count_.load(std::memory_order_acquire) != 0; },
                                             kNextCallWindow))
            next = take_next();
    }
}

bool HandlerQueue::take(Call& call) {
    std::lock_guard lock(mutex_);
    if (call.taken.load(std::memory_order_relaxed)) return false;
    call.taken.store(true, std::memory_order_release);
    // The search cannot miss: a call is listed before its job exists, and leaves the list only
    // under this mutex, together with its flag being set. It may sit in the middle, as threads
    // stop waiting in no fixed order.
    waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& c) { return c.get() == &call; }));
    waiting_count_.store(waiting_.size(), std::memory_order_release);
    return true;
}

std::shared_ptr<HandlerQueue::Call> HandlerQueue::take_next() {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return nullptr;
    std::shared_ptr<Call> call = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_count_.store(waiting_.size(), std::memory_order_release);
    // The release store pairs with the acquire load in run(), where the call's own thread watches
    // the flag without the mutex.
    call->taken.store(true, std::memory_order_release);
    return call;
}

}  // namespace tarnwick::py
