#include "connection/socket_read.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "concurrency/context_services.hpp"
#include "connection/http1_engine.hpp"

namespace tarnwick::connection {

namespace asio = boost::asio;
namespace socket_ops = asio_internals::socket_ops;

SocketRead::SocketRead() : reactor_op(error_code(), &SocketRead::perform, &SocketRead::complete) {}

void SocketRead::start(asio::ip::tcp::socket& socket, asio::mutable_buffer buf, std::shared_ptr<ReadTarget> target) {
    auto& impl = asio_internals::TcpSocketAccess::implementation(socket);
    if (!reactor_) {
        // Once per socket, through the thread's cache of the context's services.
        const asio::any_io_executor ex = target->read_executor();
        const auto* io = ex.target<asio::io_context::executor_type>();
        asio::execution_context& context = asio::query(socket.get_executor(), asio::execution::context);
        reactor_ = &concurrency::ContextServices::of(context).reactor();
        direct_ = io && &io->context() == &context;
        // The kernel then says with every read how much the socket still
        // holds, counting an end of input already there as more to read.
        const int on = 1;
        queue_hint_ = ::setsockopt(impl.socket_, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
    }
    ec_ = error_code();
    bytes_transferred_ = 0;
    cancellation_key_ = nullptr;
    socket_ = impl.socket_;
    buf_ = buf;
    target_ = std::move(target);
    if (buf.size() == 0 || ((impl.state_ & socket_ops::non_blocking) == 0 &&
                            !socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, ec_))) {
        // As the socket's own read: an empty one completes at once, and so
        // does one on a socket that cannot be made non-blocking.
        reactor_->post_immediate_completion(this, false);
        return;
    }
    reactor_->start_op(asio_internals::Reactor::read_op, impl.socket_, impl.reactor_data_, this, false, true);
}

asio_internals::ReactorOp::status SocketRead::perform(reactor_op* base) {
    auto* self = static_cast<SocketRead*>(base);
    if (!self->queue_hint_) {
        // Without the kernel's word the socket is never known to be empty:
        // the next read is tried at once, as the socket's own read does.
        return socket_ops::non_blocking_recv1(self->socket_, self->buf_.data(), self->buf_.size(), 0, true,
                                              self->ec_, self->bytes_transferred_)
                   ? done
                   : not_done;
    }
    iovec iov{self->buf_.data(), self->buf_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(self->socket_, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
        self->ec_ = error_code(errno, asio::error::get_system_category());
        self->bytes_transferred_ = 0;
        return done_and_exhausted;
    }
    self->bytes_transferred_ = static_cast<std::size_t>(n);
    if (n == 0) {
        self->ec_ = asio::error::eof;
        return done_and_exhausted;
    }
    self->ec_ = error_code();
    // Left empty only when the kernel says nothing is queued behind these
    // bytes: neither more bytes nor the peer's end (which a short read alone
    // cannot tell, and whose readiness these bytes already spent).
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
            int queued = 0;
            std::memcpy(&queued, CMSG_DATA(c), sizeof queued);
            return queued == 0 ? done_and_exhausted : done;
        }
    }
    return done;
}

void SocketRead::complete(void* owner, asio_internals::Operation* base, const error_code&, std::size_t) {
    auto* self = static_cast<SocketRead*>(base);
    // Taken out first: the target may start the next read on this object.
    std::shared_ptr<ReadTarget> target = std::move(self->target_);
    if (!owner) return;  // the context is being destroyed
    const error_code ec = self->ec_;
    const std::size_t n = self->bytes_transferred_;
    if (self->direct_) {
        target->read_done(ec, n);
        return;
    }
    ReadTarget& to = *target;
    asio::dispatch(to.read_executor(), [target = std::move(target), ec, n] { target->read_done(ec, n); });
}

}  // namespace tarnwick::connection
