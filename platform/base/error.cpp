/*
 * Builds errors as immutable nodes held by shared_ptr: copying an Error shares its node, and Wrap
 * puts a new node in front of the old one.
 */
#include "platform/base/error.hpp"

namespace platform {

namespace {
// Message returns a reference, so an Error with no node needs a string that outlives the call.
const std::string kEmpty;
}

Error::Error(const ErrorKind& kind)
    : impl_(std::make_shared<const Impl>(Impl{std::string(kind.Text()), &kind, nullptr, {}})) {}

Error::Error(std::string message)
    : impl_(std::make_shared<const Impl>(Impl{std::move(message), nullptr, nullptr, {}})) {}

Error Error::Of(const ErrorKind& kind, std::string message) {
    Error e;
    e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), &kind, nullptr, {}});
    return e;
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        const ErrorKind* kind) {
    Error e;
    e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), kind, std::move(detail), {}});
    return e;
}

Error Error::Wrap(std::string_view context) const {
    Error e;
    std::string text(context);
    text += ": ";
    text += Message();
    // The wrapper has no kind of its own: Kind() gives nullptr here, while Is still finds the
    // cause's kind along the chain.
    e.impl_ = std::make_shared<const Impl>(Impl{std::move(text), nullptr, nullptr, impl_});
    return e;
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

bool Error::Is(const ErrorKind& kind) const {
    for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
        if (p->kind == &kind) return true;
    }
    return false;
}

}  // namespace platform
