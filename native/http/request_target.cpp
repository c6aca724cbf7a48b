/*
 * Splits a request target at its first "?" into offsets over text it owns, and words the target
 * form errors.
 */
#include "http/request_target.hpp"

namespace tarnwick::http {

std::string_view display(TargetFormError e) noexcept {
    switch (e) {
        case TargetFormError::Empty: return "request target is empty";
        case TargetFormError::MissingLeadingSlash: return "request target must start with '/'";
        case TargetFormError::ContainsWhitespace: return "request target contains whitespace";
        case TargetFormError::AbsoluteForm: return "absolute URI not supported";
        case TargetFormError::AuthorityForm: return "authority-form URI not supported";
        case TargetFormError::AsteriskForm: return "asterisk-form URI not supported";
    }
    return "request target is empty";
}

RawRequestTarget::RawRequestTarget(std::string_view raw) : RawRequestTarget(std::string(raw)) {}

RawRequestTarget::RawRequestTarget(std::string&& raw) : raw_(std::move(raw)) {
    const std::size_t q = raw_.find('?');
    // Without a "?" the path is the whole text and both offsets rest at its end.
    if (q == std::string::npos) {
        path_end_ = raw_.size();
        query_start_ = raw_.size();
        return;
    }
    // For "/a?b?c" q is 2: the path ends at 2 and the query starts at 3. For "/a?" 3 < 3 fails, so
    // no query.
    path_end_ = q;
    query_start_ = q + 1;
    query_present_ = q + 1 < raw_.size();
}

}  // namespace tarnwick::http
