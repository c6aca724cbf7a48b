// HeaderName: a header field's name, its bytes as given, kept where they cost
// least. A name the server writes itself (a literal, or an entry of a
// constant table) is pointed at: nothing is allocated or copied, and a copy
// of it copies one small object. Any other name of up to 31 bytes (nearly
// every name a client sends) is kept inline; only a longer one takes a
// block of its own. The object is 32 bytes, as a string is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tarnwick::http {

class HeaderName {
public:
    HeaderName() noexcept { u_.in.tag = 0; }

    // A literal: pointed at, never copied. consteval, so only text of
    // static storage binds here (a local array does not compile).
    template <std::size_t N>
    consteval HeaderName(const char (&literal)[N]) noexcept  // NOLINT: a literal stands for a name
        : u_{.far = {kStatic, literal, N - 1}} {}

    // Text of static storage (a constant table's entry): pointed at, not copied.
    static HeaderName known(std::string_view static_text) noexcept {
        HeaderName out;
        out.u_.far = {kStatic, static_text.data(), static_text.size()};
        return out;
    }

    // A copy of the bytes.
    explicit HeaderName(std::string_view text) { assign(text); }
    HeaderName(const std::string& text) : HeaderName(std::string_view(text)) {}  // NOLINT: as a string would

    HeaderName(const HeaderName& other) {
        if (other.u_.in.tag == kHeap)
            assign(other.view());
        else
            u_ = other.u_;
    }
    HeaderName(HeaderName&& other) noexcept : u_(other.u_) { other.u_.in.tag = 0; }
    HeaderName& operator=(const HeaderName& other) {
        if (this != &other) *this = HeaderName(other);
        return *this;
    }
    HeaderName& operator=(HeaderName&& other) noexcept {
        if (this != &other) {
            release();
            u_ = other.u_;
            other.u_.in.tag = 0;
        }
        return *this;
    }
    ~HeaderName() { release(); }

    const char* data() const noexcept { return u_.in.tag <= kInline ? u_.in.chars : u_.far.ptr; }
    std::size_t size() const noexcept { return u_.in.tag <= kInline ? u_.in.tag : u_.far.size; }
    bool empty() const noexcept { return size() == 0; }
    std::string_view view() const noexcept { return {data(), size()}; }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: read as text everywhere
    std::string to_string() const { return std::string(view()); }

    // Also serves a name against a name (its text), and either way round.
    friend bool operator==(const HeaderName& a, std::string_view b) noexcept { return a.view() == b; }

private:
    static constexpr std::uint8_t kInline = 31;
    static constexpr std::uint8_t kStatic = 0x40;
    static constexpr std::uint8_t kHeap = 0x80;

    // Both forms begin with the tag: 0..31 the inline size, else where the
    // bytes are.
    struct Inline {
        std::uint8_t tag;
        char chars[kInline];
    };
    struct Far {
        std::uint8_t tag;
        const char* ptr;
        std::size_t size;
    };
    union Storage {
        Inline in;
        Far far;
    };

    void assign(std::string_view text) {
        if (text.size() <= kInline) {
            u_.in.tag = static_cast<std::uint8_t>(text.size());
            if (!text.empty()) std::memcpy(u_.in.chars, text.data(), text.size());
        } else {
            assign_far(text);
        }
    }
    // A name longer than the inline room gets a block of its own.
    void assign_far(std::string_view text);
    void release() noexcept {
        if (u_.in.tag == kHeap) delete[] u_.far.ptr;
    }

    Storage u_;
};

static_assert(sizeof(HeaderName) == 32);

std::ostream& operator<<(std::ostream& os, const HeaderName& name);

}  // namespace tarnwick::http
