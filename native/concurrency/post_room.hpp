// Posts that allocate nothing: an object that must post a wake or a
// completion where memory may have run out (a destructor, a notification
// from a thread of Python's) carries room for the post's operations, made
// with the object, and the post takes them from there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tarnwick::concurrency {

namespace asio = boost::asio;

// Bytes handed out in order and never reused: room for the few posts an
// object makes in its life.
template <std::size_t Bytes>
class PostRoom {
public:
    // `n` bytes aligned to `align`, or null once the room is used up.
    void* take(std::size_t n, std::size_t align) noexcept {
        if (align > alignof(std::max_align_t)) return nullptr;
        const std::size_t rounded = (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        if (rounded < n || rounded > Bytes) return nullptr;
        std::size_t at = used_.load(std::memory_order_relaxed);
        do {
            if (rounded > Bytes - at) return nullptr;
        } while (!used_.compare_exchange_weak(at, at + rounded, std::memory_order_relaxed));
        return bytes_ + at;
    }
    // True when `p` is the room's (it is not handed out again).
    bool give_back(const void* p) const noexcept {
        const auto* b = static_cast<const unsigned char*>(p);
        return !std::less<const unsigned char*>()(b, bytes_) && std::less<const unsigned char*>()(b, bytes_ + Bytes);
    }

private:
    std::atomic<std::size_t> used_{0};
    alignas(std::max_align_t) unsigned char bytes_[Bytes];
};

// Room for one operation at a time, handed out again once it is given back:
// for an object with at most one post in flight (a drain posted only while
// none is pending), whose operation is freed before the handler runs.
template <std::size_t Bytes>
class ReusedPostRoom {
public:
    void* take(std::size_t n, std::size_t align) noexcept {
        if (n > Bytes || align > alignof(std::max_align_t)) return nullptr;
        return in_use_.exchange(true, std::memory_order_acquire) ? nullptr : bytes_;
    }
    bool give_back(const void* p) noexcept {
        if (p != bytes_) return false;
        in_use_.store(false, std::memory_order_release);
        return true;
    }

private:
    std::atomic<bool> in_use_{false};
    alignas(std::max_align_t) unsigned char bytes_[Bytes];
};

// Allocates in a room, and past it as std::allocator does. It keeps the
// room's owner alive (through `keeper`) for as long as an operation made in
// the room may be.
template <class T, class Room>
class RoomAllocator {
public:
    using value_type = T;
    RoomAllocator(Room& room, std::shared_ptr<const void> keeper) noexcept : room_(&room), keeper_(std::move(keeper)) {}
    template <class U>
    RoomAllocator(const RoomAllocator<U, Room>& other) noexcept : room_(other.room_), keeper_(other.keeper_) {}

    T* allocate(std::size_t n) {
        if (n <= SIZE_MAX / sizeof(T)) {
            if (void* p = room_->take(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (!room_->give_back(p)) std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const RoomAllocator<U, Room>& other) const noexcept {
        return room_ == other.room_;
    }

private:
    template <class U, class R>
    friend class RoomAllocator;
    Room* room_;
    std::shared_ptr<const void> keeper_;
};

// Posts `handler` on `ex`, on the executor's own type where it is a
// context's executor or a strand of one (either counting work or not): the
// polymorphic executor's path allocates a wrapper of its own, past the
// handler's allocator. With a RoomAllocator bound, such a post allocates
// nothing outside the room.
template <class Executor, class Handler>
void post_on_own(const Executor& ex, Handler&& handler) {
    using Own = asio::io_context::executor_type;
    using Tracked = std::decay_t<decltype(asio::require(std::declval<Own>(), asio::execution::outstanding_work.tracked))>;
    if constexpr (!std::is_same_v<Executor, asio::any_io_executor>) {
        asio::post(ex, std::forward<Handler>(handler));
    } else if (const auto* own = ex.template target<Own>()) {
        asio::post(*own, std::forward<Handler>(handler));
    } else if (const auto* tracked = ex.template target<Tracked>()) {
        asio::post(*tracked, std::forward<Handler>(handler));
    } else if (const auto* strand = ex.template target<asio::strand<Own>>()) {
        asio::post(*strand, std::forward<Handler>(handler));
    } else if (const auto* tracked_strand = ex.template target<asio::strand<Tracked>>()) {
        asio::post(*tracked_strand, std::forward<Handler>(handler));
    } else {
        asio::post(ex, std::forward<Handler>(handler));
    }
}

// `handler` with its operations made in `room`, which `keeper` keeps.
template <class Room, class Handler>
auto in_room(Room& room, std::shared_ptr<const void> keeper, Handler&& handler) {
    return asio::bind_allocator(RoomAllocator<void, Room>(room, std::move(keeper)), std::forward<Handler>(handler));
}

// Posts `handler` on `ex` with its operations made in `room`.
template <class Executor, class Room, class Handler>
void post_in_room(const Executor& ex, Room& room, std::shared_ptr<const void> keeper, Handler&& handler) {
    post_on_own(ex, in_room(room, std::move(keeper), std::forward<Handler>(handler)));
}

}  // namespace tarnwick::concurrency
