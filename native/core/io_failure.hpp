// I/O failures of listeners and sockets as values: an operating-system error
// number, or a kind and a message made by the runtime or our own code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "base/io_error.hpp"

namespace tarnwick::core {

// The class of an I/O failure; its name is what the error_kind event field carries.
enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    TooManyOpenFiles,
    Other,
    Uncategorized,
};

inline constexpr std::size_t IO_ERROR_KIND_COUNT = 43;

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;
// The kind of an operating-system error number; Uncategorized for numbers without one.
IoErrorKind io_error_kind_from_errno(int code) noexcept;

class IoFailure {
public:
    static IoFailure os(int code) { return IoFailure(code, io_error_kind_from_errno(code), {}); }
    static IoFailure os(IoError e) { return os(e.code); }
    static IoFailure custom(IoErrorKind kind, std::string message) {
        return IoFailure(std::nullopt, kind, std::move(message));
    }
    // System-category codes keep their number; any other category becomes
    // a custom failure of kind Other carrying the code's message.
    static IoFailure from_error_code(const boost::system::error_code& ec);

    const std::optional<int>& os_code() const noexcept { return code_; }
    IoErrorKind kind() const noexcept { return kind_; }
    // "{system text} (os error {N})" for an OS number, the message otherwise.
    std::string display() const;

private:
    IoFailure(std::optional<int> code, IoErrorKind kind, std::string message)
        : code_(code), kind_(kind), message_(std::move(message)) {}
    std::optional<int> code_;
    IoErrorKind kind_;
    std::string message_;
};

}  // namespace tarnwick::core
