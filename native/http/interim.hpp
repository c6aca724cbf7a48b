// The per-request, one-shot gate for interim (1xx) responses. Handles are
// shared: the connection engine, the request envelope, the service stage and
// the Python request all hold the same state. Accepted responses are queued
// for the engine, which is woken to write them in order while the service
// runs, and always before the final head.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "http/header_block.hpp"
#include "http/http_version.hpp"

namespace tarnwick::http {

inline constexpr std::uint64_t kMaxInterimResponses = 4;
inline constexpr std::uint64_t kMaxInterimBytes = 8192;

struct InterimError {
    enum class Kind : std::uint8_t {
        NotInterimStatus = 0,      // status
        InvalidHeader = 1,         // field_error
        ForbiddenHeader = 2,       // text: the lower-case name
        TooManyResponses = 3,      // amount: count, limit
        HeadersTooLarge = 4,       // amount: bytes, limit
        AfterFinalCommitment = 5,
        DuplicateContinue = 6,
        InvalidLimits = 7,         // text
    };

    Kind kind = Kind::NotInterimStatus;
    std::uint16_t status = 0;
    HeaderFieldError field_error = HeaderFieldError::InvalidName;
    std::string text;
    std::uint64_t amount = 0;
    std::uint64_t limit = 0;

    static InterimError not_interim_status(std::uint16_t s) { return {Kind::NotInterimStatus, s, {}, {}, 0, 0}; }
    static InterimError invalid_header(HeaderFieldError e) { return {Kind::InvalidHeader, 0, e, {}, 0, 0}; }
    static InterimError forbidden_header(std::string name) {
        return {Kind::ForbiddenHeader, 0, {}, std::move(name), 0, 0};
    }
    static InterimError too_many_responses(std::uint64_t count, std::uint64_t lim) {
        return {Kind::TooManyResponses, 0, {}, {}, count, lim};
    }
    static InterimError headers_too_large(std::uint64_t bytes, std::uint64_t lim) {
        return {Kind::HeadersTooLarge, 0, {}, {}, bytes, lim};
    }
    static InterimError after_final_commitment() { return {Kind::AfterFinalCommitment, 0, {}, {}, 0, 0}; }
    static InterimError duplicate_continue() { return {Kind::DuplicateContinue, 0, {}, {}, 0, 0}; }
    static InterimError invalid_limits(std::string reason) {
        return {Kind::InvalidLimits, 0, {}, std::move(reason), 0, 0};
    }

    std::string display() const;
    friend bool operator==(const InterimError&, const InterimError&) = default;
};

struct InterimResponse {
    std::uint16_t status = 0;
    HeaderBlock headers;
};

// What a sender wakes after each response it queued and did not suppress,
// on the sending thread, outside the lock. It is handed its own pointer, so
// that what it starts can keep it alive: an object its owner shares already
// (a connection's wake route), so that senders need no block of their own.
class InterimWake {
public:
    virtual void interim_queued(const std::shared_ptr<InterimWake>& self) = 0;

protected:
    ~InterimWake() = default;
};

class InterimSender {
public:
    // A new shared state for a request of this version; limits 4 responses
    // and 8192 header bytes. `on_queued` runs (on the sending thread, outside
    // the lock) after each response that is queued and not suppressed.
    explicit InterimSender(HttpVersion version, std::function<void()> on_queued = {});
    // The same with a wake kept by its owner and shared by every request's
    // sender, so that making a sender does not copy it.
    InterimSender(HttpVersion version, std::shared_ptr<InterimWake> on_queued);

    // Checks, counts and queues one interim response. Returns whether it is
    // suppressed (true exactly for HTTP/1.0). A refusal changes nothing.
    Result<bool, InterimError> send(std::uint16_t status, HeaderBlock headers) const;
    // Closes the sender for good: every later send is AfterFinalCommitment.
    void commit_final() const;
    // The engine's own "100 Continue": true when the request has no 100 yet,
    // which it then counts as sent, so that a later send(100) is refused with
    // DuplicateContinue and only one 100 reaches the client. Uses no slot of
    // the limits.
    bool claim_continue() const;
    // The accepted responses not yet taken, in the order they were accepted.
    std::vector<InterimResponse> take_queued() const;

    bool final_committed() const;
    std::uint64_t sent_count() const;
    std::uint64_t sent_bytes() const;
    HttpVersion version() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::http
