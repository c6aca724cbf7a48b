// A read on a TCP socket, started on the socket's own poller as its
// async_read_some would be, that tells the poller when it left the socket
// empty. The poller tries a new read at once unless the last one drained the
// socket, and Asio's read counts only a read of 0 bytes as draining it: after
// every request, the read that waits for the next one was tried at once and
// found nothing, a system call per request. This one asks the kernel, with
// each read, how much the socket still holds (TCP_INQ, which counts an end of
// input already received as more to read), and says the socket is drained
// when nothing is left, so the read after it waits for the socket's next
// readiness instead. A short read alone cannot say so: the peer's end may
// wait behind its bytes, and the readiness that brought both is spent. Where
// the kernel gives no such count, every read is followed by one tried at once.
//
// Otherwise it behaves as the socket's own read: the socket's cancel() and
// close() complete it with operation_aborted, it completes on its target's
// executor, and a context destroyed while it is out lets go of its target.
// One read at a time; the object is reused for every read of its socket.
//
// It takes no per-operation cancellation because nothing awaits it: it is
// the connection's read loop, one read always out, whose outcomes go to the
// connection (ReadTarget), never a branch raced against a time-out. What
// stops a connection's reading (a time-out, shutdown, an abort, the end of
// the connection) goes through its transport's cancel() or close()
// (Http1Io), which are the socket's and so complete this read. The reliance
// on Asio's reactor is listed in base/asio_internals.hpp.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/asio_internals.hpp"

namespace tarnwick::connection {

class ReadTarget;

class SocketRead final : asio_internals::ReactorOp {
public:
    SocketRead();
    SocketRead(const SocketRead&) = delete;
    SocketRead& operator=(const SocketRead&) = delete;

    // Reads what `socket` holds into `buf`, waiting for bytes when it holds
    // none; `target` hears of the outcome on its executor.
    void start(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buf,
               std::shared_ptr<ReadTarget> target);

private:
    static status perform(reactor_op* base);
    static void complete(void* owner, asio_internals::Operation* base, const boost::system::error_code& ignored,
                         std::size_t ignored_bytes);

    asio_internals::Reactor* reactor_ = nullptr;  // the socket's poller, found at the first read
    bool direct_ = false;      // the target's executor is the poller's own context: no hand-over
    bool queue_hint_ = false;  // the kernel reports what the socket holds after each read
    int socket_ = -1;
    boost::asio::mutable_buffer buf_;
    std::shared_ptr<ReadTarget> target_;  // while a read is out
};

}  // namespace tarnwick::connection
