/*
 * Turns the engine's body frames into body items without waiting; nullopt means nothing has
 * arrived, and wait_ready does the waiting. Accepted trailers yield no item: they go to the shared
 * slot, and two flags carry that state between calls.
 */
#include "connection/http1_body_stream.hpp"

namespace tarnwick::connection {

void Http1RequestBodyStream::put_failure(std::string_view text, bool replace) {
    // The first outcome stands unless the caller asks to replace it.
    if (slot_filled_ && !replace) return;
    slot_filled_ = true;
    if (slot_) slot_->put_failure(std::string(text));
}

std::optional<http::BodyItem> Http1RequestBodyStream::try_next() {
    for (;;) {
        RequestBodyFrame f = body_.poll_frame(nullptr);
        switch (f.kind) {
            case RequestBodyFrame::Kind::Pending:
                return std::nullopt;
            case RequestBodyFrame::Kind::End:
                return http::BodyItem::end();
            case RequestBodyFrame::Kind::Failed:
                return http::BodyItem::failed(std::move(f.error), f.error_kind);
            case RequestBodyFrame::Kind::Data:
                if (trailers_seen_) {
                    // Replaces, because the trailer section before this data has already filled
                    // the slot.
                    put_failure("data after trailers", true);
                    return http::BodyItem::failed("data after trailers");
                }
                return http::BodyItem::chunk(std::move(f.data));
            case RequestBodyFrame::Kind::Trailers:
                // Leaves only the switch; the loop then polls on after the trailers, so End can
                // follow in the same call.
                break;
        }
        if (trailers_seen_) {
            put_failure("repeated trailer block", false);
            continue;
        }
        // Set before the fields are checked, so a refused section counts as seen too.
        trailers_seen_ = true;
        http::HeaderBlock block;
        for (auto& field : f.trailers) {
            auto name = http::header_block::parse_name_owned(std::move(field.name));
            if (!name) {
                put_failure("invalid trailer name", false);
                return http::BodyItem::failed("invalid trailer name");
            }
            // Values arrive trimmed; only the byte rule is left to check.
            if (!http::header_block::find_control_char(field.value.view())) {
                put_failure("invalid trailer value", false);
                return http::BodyItem::failed("invalid trailer value");
            }
            // Collected locally: if the third field is bad, the two before it never reach the
            // slot.
            block.push(std::move(name).value(), std::move(field.value));
        }
        if (!slot_filled_) {
            slot_filled_ = true;
            if (slot_) slot_->put_block(std::move(block));
        }
    }
}

}  // namespace tarnwick::connection
