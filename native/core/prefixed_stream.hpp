// PrefixedStream: a byte stream with some bytes already read put back in
// front of it. Reads take those bytes first, without touching the inner
// stream, and never mix them with inner bytes in one read; once they are gone
// every read goes to the inner stream. Writes go straight to the inner stream.
// It is an Asio AsyncReadStream/AsyncWriteStream (and SyncReadStream/
// SyncWriteStream), so a TLS stream can sit on top of it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "base/shared_bytes.hpp"

namespace tarnwick::core {

template <class Inner>
class PrefixedStream {
public:
    using next_layer_type = Inner;
    using lowest_layer_type = typename Inner::lowest_layer_type;
    using executor_type = typename Inner::executor_type;

    PrefixedStream(Inner inner, SharedBytes prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
    PrefixedStream(PrefixedStream&&) = default;
    PrefixedStream& operator=(PrefixedStream&&) = default;

    executor_type get_executor() noexcept { return inner_.get_executor(); }
    next_layer_type& next_layer() noexcept { return inner_; }
    const next_layer_type& next_layer() const noexcept { return inner_; }
    lowest_layer_type& lowest_layer() noexcept { return inner_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const noexcept { return inner_.lowest_layer(); }

    // Bytes still waiting in front of the inner stream.
    std::size_t prefix_size() const noexcept { return prefix_.size(); }

    // Completes with put-back bytes when any are left (never inside this
    // call: the completion is posted), else reads the inner stream. A
    // cancellation that arrives before a posted completion runs fails the read
    // with operation_aborted and keeps the bytes for the next read.
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBufferSequence>{this, buffers}, token, inner_);
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return inner_.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        if (prefix_.empty()) return inner_.read_some(buffers, ec);
        ec = {};
        return take_prefix(buffers);
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        if (prefix_.empty()) return inner_.read_some(buffers);
        return take_prefix(buffers);
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        return inner_.write_some(buffers, ec);
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        return inner_.write_some(buffers);
    }

private:
    template <class MutableBufferSequence>
    std::size_t take_prefix(const MutableBufferSequence& buffers) {
        const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(prefix_.data(), prefix_.size()));
        prefix_ = prefix_.slice(n);
        return n;
    }

    template <class MutableBufferSequence>
    struct ReadOp {
        PrefixedStream* stream;
        MutableBufferSequence buffers;
        bool posted = false;

        template <class Self>
        void operator()(Self& self) {
            if (!posted && !stream->prefix_.empty()) {
                posted = true;
                boost::asio::post(std::move(self));
                return;
            }
            if (posted) {
                if (self.get_cancellation_state().cancelled() != boost::asio::cancellation_type::none) {
                    self.complete(boost::asio::error::operation_aborted, 0);
                    return;
                }
                if (!stream->prefix_.empty()) {
                    const std::size_t n = stream->take_prefix(buffers);
                    self.complete(boost::system::error_code{}, n);
                    return;
                }
            }
            stream->inner_.async_read_some(buffers, std::move(self));
        }

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
            self.complete(ec, n);
        }
    };

    Inner inner_;
    SharedBytes prefix_;
};

}  // namespace tarnwick::core
