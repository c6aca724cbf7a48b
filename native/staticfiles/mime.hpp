// Content types by file-name extension, from a fixed built-in table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::staticfiles::mime {

inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

struct MimeEntry {
    std::string_view extension;  // lower-case ASCII, no dot
    std::string_view content_type;
};
// The 55 entries, sorted by extension; read-only, shared by all threads.
using MimeTable = std::span<const MimeEntry>;
MimeTable table() noexcept;

// The type of the entry whose extension equals ext byte for byte.
std::optional<std::string_view> lookup(std::string_view ext) noexcept;

// The type of the path's file name by its last extension; an extension with
// ASCII upper-case letters is retried with those letters lowered. A name
// without an extension, a dot-file without another dot, a trailing "..",
// or no file name at all: kDefaultContentType. Never allocates.
std::string_view content_type_for_path(std::string_view path) noexcept;
// The same for a file name (the last component of a path).
std::string_view content_type_for_file_name(std::string_view name) noexcept;
// The same for the components joined with "/".
std::string_view content_type_for_components(std::span<const std::string> components) noexcept;

}  // namespace tarnwick::staticfiles::mime
