#include "connection/socket_read.hpp"

#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/detail/socket_ops.hpp>

#include "connection/http1_engine.hpp"

namespace tarnwick::connection {

namespace asio = boost::asio;
namespace socket_ops = boost::asio::detail::socket_ops;

namespace {

// The socket's descriptor and poller state, which Asio keeps to its derived
// classes.
struct SocketAccess : asio::ip::tcp::socket {
    static auto& implementation(asio::ip::tcp::socket& s) {
        return (s.*(&SocketAccess::impl_)).get_implementation();
    }
};

}  // namespace

SocketRead::SocketRead() : reactor_op(error_code(), &SocketRead::perform, &SocketRead::complete) {}

void SocketRead::start(asio::ip::tcp::socket& socket, asio::mutable_buffer buf, std::shared_ptr<ReadTarget> target) {
    auto& impl = SocketAccess::implementation(socket);
    if (!reactor_) {
        // Once per socket: looking the poller up takes the context's lock.
        const asio::any_io_executor ex = target->read_executor();
        const auto* io = ex.target<asio::io_context::executor_type>();
        asio::execution_context& context = asio::query(socket.get_executor(), asio::execution::context);
        reactor_ = &asio::use_service<asio::detail::reactor>(context);
        direct_ = io && &io->context() == &context;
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
    reactor_->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, this, false, true);
}

asio::detail::reactor_op::status SocketRead::perform(reactor_op* base) {
    auto* self = static_cast<SocketRead*>(base);
    if (!socket_ops::non_blocking_recv1(self->socket_, self->buf_.data(), self->buf_.size(), 0, true, self->ec_,
                                        self->bytes_transferred_))
        return not_done;
    // Short (an end of input or a failure included): the socket holds no more.
    return self->bytes_transferred_ < self->buf_.size() ? done_and_exhausted : done;
}

void SocketRead::complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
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
