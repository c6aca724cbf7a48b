#include "staticfiles/secure_root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/ascii.hpp"
#include "base/io_error.hpp"
#include "staticfiles/decode.hpp"
#include "staticfiles/mime.hpp"

namespace tarnwick::staticfiles {

// ---------------------------------------------------------------- errors

FsError FsError::last() noexcept { return os(errno); }

FsError FsError::root_not_a_directory() noexcept { return {ENOTDIR, "root path is not a directory"}; }

std::string FsError::display() const { return message.empty() ? os_error_text(code) : std::string(message); }

bool FsError::is_exhaustion() const noexcept { return code == EMFILE || code == ENFILE || code == ENOMEM; }

std::optional<DeniedReason> DeniedReason::from_value(std::uint8_t v) noexcept {
    if (v > kRootEscape) return std::nullopt;
    if (v < PathErrorKind::kCount) {
        const PathErrorKind kind = static_cast<PathErrorKind::Value>(v);
        // Those three kinds travel as reasons of their own.
        if (from_kind(kind).tag() != Tag::Path) return std::nullopt;
    }
    return DeniedReason(v);
}

DeniedReason::Tag DeniedReason::tag() const noexcept {
    switch (value_) {
        case kSymlink: return Tag::Symlink;
        case kDotfile: return Tag::Dotfile;
        case kRootEscape: return Tag::RootEscape;
        default: return Tag::Path;
    }
}

std::optional<PathErrorKind> DeniedReason::path_kind() const noexcept {
    if (tag() != Tag::Path) return std::nullopt;
    return PathErrorKind(static_cast<PathErrorKind::Value>(value_));
}

std::string_view DeniedReason::code() const noexcept {
    switch (tag()) {
        case Tag::Symlink: return "symlink_denied";
        case Tag::Dotfile: return "dotfile_denied";
        case Tag::RootEscape: return "root_escape_denied";
        case Tag::Path: break;
    }
    return path_kind()->code();
}

std::string_view DeniedReason::message() const noexcept {
    switch (tag()) {
        case Tag::Symlink: return "symlink denied";
        case Tag::Dotfile: return "dotfile denied";
        case Tag::RootEscape: return "root escape denied";
        case Tag::Path: break;
    }
    return path_kind()->message();
}

std::string_view display(BodyPlanError e) noexcept {
    switch (e) {
        case BodyPlanError::InvalidByteRange: return "invalid byte range";
        case BodyPlanError::ResolvedFileAlreadyConsumed: return "resolved file already consumed";
    }
    return "invalid byte range";
}

std::optional<DeniedReason> ResolvedResource::denied() const noexcept {
    if (const auto* r = std::get_if<DeniedReason>(&value)) return *r;
    return std::nullopt;
}

namespace {

// ---------------------------------------------------------------- paths

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kLastFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool has_nul(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

std::string join_path(std::string_view base, std::span<const std::string> components) {
    std::string out(base);
    for (const auto& c : components) {
        if (out.empty() || out.back() != '/') out.push_back('/');
        out += c;
    }
    return out;
}

// realpath(3); the errno value on failure.
Result<std::string, int> canonicalize(std::string_view path) {
    if (has_nul(path)) return Err{EINVAL};
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
    if (!resolved) return Err{errno};
    return std::string(resolved.get());
}

// Whether path lies at or under root, element by element ("/srv/a" is not
// under "/srv/ab"). Both are canonical: absolute, no trailing "/" but "/".
bool under_root(std::string_view path, std::string_view root) noexcept {
    if (path.substr(0, root.size()) != root) return false;
    if (path.size() == root.size() || root == "/") return true;
    return path[root.size()] == '/';
}

// The elements of a canonical path below its canonical root.
std::vector<std::string> relative_elements(std::string_view path, std::string_view root) {
    return decode::split_components(path.substr(root == "/" ? 0 : root.size()));
}

std::string_view last_element(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct CloseDir {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// A "~" directly followed by a digit: possibly a short-name alias of another entry.
bool has_short_name_marker(std::string_view name) noexcept {
    for (std::size_t i = 0; i + 1 < name.size(); ++i)
        if (name[i] == '~' && ascii::is_digit(ascii::byte(name[i + 1]))) return true;
    return false;
}

// ---------------------------------------------------------------- walking

// A descriptor and its status. The status is left for fstat to fill: it
// is read only once fstat succeeded, so it is not cleared first.
struct Opened {
    UniqueFd fd;
    struct stat status;
};

// The outcome of a failed open or status read on the way: a shortage of
// descriptors or memory is reported as such; anything else is not found.
ResolvedResource lookup_failure(int errno_value) {
    const FsError error = FsError::os(errno_value);
    if (error.is_exhaustion()) return error;
    return ResolvedResource::NotFound{};
}

// A name NUL-terminated for the system calls: a string's own text, or a
// view's bytes copied (on the stack when the name is short).
class CName {
public:
    explicit CName(const std::string& name) noexcept : text_(name.c_str()) {}
    explicit CName(std::string_view name) {
        if (name.size() < small_.size()) {
            std::copy(name.begin(), name.end(), small_.begin());
            small_[name.size()] = '\0';
            text_ = small_.data();
        } else {
            long_.assign(name);
            text_ = long_.c_str();
        }
    }
    CName(const CName&) = delete;
    CName& operator=(const CName&) = delete;

    const char* c_str() const noexcept { return text_; }

private:
    std::array<char, 256> small_;
    std::string long_;
    const char* text_ = nullptr;
};

// Opens names one by one beneath start_fd without ever following a link:
// intermediate names as directories, the last one non-blocking and without
// acquiring a terminal. A link met on the way is denied with link_denied,
// or not found without one. Names is a range of strings or of views. On
// success the last descriptor and its status are left in fd and status
// (the caller's own, so they are not moved out again); else the outcome.
template <class Names>
std::optional<ResolvedResource> walk_into(int start_fd, const Names& names, bool deny_dotfiles,
                                          std::optional<DeniedReason> link_denied, UniqueFd& fd,
                                          struct stat& status) {
    const auto on_link = [&]() -> ResolvedResource {
        if (link_denied) return *link_denied;
        return ResolvedResource::NotFound{};
    };
    UniqueFd current;
    int dir = start_fd;
    const auto end = std::end(names);
    for (auto it = std::begin(names); it != end;) {
        const auto& name = *it;
        const bool last = ++it == end;
        if (deny_dotfiles && !std::empty(name) && name.front() == '.')
            return ResolvedResource(DeniedReason::dotfile());
        const CName c_name(name);
        struct stat st;  // read only once fstatat filled it
        if (::fstatat(dir, c_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return lookup_failure(errno);
        if (S_ISLNK(st.st_mode)) return on_link();
        if (last && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ResolvedResource::NotFound{};
        UniqueFd next(::openat(dir, c_name.c_str(), last ? kLastFlags : kDirFlags));
        if (!next) {
            // A no-follow open that met a link swapped in after the status read.
            if (errno == ELOOP || errno == EMLINK) return on_link();
            return lookup_failure(errno);
        }
        if (last) {
            fd = std::move(next);
            if (::fstat(fd.get(), &status) != 0) return ResolvedResource::NotFound{};
            return std::nullopt;
        }
        current = std::move(next);
        dir = current.get();
    }
    // No names: a fresh descriptor of the start directory itself.
    fd.reset(::openat(start_fd, ".", kDirFlags));
    if (!fd) return lookup_failure(errno);
    if (::fstat(fd.get(), &status) != 0) return ResolvedResource::NotFound{};
    return std::nullopt;
}

// walk_into, with the descriptor and status returned.
template <class Names>
std::variant<Opened, ResolvedResource> walk_beneath(int start_fd, const Names& names, bool deny_dotfiles,
                                                    std::optional<DeniedReason> link_denied) {
    Opened out;
    if (auto failed = walk_into(start_fd, names, deny_dotfiles, link_denied, out.fd, out.status))
        return std::move(*failed);
    return out;
}

// A directory or a regular file from an opened entry; anything else is NotFound.
ResolvedResource classify(Opened opened, std::vector<std::string> components, std::string dir_path) {
    if (S_ISDIR(opened.status.st_mode))
        return ResolvedDirectory{std::move(dir_path), std::move(components), std::move(opened.fd)};
    if (S_ISREG(opened.status.st_mode))
        return ResolvedFile{std::move(components), opened.status, std::move(opened.fd)};
    return ResolvedResource::NotFound{};
}

// Walks components[first..] from start_fd; the result carries all components.
ResolvedResource walk_and_classify(int start_fd, std::vector<std::string> components, std::size_t first,
                                   bool deny_dotfiles, std::string_view root_path) {
    auto walked = walk_beneath(start_fd, std::span<const std::string>(components).subspan(first), deny_dotfiles,
                               DeniedReason::symlink());
    if (auto* failed = std::get_if<ResolvedResource>(&walked)) return std::move(*failed);
    Opened& opened = std::get<Opened>(walked);
    // Only a directory keeps its path.
    std::string dir_path = S_ISDIR(opened.status.st_mode) ? join_path(root_path, components) : std::string();
    return classify(std::move(opened), std::move(components), std::move(dir_path));
}

}  // namespace

// ---------------------------------------------------------------- fs

namespace fs {

Result<RootDir, FsError> open_root_dir(std::string_view path) {
    auto canonical = canonicalize(path);
    if (!canonical) return Err{FsError::os(canonical.error())};
    RootDir root{std::move(canonical).value(), UniqueFd()};
    struct stat st {};
    if (::stat(root.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err{FsError::root_not_a_directory()};
    root.fd.reset(::open(root.path.c_str(), kDirFlags));
    if (!root.fd) return Err{FsError::last()};
    return root;
}

Result<void, PathErrorKind> check_child_name(std::string_view name, bool deny_dotfiles, bool reject_backslash) {
    if (name.empty()) return Err{PathErrorKind(PathErrorKind::EmptyPath)};
    if (name == ".") return Err{PathErrorKind(PathErrorKind::CurrentComponent)};
    if (name == "..") return Err{PathErrorKind(PathErrorKind::TraversalDenied)};
    if (name.find('/') != std::string_view::npos) return Err{PathErrorKind(PathErrorKind::SeparatorAmbiguity)};
    if (has_nul(name)) return Err{PathErrorKind(PathErrorKind::NulByte)};
    for (char c : name)
        if (ascii::is_control(ascii::byte(c))) return Err{PathErrorKind(PathErrorKind::ControlCharacter)};
    return decode::check_component_policy(name, !deny_dotfiles, reject_backslash);
}

ResolvedResource resolve_following_symlinks(int root_fd, std::string_view root_path,
                                            std::span<const std::string> components, bool allow_dotfiles,
                                            bool reject_backslash) {
    for (const auto& c : components) {
        auto checked = check_child_name(c, !allow_dotfiles, reject_backslash);
        if (!checked) return DeniedReason::from_kind(checked.error());
    }
    const std::string joined = join_path(root_path, components);
    const auto canonical = canonicalize(joined);
    if (!canonical) return ResolvedResource::NotFound{};
    if (!under_root(*canonical, root_path)) return DeniedReason::root_escape();

    if (!allow_dotfiles) {
        for (std::size_t i = 0; i < components.size(); ++i) {
            if (!has_short_name_marker(components[i])) continue;
            const auto prefix = canonicalize(join_path(root_path, components.first(i + 1)));
            if (!prefix) return ResolvedResource::NotFound{};
            if (!under_root(*prefix, root_path)) return DeniedReason::root_escape();
            const std::string_view leaf = last_element(*prefix);
            if (!leaf.empty() && leaf.front() == '.') return DeniedReason::dotfile();
        }
    }

    // Open what was checked, from the root's descriptor, following nothing:
    // a link that appears in the meantime fails the open.
    const std::vector<std::string> elements = relative_elements(*canonical, root_path);
    auto walked = walk_beneath(root_fd, elements, false, std::nullopt);
    if (auto* failed = std::get_if<ResolvedResource>(&walked)) {
        if (failed->error()) return std::move(*failed);
        return ResolvedResource::NotFound{};
    }
    const auto again = canonicalize(joined);
    if (!again || !under_root(*again, root_path)) return ResolvedResource::NotFound{};
    return classify(std::get<Opened>(std::move(walked)), {components.begin(), components.end()}, *canonical);
}

}  // namespace fs

// ---------------------------------------------------------------- SecureRoot

Result<SecureRoot, FsError> SecureRoot::open(std::string_view path, StaticPolicy policy) {
    auto root = fs::open_root_dir(path);
    if (!root) return Err{root.error()};
    auto shared = std::make_shared<Shared>(Shared{std::move(root->path), std::move(root->fd)});
    return SecureRoot(std::move(shared), policy);
}

Result<ResolvedResource, PathErrorKind> SecureRoot::resolve_target(std::string_view target) const {
    auto parsed = StaticPath::parse(target, policy_.allow_dotfiles, true);
    if (!parsed) return Err{parsed.error()};
    return resolve(std::move(parsed).value());
}

ResolvedResource SecureRoot::resolve(const StaticPath& path) const {
    if (policy_.follow_symlinks)
        return fs::resolve_following_symlinks(dir_fd(), root_path(), path.components, policy_.allow_dotfiles,
                                              path.reject_backslash);
    if (path.components.empty()) {
        UniqueFd dup = shared_->dir_fd.dup();
        if (!dup) return FsError::last();
        return ResolvedDirectory{root_path(), {}, std::move(dup)};
    }
    return walk_and_classify(dir_fd(), path.components, 0, !policy_.allow_dotfiles, root_path());
}

Result<SecureRoot::TargetOutcome, PathErrorKind> SecureRoot::open_target(std::string_view target) const {
    // Made in its place, as the usual outcome (a regular file), and filled
    // there: every return gives back this one result, so a file's status is
    // not copied on its way out.
    Result<TargetOutcome, PathErrorKind> out(std::in_place, std::in_place_type<OpenedFile>);
    const auto checked = CheckedPath::parse(target, policy_.allow_dotfiles, true);
    if (!checked) {
        out = Err{checked.error()};
        return out;
    }
    TargetOutcome& outcome = out.value();
    // A checked path without components is "/".
    if (policy_.follow_symlinks || checked->text() == "/") {
        StaticPath path;
        path.assign(*checked);
        path.allow_dotfiles = policy_.allow_dotfiles;
        outcome.emplace<ResolvedResource>(resolve(std::move(path)));
        return out;
    }
    OpenedFile& file = std::get<OpenedFile>(outcome);
    if (auto failed = walk_into(dir_fd(), checked->components(), !policy_.allow_dotfiles, DeniedReason::symlink(),
                                file.fd, file.status)) {
        outcome.emplace<ResolvedResource>(std::move(*failed));
        return out;
    }
    if (S_ISREG(file.status.st_mode)) {
        file.content_type = mime::content_type_for_file_name(checked->last_component());
        return out;
    }
    // A directory keeps its components and path.
    Opened opened{std::move(file.fd), file.status};
    std::vector<std::string> names = decode::split_components(checked->text());
    std::string dir_path = S_ISDIR(opened.status.st_mode) ? join_path(root_path(), names) : std::string();
    outcome.emplace<ResolvedResource>(classify(std::move(opened), std::move(names), std::move(dir_path)));
    return out;
}

ResolvedResource SecureRoot::resolve(StaticPath&& path) const {
    if (policy_.follow_symlinks || path.components.empty()) return resolve(std::as_const(path));
    return walk_and_classify(dir_fd(), std::move(path.components), 0, !policy_.allow_dotfiles, root_path());
}

// ---------------------------------------------------------------- resolved values

std::string_view ResolvedFile::content_type() const noexcept {
    return mime::content_type_for_components(components);
}

Result<http::BodySource, BodyPlanError> ResolvedFile::into_body(const ResponsePlan& plan) && {
    return std::move(*this).into_body(plan.body);
}

Result<http::BodySource, BodyPlanError> ResolvedFile::into_body(const PlanBody& body) && {
    return std::move(*this).opened().into_body(body);
}

OpenedFile ResolvedFile::opened() && { return OpenedFile{std::move(fd), status, content_type()}; }

Result<http::BodySource, BodyPlanError> OpenedFile::into_body(const PlanBody& body) && {
    UniqueFd owned = std::move(fd);
    const std::uint64_t size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    if (const auto* bytes = body.get_if<PlanBody::Bytes>()) return http::BodySource::bytes(bytes->bytes);
    if (body.is<PlanBody::FileFull>()) return http::BodySource::file_full(std::move(owned), size, content_type);
    if (const auto* r = body.get_if<PlanBody::FileRange>()) {
        if (r->end_inclusive < r->start || r->end_inclusive >= size) return Err{BodyPlanError::InvalidByteRange};
        const auto range = http::FileRange::make(r->start, r->end_inclusive);
        if (!range) return Err{BodyPlanError::InvalidByteRange};
        return http::BodySource::file_range(std::move(owned), *range, size, content_type);
    }
    return http::BodySource::empty();
}

ResolvedResource ResolvedDirectory::resolve_child(std::string_view name, const SecureRoot& root) const {
    const StaticPolicy& policy = root.policy();
    auto checked = fs::check_child_name(name, !policy.allow_dotfiles, true);
    if (!checked) return DeniedReason::from_kind(checked.error());
    std::vector<std::string> child = components;
    child.emplace_back(name);
    if (policy.follow_symlinks)
        return fs::resolve_following_symlinks(root.dir_fd(), root.root_path(), child, policy.allow_dotfiles, true);
    return walk_and_classify(fd.get(), std::move(child), components.size(), false, root.root_path());
}

Result<std::vector<ListingEntry>, FsError> ResolvedDirectory::list(std::size_t max_entries, bool follow_symlinks,
                                                                   bool allow_dotfiles) const {
    std::vector<ListingEntry> entries;
    if (max_entries == 0) return entries;
    // A fresh open file description, so reading never moves this descriptor's offset.
    UniqueFd fresh(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fresh && errno == ENOENT) fresh = fd.dup();
    if (!fresh) return Err{FsError::last()};
    std::unique_ptr<DIR, CloseDir> stream(::fdopendir(fresh.get()));
    if (!stream) return Err{FsError::last()};
    fresh.release();  // the stream owns it now
    ::rewinddir(stream.get());

    while (entries.size() < max_entries) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (!entry) {
            if (errno != 0) return Err{FsError::last()};
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (!allow_dotfiles && name.front() == '.') continue;
        struct stat st {};
        if (::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode) && !follow_symlinks) continue;
        entries.push_back(ListingEntry::from_raw_name(name, S_ISDIR(st.st_mode)));
    }
    sort_listing_entries(entries);
    return entries;
}

}  // namespace tarnwick::staticfiles
