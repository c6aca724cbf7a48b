// Error codes with which the toolkit's asynchronous operations complete.
// Cancelling an operation completes it with asio::error::operation_aborted.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace tarnwick::concurrency {

enum class Errc {
    closed = 1,          // the semaphore or channel was closed
    runtime_gone = 2,    // the runtime or pool that would complete the operation has shut down
};

const boost::system::error_category& error_category() noexcept;

inline boost::system::error_code make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), error_category()};
}

}  // namespace tarnwick::concurrency

template <>
struct boost::system::is_error_code_enum<tarnwick::concurrency::Errc> : std::true_type {};
