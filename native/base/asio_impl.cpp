// The one translation unit that compiles Asio, its TLS layer and Beast.
#include <sys/epoll.h>

#include <algorithm>

#include "base/asio_internals.hpp"  // the reactor is epoll's

namespace {

// The reactor takes at most this many ready descriptors per wait, where Asio
// asks for 128. The reads that one wait completes are served in one turn of
// the queue, and an answer made at once goes out at the end of its turn (so
// that a turn's sends reach their peers together): a turn's requests and
// responses are all alive at once. At 1,024 busy connections, 128 of them
// overflowed the allocator's per-thread caches: a static GET cost 19.2k
// instructions against 16.0k at 8 connections, and 18.1k with 32 per wait.
// A shorter turn also reaches a listener sooner: at 1,024 busy connections a
// newcomer's first answer took 3.7 ms at p99 against 12.3 ms with 128 per
// wait, and a handler's hello served 92k against 87k requests a second
// (make bench). Descriptors past the limit stay ready, in order, for the
// next wait.
constexpr int kReadyPerWait = 32;

int epoll_wait_bounded(int epfd, epoll_event* events, int max_events, int timeout) {
    return ::epoll_wait(epfd, events, std::min(max_events, kReadyPerWait), timeout);
}

}  // namespace

// The reactor's one call of epoll_wait goes through the bound above (an
// internal of Asio's, listed with the others in base/asio_internals.hpp).
#define epoll_wait epoll_wait_bounded
#include <boost/asio/impl/src.hpp>
#undef epoll_wait
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
