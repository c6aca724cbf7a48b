// Operations that cannot start for want of memory.
//
// Asio starts an operation that a coroutine awaits after the coroutine has
// suspended. When that start throws (the operation's state cannot be
// allocated), the exception leaves the event loop's run() and the waiting
// coroutine is dropped whole: its frames are unwound later through a post
// that itself needs memory, and whatever waited for its end (a race of two
// waits, a task set) never hears of it. An operation awaited through a
// start-guarded token instead completes at once, in place, with
// error::no_memory (an exception_ptr to std::bad_alloc for a completion that
// reports by exception, no argument for one that takes none), as long as the
// start failed before the operation took its handler: the coroutine then goes
// on as after any failed operation. Asio's own operations allocate their
// state before they take the handler; one that fails after taking it (or an
// initiation that takes its handler by value) is dropped as before, unless
// the failure drops the handler while the start unwinds (a composed
// operation whose inner step fails, an operation freed when its queueing
// fails): the dropped handler is handed back to the start, which completes
// it as above. A handler dropped later, or on another thread, is dropped.
//
// The completion runs inside the failed start, one call deeper on the stack:
// the coroutine unwinds it at its next wait that starts. A slot bound inside
// the guard (a deadline's, concurrency/deadline.hpp) goes with the handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace tarnwick::concurrency {

template <class Token>
struct StartGuarded {
    Token token;
};

// `token`, start-guarded.
template <class Token>
constexpr StartGuarded<std::decay_t<Token>> start_guarded(Token&& token) {
    return {std::forward<Token>(token)};
}

// The tokens the code awaits with: use_awaitable, and as_tuple of it,
// start-guarded. The guard goes outermost: an adapter outside it (as_tuple,
// a bound slot) takes the handler before the operation starts.
inline constexpr StartGuarded<boost::asio::use_awaitable_t<>> awaitable_guarded{};
inline constexpr StartGuarded<boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>> awaitable_tuple_guarded{};

namespace detail {

// The start-guarded start in progress on this thread (the innermost one),
// and where a handler that its failure drops is handed back to.
struct StartScope {
    std::uint64_t id;
    void* handed_back;  // std::optional<Handler>* of the start
    int unwinding;      // std::uncaught_exceptions() as the start began
    StartScope* outer;
};
inline constinit thread_local StartScope* t_start_scope = nullptr;
inline constinit thread_local std::uint64_t t_starts = 0;

// Whether moving a handler cannot throw, as handing it back from a
// destructor needs: declared so, or a bound slot around such a handler
// (whose move, not declared noexcept, moves the handler and a pointer).
template <class Handler>
struct MovesWithoutThrowing : std::is_nothrow_move_constructible<Handler> {};
template <class T, class Slot>
struct MovesWithoutThrowing<boost::asio::cancellation_slot_binder<T, Slot>> : MovesWithoutThrowing<T> {};

// A handler that tells, through `taken`, whether an operation moved it
// away: only the first move does, so nothing writes to `taken` once the
// start has returned. Destroyed unrun while its own start unwinds, it hands
// its handler back to that start.
template <class Handler>
class TrackedHandler {
public:
    TrackedHandler(Handler&& h, bool* taken, std::uint64_t start = 0)
        : handler_(std::move(h)), taken_(taken), start_(start) {}
    TrackedHandler(TrackedHandler&& other) noexcept(std::is_nothrow_move_constructible_v<Handler>)
        : handler_(std::move(other.handler_)), start_(std::exchange(other.start_, 0)) {
        if (bool* taken = std::exchange(other.taken_, nullptr)) *taken = true;
    }
    TrackedHandler(const TrackedHandler&) = delete;
    TrackedHandler& operator=(const TrackedHandler&) = delete;
    TrackedHandler& operator=(TrackedHandler&&) = delete;
    ~TrackedHandler() {
        if constexpr (MovesWithoutThrowing<Handler>::value) {
            if (start_ == 0) return;
            const StartScope* scope = t_start_scope;
            // The start's id, not its address: a handler of an earlier start
            // could name a scope at the same place on the stack.
            if (scope == nullptr || scope->id != start_ || std::uncaught_exceptions() <= scope->unwinding) return;
            auto& slot = *static_cast<std::optional<Handler>*>(scope->handed_back);
            if (!slot) slot.emplace(std::move(handler_));
        }
    }

    template <class... Args>
    void operator()(Args&&... args) {
        start_ = 0;
        std::move(handler_)(std::forward<Args>(args)...);
    }

    const Handler& get() const noexcept { return handler_; }

    // A continuation stays one through the wrapper.
    friend bool asio_handler_is_continuation(TrackedHandler* h) {
        return boost_asio_handler_cont_helpers::is_continuation(h->handler_);
    }

private:
    Handler handler_;
    bool* taken_ = nullptr;
    std::uint64_t start_ = 0;  // the start to hand the handler back to; 0: none
};

template <class Signature>
struct FailedStart {
    static constexpr bool kCompletes = false;
};

template <>
struct FailedStart<void()> {
    static constexpr bool kCompletes = true;
    template <class Handler>
    static void complete(Handler& h) {
        std::move(h)();
    }
};

template <class... Ts>
struct FailedStart<void(boost::system::error_code, Ts...)> {
    static constexpr bool kCompletes = (std::is_default_constructible_v<std::decay_t<Ts>> && ...);
    template <class Handler>
    static void complete(Handler& h) {
        std::move(h)(boost::system::error_code(boost::asio::error::no_memory), std::decay_t<Ts>{}...);
    }
};

template <class... Ts>
struct FailedStart<void(const boost::system::error_code&, Ts...)> : FailedStart<void(boost::system::error_code, Ts...)> {
};

template <class... Ts>
struct FailedStart<void(std::exception_ptr, Ts...)> {
    static constexpr bool kCompletes = (std::is_default_constructible_v<std::decay_t<Ts>> && ...);
    template <class Handler>
    static void complete(Handler& h) {
        // Thrown objects come from the runtime's emergency reserve when the heap has none.
        std::move(h)(std::make_exception_ptr(std::bad_alloc()), std::decay_t<Ts>{}...);
    }
};

// The inner token as the start passes it on: the token itself, or a copy
// of a bound slot's, whose adapter takes no const token.
template <class Token>
struct InnerToken {
    using type = const Token&;
};
template <class T, class Slot>
struct InnerToken<boost::asio::cancellation_slot_binder<T, Slot>> {
    using type = boost::asio::cancellation_slot_binder<T, Slot>;
};

template <class Initiation, class Signature>
struct GuardedInitiation {
    Initiation initiation;

    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
        using H = std::decay_t<Handler>;
        bool taken = false;
        if constexpr (FailedStart<Signature>::kCompletes) {
            std::optional<H> handed_back;
            StartScope scope{++t_starts, &handed_back, std::uncaught_exceptions(), t_start_scope};
            struct Leave {
                StartScope& scope;
                ~Leave() { t_start_scope = scope.outer; }
            } leave{scope};
            t_start_scope = &scope;
            TrackedHandler<H> tracked(std::move(handler), &taken, scope.id);
            try {
                std::move(initiation)(std::move(tracked), std::forward<Args>(args)...);
            } catch (const std::bad_alloc&) {
                // Left before the handler runs: what it starts has scopes of its own.
                t_start_scope = scope.outer;
                if (!taken) return FailedStart<Signature>::complete(tracked);
                if (!handed_back) throw;
                FailedStart<Signature>::complete(*handed_back);
            }
        } else {
            TrackedHandler<H> tracked(std::move(handler), &taken);
            std::move(initiation)(std::move(tracked), std::forward<Args>(args)...);
        }
    }
};

}  // namespace detail
}  // namespace tarnwick::concurrency

namespace boost::asio {

template <class Token, class Signature, class... Signatures>
struct async_result<tarnwick::concurrency::StartGuarded<Token>, Signature, Signatures...> {
    template <class Initiation, class RawToken, class... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
        using Guarded = tarnwick::concurrency::detail::GuardedInitiation<std::decay_t<Initiation>, Signature>;
        using Inner = typename tarnwick::concurrency::detail::InnerToken<Token>::type;
        Inner inner = token.token;
        return async_initiate<Inner, Signature, Signatures...>(Guarded{std::forward<Initiation>(initiation)}, inner,
                                                               std::forward<Args>(args)...);
    }
};

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, tarnwick::concurrency::detail::TrackedHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const tarnwick::concurrency::detail::TrackedHandler<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.get());
    }
    static auto get(const tarnwick::concurrency::detail::TrackedHandler<Handler>& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.get(), c)) {
        return Associator<Handler, DefaultCandidate>::get(h.get(), c);
    }
};

}  // namespace boost::asio
