/*
 * Hashes a byte stream into 64 bits under two key words. Single bytes gather in a little-endian
 * tail word; each full word is mixed into the four state words by one round. The closing step
 * folds in the partial word and the length, then runs three more rounds, all on copies, so writing
 * may go on afterwards.
 */
#include "base/siphash.hpp"

namespace tarnwick {
namespace {

// b must lie in 1 to 63: a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

// Holds references, so the same round works on the hasher's members and on the local copies in
// finish().
struct State {
    std::uint64_t& v0;
    std::uint64_t& v1;
    std::uint64_t& v2;
    std::uint64_t& v3;

    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

}  // namespace

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) noexcept {
    v3_ ^= m;
    State{v0_, v1_, v2_, v3_}.round();
    v0_ ^= m;
}

void SipHasher13::write_u8(std::uint8_t b) noexcept {
    tail_ |= static_cast<std::uint64_t>(b) << (8 * tail_len_);
    ++length_;
    if (++tail_len_ == 8) {
        compress(tail_);
        tail_ = 0;
        tail_len_ = 0;
    }
}

void SipHasher13::write(std::string_view bytes) noexcept {
    // The word loop bypasses the tail, so pending bytes must be completed first: with 3 pending,
    // the first 5 bytes go singly.
    std::size_t i = 0;
    while (i < bytes.size() && tail_len_ != 0) write_u8(static_cast<std::uint8_t>(bytes[i++]));
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t m = 0;
        // Going from the highest index down puts bytes[i] in the lowest byte, as write_u8 does,
        // whatever the host's byte order.
        for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<std::uint8_t>(bytes[i + static_cast<std::size_t>(k)]);
        compress(m);
        length_ += 8;
    }
    for (; i < bytes.size(); ++i) write_u8(static_cast<std::uint8_t>(bytes[i]));
}

void SipHasher13::write_u64_le(std::uint64_t v) noexcept {
    for (int k = 0; k < 8; ++k) write_u8(static_cast<std::uint8_t>(v >> (8 * k)));
}

std::uint64_t SipHasher13::finish() const noexcept {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    State s{v0, v1, v2, v3};
    // The tail holds at most 7 bytes, so the top byte is free for the length modulo 256: "abc"
    // gives 0x0300000000636261.
    const std::uint64_t b = (length_ << 56) | tail_;
    v3 ^= b;
    s.round();
    v0 ^= b;
    v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace tarnwick
