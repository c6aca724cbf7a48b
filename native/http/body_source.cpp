/*
 * Holds a body in memory or as an open file with a recorded length, and reads it whole or by
 * inclusive byte offsets. File reads end up in read_at, which fills a growing buffer with pread,
 * so the descriptor's own position plays no part. In exact mode a file that ends early is an
 * error, while read_all on a full file takes whatever the file holds at that moment. read_range
 * checks its offsets before it touches a file, and failures come back as BodyIoError values.
 */
#include "http/body_source.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/io_error.hpp"

namespace tarnwick::http {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The buffer starts at the expected size, at most this much, and doubles from
// there, so a recorded length that the file no longer has costs no
// allocation of that size. Not measured.
constexpr std::uint64_t kFirstBufferCap = 8 * 1024 * 1024;
// The smallest buffer a read starts with: a page. Not measured.
constexpr std::size_t kMinBuffer = 4096;

// One pread, retried on EINTR. Returns the byte count (0 at end of file).
Result<std::size_t, BodyIoError> pread_some(int fd, char* buf, std::size_t n, std::uint64_t offset) {
    // off_t is signed, so a larger offset would not survive the cast below.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return Err{BodyIoError::os(EINVAL)};
    while (true) {
        const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return Err{BodyIoError::os(errno)};
    }
}

// Reads from offset until end of file (exact == false; `want` is only the
// expected size) or exactly `want` bytes (exact == true; UnexpectedEof when
// the file ends first).
Result<std::string, BodyIoError> read_at(int fd, std::uint64_t offset, std::uint64_t want, bool exact) {
    std::string out;
    std::size_t filled = 0;
    while (!exact || filled < want) {
        if (filled == out.size()) {
            // For an exact 20 MiB read the buffer goes 8, 16, then 20 MiB, as the doubling to 32
            // is cut to want. Growing whenever it is full means pread is not asked for 0 bytes, so
            // a count of 0 does mean end of file.
            std::uint64_t next = out.empty() ? std::min(want, kFirstBufferCap) : std::uint64_t{out.size()} * 2;
            next = std::max<std::uint64_t>(next, kMinBuffer);
            if (exact) next = std::min(next, want);
            out.resize(static_cast<std::size_t>(next));
        }
        auto got = pread_some(fd, out.data() + filled, out.size() - filled, offset + filled);
        if (!got) return Err{got.error()};
        if (got.value() == 0) {
            if (exact) return Err{BodyIoError::unexpected_eof()};
            break;
        }
        filled += got.value();
    }
    out.resize(filled);
    return out;
}

}  // namespace

std::string BodyIoError::display() const {
    switch (kind) {
        case Kind::InvalidInput: return std::string(message);
        case Kind::UnexpectedEof: return "failed to fill whole buffer";
        case Kind::Os: return os_error_text(code);
    }
    return {};
}

// ---- FileRange ----

std::optional<std::uint64_t> FileRange::checked_len(std::uint64_t start, std::uint64_t end_inclusive) noexcept {
    if (end_inclusive < start) return 0;
    const std::uint64_t span = end_inclusive - start;
    // 0 to the largest value is 2^64 bytes, one more than the result type can hold, and adding 1
    // would wrap to 0. An ordinary 0 to 499 gives 499 + 1 = 500.
    if (span == kU64Max) return std::nullopt;
    return span + 1;
}

std::optional<FileRange> FileRange::make(std::uint64_t start, std::uint64_t end_inclusive) noexcept {
    // Tests for a missing length, not for zero: an inverted pair has length 0 and is accepted as
    // an empty range.
    if (!checked_len(start, end_inclusive)) return std::nullopt;
    return FileRange(start, end_inclusive);
}

// ---- BodySource ----

BodySource BodySource::bytes(std::string data) {
    BodySource s;
    s.kind_ = Kind::Bytes;
    s.bytes_ = std::move(data);
    return s;
}

BodySource BodySource::file_full(UniqueFd fd, std::uint64_t file_length, std::string_view content_type) {
    BodySource s;
    s.kind_ = Kind::FileFull;
    s.fd_ = std::move(fd);
    s.file_length_ = file_length;
    s.content_type_ = content_type;
    return s;
}

BodySource BodySource::file_range(UniqueFd fd, http::FileRange range, std::uint64_t file_length,
                                  std::string_view content_type) {
    BodySource s;
    s.kind_ = Kind::FileRange;
    s.fd_ = std::move(fd);
    s.range_start_ = range.start();
    s.range_end_ = range.end_inclusive();
    s.file_length_ = file_length;
    s.content_type_ = content_type;
    return s;
}

std::optional<http::FileRange> BodySource::range() const noexcept {
    switch (kind_) {
        case Kind::FileRange: return http::FileRange::make(range_start_, range_end_);
        case Kind::FileFull:
            // An empty file has no last byte; 0 - 1 would wrap to the largest offset.
            if (file_length_ == 0) return std::nullopt;
            return http::FileRange::make(0, file_length_ - 1);
        default: return std::nullopt;
    }
}

std::uint64_t BodySource::length() const noexcept {
    switch (kind_) {
        case Kind::Empty: return 0;
        case Kind::Bytes: return bytes_.size();
        case Kind::FileFull: return file_length_;
        case Kind::FileRange: return range_end_ < range_start_ ? 0 : range_end_ - range_start_ + 1;
    }
    return 0;
}

Result<std::string, BodyIoError> BodySource::read_range(std::uint64_t start, std::uint64_t end) const {
    // Both offsets are inclusive and count from the start of the body, not of the file. An
    // inverted pair yields an empty string here, ahead of the bounds checks below.
    if (end < start) return std::string();
    switch (kind_) {
        case Kind::Empty: return std::string();
        case Kind::Bytes: {
            if (end == kU64Max) return Err{BodyIoError::invalid_input("end offset too large")};
            if (start >= bytes_.size()) return std::string();
            // In memory the end is clamped: bytes 8 to 20 of a 10-byte body stop at 10 and give 2
            // bytes. The file kinds refuse such a request instead.
            const std::uint64_t stop = std::min<std::uint64_t>(end + 1, bytes_.size());
            return bytes_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(stop - start));
        }
        case Kind::FileFull:
            if (start >= file_length_) return Err{BodyIoError::invalid_input("read start exceeds file length")};
            if (end >= file_length_) return Err{BodyIoError::invalid_input("read end exceeds file length")};
            return body_source::read_exact_at(fd_.get(), start, end - start + 1);
        case Kind::FileRange: {
            const std::uint64_t span = end - start;
            if (span == kU64Max) return Err{BodyIoError::invalid_input("invalid range")};
            if (span >= length()) return Err{BodyIoError::invalid_input("sub-range exceeds body range")};
            // Written as subtractions so the test itself can't wrap; the sums below rely on it.
            if (start > kU64Max - range_start_ || end > kU64Max - range_start_)
                return Err{BodyIoError::invalid_input("absolute offset overflow")};
            // The span check alone would let a short read start too late. In a body at file
            // offsets 100 to 199, a read of 95 to 104 has a span of 9 but ends at 204 and is
            // refused; 10 to 19 reads 10 bytes from offset 110.
            if (range_start_ + end > range_end_) return Err{BodyIoError::invalid_input("sub-range exceeds body range")};
            return body_source::read_exact_at(fd_.get(), range_start_ + start, span + 1);
        }
    }
    return std::string();
}

Result<std::string, BodyIoError> BodySource::read_all() const {
    switch (kind_) {
        case Kind::Empty: return std::string();
        case Kind::Bytes: return bytes_;
        case Kind::FileFull: {
            // Sized from what the file holds now; one byte more sees the end
            // without growing the buffer.
            struct stat st {};
            // A failed fstat or a reported size of 0 only lowers the starting buffer to
            // kMinBuffer; read_at still goes on to end of file. For 10,000 bytes the buffer is
            // 10,001, so one byte stays free for the pread that returns 0.
            const std::uint64_t now = ::fstat(fd_.get(), &st) == 0 && st.st_size > 0
                                          ? static_cast<std::uint64_t>(st.st_size) + 1
                                          : 0;
            return read_at(fd_.get(), 0, now, false);
        }
        case Kind::FileRange: return body_source::read_exact_at(fd_.get(), range_start_, length());
    }
    return std::string();
}

namespace body_source {
Result<std::string, BodyIoError> read_exact_at(int fd, std::uint64_t offset, std::uint64_t n) {
    return read_at(fd, offset, n, true);
}
}  // namespace body_source

}  // namespace tarnwick::http
