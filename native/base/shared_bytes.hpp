// SharedBytes: immutable bytes shared by reference count, with an offset and
// a length, so header values, body chunks and tunnel data slice without copies.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

class SharedBytes {
public:
    SharedBytes() = default;
    // Takes the string's bytes over, without a copy.
    explicit SharedBytes(std::string data) {
        auto owner = std::make_shared<const std::string>(std::move(data));
        len_ = owner->size();
        buf_ = std::shared_ptr<const char>(owner, owner->data());
    }
    // The bytes copied into one block with their reference count: one
    // allocation, where a string taken over needs two once it is longer
    // than its inline room.
    static SharedBytes copy(std::string_view data) {
        return written(data.size(), [data](char* room) {
            if (!data.empty()) std::memcpy(room, data.data(), data.size());
            return data.size();
        });
    }

    // Bytes that someone else keeps alive: shared, not copied, for as long as
    // `owner` (which holds them) lives.
    static SharedBytes held(std::shared_ptr<const void> owner, std::string_view bytes) noexcept {
        SharedBytes out;
        out.len_ = bytes.size();
        out.buf_ = std::shared_ptr<const char>(std::move(owner), bytes.data());
        return out;
    }

    // Bytes of static storage (literals, constant tables): shared without a
    // reference count, since nothing ever frees them, so a copy costs no
    // atomic operation.
    static SharedBytes unowned(std::string_view static_bytes) noexcept {
        SharedBytes out;
        out.len_ = static_bytes.size();
        // An empty owner: the pointer is kept, no count is made or changed.
        out.buf_ = std::shared_ptr<const char>(std::shared_ptr<const void>(), static_bytes.data());
        return out;
    }

    const char* data() const noexcept { return buf_ ? buf_.get() + off_ : nullptr; }
    std::size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }
    std::string_view view() const noexcept { return buf_ ? std::string_view(data(), len_) : std::string_view(); }
    operator std::string_view() const noexcept { return view(); }
    std::string to_string() const { return std::string(view()); }

    // A view of [pos, pos + n) of these bytes sharing the same buffer (clamped).
    SharedBytes slice(std::size_t pos, std::size_t n = std::string_view::npos) const noexcept {
        SharedBytes out;
        if (pos > len_) pos = len_;
        if (n > len_ - pos) n = len_ - pos;
        out.buf_ = buf_;
        out.off_ = off_ + pos;
        out.len_ = n;
        return out;
    }

    // Takes `next` in when it continues these bytes in the same buffer (the
    // slice right after this one): one view instead of two, no copy. False,
    // and nothing changed, otherwise.
    bool absorb(const SharedBytes& next) noexcept {
        if (!buf_ || next.buf_ != buf_ || next.off_ != off_ + len_) return false;
        len_ += next.len_;
        return true;
    }

    // Bytes written in place into one new block with their reference count
    // (one allocation, nothing zeroed first): `write(room)` fills up to `n`
    // bytes at `room` and returns how many it wrote.
    template <class Write>
    static SharedBytes written(std::size_t n, Write&& write) {
        // One byte more: an empty block still has an address, as a string's does.
        std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(n + 1);
        SharedBytes out;
        out.len_ = write(block.get());
        out.buf_ = std::shared_ptr<const char>(block, block.get());
        return out;
    }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const SharedBytes& a, std::string_view b) noexcept { return a.view() == b; }

private:
    std::shared_ptr<const char> buf_;  // the first byte of the buffer, owning it
    std::size_t off_ = 0;
    std::size_t len_ = 0;
};

}  // namespace tarnwick
