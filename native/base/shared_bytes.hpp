// SharedBytes: immutable bytes shared by reference count, with an offset and
// a length, so header values, body chunks and tunnel data slice without copies.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

class SharedBytes {
public:
    SharedBytes() = default;
    explicit SharedBytes(std::string data)
        : buf_(std::make_shared<const std::string>(std::move(data))), off_(0), len_(buf_->size()) {}
    static SharedBytes copy(std::string_view data) { return SharedBytes(std::string(data)); }

    const char* data() const noexcept { return buf_ ? buf_->data() + off_ : nullptr; }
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

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const SharedBytes& a, std::string_view b) noexcept { return a.view() == b; }

private:
    std::shared_ptr<const std::string> buf_;
    std::size_t off_ = 0;
    std::size_t len_ = 0;
};

}  // namespace tarnwick
