/*
 * Checks root opening, path resolution, child names, directory listing and body creation against a
 * real directory tree in the temporary directory. The Tree fixture builds that tree once and keeps
 * its paths in static members; its tests only read it, so they can run in any order. Most tests
 * walk a table of cases: they open a root with the case's flags, resolve a target, and compare a
 * short text from the describe helpers with the expected one. Around the whole run, an environment
 * compares the open descriptors before and after, so a descriptor that any test leaves open makes
 * the program fail even when the test itself passed.
 */
#include "staticfiles/secure_root.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/test_descriptors.hpp"
#include "staticfiles/mime.hpp"

namespace tarnwick::staticfiles {
namespace {


// Every descriptor opened by the tests of this program is closed again.
class DescriptorLeakCheck : public ::testing::Environment {
public:
    // GoogleTest sets up global environments before the first suite and tears them down after the
    // last one, so the two readings also enclose the descriptors opened while the tree is built.
    void SetUp() override { before_ = testing_fds::open_descriptors(); }
    void TearDown() override { EXPECT_EQ(testing_fds::open_descriptors(), before_) << "descriptors leaked"; }

private:
    std::size_t before_ = 0;
};
// The initialiser runs before main, which registers the environment before the tests start.
// GoogleTest takes ownership of the object and deletes it, so it must not be deleted here.
const auto* const kLeakCheck = ::testing::AddGlobalTestEnvironment(new DescriptorLeakCheck);

// The ASSERT macros return from the function they stand in, which is why this helper returns void.
// A failure is recorded, but the caller carries on with its next line.
void write_file(const std::string& path, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid()) << path;
    // write returns a signed count, -1 on failure, so the size is cast to the same type for the
    // comparison. Empty content writes 0 bytes and compares equal to 0.
    ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

// base/                    the temporary directory
//   outside.txt            a file outside the served root
//   outdir/                a directory outside it
//   rootlink -> root
//   root/                  the served root
//     a.txt  empty.txt  .hidden  \xFF.bin
//     sub/b.txt  sub/deeper/
//     .hdir/x.txt
//     link_in -> a.txt     link_dir -> sub     dotlink -> .hidden     x~1 -> .hidden
//     link_out -> ../outside.txt     link_out_dir -> ../outdir     dangling -> nope
//     fifo (named pipe)    sock (socket)
class Tree : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. A test that changed an entry would affect the
    // tests after it, because nothing is rebuilt in between.
    static void SetUpTestSuite() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/tarnwick-root-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        // The tests compare root_ directly with the canonical path a root stores. That only
        // matches when the path to the temporary directory has no symbolic link in it.
        root_ = base_ + "/root";
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((base_ + "/outdir").c_str(), 0755), 0);
        write_file(base_ + "/outside.txt", "secret");
        // mkdir creates one level at a time, so "/sub" has to come before "/sub/deeper".
        for (const char* d : {"/sub", "/sub/deeper", "/.hdir"}) ASSERT_EQ(::mkdir((root_ + d).c_str(), 0755), 0);
        write_file(root_ + "/a.txt", "0123456789");
        write_file(root_ + "/empty.txt", "");
        write_file(root_ + "/.hidden", "h");
        // The byte FF never occurs in valid UTF-8, which gives the listing test a name it cannot
        // show unchanged as text. The dot ends the hex escape, since it is not a hex digit.
        write_file(root_ + "/\xFF.bin", "x");
        write_file(root_ + "/sub/b.txt", "b");
        write_file(root_ + "/.hdir/x.txt", "x");
        // Each pair is in the argument order of symlink: target first, then the link's name.
        // Relative targets are read from the directory holding the link, so "../outside.txt" in
        // root/ means base/outside.txt. symlink does not check its target, so "nope" can stay
        // missing.
        const std::pair<const char*, const char*> links[] = {
            {"a.txt", "/link_in"},           {"sub", "/link_dir"},           {".hidden", "/dotlink"},
            {".hidden", "/x~1"},             {"../outside.txt", "/link_out"}, {"../outdir", "/link_out_dir"},
            {"nope", "/dangling"},
        };
        for (const auto& [target, name] : links) ASSERT_EQ(::symlink(target, (root_ + name).c_str()), 0);
        ASSERT_EQ(::symlink(root_.c_str(), (base_ + "/rootlink").c_str()), 0);
        ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
        // bind creates the socket's entry in the file system, and the entry stays after the
        // descriptor closes at the end of this function. That leaves the tests a socket file
        // without an open descriptor behind it.
        UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(sock.valid());
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sock_path = root_ + "/sock";
        // Strictly less than, because the copy below also takes the terminating NUL: a path of n
        // characters needs n + 1 bytes in sun_path.
        ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
        ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    // remove_all deletes symbolic links themselves and does not follow them, so link_out and
    // rootlink cannot lead the removal elsewhere.
    static void TearDownTestSuite() { std::filesystem::remove_all(base_); }

    // Uses EXPECT rather than ASSERT because an ASSERT cannot return from a function that yields a
    // value. The root comes back by value and owns its share of the descriptor.
    static SecureRoot open_root(StaticPolicy policy) {
        auto root = SecureRoot::open(root_, policy);
        EXPECT_TRUE(root.ok());
        return std::move(root).value();
    }

    // A short text for an outcome: "file a/b", "dir /sub", "denied symlink_denied",
    // "not_found", "error", or "parse dotfile_denied" for a refused target.
    static std::string describe(const ResolvedResource& r) {
        switch (r.kind()) {
            case ResolvedResource::Kind::File: {
                std::string out = "file";
                // The first component follows a space and later ones a slash, so {"sub", "b.txt"}
                // gives "file sub/b.txt".
                for (std::size_t i = 0; i < r.file()->components.size(); ++i)
                    out += (i ? "/" : " ") + r.file()->components[i];
                return out;
            }
            case ResolvedResource::Kind::Directory: {
                // Cuts the served root off the front, so root_ + "/sub" becomes "dir /sub" and the
                // root itself "dir /". With links followed the path is canonical, which is why
                // link_dir also reads "dir /sub".
                const std::string& p = r.directory()->path;
                return "dir " + (p == root_ ? std::string("/") : p.substr(root_.size()));
            }
            case ResolvedResource::Kind::NotFound: return "not_found";
            case ResolvedResource::Kind::Denied: return "denied " + std::string(r.denied()->code());
            case ResolvedResource::Kind::Error: return "error";
        }
        return "?";
    }
    // Keeps two refusals apart: "parse" is a target turned down before resolution, while "denied"
    // is a path that parsed and was refused by resolution.
    static std::string describe(const Result<ResolvedResource, PathErrorKind>& r) {
        return r.ok() ? describe(r.value()) : "parse " + std::string(r.error().code());
    }
    // open_target's outcome in the same words, checked against resolve_target's:
    // a regular file comes opened (the same file, the same content type)
    // instead of resolved, anything else as resolve_target gives it.
    static std::string describe_opened(const SecureRoot& root, std::string_view target) {
        const auto opened = root.open_target(target);
        auto resolved = root.resolve_target(target);
        if (!opened.ok()) return "parse " + std::string(opened.error().code());
        const auto* file = std::get_if<OpenedFile>(&opened.value());
        if (!file) return describe(std::get<ResolvedResource>(opened.value()));
        // An opened file is only right if the separate resolution found a regular file too, and
        // the check also guards the dereference below.
        if (!resolved.ok() || !resolved->file()) return "file opened where resolution found none";
        const ResolvedFile& expected = *resolved->file();
        // An inode number is unique only within one device, so both numbers must match to show
        // that the two descriptors name the same file.
        if (file->status.st_ino != expected.status.st_ino || file->status.st_dev != expected.status.st_dev)
            return "another file opened";
        if (file->content_type != expected.content_type()) return "content type " + std::string(file->content_type);
        // Opening a named pipe for reading without O_NONBLOCK waits for a writer, so the flag has
        // to be there at the open, before the file's type is known. A regular file still carries
        // it afterwards.
        EXPECT_NE(::fcntl(file->fd.get(), F_GETFL) & O_NONBLOCK, 0);
        // An OpenedFile has no components, so the text is taken from the resolved twin that was
        // just matched with it.
        return describe(resolved);
    }

    static inline std::string base_;
    static inline std::string root_;
};

// The table runs the no-follow walk first, then canonicalisation. "/sub/%62.txt?%zz" finds
// sub/b.txt: %62 is "b", and the malformed escape lies in the query, which is not part of the
// path. Without following, a link is denied wherever it points, even when it dangles; with
// following, a dangling link is simply not found. A file reached through a link keeps the
// requested components, "link_dir/b.txt". dotlink and x~1 both point to .hidden, yet only x~1 is
// denied while dot-files are refused.
TEST_F(Tree, ResolveTargetInBothStrategies) {
    struct Case {
        std::string_view target;
        bool follow, dotfiles;
        std::string expected;
    } cases[] = {
        {"/", false, false, "dir /"},
        {"/a.txt", false, false, "file a.txt"},
        {"/sub", false, false, "dir /sub"},
        {"/sub/", false, false, "dir /sub"},
        {"/sub/b.txt", false, false, "file sub/b.txt"},
        {"/sub//b.txt?x", false, false, "file sub/b.txt"},
        {"/sub/%62.txt?%zz", false, false, "file sub/b.txt"},
        {"/sub/deeper", false, false, "dir /sub/deeper"},
        {"/a.txt/", false, false, "file a.txt"},
        {"/link_in", false, false, "denied symlink_denied"},
        {"/link_dir/b.txt", false, false, "denied symlink_denied"},
        {"/link_out", false, false, "denied symlink_denied"},
        {"/dangling", false, false, "denied symlink_denied"},
        {"/a.txt/x", false, false, "not_found"},
        {"/missing", false, false, "not_found"},
        {"/fifo", false, false, "not_found"},
        {"/sock", false, false, "not_found"},
        {"/.hidden", false, false, "parse dotfile_denied"},
        {"/.hidden", false, true, "file .hidden"},
        {"/.hdir/x.txt", false, true, "file .hdir/x.txt"},
        {"/../a.txt", false, false, "parse traversal_denied"},
        {"/%2e%2e/a.txt", false, false, "parse traversal_denied"},
        {"/", true, false, "dir /"},
        {"/a.txt", true, false, "file a.txt"},
        {"/link_in", true, false, "file link_in"},
        {"/link_dir", true, false, "dir /sub"},
        {"/link_dir/b.txt", true, false, "file link_dir/b.txt"},
        {"/dotlink", true, false, "file dotlink"},
        {"/x~1", true, false, "denied dotfile_denied"},
        {"/x~1", true, true, "file x~1"},
        {"/link_out", true, false, "denied root_escape_denied"},
        {"/link_out_dir", true, false, "denied root_escape_denied"},
        {"/dangling", true, false, "not_found"},
        {"/missing", true, false, "not_found"},
        {"/a.txt/x", true, false, "not_found"},
        {"/fifo", true, false, "not_found"},
        {"/sock", true, false, "not_found"},
        {"/.hidden", true, false, "parse dotfile_denied"},
    };
    for (const auto& c : cases) {
        // Flags that are not named keep their defaults. The policy is fixed when a root is opened,
        // so each case opens its own.
        const SecureRoot root = open_root({.follow_symlinks = c.follow, .allow_dotfiles = c.dotfiles});
        EXPECT_EQ(describe(root.resolve_target(c.target)), c.expected)
            << c.target << " follow=" << c.follow << " dotfiles=" << c.dotfiles;
        EXPECT_EQ(describe_opened(root, c.target), c.expected)
            << "opened " << c.target << " follow=" << c.follow << " dotfiles=" << c.dotfiles;
    }
}

TEST_F(Tree, WalkRechecksDotfilesAndIgnoresPathFlag) {
    // A parsed path that let a dot-file through is still refused by the walk
    // under a root that does not allow dot-files, in both strategies.
    const StaticPath path{"/.hidden", {".hidden"}, true, true};
    // The path is a const lvalue, so resolve takes the copying overload and the same components
    // serve all four resolutions.
    for (bool follow : {false, true}) {
        EXPECT_EQ(describe(open_root({.follow_symlinks = follow}).resolve(path)), "denied dotfile_denied");
        EXPECT_EQ(describe(open_root({.follow_symlinks = follow, .allow_dotfiles = true}).resolve(path)),
                  "file .hidden");
    }
}

TEST_F(Tree, OpenedDescriptorsAreOwnedAndFlagged) {
    // Declared outside the block so that it outlives the root; NotFound is only a starting value.
    ResolvedResource dir = ResolvedResource::NotFound{};
    {
        const SecureRoot root = open_root({});
        dir = std::move(root.resolve_target("/")).value();
        auto file = std::move(root.resolve_target("/a.txt")).value();
        ASSERT_NE(file.file(), nullptr);
        const int fd = file.file()->fd.get();
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(file.file()->status.st_size, 10);
        EXPECT_TRUE(S_ISREG(file.file()->status.st_mode));
        EXPECT_NE(::fcntl(root.dir_fd(), F_GETFD) & FD_CLOEXEC, 0);
    }
    // The root is gone; its duplicate still names the directory.
    ASSERT_NE(dir.directory(), nullptr);
    // Numbers 0, 1 and 2 belong to the standard streams, so the directory's descriptor must lie
    // above them.
    EXPECT_GE(dir.directory()->fd.get(), 3);
    EXPECT_TRUE(dir.directory()->components.empty());
    EXPECT_EQ(dir.directory()->path, root_);
    struct stat st {};
    // A successful fstat shows that closing the root's descriptor left this one usable, because
    // each duplicate is closed separately.
    ASSERT_EQ(::fstat(dir.directory()->fd.get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Close-on-exec belongs to the single descriptor and a plain dup clears it, so the root's own
    // flag checked above proves nothing about the duplicate.
    EXPECT_NE(::fcntl(dir.directory()->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(Tree, OpenRoot) {
    // Through a link: accepted and stored canonical; copies share the descriptor.
    const auto linked = SecureRoot::open(base_ + "/rootlink/", {});
    ASSERT_TRUE(linked.ok());
    EXPECT_EQ(linked->root_path(), root_);
    const SecureRoot copy = linked.value();
    EXPECT_EQ(copy.dir_fd(), linked->dir_fd());

    // The parent step, the repeated name and the final dot all vanish in the canonical path, which
    // leaves root_ + "/sub".
    const auto relative = fs::open_root_dir(root_ + "/sub/../sub/.");
    ASSERT_TRUE(relative.ok());
    EXPECT_EQ(relative->path, root_ + "/sub");

    // The last path holds a NUL after "/sub". Passed on as a C string it would end there and open
    // the existing directory sub, so it must fail with EINVAL instead. The NUL is added as a
    // one-character string because a literal would stop at it.
    struct Case {
        std::string path;
        std::string display;
    } cases[] = {
        {root_ + "/a.txt", "root path is not a directory"},
        {root_ + "/missing", "No such file or directory (os error 2)"},
        {root_ + "/sub" + std::string(1, '\0') + "x", "Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        const auto r = SecureRoot::open(c.path, {});
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error().display(), c.display) << c.path;
    }
    EXPECT_EQ(FsError::root_not_a_directory().code, ENOTDIR);
}

TEST(ChildName, Checks) {
    // Names with a NUL are given an explicit length, since a view built from a literal would end
    // at it. "a/" followed by a NUL reports the separator, which shows that "/" is tested before
    // NUL. The bytes C2 85 encode a control character above ASCII and pass, while 01 and 7F are
    // refused. Encoded dots are refused as the dots they stand for, but "%zz" is no escape and is
    // an ordinary name. One letter before a colon counts as a prefix, two as an alternate stream.
    struct Case {
        std::string_view name;
        bool deny_dotfiles, reject_backslash;
        std::optional<PathErrorKind::Value> kind;
    } cases[] = {
        {"a.txt", true, true, std::nullopt},
        {"", true, true, PathErrorKind::EmptyPath},
        {".", false, true, PathErrorKind::CurrentComponent},
        {"..", false, true, PathErrorKind::TraversalDenied},
        {"a/b", true, true, PathErrorKind::SeparatorAmbiguity},
        {std::string_view("a/\0", 3), true, true, PathErrorKind::SeparatorAmbiguity},
        {std::string_view("a\0b", 3), true, true, PathErrorKind::NulByte},
        {"a\x01", true, true, PathErrorKind::ControlCharacter},
        {"a\x7F", true, true, PathErrorKind::ControlCharacter},
        {"\xC2\x85", true, true, std::nullopt},
        {"a\\b", true, true, PathErrorKind::SeparatorAmbiguity},
        {"a\\b", true, false, std::nullopt},
        {".env", true, true, PathErrorKind::DotfileDenied},
        {".env", false, true, std::nullopt},
        {"%2e%2e", true, true, PathErrorKind::TraversalDenied},
        {"%2E", true, true, PathErrorKind::CurrentComponent},
        {"%zz", true, true, std::nullopt},
        {"con.txt", true, true, PathErrorKind::WindowsReservedNameDenied},
        {"c:x", true, true, PathErrorKind::WindowsPrefixDenied},
        {"ab:c", true, true, PathErrorKind::WindowsAlternateStreamDenied},
    };
    for (const auto& c : cases) {
        const auto r = fs::check_child_name(c.name, c.deny_dotfiles, c.reject_backslash);
        if (c.kind) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().value(), *c.kind) << c.name;
        } else {
            EXPECT_TRUE(r.ok()) << c.name;
        }
    }
}

TEST_F(Tree, ResolveChild) {
    // A refused name arrives here as "denied", not "parse", because resolve_child has no separate
    // parse error. A child's components extend those of its directory, so b.txt under /sub/ gives
    // "sub/b.txt". The name "sub/b.txt" is refused although that file exists, as a child must be a
    // single segment.
    struct Case {
        std::string_view dir, name;
        bool follow, dotfiles;
        std::string expected;
    } cases[] = {
        {"/", "a.txt", false, false, "file a.txt"},
        {"/", "sub", false, false, "dir /sub"},
        {"/sub/", "b.txt", false, false, "file sub/b.txt"},
        {"/sub/", "deeper", false, false, "dir /sub/deeper"},
        {"/", "link_in", false, false, "denied symlink_denied"},
        {"/", "link_in", true, false, "file link_in"},
        {"/", "link_out", true, false, "denied root_escape_denied"},
        {"/", ".hidden", false, false, "denied dotfile_denied"},
        {"/", ".hidden", false, true, "file .hidden"},
        {"/", "..", false, false, "denied traversal_denied"},
        {"/", "sub/b.txt", false, false, "denied separator_ambiguity"},
        {"/", "", false, false, "denied empty_path"},
        {"/", "aux", false, false, "denied windows_reserved_name_denied"},
        {"/", "missing", false, false, "not_found"},
        {"/", "fifo", false, false, "not_found"},
        {"/", "sock", true, false, "not_found"},
    };
    for (const auto& c : cases) {
        const SecureRoot root = open_root({.follow_symlinks = c.follow, .allow_dotfiles = c.dotfiles});
        auto dir = std::move(root.resolve_target(c.dir)).value();
        ASSERT_NE(dir.directory(), nullptr) << c.dir;
        EXPECT_EQ(describe(dir.directory()->resolve_child(c.name, root)), c.expected)
            << c.dir << " " << c.name << " follow=" << c.follow;
    }
}

TEST(DeniedReasonValues, CodesMessagesAndValues) {
    // The three kinds with reasons of their own turn into 17, 18 and 19 and so equal the named
    // constructors' results. Other kinds keep their number, such as 8 for traversal and 0 for an
    // empty path.
    struct Case {
        DeniedReason reason;
        std::uint8_t value;
        std::string_view code, message;
    } cases[] = {
        {DeniedReason::symlink(), 17, "symlink_denied", "symlink denied"},
        {DeniedReason::dotfile(), 18, "dotfile_denied", "dotfile denied"},
        {DeniedReason::root_escape(), 19, "root_escape_denied", "root escape denied"},
        {DeniedReason::from_kind(PathErrorKind::SymlinkDenied), 17, "symlink_denied", "symlink denied"},
        {DeniedReason::from_kind(PathErrorKind::DotfileDenied), 18, "dotfile_denied", "dotfile denied"},
        {DeniedReason::from_kind(PathErrorKind::RootEscapeDenied), 19, "root_escape_denied", "root escape denied"},
        {DeniedReason::from_kind(PathErrorKind::TraversalDenied), 8, "traversal_denied", "parent component (..)"},
        {DeniedReason::from_kind(PathErrorKind::EmptyPath), 0, "empty_path", "empty path"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reason.value(), c.value);
        EXPECT_EQ(c.reason.code(), c.code);
        EXPECT_EQ(c.reason.message(), c.message);
        EXPECT_EQ(DeniedReason::from_value(c.value), c.reason);
    }
    EXPECT_FALSE(DeniedReason::from_value(11));  // dotfile_denied travels as Dotfile
    // 19 is the highest reason, so 20 is the first number past the range.
    EXPECT_FALSE(DeniedReason::from_value(20));
    EXPECT_EQ(display(BodyPlanError::InvalidByteRange), "invalid byte range");
    EXPECT_EQ(display(BodyPlanError::ResolvedFileAlreadyConsumed), "resolved file already consumed");
}

// Marks directories with a slash and keeps the order of the entries, so comparing the result also
// checks the sorting.
std::vector<std::string> names(const std::vector<ListingEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
    return out;
}

TEST_F(Tree, ListInBothStrategies) {
    using V = std::vector<std::string>;
    // The bytes EF BF BD are the UTF-8 form of the replacement character U+FFFD, which stands in
    // the listing for the byte FF of the file's real name.
    const std::string bad_name = "\xEF\xBF\xBD.bin";
    // Without following, the root's seven links are left out and six names remain; with following
    // there are 13. Links carry no slash, even link_dir, because they are listed as
    // non-directories. dotlink appears although dot-files are off, since only the entry's own name
    // counts. Sorting by bytes puts "." before letters and the non-ASCII name last.
    struct Case {
        bool follow, dotfiles;
        V expected;
    } cases[] = {
        {false, false, {"a.txt", "empty.txt", "fifo", "sock", "sub/", bad_name}},
        {false, true, {".hdir/", ".hidden", "a.txt", "empty.txt", "fifo", "sock", "sub/", bad_name}},
        {true,
         false,
         {"a.txt", "dangling", "dotlink", "empty.txt", "fifo", "link_dir", "link_in", "link_out", "link_out_dir",
          "sock", "sub/", "x~1", bad_name}},
    };
    for (const auto& c : cases) {
        const SecureRoot root = open_root({.follow_symlinks = c.follow, .allow_dotfiles = c.dotfiles});
        auto dir = std::move(root.resolve_target("/")).value();
        ASSERT_NE(dir.directory(), nullptr);
        // Duplicated descriptors share one read position, so a listing that simply read on through
        // a duplicate would come back empty on the second pass.
        for (int pass = 0; pass < 2; ++pass) {  // reading never exhausts the resolved descriptor
            const auto listed = dir.directory()->list(1000, c.follow, c.dotfiles);
            ASSERT_TRUE(listed.ok());
            EXPECT_EQ(names(listed.value()), c.expected) << "follow=" << c.follow << " dotfiles=" << c.dotfiles;
        }
    }
}

TEST_F(Tree, ListStopsAtTheBound) {
    const SecureRoot root = open_root({});
    auto dir = std::move(root.resolve_target("/sub/")).value();
    ASSERT_NE(dir.directory(), nullptr);
    EXPECT_EQ(names(dir.directory()->list(10, false, false).value()), (std::vector<std::string>{"b.txt", "deeper/"}));
    // Only the size is checked: reading stops before the sort, so which of the two entries is kept
    // depends on the order the file system returns them.
    EXPECT_EQ(dir.directory()->list(1, false, false)->size(), 1u);
    EXPECT_TRUE(dir.directory()->list(0, false, false)->empty());
}

TEST_F(Tree, IntoBody) {
    const SecureRoot root = open_root({});
    // Both ends of a range are inclusive, so 0 to 9 covers all 10 bytes and 3 to 4 yields "34",
    // while 0 to 10 ends one past the last byte. An end of UINT64_MAX must be refused as well:
    // adding 1 to it to get a length would wrap to 0.
    struct Case {
        PlanBody body;
        std::optional<http::BodySource::Kind> kind;  // none: InvalidByteRange
        std::string content;
    } cases[] = {
        {PlanBody::FileFull{}, http::BodySource::Kind::FileFull, "0123456789"},
        {PlanBody::FileRange{0, 9}, http::BodySource::Kind::FileRange, "0123456789"},
        {PlanBody::FileRange{3, 4}, http::BodySource::Kind::FileRange, "34"},
        {PlanBody::FileRange{0, 10}, std::nullopt, ""},
        {PlanBody::FileRange{5, 4}, std::nullopt, ""},
        {PlanBody::FileRange{0, UINT64_MAX}, std::nullopt, ""},
        {PlanBody::Empty{}, http::BodySource::Kind::Empty, ""},
        {PlanBody::Bytes{"page"}, http::BodySource::Kind::Bytes, "page"},
    };
    for (const auto& c : cases) {
        // into_body uses up the resolved file, so every case resolves the target again.
        auto resolved = std::move(root.resolve_target("/a.txt")).value();
        ASSERT_NE(resolved.file(), nullptr);
        // Only the number is noted here; the resolved file still owns the descriptor. It is needed
        // later to tell whether the descriptor was moved or closed.
        const int fd = resolved.file()->fd.get();
        ResponsePlan plan;
        plan.body = c.body;
        auto body = std::move(*resolved.file()).into_body(plan);
        if (!c.kind) {
            ASSERT_FALSE(body.ok());
            EXPECT_EQ(body.error(), BodyPlanError::InvalidByteRange);
            // fcntl fails on a closed descriptor. The check works only while nothing opens another
            // descriptor in between, because the system hands out the lowest free number again.
            EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor left open";
            continue;
        }
        ASSERT_TRUE(body.ok());
        EXPECT_EQ(body->kind(), *c.kind);
        EXPECT_EQ(body->read_all().value(), c.content);
        if (body->is_file()) {
            // The same number shows that the descriptor itself was moved into the body and not
            // duplicated.
            EXPECT_EQ(body->fd(), fd);
            // This is the length of the whole file, so it stays 10 even when a range selects fewer
            // bytes.
            EXPECT_EQ(body->file_length(), 10u);
            EXPECT_EQ(body->content_type(), mime::content_type_for_path("a.txt"));
        } else {
            EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor left open";
        }
    }
}

}  // namespace
}  // namespace tarnwick::staticfiles
