// Blocking on a server's runtime from a Python thread: the interpreter lock
// is released for the wait, and a runtime that is gone raises RuntimeError
// instead of leaving the caller waiting.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <boost/asio.hpp>

#include "concurrency/block_on.hpp"
#include "concurrency/runtime.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/gil.hpp"

namespace tarnwick::py {

// RuntimeError "runtime shut down".
[[noreturn]] void throw_runtime_gone();
// RuntimeError with the wait's failure text.
[[noreturn]] void throw_block_on_error(const concurrency::BlockOnError& error);

// Runs `task` on the runtime and waits for it with the interpreter lock
// released. A teardown under the wait ends it once the task can no longer
// run; the task's frame is destroyed later, with the runtime, so it owns
// what its destructors touch.
// A caller whose wait means more to its own caller than "the runtime went"
// gives `on_gone`, which raises what it means instead.
template <class T, class OnGone>
T block_on_runtime(const concurrency::RuntimeHandle& handle, boost::asio::awaitable<T> task, OnGone&& on_gone) {
    std::optional<Result<T, concurrency::BlockOnError>> out;
    {
        GilRelease unlocked;
        out.emplace(handle.block_on(std::move(task)));
    }
    if (!*out) {
        if (out->error().kind == concurrency::BlockOnError::Kind::RuntimeGone) on_gone();
        throw_block_on_error(out->error());
    }
    return std::move(*out).value();
}

template <class T>
T block_on_runtime(const concurrency::RuntimeHandle& handle, boost::asio::awaitable<T> task) {
    return block_on_runtime(handle, std::move(task), [] {});
}

}  // namespace tarnwick::py
