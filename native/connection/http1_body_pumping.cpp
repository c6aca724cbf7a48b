// Body pumping: the request body flows from the read buffer through the
// parser into the body channel, as fast as its reader takes it and no faster.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/io_error.hpp"
#include "concurrency/latch.hpp"
#include "connection/http1_engine_impl.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::connection {

using engine_detail::BodyChannel;
using engine_detail::BodyPump;

namespace {

// The most of the buffered body fed to the parser per step: larger steps
// keep fewer, longer turns of the executor. Not measured.
constexpr std::size_t kFeedStep = 64 * 1024;

// Calls the engine's waker taken from a channel, if it had one.
void wake_with(const std::shared_ptr<const http::Waker>& wake) {
    if (wake && *wake) (*wake)();
}

}  // namespace

struct RequestBody::State {
    explicit State(std::shared_ptr<BodyChannel> c) : channel(std::move(c)) {}
    ~State() {
        std::shared_ptr<const http::Waker> wake;
        {
            std::lock_guard lock(channel->mutex);
            channel->released = true;
            channel->consumer = nullptr;
            wake = channel->wake_engine;
        }
        wake_with(wake);
    }
    std::shared_ptr<BodyChannel> channel;
};

RequestBodyFrame RequestBody::poll_frame(const http::Waker& waker) const {
    RequestBodyFrame out;
    if (!state_) {
        out.kind = RequestBodyFrame::Kind::End;
        return out;
    }
    BodyChannel& c = *state_->channel;
    std::shared_ptr<const http::Waker> wake;
    {
        std::lock_guard lock(c.mutex);
        if (c.expect_continue && !c.continue_requested) {
            c.continue_requested = true;
            wake = c.wake_engine;
        }
        if (!c.frames.empty()) {
            out = std::move(c.frames.front());
            c.frames.erase(c.frames.begin());
            if (out.kind == RequestBodyFrame::Kind::Data) {
                c.queued_bytes -= out.data.size();
                c.pulled += out.data.size();
            }
            wake = c.wake_engine;  // room for more
        } else if (c.failure) {
            out.kind = RequestBodyFrame::Kind::Failed;
            out.error = *c.failure;
            out.error_kind = c.failure_kind;
        } else if (c.ended) {
            out.kind = RequestBodyFrame::Kind::End;
            c.end_taken = true;
            wake = c.wake_engine;  // the next request may go on
        } else {
            c.consumer = waker;
        }
    }
    wake_with(wake);
    return out;
}

asio::awaitable<RequestBodyFrame> RequestBody::next_frame() const {
    for (;;) {
        auto latch = std::make_shared<concurrency::Latch>();
        RequestBodyFrame f = poll_frame([latch] { latch->set(); });
        if (f.kind != RequestBodyFrame::Kind::Pending) co_return f;
        auto [ec] = co_await latch->async_wait(concurrency::awaitable_tuple_guarded);
        if (ec) throw boost::system::system_error(ec);
    }
}

asio::awaitable<void> RequestBody::wait_ready() const {
    if (!state_) co_return;
    BodyChannel& c = *state_->channel;
    for (;;) {
        auto latch = std::make_shared<concurrency::Latch>();
        std::shared_ptr<const http::Waker> wake;
        {
            std::lock_guard lock(c.mutex);
            if (c.expect_continue && !c.continue_requested) {
                c.continue_requested = true;
                wake = c.wake_engine;
            }
            if (!c.frames.empty() || c.failure || c.ended) co_return;
            c.consumer = [latch] { latch->set(); };
        }
        wake_with(wake);
        auto [ec] = co_await latch->async_wait(concurrency::awaitable_tuple_guarded);
        if (ec) throw boost::system::system_error(ec);
    }
}

std::uint64_t RequestBody::bytes_pulled() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->channel->mutex);
    return state_->channel->pulled;
}


void BodyPump::open_body(Http1Request& req) {
    body_settled_ = true;
    fit_body(req.framing == BodyFraming::ContentLength ? req.content_length.value_or(0) : 0,
             req.framing == BodyFraming::Chunked, req.expect_continue);
    if (req.framing != BodyFraming::None) {
        channel_ = std::make_shared<BodyChannel>();
        channel_->expect_continue = req.expect_continue;
        if (!wake_body_) wake_body_ = std::make_shared<const http::Waker>(wake);
        channel_->wake_engine = wake_body_;
        req.body = RequestBody(std::make_shared<RequestBody::State>(channel_));
        body_settled_ = false;
    }
}

// Moves what the parser produced into the body channel and feeds it more
// while the channel has room and its reader still holds it.
void BodyPump::pump_body() {
    if (!channel_ || body_settled_) return;
    Http1Parser& parser = body_parser();
    auto flush = [&] {
        for (auto& d : parser.take_data()) channel_->push_data(std::move(d));
    };
    flush();
    while (!parser.message_done() && !parser.failure() && unread() > 0 && channel_->has_room() &&
           !channel_->is_released()) {
        const std::string_view step = buffered().substr(0, kFeedStep);
        std::size_t n = 0;
        {
            // Body bytes in a buffer made for them go on as slices of it.
            const SharedBytes block = body_block() ? buffer_bytes() : SharedBytes();
            n = parser.feed(step, body_block() ? &block : nullptr);
        }
        consume(n);
        flush();
        if (n == 0) {
            // Nothing of a full step (or of a full buffer) taken: the line
            // or trailer section can never complete, so waiting for more
            // would only hold the request until a time-out.
            if (step.size() >= std::min(kFeedStep, ceiling())) parser.refuse_overlong(step);
            break;
        }
    }
    using BodyKind = http::BodyReadError::Kind;
    if (const auto& f = parser.failure()) {
        channel_->fail(f->text,
                       f->kind == ParseFailure::Kind::Trailers ? BodyKind::InvalidTrailers : BodyKind::InvalidChunkFraming);
        body_error_ = std::make_unique<Http1Error>(Http1Error::body(f->text));
        body_settled_ = true;
    } else if (parser.message_done()) {
        if (auto t = parser.take_trailers()) channel_->push_trailers(std::move(*t));
        channel_->finish();
        body_settled_ = true;
    } else if (reader_done() && unread() == 0) {
        if (read_error())
            channel_->fail(os_error_text(read_error().value()), BodyKind::TransportError);
        else
            channel_->fail("connection closed before message completed", BodyKind::Incomplete);
        body_settled_ = true;
    }
}

// Waits for a wake-up while keeping the request body flowing. With
// half-close off, an end of input (or a read error) ends the exchange.
// The wait is the event's own, in this frame: a service's exchange waits
// here once or twice per request, and a nested frame would be made each time.
asio::awaitable<std::optional<Http1Error>> BodyPump::idle_turn() {
    pump_body();
    if (reader_done() && !settings.half_close) {
        if (read_error()) co_return Http1Error::io(read_error());
        co_return Http1Error::incomplete();
    }
    if (!event->take_pending()) {
        auto [ec] = co_await event->wait_op(std::nullopt);
        event->woke((co_await asio::this_coro::cancellation_state).cancelled(), ec);
    }
    co_return std::nullopt;
}

void BodyPump::close_body_channel() {
    drop_body_block();
    if (!channel_) return;
    channel_->fail("connection closed before message completed", http::BodyReadError::Kind::TransportError);
    channel_->detach_engine();
    channel_.reset();
}

}  // namespace tarnwick::connection
