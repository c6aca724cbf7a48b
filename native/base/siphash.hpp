// SipHash with 1 compression and 3 finalisation rounds over a byte stream.
// With fixed keys the result is the same in every process and every run,
// which is what the stable hashes of value objects need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick {

class SipHasher13 {
public:
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

    // Feeds bytes; several calls hash like one call on the concatenation.
    void write(std::string_view bytes) noexcept;
    void write_u8(std::uint8_t b) noexcept;
    // The 8 bytes of v, little-endian.
    void write_u64_le(std::uint64_t v) noexcept;

    // The hash of everything written so far; the hasher is left unchanged.
    std::uint64_t finish() const noexcept;

private:
    void compress(std::uint64_t m) noexcept;

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;    // pending bytes, little-endian
    std::size_t tail_len_ = 0;  // 0 to 7
    std::uint64_t length_ = 0;  // bytes written in total
};

}  // namespace tarnwick
