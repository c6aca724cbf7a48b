// The Python class HeaderBlock: an ordered, validated list of header fields.
#pragma once

#include "http/header_block.hpp"
#include "pymodule/python.hpp"
#include "pymodule/values/value_args.hpp"

namespace tarnwick::py {

// The class object (borrowed), built once per process; null with an error set.
PyObject* header_block_type() noexcept;

// Appends the pairs in order with HeaderBlock::try_append; the first failing
// pair raises HeaderError (its display text, "invalid_header").
http::HeaderBlock header_block_from_pairs(const TextPairs& pairs);

// A new HeaderBlock instance holding the block.
PyObject* new_header_block(http::HeaderBlock block);

}  // namespace tarnwick::py
