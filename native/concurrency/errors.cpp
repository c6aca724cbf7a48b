/*
 * Gives Errc values their category name and message text, with "unknown error" for a number
 * outside the enum.
 */
#include "concurrency/errors.hpp"

#include <string>

namespace tarnwick::concurrency {
namespace {

class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tarnwick.concurrency"; }
    std::string message(int ev) const override {
        switch (static_cast<Errc>(ev)) {
            case Errc::closed: return "closed";
            case Errc::runtime_gone: return "runtime shut down";
        }
        return "unknown error";
    }
};

}  // namespace

const boost::system::error_category& error_category() noexcept {
    // Boost compares such categories by address, so equal codes need this single object.
    static const Category category;
    return category;
}

}  // namespace tarnwick::concurrency
