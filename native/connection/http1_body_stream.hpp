// The request body of the HTTP/1 engine as the body reader's stream: data
// chunks, the end or a failure as items; the trailer section goes into the
// request's trailer slot instead (or the reason it was refused).
#pragma once

#include <memory>
#include <optional>

#include "connection/http1_engine.hpp"
#include "http/request_body.hpp"

namespace tarnwick::connection {

class Http1RequestBodyStream final : public http::RequestBodyStream {
public:
    Http1RequestBodyStream(RequestBody body, std::shared_ptr<http::TrailerSlot> slot)
        : body_(std::move(body)), slot_(std::move(slot)) {}

    // Data after trailers fails with "data after trailers"; a trailer field
    // that breaks the header rules with "invalid trailer name" or "invalid
    // trailer value"; a second trailer section leaves "repeated trailer
    // block" in an empty slot and yields nothing.
    std::optional<http::BodyItem> try_next() override;
    boost::asio::awaitable<void> wait_ready() override { return body_.wait_ready(); }

private:
    void put_failure(std::string_view text, bool replace);

    RequestBody body_;
    std::shared_ptr<http::TrailerSlot> slot_;
    bool trailers_seen_ = false;
    bool slot_filled_ = false;
};

}  // namespace tarnwick::connection
