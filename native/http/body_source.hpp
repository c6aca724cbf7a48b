// Response body sources: nothing, owned bytes, a whole file or an inclusive
// byte range of a file. A file source owns its descriptor and closes it when
// released. Files are read with pread at explicit offsets, so a source whose
// descriptor is duplicated or shared between threads reads the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tarnwick::http {

// An I/O failure of a body read: a refused argument, a file that ended before
// the bytes asked for, or a system error.
struct BodyIoError {
    enum class Kind : std::uint8_t { InvalidInput, UnexpectedEof, Os };

    Kind kind = Kind::Os;
    int code = 0;                 // errno value for Os
    std::string_view message;     // fixed text for InvalidInput

    static BodyIoError invalid_input(std::string_view fixed_text) noexcept { return {Kind::InvalidInput, 0, fixed_text}; }
    static BodyIoError unexpected_eof() noexcept { return {Kind::UnexpectedEof, 0, {}}; }
    static BodyIoError os(int errno_value) noexcept { return {Kind::Os, errno_value, {}}; }

    // InvalidInput: its text; UnexpectedEof: "failed to fill whole buffer";
    // Os: "{strerror} (os error {N})".
    std::string display() const;
    friend bool operator==(const BodyIoError&, const BodyIoError&) = default;
};

// An inclusive byte range whose length always fits in 64 bits.
class FileRange {
public:
    // Nothing when the length end_inclusive - start + 1 is not representable.
    static std::optional<FileRange> make(std::uint64_t start, std::uint64_t end_inclusive) noexcept;
    // 0 when end_inclusive < start; nothing when the length does not fit.
    static std::optional<std::uint64_t> checked_len(std::uint64_t start, std::uint64_t end_inclusive) noexcept;

    std::uint64_t start() const noexcept { return start_; }
    std::uint64_t end_inclusive() const noexcept { return end_; }
    std::uint64_t len() const noexcept { return end_ < start_ ? 0 : end_ - start_ + 1; }

    friend bool operator==(const FileRange&, const FileRange&) = default;

private:
    FileRange(std::uint64_t start, std::uint64_t end) noexcept : start_(start), end_(end) {}
    std::uint64_t start_ = 0;
    std::uint64_t end_ = 0;
};

class BodySource {
public:
    enum class Kind : std::uint8_t { Empty, Bytes, FileFull, FileRange };

    BodySource() = default;  // Empty
    static BodySource empty() { return BodySource(); }
    static BodySource bytes(std::string data);
    // content_type must point to static text.
    static BodySource file_full(UniqueFd fd, std::uint64_t file_length, std::string_view content_type);
    static BodySource file_range(UniqueFd fd, http::FileRange range, std::uint64_t file_length,
                                 std::string_view content_type);

    BodySource(BodySource&&) noexcept = default;
    BodySource& operator=(BodySource&&) noexcept = default;

    Kind kind() const noexcept { return kind_; }
    bool is_file() const noexcept { return kind_ == Kind::FileFull || kind_ == Kind::FileRange; }
    // 0; the byte count; the file length; the range's length.
    std::uint64_t length() const noexcept;

    int fd() const noexcept { return fd_.get(); }          // -1 unless a file
    std::uint64_t file_length() const noexcept { return file_length_; }
    std::string_view content_type() const noexcept { return content_type_; }
    const std::string& data() const noexcept { return bytes_; }  // Bytes only
    // The range of a FileRange source; the whole file for FileFull.
    std::optional<http::FileRange> range() const noexcept;

    // Bytes start..end inclusive, counted from the start of the body.
    Result<std::string, BodyIoError> read_range(std::uint64_t start, std::uint64_t end) const;
    // Every byte of the body; a whole file is read as it is now.
    Result<std::string, BodyIoError> read_all() const;

private:
    Kind kind_ = Kind::Empty;
    std::string bytes_;
    UniqueFd fd_;
    std::uint64_t file_length_ = 0;
    std::uint64_t range_start_ = 0;
    std::uint64_t range_end_ = 0;
    std::string_view content_type_;
};

namespace body_source {
// Exactly n bytes at offset, retrying interrupted reads; UnexpectedEof when the
// file ends first.
Result<std::string, BodyIoError> read_exact_at(int fd, std::uint64_t offset, std::uint64_t n);
}  // namespace body_source

}  // namespace tarnwick::http
