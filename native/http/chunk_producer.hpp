// The producing side of a streamed response body and of its trailers. The
// connection engine asks from its own task; the producer (for example a thread
// that pumps a Python iterator) answers at once, and when it has nothing yet
// it keeps the waker and calls it once an answer is ready.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/shared_bytes.hpp"
#include "http/header_block.hpp"

namespace tarnwick::http {

// Wakes the asker; may be called from any thread, more than once.
using Waker = std::function<void()>;

struct ChunkPoll {
    enum class Kind : std::uint8_t {
        Pending,   // nothing yet: the waker is called when an item arrives
        Chunk,     // chunk holds the next bytes (possibly empty)
        Failed,    // error holds the failure text
        Panicked,  // the producing side failed abnormally
        End,       // no more data
    };

    Kind kind = Kind::Pending;
    SharedBytes chunk;
    std::string error;

    static ChunkPoll pending() { return {}; }
    static ChunkPoll data(SharedBytes bytes) { return {Kind::Chunk, std::move(bytes), {}}; }
    static ChunkPoll failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
    static ChunkPoll panicked() { return {Kind::Panicked, {}, {}}; }
    static ChunkPoll end() { return {Kind::End, {}, {}}; }
};

// Asked only from the connection's task, never again after End, Failed or
// Panicked. Destroying it tells the producing side that nobody will take
// further chunks.
class ChunkProducer {
public:
    virtual ~ChunkProducer() = default;
    virtual ChunkPoll poll_next(const Waker& waker) = 0;
};

struct TrailerPoll {
    enum class Kind : std::uint8_t {
        Pending,   // nothing yet: the waker is called when the answer is ready
        None,      // no trailers
        Trailers,  // block holds the trailer fields
        Failed,    // error holds the failure text
        Panicked,  // the producing side failed abnormally
    };

    Kind kind = Kind::Pending;
    HeaderBlock block;
    std::string error;

    static TrailerPoll pending() { return {}; }
    static TrailerPoll none() { return {Kind::None, {}, {}}; }
    static TrailerPoll trailers(HeaderBlock b) { return {Kind::Trailers, std::move(b), {}}; }
    static TrailerPoll failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
    static TrailerPoll panicked() { return {Kind::Panicked, {}, {}}; }
};

// Asked only after the chunk producer has ended with its declared length met,
// until it gives a final answer (anything but Pending).
class TrailerSource {
public:
    virtual ~TrailerSource() = default;
    virtual TrailerPoll poll_trailers(const Waker& waker) = 0;
};

}  // namespace tarnwick::http
