// File ranges and body sources: lengths, the read_range matrix, read_all, and
// descriptor ownership.
#include <gtest/gtest.h>

#include <limits>

#include "base/io_error.hpp"
#include "http/body_source.hpp"
#include "http/test_files.hpp"

namespace tarnwick::http {
namespace {

using testing::fd_is_open;
using testing::temp_file_with;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The byte at offset i is '0' + i % 10, so a read that is off by a few bytes gives different text.
// Offset 110 starts "012", for example.
std::string digits(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
    return s;
}

TEST(FileRange, LengthsAreAlwaysRepresentable) {
    EXPECT_EQ(FileRange::checked_len(5, 4), 0u);
    // 0..kMax holds 2^64 bytes, one more than 64 bits can count; starting at 1 brings the length
    // down to exactly kMax.
    EXPECT_EQ(FileRange::checked_len(0, kMax), std::nullopt);
    EXPECT_EQ(FileRange::checked_len(1, kMax), kMax);
    EXPECT_EQ(FileRange::checked_len(7, 7), 1u);
    EXPECT_FALSE(FileRange::make(0, kMax));
    ASSERT_TRUE(FileRange::make(1, kMax));
    EXPECT_EQ(FileRange::make(1, kMax)->len(), kMax);
    // A reversed range is accepted by make and simply has length 0; only an unrepresentable length
    // is refused.
    EXPECT_EQ(FileRange::make(5, 4)->len(), 0u);
    EXPECT_EQ(FileRange::make(100, 199)->len(), 100u);
}

struct ReadCase {
    const char* label;
    std::uint64_t start, end;
    std::optional<std::string> bytes;  // nothing: error
    std::string error;
};

// A failed ASSERT returns from this helper only, before value() or error() is asked of the wrong
// kind of result, and the caller's loop goes on with its next case.
void run(const BodySource& src, const ReadCase& c) {
    SCOPED_TRACE(c.label);
    auto r = src.read_range(c.start, c.end);
    ASSERT_EQ(r.ok(), c.bytes.has_value()) << (r ? "" : r.error().display());
    if (c.bytes) {
        EXPECT_EQ(r.value(), *c.bytes);
    }
    else {
        EXPECT_EQ(r.error().kind, BodyIoError::Kind::InvalidInput);
        EXPECT_EQ(r.error().display(), c.error);
    }
}

TEST(BodySource, ReadRangeOfBytesAndEmpty) {
    const BodySource bytes = BodySource::bytes("0123456789");
    // A body in memory cuts an end past its last byte instead of refusing it: 8..20 of ten bytes
    // gives "89". An end of kMax is still an error, while a start of kMax with end 3 is just a
    // reversed, empty range.
    const ReadCase cases[] = {
        {"past the end is cut", 8, 20, "89", ""},
        {"inside", 2, 4, "234", ""},
        {"start at end", 10, 12, "", ""},
        {"end before start", 5, 4, "", ""},
        {"largest end", 0, kMax, std::nullopt, "end offset too large"},
        {"largest end before start", kMax, 3, "", ""},
    };
    for (const ReadCase& c : cases) run(bytes, c);
    EXPECT_EQ(bytes.length(), 10u);
    const BodySource empty;
    EXPECT_EQ(empty.length(), 0u);
    run(empty, {"empty", 0, 100, "", ""});
    EXPECT_EQ(empty.read_all().value(), "");
    EXPECT_EQ(bytes.read_all().value(), "0123456789");
}

TEST(BodySource, ReadRangeOfWholeFile) {
    UniqueFd fd = temp_file_with("0123456789");
    ASSERT_TRUE(fd);
    const BodySource src = BodySource::file_full(std::move(fd), 10, "text/plain");
    EXPECT_EQ(src.length(), 10u);
    // Unlike bytes in memory, a file refuses an end at or past its length. 10..12 breaks both
    // limits and must name the start, and 10..2 is empty although its start is out of bounds, so
    // reversal is judged first.
    const ReadCase cases[] = {
        {"all", 0, 9, "0123456789", ""},
        {"tail", 8, 9, "89", ""},
        {"end at length", 8, 10, std::nullopt, "read end exceeds file length"},
        {"start at length", 10, 12, std::nullopt, "read start exceeds file length"},
        {"end before start", 10, 2, "", ""},
        {"largest end", 0, kMax, std::nullopt, "read end exceeds file length"},
    };
    for (const ReadCase& c : cases) run(src, c);
    // Reads leave no position behind: the same read twice gives the same bytes.
    EXPECT_EQ(src.read_range(3, 5).value(), "345");
    EXPECT_EQ(src.read_range(3, 5).value(), "345");
}

TEST(BodySource, ReadRangeOfFileRange) {
    const std::string content = digits(300);
    UniqueFd fd = temp_file_with(content);
    ASSERT_TRUE(fd);
    const BodySource src = BodySource::file_range(std::move(fd), *FileRange::make(100, 199), 300, "text/plain");
    EXPECT_EQ(src.length(), 100u);
    // Offsets count from the range's start, so 10..12 reads file bytes 110..112. 99..100 is only
    // two bytes long but ends outside the 100-byte body, so checking the span's length alone would
    // not catch it. 0..kMax has no representable length and gets its own text.
    const ReadCase cases[] = {
        {"whole range", 0, 99, content.substr(100, 100), ""},
        {"inside", 10, 12, content.substr(110, 3), ""},
        {"one past", 0, 100, std::nullopt, "sub-range exceeds body range"},
        {"span too long", 50, 150, std::nullopt, "sub-range exceeds body range"},
        {"end past range", 99, 100, std::nullopt, "sub-range exceeds body range"},
        {"largest span", 0, kMax, std::nullopt, "invalid range"},
        {"end before start", 9, 1, "", ""},
    };
    for (const ReadCase& c : cases) run(src, c);

    // Offsets that overflow once the range start is added.
    UniqueFd far_fd = temp_file_with("x");
    // Body offset 4 lands on kMax - 1 and still fits, but offset 6 would land on kMax + 1 and
    // wrap. The body is only five bytes long, so the overflow must be reported ahead of the
    // sub-range error.
    const BodySource far = BodySource::file_range(std::move(far_fd), *FileRange::make(kMax - 5, kMax - 1), kMax, "");
    run(far, {"overflowing offsets", 4, 6, std::nullopt, "absolute offset overflow"});
    // Here the start itself overflows when the range start is added.
    run(far, {"largest start", kMax - 1, kMax - 1, std::nullopt, "absolute offset overflow"});
}

TEST(BodySource, ReadAllAndShortFiles) {
    const std::string content = digits(200'000);  // larger than the first read buffer
    UniqueFd fd = temp_file_with(content);
    ASSERT_TRUE(fd);
    // The whole file is read as it is now, whatever length was recorded.
    const BodySource full = BodySource::file_full(std::move(fd), 5, "");
    EXPECT_EQ(full.read_all().value(), content);
    // The second call must begin at offset 0 again, not where the first one stopped.
    EXPECT_EQ(full.read_all().value(), content);

    // The range covers the last ten bytes of the file, so the read must stop exactly at its end.
    const BodySource range = BodySource::file_range(temp_file_with(content), *FileRange::make(199'990, 199'999),
                                                    200'000, "");
    EXPECT_EQ(range.read_all().value(), content.substr(199'990));

    // A file shorter than its recorded range fails and stays usable.
    const BodySource short_range = BodySource::file_range(temp_file_with("abc"), *FileRange::make(1, 9), 10, "");
    // The range asks for nine bytes from offset 1, where the file has two. The second round shows
    // that the failure did not give up the descriptor.
    for (int i = 0; i < 2; ++i) {
        auto all = short_range.read_all();
        ASSERT_FALSE(all);
        EXPECT_EQ(all.error().kind, BodyIoError::Kind::UnexpectedEof);
        EXPECT_EQ(all.error().display(), "failed to fill whole buffer");
    }
    // Body bytes 0..1 are file bytes 1..2, which do exist, so this part of the range stays
    // readable.
    EXPECT_EQ(short_range.read_range(0, 1).value(), "bc");
    const BodySource short_full = BodySource::file_full(temp_file_with("abc"), 10, "");
    // 1..5 passes the check against the recorded length of 10; the error comes from the read
    // itself, which finds two bytes of five.
    EXPECT_EQ(short_full.read_range(1, 5).error().display(), "failed to fill whole buffer");
}

TEST(BodySource, SystemErrorsPassThrough) {
    // A write-only descriptor refuses reads with EBADF.
    char path[] = "/tmp/tarnwick-http-XXXXXX";
    // mkostemp writes the chosen name into path, so the array must be writable, and the open below
    // uses the completed name.
    UniqueFd rw(::mkostemp(path, O_CLOEXEC));
    ASSERT_TRUE(rw);
    // The name must still exist here; after the unlink the file lives on through its open
    // descriptors.
    UniqueFd wo(::open(path, O_WRONLY | O_CLOEXEC));
    ::unlink(path);
    ASSERT_TRUE(wo);
    const BodySource src = BodySource::file_full(std::move(wo), 4, "");
    // The file is empty, but the recorded length of 4 lets 0..3 through the range check, so the
    // read reaches the system call.
    auto r = src.read_range(0, 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BodyIoError::os(EBADF));
    EXPECT_EQ(r.error().display(), os_error_text(EBADF));
}

TEST(BodySource, OwnsAndClosesItsDescriptor) {
    UniqueFd fd = temp_file_with("abc");
    // The number is noted before the move, since fd no longer holds it afterwards.
    const int raw = fd.get();
    ASSERT_TRUE(fd_is_open(raw));
    {
        BodySource a = BodySource::file_full(std::move(fd), 3, "text/plain");
        EXPECT_EQ(a.fd(), raw);
        BodySource b = std::move(a);  // the moved-from source closes nothing
        EXPECT_TRUE(fd_is_open(raw));
        EXPECT_EQ(b.fd(), raw);
        EXPECT_EQ(b.content_type(), "text/plain");
        EXPECT_EQ(b.kind(), BodySource::Kind::FileFull);
    }
    // Leaving the block destroyed b, the last owner, and that closed the descriptor.
    EXPECT_FALSE(fd_is_open(raw));
}

}  // namespace
}  // namespace tarnwick::http
