#include "pymodule/tunnels/tunnel.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "concurrency/bounded_channel.hpp"
#include "concurrency/deadline.hpp"
#include "concurrency/join_handle.hpp"
#include "pymodule/args.hpp"
#include "pymodule/entry.hpp"
#include "pymodule/gil.hpp"
#include "pymodule/instance.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/registry.hpp"
#include "pymodule/request_response/response.hpp"
#include "pymodule/runtime_wait.hpp"
#include "pymodule/text.hpp"
#include "pymodule/values/value_args.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::py {
namespace {

// ---------------------------------------------------------------------------
// TunnelRequest

const TunnelFacts& facts_of(PyObject* self) noexcept { return value_of<TunnelFacts>(self); }

PyObject* request_kind(PyObject* self, void*) { return new_str(http::display(facts_of(self).kind)); }
PyObject* request_protocol(PyObject* self, void*) { return new_optional_str(facts_of(self).protocol); }
PyObject* request_authority(PyObject* self, void*) { return new_optional_str(facts_of(self).authority); }

PyObject* request_repr(PyObject* self) {
    const TunnelFacts& f = facts_of(self);
    return new_str(fmt::format("<TunnelRequest kind={} protocol={} authority={}>", http::display(f.kind),
                               quoted_optional(f.protocol), quoted_optional(f.authority)));
}

PyGetSetDef g_request_getset[] = {
    {"kind", entry<request_kind>, nullptr, nullptr, nullptr},
    {"protocol", entry<request_protocol>, nullptr, nullptr, nullptr},
    {"authority", entry<request_authority>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_request_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<TunnelFacts>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<request_repr>)},
    {Py_tp_getset, g_request_getset},
    {0, nullptr},
};

PyType_Spec g_request_spec = {"builtins.TunnelRequest", sizeof(Instance<TunnelFacts>), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_request_slots};

PyObject* request_accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_request_spec);
}

// ---------------------------------------------------------------------------
// TunnelCapability

struct Capability {
    TunnelFacts facts;
    std::shared_ptr<std::mutex> mutex;
    std::shared_ptr<std::optional<TunnelGrant>> grant;  // taken by the first accept
};

// ---------------------------------------------------------------------------
// The channels between Python and the relay

constexpr std::size_t kTunnelChannelCapacity = 16;
constexpr std::size_t kRelayReadSize = 32768;
constexpr std::size_t kMaxSendChunk = 65536;
constexpr std::size_t kMaxTunnelFields = 32;
constexpr std::uint64_t kMaxTunnelBytes = 8192;

// An inbound item: data, or the failure of the connection's reading side.
struct TunnelFrame {
    std::string data;
    bool failed = false;
};
using InboundChannel = concurrency::BoundedChannel<TunnelFrame>;
using OutboundChannel = concurrency::BoundedChannel<std::string>;

// One side's hold on a channel: when the last holder of that side goes,
// the channel closes, which the other side sees as the end.
template <class Channel>
struct ChannelEnd {
    std::shared_ptr<Channel> channel;
    explicit ChannelEnd(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    ChannelEnd(const ChannelEnd&) = delete;
    ChannelEnd& operator=(const ChannelEnd&) = delete;
    ~ChannelEnd() { channel->close(); }
};
using InboundEnd = std::shared_ptr<ChannelEnd<InboundChannel>>;
using OutboundEnd = std::shared_ptr<ChannelEnd<OutboundChannel>>;

// What the relay owns: the relay's ends of both channels and the lifecycle.
struct RelayEnds {
    InboundEnd inbound_sender;
    OutboundEnd outbound_receiver;
    std::shared_ptr<http::RequestLifecycle> lifecycle;
};

namespace asio = boost::asio;

// Reads from the connection into inbound frames until the end, a failure
// or Python's side going away; true (a value, as run_until awaits).
asio::awaitable<bool> relay_reads(std::shared_ptr<http::TunnelStream> stream, InboundEnd inbound) {
    std::string buffer(kRelayReadSize, '\0');
    for (;;) {
        auto [ec, n] = co_await stream->read_some(asio::buffer(buffer));
        if (ec == asio::error::eof || (!ec && n == 0)) co_return true;  // the peer's orderly end
        TunnelFrame frame;
        if (ec) frame.failed = true;  // its own text never reaches Python
        else frame.data.assign(buffer.data(), n);
        const bool last = frame.failed;
        auto [send_ec] = co_await inbound->channel->async_send(std::move(frame), concurrency::awaitable_tuple_guarded);
        if (send_ec || last) co_return true;
    }
}

// Writes Python's outbound chunks until their channel ends or a write fails.
asio::awaitable<void> relay_writes(std::shared_ptr<http::TunnelStream> stream, OutboundEnd outbound) {
    for (;;) {
        auto [ec, chunk] = co_await outbound->channel->async_receive(concurrency::awaitable_tuple_guarded);
        if (ec) co_return;
        if (chunk.empty()) continue;
        const boost::system::error_code written = co_await stream->write_all(asio::buffer(chunk));
        if (written) co_return;
    }
}

// The relay: whichever of reading, writing and cancellation ends first ends
// the tunnel in both directions. The reads run under a scope that the
// writes' end and the request's cancellation expire; the writes, a task of
// their own, are stopped and awaited once the reads have ended, so nothing
// holds the stream when the relay returns. Each start happens or fails the
// relay (no race of spawned branches, whose start could not fail soundly).
asio::awaitable<void> tunnel_relay(std::unique_ptr<http::TunnelStream> owned, RelayEnds ends) {
    std::shared_ptr<http::TunnelStream> stream(std::move(owned));
    const auto ex = co_await asio::this_coro::executor;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    concurrency::DeadlineScope scope(ex, std::chrono::steady_clock::time_point::max(), state.slot());
    auto writes = concurrency::spawn(ex, relay_writes(stream, std::move(ends.outbound_receiver)));
    std::exception_ptr failed;
    try {
        writes.async_join(scope.expiring_handler());
        ends.lifecycle->cancelled(scope.expiring_handler());
        // Named before the await: temporaries inside a co_await expression
        // are not safe with this compiler.
        asio::awaitable<std::optional<bool>> reads =
            concurrency::run_until(relay_reads(stream, std::move(ends.inbound_sender)), scope);
        (void)co_await std::move(reads);
    } catch (const std::bad_alloc&) {
        failed = std::current_exception();
    }
    writes.abort();
    (void)co_await writes.async_join(concurrency::awaitable_tuple_guarded);
    stream->shutdown_send();
    if (failed) std::rethrow_exception(failed);
}

class PythonTunnelHandler final : public http::TunnelHandler {
public:
    explicit PythonTunnelHandler(RelayEnds ends) : ends_(std::move(ends)) {}
    asio::awaitable<void> call(std::unique_ptr<http::TunnelStream> stream) override {
        return tunnel_relay(std::move(stream), std::move(ends_));
    }

private:
    RelayEnds ends_;
};

// ---------------------------------------------------------------------------
// Tunnel

// Python's side of a tunnel. Its blocking waits are tied to the runtime's
// teardown for the tunnel's life: the relay on the other ends can no longer
// run once the tie is released, and its frame is destroyed only after the
// teardown has waited for the handler threads.
struct TunnelCells {
    struct Wake {
        std::shared_ptr<InboundChannel> inbound;
        std::shared_ptr<OutboundChannel> outbound;
        void operator()() const noexcept {
            inbound->wake_blocked();
            outbound->wake_blocked();
        }
    };
    TunnelCells(const RuntimeHandle& runtime, std::shared_ptr<InboundChannel> inbound,
                std::shared_ptr<OutboundChannel> outbound)
        : inbound_receiver(std::make_shared<ChannelEnd<InboundChannel>>(inbound)),
          outbound_sender(std::make_shared<ChannelEnd<OutboundChannel>>(outbound)),
          tie(runtime.tie_wait(Wake{std::move(inbound), std::move(outbound)})) {}

    std::mutex mutex;
    InboundEnd inbound_receiver;
    OutboundEnd outbound_sender;
    std::atomic<bool> closed{false};
    concurrency::GateTie<Wake> tie;
};

struct TunnelValue {
    RuntimeHandle runtime;
    std::shared_ptr<TunnelCells> cells;
    std::shared_ptr<http::RequestLifecycle> lifecycle;

    bool is_closed() const noexcept {
        return cells->closed.load(std::memory_order_acquire) || (lifecycle && lifecycle->is_cancelled());
    }
};

PyObject* tunnel_type() noexcept;

TunnelValue& tunnel_of(PyObject* self) noexcept { return value_of<TunnelValue>(self); }

PyObject* tunnel_recv(PyObject* self, PyObject*) {
    TunnelValue& t = tunnel_of(self);
    if (t.runtime.never_set())
        throw_builtin(BuiltinError::RuntimeError, "no runtime handle for tunnel recv");
    InboundEnd receiver;
    {
        std::lock_guard lock(t.cells->mutex);
        receiver = std::move(t.cells->inbound_receiver);
    }
    if (!receiver) throw_builtin(BuiltinError::RuntimeError, "tunnel already closed");
    Result<TunnelFrame, concurrency::ChannelError> frame = [&] {
        GilRelease unlocked;
        return receiver->channel->blocking_receive(std::nullopt, &t.cells->tie.released_flag());
    }();
    if (frame && !frame->failed) {
        std::lock_guard lock(t.cells->mutex);
        t.cells->inbound_receiver = std::move(receiver);
        return new_bytes(frame->data);
    }
    t.cells->closed.store(true, std::memory_order_release);
    if (!frame) Py_RETURN_NONE;
    throw_builtin(BuiltinError::ConnectionError, "transport read failed");
}

PyObject* tunnel_send(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* data_arg = nullptr;
    bind_arguments("send", args, kwargs, {"data"}, 1, &data_arg);
    std::string data = to_bytes(data_arg, "data");
    if (data.size() > kMaxSendChunk)
        throw_builtin(BuiltinError::ValueError,
                      fmt::format("tunnel frame {} exceeds {} bytes", data.size(), kMaxSendChunk));
    TunnelValue& t = tunnel_of(self);
    if (t.is_closed()) throw_builtin(BuiltinError::ConnectionError, "tunnel is closed");
    OutboundEnd sender;
    {
        std::lock_guard lock(t.cells->mutex);
        sender = t.cells->outbound_sender;
    }
    if (!sender) throw_builtin(BuiltinError::RuntimeError, "tunnel already closed");
    Result<void, concurrency::ChannelError> sent = [&] {
        GilRelease unlocked;
        auto r = sender->channel->blocking_send(std::move(data), std::nullopt, &t.cells->tie.released_flag());
        sender.reset();  // the last sender closes the channel
        return r;
    }();
    if (!sent) {
        t.cells->closed.store(true, std::memory_order_release);
        throw_builtin(BuiltinError::ConnectionError, "tunnel closed during send");
    }
    Py_RETURN_NONE;
}

PyObject* tunnel_close(PyObject* self, PyObject*) {
    TunnelValue& t = tunnel_of(self);
    t.cells->closed.store(true, std::memory_order_release);
    OutboundEnd sender;
    InboundEnd receiver;
    {
        std::lock_guard lock(t.cells->mutex);
        sender = std::move(t.cells->outbound_sender);
        receiver = std::move(t.cells->inbound_receiver);
    }
    // A send waiting in another thread holds its own sender: closing the
    // channel itself fails that send and ends the relay, whose end then
    // reaches a waiting recv.
    if (sender) sender->channel->close();
    Py_RETURN_NONE;
}

PyObject* tunnel_is_closed(PyObject* self, PyObject*) { return new_bool(tunnel_of(self).is_closed()); }

PyObject* tunnel_repr(PyObject* self) {
    return new_str(fmt::format("<Tunnel closed={}>", flag_text(tunnel_of(self).is_closed())));
}

PyMethodDef g_tunnel_methods[] = {
    {"is_closed", entry<tunnel_is_closed>, METH_NOARGS, "is_closed($self)\n--\n\n"},
    {"recv", entry<tunnel_recv>, METH_NOARGS,
     "recv($self)\n--\n\n"
     "Blocking receive (GIL released during wait).\n\n"
     "Returns `bytes` on data and `None` on an orderly end, close or cancellation.\n"
     "Transport failures raise `ConnectionError` with a sanitised text and no\n"
     "payload. From async handlers call it through `asyncio.to_thread` so the\n"
     "event loop stays responsive; a direct call blocks its caller."},
    {"send", keywords_method<tunnel_send>(), METH_VARARGS | METH_KEYWORDS,
     "send($self, data)\n--\n\n"
     "Blocking send (GIL released during backpressure wait).\n\n"
     "Bounded: blocks while 16 chunks are in flight (with the lock released), so\n"
     "a slow transport applies backpressure without unbounded buffering. A\n"
     "disconnect or a cancellation raises `ConnectionError`. Async handlers call\n"
     "it through `asyncio.to_thread`."},
    {"close", entry<tunnel_close>, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_tunnel_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<TunnelValue>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<tunnel_repr>)},
    {Py_tp_methods, g_tunnel_methods},
    {0, nullptr},
};

PyType_Spec g_tunnel_spec = {"builtins.Tunnel", sizeof(Instance<TunnelValue>), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_tunnel_slots};

PyObject* tunnel_accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_tunnel_spec);
}

PyObject* tunnel_type() noexcept { return tunnel_accessor(); }

// ---------------------------------------------------------------------------
// Acceptance

std::string lower(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = static_cast<char>(ascii::to_lower(static_cast<unsigned char>(c)));
    return out;
}

// The checks of an accepted handshake and its response: framing fields
// refused, hop-by-hop fields dropped, count and size bounded, then 101 with
// the upgrade fields for an upgrade and 200 otherwise.
Result<http::CanonicalResponse, http::TunnelError> handshake_response(const TunnelFacts& facts,
                                                                      const http::HeaderBlock& block) {
    using http::TunnelError;
    for (const char* framing : {"content-length", "transfer-encoding"})
        if (block.contains(framing)) return Err{TunnelError::forbidden_header(framing)};
    http::HeaderBlock kept;
    std::uint64_t bytes = 0;
    for (const auto& field : block) {
        if (http::header_block::is_hop_by_hop(field.name)) continue;
        bytes = saturating_add(bytes, saturating_add(field.name.size(), field.value.size()));
        kept.push(field);
    }
    if (kept.size() > kMaxTunnelFields) return Err{TunnelError::too_many_headers(kept.size(), kMaxTunnelFields)};
    if (bytes > kMaxTunnelBytes) return Err{TunnelError::headers_too_large(bytes, kMaxTunnelBytes)};
    std::uint16_t status = 200;
    if (facts.kind == http::TunnelKind::Http1Upgrade) {
        status = 101;
        if (facts.protocol) {
            kept.push("upgrade", SharedBytes::copy(*facts.protocol));
            kept.push("connection", SharedBytes::copy("upgrade"));
        }
    }
    http::ResponseBuilder builder(status);
    builder.headers = std::move(kept);
    auto built = std::move(builder).build(http::ResponseBody::empty());
    if (!built) return Err{TunnelError::invalid_protocol(built.error().display())};
    return std::move(built).value();
}

PyObject* capability_accept(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* headers_arg = nullptr;
    bind_arguments("accept", args, kwargs, {"headers"}, 0, &headers_arg);
    const TextPairs pairs = to_text_pairs(headers_arg, "headers");
    Capability& cap = value_of<Capability>(self);
    std::optional<TunnelGrant> grant;
    {
        std::lock_guard lock(*cap.mutex);
        grant = std::move(*cap.grant);
        cap.grant->reset();
    }
    if (!grant) throw_builtin(BuiltinError::ValueError, "tunnel already accepted or taken");
    http::HeaderBlock block;
    for (const auto& [name, value] : pairs) {
        auto appended = block.try_append(name, value);
        if (!appended)
            throw_builtin(BuiltinError::ValueError,
                          fmt::format("invalid tunnel header: {}", http::display(appended.error())));
    }
    if (!grant->lifecycle) throw_builtin(BuiltinError::RuntimeError, "no lifecycle for tunnel");
    auto refuse = [](const http::TunnelError& e) {
        throw_builtin(BuiltinError::ValueError, fmt::format("tunnel accept failed: {}", e.display()));
    };
    if (grant->handler_slot && grant->handler_slot->final_committed())
        refuse(http::TunnelError::after_final_commitment());
    // The capability is one per request and consumed above, so this is the
    // request's one acceptance.
    auto response = handshake_response(cap.facts, block);
    if (!response) refuse(response.error());

    auto inbound = std::make_shared<InboundChannel>(kTunnelChannelCapacity);
    auto outbound = std::make_shared<OutboundChannel>(kTunnelChannelCapacity);
    auto cells = std::make_shared<TunnelCells>(grant->runtime, inbound, outbound);
    RelayEnds ends{std::make_shared<ChannelEnd<InboundChannel>>(inbound),
                   std::make_shared<ChannelEnd<OutboundChannel>>(outbound), grant->lifecycle};

    // The Python answer mirrors the handshake's fields.
    ResponseValue answer;
    answer.status = response->status;
    for (const auto& field : response->headers) {
        if (!utf8::is_valid(field.value.view())) continue;
        std::string value(field.value.view());
        std::string key = lower(field.name);
        const bool seen = std::any_of(answer.headers.begin(), answer.headers.end(),
                                      [&](const TextPair& p) { return p.first == key; });
        if (!seen) answer.headers.emplace_back(std::move(key), value);
        answer.extra_headers.emplace_back(field.name.to_string(), std::move(value));
    }
    PyObject* tunnel_cls = tunnel_type();
    if (!tunnel_cls) throw ErrorAlreadySet();
    PyRef py_response = PyRef::steal(new_response(std::move(answer)));
    PyRef py_tunnel = PyRef::steal(new_instance(tunnel_cls, TunnelValue{grant->runtime, cells, grant->lifecycle}));

    if (grant->handler_slot) {
        auto stored = grant->handler_slot->store(std::make_unique<PythonTunnelHandler>(std::move(ends)));
        if (!stored) refuse(stored.error());
    }
    {
        std::lock_guard lock(grant->handshake->mutex);
        grant->handshake->response = std::move(response).value();
    }
    return check(PyTuple_Pack(2, py_response.get(), py_tunnel.get()));
}

PyMethodDef g_capability_methods[] = {
    {"accept", keywords_method<capability_accept>(), METH_VARARGS | METH_KEYWORDS,
     "accept($self, headers=None)\n--\n\n"
     "Accept the tunnel with validated handshake headers.\n\n"
     "One-shot: a second call fails as already accepted or taken. The fields are\n"
     "validated by the server's canonical tunnel acceptance (framing fields\n"
     "rejected, hop-by-hop fields stripped, at most 32 fields and 8 KiB). The\n"
     "server chooses 101 for an HTTP/1.1 upgrade and 200 for CONNECT and extended\n"
     "CONNECT, and owns the transition and the framing bytes, so Python never\n"
     "touches the raw socket or the server's protocol objects. Returns\n"
     "`(handshake, tunnel)`: `handshake` is the `Response` the handler must return\n"
     "as its final result (a denial stays ordinary HTTP: return a normal\n"
     "`Response` without calling accept), and `tunnel` is the bounded,\n"
     "single-owner duplex for the caller's own protocol code, with no WebSocket\n"
     "framing."},
    {nullptr, nullptr, 0, nullptr},
};

const TunnelFacts& capability_facts(PyObject* self) noexcept { return value_of<Capability>(self).facts; }

PyObject* capability_kind(PyObject* self, void*) { return new_str(http::display(capability_facts(self).kind)); }
PyObject* capability_protocol(PyObject* self, void*) { return new_optional_str(capability_facts(self).protocol); }
PyObject* capability_authority(PyObject* self, void*) { return new_optional_str(capability_facts(self).authority); }

PyObject* capability_repr(PyObject* self) {
    return new_str(fmt::format("<TunnelCapability kind={}>", http::display(capability_facts(self).kind)));
}

PyGetSetDef g_capability_getset[] = {
    {"kind", entry<capability_kind>, nullptr, nullptr, nullptr},
    {"protocol", entry<capability_protocol>, nullptr, nullptr, nullptr},
    {"authority", entry<capability_authority>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_capability_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<Capability>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry<capability_repr>)},
    {Py_tp_getset, g_capability_getset},
    {Py_tp_methods, g_capability_methods},
    {0, nullptr},
};

PyType_Spec g_capability_spec = {"builtins.TunnelCapability", sizeof(Instance<Capability>), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_capability_slots};

PyObject* capability_accessor() noexcept {
    static OnceSlot slot;
    return cached_type(slot, &g_capability_spec);
}

RegisterClass reg_request(ClassId::TunnelRequest, "TunnelRequest", &request_accessor);
RegisterClass reg_capability(ClassId::TunnelCapability, "TunnelCapability", &capability_accessor);
RegisterClass reg_tunnel(ClassId::Tunnel, "Tunnel", &tunnel_accessor);

}  // namespace

PyObject* new_tunnel_request(TunnelFacts facts) {
    PyObject* type = class_type_object(ClassId::TunnelRequest);
    if (!type) throw ErrorAlreadySet();
    return new_instance(type, std::move(facts));
}

PyObject* new_tunnel_capability(TunnelGrant grant) {
    PyObject* type = class_type_object(ClassId::TunnelCapability);
    if (!type) throw ErrorAlreadySet();
    Capability cap{TunnelFacts::of(grant.request), std::make_shared<std::mutex>(),
                   std::make_shared<std::optional<TunnelGrant>>(std::move(grant))};
    return new_instance(type, std::move(cap));
}

}  // namespace tarnwick::py
