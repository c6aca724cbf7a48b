// A bounded pipe from a producing thread to the connection's task: the
// receiving end is the ChunkProducer of a streamed response body; the sending
// end blocks while the pipe is full (back-pressure on the producer) and learns
// when the receiving end is gone. Also the fixed trailer source of a stream
// whose trailers are known before the data starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/shared_bytes.hpp"
#include "http/chunk_producer.hpp"
#include "http/response.hpp"
#include "http/trailers.hpp"

namespace tarnwick::http {

inline constexpr std::size_t kStreamChannelCapacity = 16;

namespace detail {
struct ChunkPipeState;
}

// The producing end. Exactly one of finish() and fail() ends the data; an end
// destroyed without either (the producer failed abnormally) shows as a panic.
class ChunkSender {
public:
    ChunkSender() = default;
    explicit ChunkSender(std::shared_ptr<detail::ChunkPipeState> state) noexcept : state_(std::move(state)) {}
    ChunkSender(ChunkSender&&) noexcept = default;
    ChunkSender& operator=(ChunkSender&& o) noexcept;
    ChunkSender(const ChunkSender&) = delete;
    ChunkSender& operator=(const ChunkSender&) = delete;
    ~ChunkSender();

    // Queues the chunk, waiting while the pipe is full. False once the
    // receiving end is gone (the chunk is dropped).
    bool send(SharedBytes chunk);
    // Queues the failure text as the last item (waiting for room) and ends.
    void fail(std::string text);
    // Ends the data; the receiver sees the end after the queued chunks.
    void finish();
    // True once the receiving end is gone, and after this end has ended.
    bool receiver_gone() const noexcept;

private:
    void end(bool abnormal) noexcept;
    std::shared_ptr<detail::ChunkPipeState> state_;
};

struct ChunkPipe {
    ChunkSender sender;
    // Destroying it closes the pipe: a waiting or later send returns false.
    std::unique_ptr<ChunkProducer> receiver;
};

ChunkPipe make_chunk_pipe(std::size_t capacity = kStreamChannelCapacity);

// A producer that has no data at all: it reports the end at once.
std::unique_ptr<ChunkProducer> ended_chunk_producer();

// A streamed body over producer with an optional known length; with trailers
// it declares their names (first spelling of each, in order) and yields the
// block once the data has ended.
StreamBody make_stream_body(std::unique_ptr<ChunkProducer> producer, std::optional<std::uint64_t> length,
                            std::optional<Trailers> trailers = std::nullopt);

}  // namespace tarnwick::http
