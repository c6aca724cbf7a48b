/*
 * Turns failed waits on a runtime into Python RuntimeErrors.
 */
#include "pymodule/runtime_wait.hpp"

namespace tarnwick::py {

void throw_runtime_gone() { throw_builtin(BuiltinError::RuntimeError, "runtime shut down"); }

void throw_block_on_error(const concurrency::BlockOnError& error) {
    // Does not return, so error.display() below words only the other kinds.
    if (error.kind == concurrency::BlockOnError::Kind::RuntimeGone) throw_runtime_gone();
    throw_builtin(BuiltinError::RuntimeError, error.display());
}

}  // namespace tarnwick::py
