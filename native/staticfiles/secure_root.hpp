// The served directory and confined resolution inside it.
//
// A SecureRoot holds the canonical path of the served directory and a
// descriptor opened on it once. Resolution never hands a request path to the
// file system as a whole: every open is relative to a directory descriptor,
// one component at a time, without following symbolic links, so neither ".."
// tricks nor a link planted (or swapped in) inside the root reach anything
// outside it. With follow_symlinks on, the path is first canonicalised and
// must stay under the root; the canonical path is then opened the same
// no-follow way from the root's descriptor, and the opened descriptor's own
// status decides what it is.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "http/body_source.hpp"
#include "staticfiles/listing.hpp"
#include "staticfiles/path_policy.hpp"
#include "staticfiles/planner.hpp"
#include "staticfiles/static_path.hpp"

namespace tarnwick::staticfiles {

// The flags of a served root.
struct StaticPolicy {
    bool directory_listing = false;  // a directory without an index page may be listed
    bool follow_symlinks = false;    // resolve by canonicalisation instead of the no-follow walk
    bool allow_dotfiles = false;     // components and child names may begin with "."
    bool etag = true;                // entity tags may be sent
    bool last_modified = true;       // last-modified dates may be sent
    friend bool operator==(const StaticPolicy&, const StaticPolicy&) = default;
};

// A file-system failure: an OS error number, optionally with a fixed text of
// our own that replaces the system's description.
struct FsError {
    int code = 0;              // errno value; ENOTDIR for a root that is not a directory
    std::string_view message;  // empty: the system's description is shown

    static FsError os(int errno_value) noexcept { return {errno_value, {}}; }
    static FsError last() noexcept;
    static FsError root_not_a_directory() noexcept;

    // The fixed text, or "{strerror} (os error {N})".
    std::string display() const;
    // Out of descriptors or kernel memory: a passing shortage, not a fact about the path.
    bool is_exhaustion() const noexcept;
    friend bool operator==(const FsError&, const FsError&) = default;
};

// Why resolution refused a path, stored in one byte: a path error kind
// (0 to 16, never symlink_denied, dotfile_denied or root_escape_denied),
// Symlink (17), Dotfile (18) or RootEscape (19).
class DeniedReason {
public:
    enum class Tag : std::uint8_t { Path, Symlink, Dotfile, RootEscape };

    static constexpr DeniedReason symlink() noexcept { return DeniedReason(kSymlink); }
    static constexpr DeniedReason dotfile() noexcept { return DeniedReason(kDotfile); }
    static constexpr DeniedReason root_escape() noexcept { return DeniedReason(kRootEscape); }
    // A path error kind; the three kinds with reasons of their own become them.
    static constexpr DeniedReason from_kind(PathErrorKind kind) noexcept {
        switch (kind.value()) {
            case PathErrorKind::SymlinkDenied: return symlink();
            case PathErrorKind::DotfileDenied: return dotfile();
            case PathErrorKind::RootEscapeDenied: return root_escape();
            default: return DeniedReason(kind.value());
        }
    }
    // The reason stored as value v; none for a number that is no reason.
    static std::optional<DeniedReason> from_value(std::uint8_t v) noexcept;

    constexpr std::uint8_t value() const noexcept { return value_; }
    Tag tag() const noexcept;
    // The kind of a Path reason; none for the other three.
    std::optional<PathErrorKind> path_kind() const noexcept;
    // "symlink_denied", "dotfile_denied", "root_escape_denied" or the kind's code.
    std::string_view code() const noexcept;
    // "symlink denied", "dotfile denied", "root escape denied" or the kind's message.
    std::string_view message() const noexcept;
    std::string_view display() const noexcept { return message(); }

    friend constexpr bool operator==(DeniedReason, DeniedReason) = default;

private:
    static constexpr std::uint8_t kSymlink = 17;
    static constexpr std::uint8_t kDotfile = 18;
    static constexpr std::uint8_t kRootEscape = 19;
    constexpr explicit DeniedReason(std::uint8_t v) noexcept : value_(v) {}
    std::uint8_t value_;
};

enum class BodyPlanError : std::uint8_t {
    InvalidByteRange = 0,
    ResolvedFileAlreadyConsumed = 1,
};
// "invalid byte range", "resolved file already consumed".
std::string_view display(BodyPlanError e) noexcept;

class SecureRoot;
class ResolvedResource;

// A regular file opened for a response: what a response needs of it.
struct OpenedFile {
    UniqueFd fd;                     // read-only, close-on-exec
    struct stat status {};           // status of the opened descriptor
    std::string_view content_type;   // by the file name's extension, from the static type table

    // The body source for a planned body; the descriptor moves into a file
    // source and is closed for any other outcome. A range that does not lie
    // inside the file fails with InvalidByteRange.
    Result<http::BodySource, BodyPlanError> into_body(const PlanBody& body) &&;
};

// A regular file found by resolution.
struct ResolvedFile {
    std::vector<std::string> components;  // the components that led to it
    struct stat status {};                // status of the opened descriptor
    UniqueFd fd;                          // read-only, close-on-exec

    // Content type by the last component's extension.
    std::string_view content_type() const noexcept;
    // The body source for a plan; the descriptor moves into a file source
    // and is closed for any other outcome. A range that does not lie inside
    // the file fails with InvalidByteRange.
    Result<http::BodySource, BodyPlanError> into_body(const ResponsePlan& plan) &&;
    Result<http::BodySource, BodyPlanError> into_body(const PlanBody& body) &&;
    // The descriptor, status and content type, without the components.
    OpenedFile opened() &&;
};

// A directory found by resolution.
struct ResolvedDirectory {
    // The root path joined with the components, or under follow_symlinks the
    // canonical path of the directory.
    std::string path;
    std::vector<std::string> components;
    UniqueFd fd;  // the open directory

    // One child name checked as a path segment under the root's policy and
    // resolved relative to this directory.
    ResolvedResource resolve_child(std::string_view name, const SecureRoot& root) const;

    // The entries, read through a fresh descriptor of this directory: "."
    // and ".." never, dot-files only with allow_dotfiles, symbolic links only
    // with follow_symlinks (as non-directories). Reading stops once
    // max_entries entries are kept (0 reads nothing); the kept entries are
    // sorted by name bytes.
    Result<std::vector<ListingEntry>, FsError> list(std::size_t max_entries, bool follow_symlinks,
                                                    bool allow_dotfiles) const;
};

// The outcome of a resolution; every descriptor in it is owned.
class ResolvedResource {
public:
    struct NotFound {
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    enum class Kind : std::uint8_t { File, Directory, NotFound, Denied, Error };
    // Error carries the failure to duplicate the root's own descriptor, or
    // an open or status read on the way that ran out of descriptors or
    // memory (FsError::is_exhaustion); other failures on the way are NotFound.
    using Value = std::variant<ResolvedFile, ResolvedDirectory, NotFound, DeniedReason, FsError>;

    ResolvedResource(ResolvedFile f) : value(std::move(f)) {}
    ResolvedResource(ResolvedDirectory d) : value(std::move(d)) {}
    ResolvedResource(NotFound n) : value(n) {}
    ResolvedResource(DeniedReason r) : value(r) {}
    ResolvedResource(FsError e) : value(e) {}

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    ResolvedFile* file() noexcept { return std::get_if<ResolvedFile>(&value); }
    const ResolvedFile* file() const noexcept { return std::get_if<ResolvedFile>(&value); }
    ResolvedDirectory* directory() noexcept { return std::get_if<ResolvedDirectory>(&value); }
    const ResolvedDirectory* directory() const noexcept { return std::get_if<ResolvedDirectory>(&value); }
    std::optional<DeniedReason> denied() const noexcept;
    const FsError* error() const noexcept { return std::get_if<FsError>(&value); }

    Value value;
};

namespace fs {

struct RootDir {
    std::string path;  // canonical, absolute
    UniqueFd fd;       // read-only, directory-only, no-follow, close-on-exec
};

// Canonicalises the path, requires a directory ("root path is not a
// directory") and opens it.
Result<RootDir, FsError> open_root_dir(std::string_view path);

// One name as a path segment: empty, ".", "..", "/", NUL, control
// characters, then backslash (when refused), leading dot (when denied),
// encoded dots and the Windows name rules.
Result<void, PathErrorKind> check_child_name(std::string_view name, bool deny_dotfiles, bool reject_backslash);

// Resolution with symbolic links allowed inside the root: the joined path is
// canonicalised and must stay under root_path (compared element by
// element); it is then opened without following links, component by
// component from root_fd (the descriptor of root_path).
ResolvedResource resolve_following_symlinks(int root_fd, std::string_view root_path,
                                            std::span<const std::string> components, bool allow_dotfiles,
                                            bool reject_backslash);

}  // namespace fs

// A served directory; copies share the path and the descriptor, which is
// closed when the last copy ends.
class SecureRoot {
public:
    static Result<SecureRoot, FsError> open(std::string_view path, StaticPolicy policy);

    // Parses the path part of a request target (the root's allow_dotfiles,
    // backslashes refused) and resolves it.
    Result<ResolvedResource, PathErrorKind> resolve_target(std::string_view target) const;
    // What a response to a target needs: a regular file as an OpenedFile,
    // found without keeping its components; anything else as resolve_target
    // gives it.
    using TargetOutcome = std::variant<OpenedFile, ResolvedResource>;
    Result<TargetOutcome, PathErrorKind> open_target(std::string_view target) const;
    // Resolves parsed components under the root's policy.
    ResolvedResource resolve(const StaticPath& path) const;
    // The same, taking the components over instead of copying them.
    ResolvedResource resolve(StaticPath&& path) const;

    const std::string& root_path() const noexcept { return shared_->root_path; }
    int dir_fd() const noexcept { return shared_->dir_fd.get(); }
    const StaticPolicy& policy() const noexcept { return policy_; }

private:
    struct Shared {
        std::string root_path;
        UniqueFd dir_fd;
    };
    SecureRoot(std::shared_ptr<const Shared> shared, StaticPolicy policy)
        : shared_(std::move(shared)), policy_(policy) {}

    std::shared_ptr<const Shared> shared_;
    StaticPolicy policy_;
};

}  // namespace tarnwick::staticfiles
