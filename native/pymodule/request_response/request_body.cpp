#include "pymodule/request_response/request_body.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "concurrency/bounded_channel.hpp"
#include "concurrency/latch.hpp"
#include "concurrency/block_on.hpp"
#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/runtime_wait.hpp"
#include "pymodule/text.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::py {
namespace {

namespace asio = boost::asio;
using http::BodyReadError;
using http::ChunkResult;
using http::RequestBodyReader;
using ReaderPtr = std::shared_ptr<RequestBodyReader>;

constexpr std::size_t kChunkChannelCapacity = 16;

RequestBodyHandle& handle_of(PyObject* self) noexcept { return value_of<RequestBodyHandle>(self); }

[[noreturn]] void throw_consumed() {
    throw PythonError(body_error_value(BodyReadError::already_consumed()));
}

// Takes the reader out of the slot; a second consumer finds it empty.
ReaderPtr take_reader(RequestBodyState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.reader) throw_consumed();
    return std::move(state.reader);
}

void put_back(RequestBodyState& state, ReaderPtr reader) {
    std::lock_guard lock(state.mutex);
    state.reader = std::move(reader);
}

void publish_received(RequestBodyState& state, const RequestBodyReader& reader) noexcept {
    state.received.store(reader.bytes_received(), std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Runtime-side reads. Each owns the reader through its shared pointer, so a
// runtime torn down under a wait cannot leave the read with a dangling reader.

asio::awaitable<ChunkResult> next_chunk_of(ReaderPtr reader) { co_return co_await reader->next_chunk(); }

// The chunks are kept as they came (shared, not copied) and copied once,
// straight into the bytes object that read() returns.
struct WholeBody {
    std::vector<SharedBytes> chunks;
    std::size_t size = 0;
    std::optional<BodyReadError> error;
};

// Adds one step of the reader to `out`; false once the body ended or failed.
bool add_chunk(WholeBody& out, ChunkResult chunk) {
    if (!chunk) {
        out.error = std::move(chunk).error();
        return false;
    }
    if (!chunk.value()) return false;
    out.size += chunk.value()->size();
    // A buffered body comes in slices of one buffer: they stay one view.
    if (out.chunks.empty() || !out.chunks.back().absorb(*chunk.value())) out.chunks.push_back(std::move(*chunk.value()));
    return true;
}

PyObject* bytes_of(const WholeBody& body) {
    if (body.chunks.size() == 1) return new_bytes(body.chunks.front().view());
    PyObject* out = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(body.size)));
    char* at = PyBytes_AsString(out);
    for (const SharedBytes& chunk : body.chunks) {
        std::memcpy(at, chunk.data(), chunk.size());
        at += chunk.size();
    }
    return out;
}

asio::awaitable<WholeBody> read_whole(ReaderPtr reader) {
    WholeBody out;
    while (add_chunk(out, co_await reader->next_chunk())) {
    }
    co_return out;
}

// A body already in memory (buffer mode) is read on the calling thread: no
// wait, so neither a hop to the runtime nor a release of the interpreter lock,
// which on a busy server comes back only after a switch interval (ms).
// Nothing for a body still streaming in.
std::optional<WholeBody> read_whole_now(RequestBodyReader& reader) {
    WholeBody out;
    for (;;) {
        std::optional<ChunkResult> chunk = reader.next_chunk_now();
        if (!chunk) return std::nullopt;  // streamed: nothing was taken
        if (!add_chunk(out, std::move(*chunk))) return out;
    }
}

// A read that its server's end cut short, before or while it waited: the
// request ends cancelled (by the shutdown, unless another reason came first)
// and the read raises as a cancelled body, never as one that ended whole.
[[noreturn]] void throw_cut(const std::shared_ptr<http::RequestLifecycle>& lifecycle,
                            http::CancellationReason reason = http::CancellationReason::ServerShutdown) {
    if (lifecycle) lifecycle->cancel(reason);
    throw PythonError(body_error_value(BodyReadError::cancelled()));
}

// The runtime must still be there, as for a wait on it.
void require_runtime(const RuntimeHandle& runtime, const RequestBodyReader& reader) {
    if (runtime.gone()) throw_cut(reader.lifecycle());
}

// A wait on the runtime for the next step of the body.
template <class T>
T block_on_body(const RuntimeHandle& runtime, const RequestBodyReader& reader, asio::awaitable<T> task) {
    return block_on_runtime(runtime, std::move(task), [&] { throw_cut(reader.lifecycle()); });
}

// ---------------------------------------------------------------------------
// The chunk pump behind iter_chunks

struct ChunkItem {
    SharedBytes data;
    std::optional<BodyReadError> error;
};
using ChunkChannel = concurrency::BoundedChannel<ChunkItem>;

// The iterator's channel, its blocking end tied to the runtime's teardown for
// the iterator's life: the pump on the other end can no longer run once the
// tie is released, and its frame is destroyed only after the teardown has
// waited for the handler threads.
struct ChunkPipe {
    struct Wake {
        ChunkChannel* channel;
        void operator()() const noexcept { channel->wake_blocked(); }
    };
    explicit ChunkPipe(const RuntimeHandle& runtime)
        : channel(kChunkChannelCapacity), tie(runtime.tie_wait(Wake{&channel})) {}
    ChunkPipe(const ChunkPipe&) = delete;
    ChunkPipe& operator=(const ChunkPipe&) = delete;

    ChunkChannel channel;
    concurrency::GateTie<Wake> tie;
};

// What the pump owns. Destroying it (when the pump ends, or unstarted with
// its runtime) closes the channel, so the iterator never waits for nothing.
struct PumpJob {
    ReaderPtr reader;
    std::optional<std::uint64_t> chunk_size;
    std::shared_ptr<ChunkChannel> channel;
    std::shared_ptr<concurrency::Latch> iterator_gone;
    std::shared_ptr<RequestBodyState> state;

    PumpJob(ReaderPtr r, std::optional<std::uint64_t> n, std::shared_ptr<ChunkChannel> ch,
            std::shared_ptr<concurrency::Latch> gone, std::shared_ptr<RequestBodyState> st)
        : reader(std::move(r)), chunk_size(n), channel(std::move(ch)), iterator_gone(std::move(gone)),
          state(std::move(st)) {}
    PumpJob(PumpJob&&) noexcept = default;
    PumpJob& operator=(PumpJob&&) = delete;
    ~PumpJob() {
        if (channel) channel->close();
    }
};

// Items are built as named values before each await: temporaries inside a
// co_await expression are not safe with this compiler.
asio::awaitable<bool> send_item(ChunkChannel& channel, ChunkItem item) {
    auto [ec] = co_await channel.async_send(std::move(item), concurrency::awaitable_tuple_guarded);
    co_return !ec;
}

ChunkItem data_item(SharedBytes bytes) { return ChunkItem{std::move(bytes), std::nullopt}; }

asio::awaitable<void> body_chunk_pump(PumpJob job) {
    using namespace asio::experimental::awaitable_operators;
    std::string carry;
    for (;;) {
        auto chunk_wait = job.reader->next_chunk();
        auto gone_wait = job.iterator_gone->async_wait(concurrency::awaitable_tuple_guarded);
        auto next = co_await (std::move(chunk_wait) || std::move(gone_wait));
        if (next.index() == 1) co_return;  // nobody iterates any more
        ChunkResult chunk = std::get<0>(std::move(next));
        if (!chunk || !chunk.value()) {
            if (!carry.empty()) {
                ChunkItem rest = data_item(SharedBytes(std::move(carry)));
                if (!co_await send_item(*job.channel, std::move(rest))) co_return;
            }
            publish_received(*job.state, *job.reader);
            if (chunk) {
                job.state->complete.store(true, std::memory_order_release);
                co_return;
            }
            ChunkItem failure{SharedBytes(), std::move(chunk).error()};
            co_await send_item(*job.channel, std::move(failure));
            co_return;
        }
        publish_received(*job.state, *job.reader);
        SharedBytes data = std::move(*chunk.value());
        if (!job.chunk_size) {
            ChunkItem item = data_item(std::move(data));
            if (!co_await send_item(*job.channel, std::move(item))) co_return;
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(*job.chunk_size);
        carry.append(data.view());
        std::size_t offset = 0;
        while (carry.size() - offset >= n) {
            ChunkItem item = data_item(SharedBytes::copy(std::string_view(carry).substr(offset, n)));
            if (!co_await send_item(*job.channel, std::move(item))) co_return;
            offset += n;
        }
        carry.erase(0, offset);
    }
}

// ---------------------------------------------------------------------------
// RequestBody

PyObject* get_declared_length(PyObject* self, void*) {
    const auto& d = handle_of(self).declared_length;
    if (!d) Py_RETURN_NONE;
    return check(PyLong_FromUnsignedLongLong(*d));
}

PyObject* get_bytes_received(PyObject* self, void*) {
    RequestBodyState& state = *handle_of(self).state;
    std::uint64_t n = 0;
    {
        std::lock_guard lock(state.mutex);
        n = state.reader ? state.reader->bytes_received() : state.received.load(std::memory_order_acquire);
    }
    return check(PyLong_FromUnsignedLongLong(n));
}

PyObject* get_complete(PyObject* self, void*) {
    RequestBodyState& state = *handle_of(self).state;
    std::lock_guard lock(state.mutex);
    return new_bool(state.reader ? state.reader->is_complete() : state.complete.load(std::memory_order_acquire));
}

PyObject* body_repr(PyObject* self) {
    const RequestBodyHandle& h = handle_of(self);
    std::optional<std::uint64_t> received;
    {
        std::lock_guard lock(h.state->mutex);
        if (h.state->reader) received = h.state->reader->bytes_received();
    }
    if (!received) return new_str("<RequestBody consumed>");
    const std::string declared = h.declared_length ? fmt::format("Some({})", *h.declared_length) : "None";
    return new_str(fmt::format("<RequestBody declared_length={} bytes_received={}>", declared, *received));
}

PyObject* read(PyObject* self, PyObject*) {
    RequestBodyHandle& h = handle_of(self);
    ReaderPtr reader = take_reader(*h.state);
    require_runtime(h.runtime, *reader);
    std::optional<WholeBody> now = read_whole_now(*reader);
    WholeBody body = now ? std::move(*now) : block_on_body(h.runtime, *reader, read_whole(reader));
    publish_received(*h.state, *reader);
    reader.reset();  // the slot stays empty for good
    if (body.error) throw PythonError(body_error_value(*body.error));
    h.state->complete.store(true, std::memory_order_release);
    return bytes_of(body);
}

PyObject* read_chunk(PyObject* self, PyObject*) {
    RequestBodyHandle& h = handle_of(self);
    ReaderPtr reader = take_reader(*h.state);
    require_runtime(h.runtime, *reader);
    std::optional<ChunkResult> now = reader->next_chunk_now();
    ChunkResult chunk = now ? std::move(*now) : block_on_body(h.runtime, *reader, next_chunk_of(reader));
    publish_received(*h.state, *reader);
    put_back(*h.state, std::move(reader));
    if (!chunk) throw PythonError(body_error_value(chunk.error()));
    if (!chunk.value()) {
        h.state->complete.store(true, std::memory_order_release);
        Py_RETURN_NONE;
    }
    return new_bytes(chunk.value()->view());
}

PyObject* trailers(PyObject* self, PyObject*) {
    RequestBodyHandle& h = handle_of(self);
    ReaderPtr reader = take_reader(*h.state);
    std::optional<BodyReadError> failure;
    const http::HeaderBlock* block = nullptr;
    if (reader->trailer_error()) {
        failure = BodyReadError::invalid_trailers(*reader->trailer_error());
    } else if (reader->state() == http::ReaderState::Finished) {
        if (reader->trailers()) block = &reader->trailers()->block();
    } else {
        failure = BodyReadError::trailers_not_ready();
    }
    PyRef out;
    if (!failure && block) out = PyRef::steal(header_field_pairs(*block, false));
    put_back(*h.state, std::move(reader));
    if (failure) throw PythonError(body_error_value(*failure));
    if (!out) Py_RETURN_NONE;
    return out.release();
}

// ---------------------------------------------------------------------------
// BodyChunkIterator

struct ChunkIterator {
    std::shared_ptr<ChunkPipe> pipe;
    std::shared_ptr<concurrency::Latch> gone;
    std::shared_ptr<RequestBodyState> state;  // lives as long as the iterator
    std::shared_ptr<http::RequestLifecycle> lifecycle;
    bool busy = false;                        // read and written under the interpreter lock

    ChunkIterator(std::shared_ptr<ChunkPipe> p, std::shared_ptr<concurrency::Latch> g,
                  std::shared_ptr<RequestBodyState> st, std::shared_ptr<http::RequestLifecycle> lc)
        : pipe(std::move(p)), gone(std::move(g)), state(std::move(st)), lifecycle(std::move(lc)) {}
    ChunkIterator(ChunkIterator&&) noexcept = default;
    ChunkIterator& operator=(ChunkIterator&&) = delete;
    // Dropping the iterator stops the pump at its next step.
    ~ChunkIterator() {
        if (gone) gone->set();
        if (pipe) pipe->channel.close();
    }
};

PyObject* iterator_type() noexcept;

PyObject* iter_chunks(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* size_arg = nullptr;
    bind_arguments("iter_chunks", args, kwargs, {"chunk_size"}, 0, &size_arg);
    std::optional<std::uint64_t> chunk_size;
    if (size_arg && !is_none(size_arg)) {
        chunk_size = to_unsigned(size_arg, "chunk_size", SIZE_MAX);
        if (*chunk_size == 0) throw_builtin(BuiltinError::ValueError, "chunk_size must be greater than zero");
    }
    RequestBodyHandle& h = handle_of(self);
    PyObject* type = iterator_type();
    if (!type) throw ErrorAlreadySet();
    ReaderPtr reader = take_reader(*h.state);
    if (h.runtime.gone()) {
        std::shared_ptr<http::RequestLifecycle> lifecycle = reader->lifecycle();
        put_back(*h.state, std::move(reader));
        throw_cut(lifecycle);
    }
    auto pipe = std::make_shared<ChunkPipe>(h.runtime);
    auto gone = std::make_shared<concurrency::Latch>();
    PyRef iterator = PyRef::steal(new_instance(type, ChunkIterator(pipe, gone, h.state, reader->lifecycle())));
    // Refused by a runtime shut down meanwhile: the job, dropped here, closes
    // the channel, and the iterator ends at once, as cut.
    PumpJob job(std::move(reader), chunk_size, std::shared_ptr<ChunkChannel>(pipe, &pipe->channel), gone, h.state);
    (void)h.runtime.enter([&](asio::io_context& ctx) {
        // A pump that cannot start (memory is out) drops its job, which closes the channel.
        concurrency::detail::spawn_from_outside(
            ctx, body_chunk_pump(std::move(job)), [](std::exception_ptr) {}, [] {}, [](std::exception_ptr) {});
    });
    return iterator.release();
}

PyObject* iterator_iter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* iterator_next(PyObject* self) {
    ChunkIterator& it = value_of<ChunkIterator>(self);
    if (it.busy) throw_builtin(BuiltinError::RuntimeError, "Already borrowed");
    it.busy = true;
    std::shared_ptr<ChunkPipe> pipe = it.pipe;
    Result<ChunkItem, concurrency::ChannelError> item = [&] {
        GilRelease unlocked;
        return pipe->channel.blocking_receive(std::nullopt, &pipe->tie.released_flag());
    }();
    it.busy = false;
    if (!item) {
        // Closed (or released) and drained: the end of the body only when the
        // pump saw it; otherwise the pump went first (its runtime's teardown,
        // or a failure of its own).
        if (it.state->complete.load(std::memory_order_acquire)) return nullptr;  // StopIteration
        throw_cut(it.lifecycle, pipe->tie.released() ? http::CancellationReason::ServerShutdown
                                                     : http::CancellationReason::TransportFailure);
    }
    if (item->error) throw PythonError(body_error_value(*item->error));
    return new_bytes(item->data.view());
}

PyObject* iterator_repr(PyObject* self) {
    if (value_of<ChunkIterator>(self).busy) throw_builtin(BuiltinError::RuntimeError, "Already mutably borrowed");
    return new_str("<BodyChunkIterator>");
}

PyGetSetDef g_body_getset[] = {
    {"declared_length", entry<get_declared_length>, nullptr, nullptr, nullptr},
    {"bytes_received", entry<get_bytes_received>, nullptr, nullptr, nullptr},
    {"complete", entry<get_complete>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_body_methods[] = {
    {"read", entry<read>, METH_NOARGS, "read($self)\n--\n\n"},
    {"iter_chunks", keywords_method<iter_chunks>(), METH_VARARGS | METH_KEYWORDS,
     "iter_chunks($self, chunk_size=None)\n--\n\n"},
    {"read_chunk", entry<read_chunk>, METH_NOARGS,
     "read_chunk($self)\n--\n\n"
     "Blocking incremental chunk read (GIL released during wait).\n\n"
     "Returns `bytes` for the next chunk of data and `None` at EOF (and on every\n"
     "later call). Unlike `read()` and `iter_chunks()`, it keeps the body\n"
     "available for a later `trailers()` call once the body has ended. Errors\n"
     "map to the `RequestBody*` exceptions. A direct call blocks its caller: from\n"
     "asynchronous code, run it in a worker thread."},
    {"trailers", entry<trailers>, METH_NOARGS,
     "trailers($self)\n--\n\n"
     "Blocking terminal-trailer fetch (GIL released during wait).\n\n"
     "Returns `None` when the request had no trailers, else a list of\n"
     "`(name, value)` text pairs; trailer fields whose bytes are not text are\n"
     "left out. The server's trailer validator (denylist, count and byte limits)\n"
     "stays the authority: an invalid trailer block raises a `RequestBodyError`,\n"
     "and a call before the end of the body raises `RequestBodyConsumedError`.\n"
     "Meant for use after `read_chunk()` returned `None`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_body_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<RequestBodyHandle>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<body_repr>)},
    {Py_tp_getset, g_body_getset},
    {Py_tp_methods, g_body_methods},
    {0, nullptr},
};

PyType_Spec g_body_spec = {"builtins.RequestBody", sizeof(Instance<RequestBodyHandle>), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_body_slots};

PyObject* body_accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_body_spec);
}

PyType_Slot g_iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<ChunkIterator>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<iterator_repr>)},
    {Py_tp_iter, reinterpret_cast<void*>(entry<iterator_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(entry<iterator_next>)},
    {Py_tp_doc, const_cast<char*>("PyBodyChunkIterator is not thread-safe; concurrent __next__ calls are not supported.")},
    {0, nullptr},
};

PyType_Spec g_iterator_spec = {"builtins.BodyChunkIterator", sizeof(Instance<ChunkIterator>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_iterator_slots};

PyObject* iterator_accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_iterator_spec);
}

PyObject* iterator_type() noexcept { return iterator_accessor(); }

RegisterClass reg_body(ClassId::RequestBody, "RequestBody", &body_accessor);
RegisterClass reg_iterator(ClassId::BodyChunkIterator, "BodyChunkIterator", &iterator_accessor);

}  // namespace

RequestBodyHandle RequestBodyHandle::create(RuntimeHandle runtime, http::RequestBodyReader reader) {
    RequestBodyHandle h;
    h.runtime = std::move(runtime);
    h.declared_length = reader.declared_length();
    h.state = std::make_shared<RequestBodyState>();
    h.state->reader = std::make_shared<RequestBodyReader>(std::move(reader));
    return h;
}

ErrorValue body_error_value(const BodyReadError& error) {
    using K = BodyReadError::Kind;
    ExceptionClass cls = ExceptionClass::RequestBodyError;
    switch (error.python_kind()) {
        case K::Rejected: cls = ExceptionClass::RequestBodyRejectedError; break;
        case K::DeclaredTooLarge:
        case K::BodyTooLarge: cls = ExceptionClass::RequestBodyTooLargeError; break;
        case K::ReadTimeout: cls = ExceptionClass::RequestBodyTimeoutError; break;
        case K::Incomplete:
        case K::Disconnected:
        case K::TransportError:
        case K::InvalidTrailers: cls = ExceptionClass::RequestBodyDisconnectedError; break;
        case K::LengthMismatch:
        case K::InvalidChunkFraming: cls = ExceptionClass::RequestBodyError; break;
        case K::Cancelled: cls = ExceptionClass::RequestBodyCancelledError; break;
        case K::AlreadyConsumed:
        case K::MixedConsumption:
        case K::TrailersNotReady: cls = ExceptionClass::RequestBodyConsumedError; break;
    }
    return ErrorValue::ours(cls, error.display());
}

PyObject* header_field_pairs(const http::HeaderBlock& block, bool as_bytes) {
    PyRef list = PyRef::steal(check(PyList_New(0)));
    for (const auto& field : block) {
        if (!as_bytes && !utf8::is_valid(field.value.view())) continue;
        PyRef name = PyRef::steal(as_bytes ? new_bytes(field.name) : new_str(field.name));
        PyRef value = PyRef::steal(as_bytes ? new_bytes(field.value.view()) : new_str(field.value.view()));
        PyRef pair = PyRef::steal(check(PyTuple_Pack(2, name.get(), value.get())));
        if (PyList_Append(list.get(), pair.get()) < 0) throw ErrorAlreadySet();
    }
    return list.release();
}

PyObject* new_request_body(const RequestBodyHandle& handle) {
    PyObject* type = class_type_object(ClassId::RequestBody);
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, handle);
}

}  // namespace tarnwick::py
