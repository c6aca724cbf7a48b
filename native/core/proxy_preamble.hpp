// Reading a PROXY protocol preamble (a version 1 text line or a version 2
// binary header) from the front of an accepted connection. The reader only
// reads: it never answers the peer. Every byte read past the preamble is
// handed back as leftover, to be served first by a PrefixedStream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/duration.hpp"
#include "base/result.hpp"
#include "base/shared_bytes.hpp"
#include "http/proxy.hpp"
#include "concurrency/deadline.hpp"
#include "concurrency/start_guard.hpp"

namespace tarnwick::core {

class PreambleError {
public:
    enum Kind : std::uint8_t {
        Timeout,  // the time allowed for the preamble ran out
        TooLong,  // a size limit was exceeded
        Invalid,  // not a preamble, a bad preamble, or the peer ended the stream first
        Io,       // reading failed; the system error is not kept
    };
    constexpr PreambleError(Kind k) noexcept : kind_(k) {}
    constexpr Kind kind() const noexcept { return kind_; }
    // "timeout", "too_long", "invalid", "io".
    std::string_view as_str() const noexcept;
    std::string_view display() const noexcept { return as_str(); }
    friend constexpr bool operator==(PreambleError a, PreambleError b) noexcept { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

// A complete preamble and the bytes that followed it in the same reads.
struct Preamble {
    http::ProxyHeader header;
    SharedBytes leftover;
};

namespace proxy {

inline constexpr std::size_t PREAMBLE_READ_BYTES = 256;     // each read asks for at most this
inline constexpr std::size_t MAX_BUFFERED_BEFORE_READ = 1040;
inline constexpr std::size_t MAX_V2_ADDRESS_LENGTH = 1024;
inline constexpr std::size_t V2_FIXED_BYTES = 16;
inline constexpr std::size_t V1_UNTERMINATED_LIMIT = 108;  // buffered bytes without CR LF that fail
inline constexpr std::array<unsigned char, 12> V2_SIGNATURE = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                               0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Tests on the bytes buffered so far.
bool could_be_v2(std::string_view buffered) noexcept;
bool could_be_v2_or_empty(std::string_view buffered) noexcept;
bool could_be_preamble(std::string_view buffered) noexcept;
// Position of the first CR that is directly followed by LF.
std::optional<std::size_t> find_crlf(std::string_view buffered) noexcept;

// A complete version 2 header: exactly 16 + address length bytes.
Result<http::ProxyHeader, PreambleError> decode_v2_header(std::string_view header);

// The reading rules without the I/O: the caller reads into read_area() and
// reports how many bytes arrived.
class PreambleReader {
public:
    PreambleReader() { buffered_.reserve(128); }

    // TooLong when too much is buffered to read again.
    std::optional<PreambleError> check_before_read() const noexcept;
    boost::asio::mutable_buffer read_area() noexcept { return boost::asio::buffer(scratch_); }
    // A finished outcome, or nullopt when more bytes are needed. A read of
    // zero bytes means the peer ended the stream.
    std::optional<Result<Preamble, PreambleError>> on_read(std::size_t n);

    std::size_t buffered() const noexcept { return buffered_.size(); }

private:
    std::string buffered_;
    std::array<char, PREAMBLE_READ_BYTES> scratch_;
};

// End of stream reads as Invalid; every other failure as Io.
PreambleError read_failure(const boost::system::error_code& ec) noexcept;

namespace detail {

template <class ReadOnce>
boost::asio::awaitable<Result<Preamble, PreambleError>> read_preamble_loop(ReadOnce read_once) {
    PreambleReader reader;
    for (;;) {
        if (auto e = reader.check_before_read()) co_return Err{*e};
        auto [failure, n] = co_await read_once(reader.read_area());
        if (failure) co_return Err{*failure};
        if (auto done = reader.on_read(n)) co_return std::move(*done);
    }
}

}  // namespace detail

// Reads from stream until one preamble is complete. Cancelling the awaiting
// coroutine cancels the read under way (it fails with Io).
template <class AsyncReadStream>
boost::asio::awaitable<Result<Preamble, PreambleError>> read_preamble(AsyncReadStream& stream) {
    return detail::read_preamble_loop(
        [&stream](boost::asio::mutable_buffer area)
            -> boost::asio::awaitable<std::tuple<std::optional<PreambleError>, std::size_t>> {
            auto [ec, n] = co_await stream.async_read_some(area, concurrency::awaitable_tuple_guarded);
            if (ec) co_return std::tuple{std::optional<PreambleError>(read_failure(ec)), std::size_t{0}};
            co_return std::tuple{std::optional<PreambleError>(), n};
        });
}

// As above, within a time limit: Timeout when it runs out first. Each read is
// cancelled at the deadline and its end awaited, so nothing is left running
// on the stream afterwards.
template <class AsyncReadStream>
boost::asio::awaitable<Result<Preamble, PreambleError>> read_preamble(AsyncReadStream& stream, Duration timeout) {
    const auto deadline = deadline_after(timeout);
    co_return co_await detail::read_preamble_loop(
        [&stream, deadline](boost::asio::mutable_buffer area)
            -> boost::asio::awaitable<std::tuple<std::optional<PreambleError>, std::size_t>> {
            const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
            concurrency::DeadlineScope scope(stream.get_executor(), deadline, state.slot());
            auto [read_ec, n] = co_await stream.async_read_some(area, scope.tuple_guarded());
            if (scope.finish()) co_return std::tuple{std::optional<PreambleError>(PreambleError::Timeout), std::size_t{0}};
            if (read_ec) co_return std::tuple{std::optional<PreambleError>(read_failure(read_ec)), std::size_t{0}};
            co_return std::tuple{std::optional<PreambleError>(), n};
        });
}

}  // namespace proxy
}  // namespace tarnwick::core
