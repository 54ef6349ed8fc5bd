#pragma once
// Errors as values: an Error carries a message, an optional kind (compared by
// identity), an optional cause and an optional typed detail. Result<T> holds a
// value or an Error.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// A named error condition. Instances are defined once (namespace-scope
// constants) and compared by address, never by text.
class ErrorKind {
  public:
    constexpr explicit ErrorKind(std::string_view text) : text_(text) {}
    ErrorKind(const ErrorKind&) = delete;
    ErrorKind& operator=(const ErrorKind&) = delete;
    [[nodiscard]] constexpr std::string_view Text() const { return text_; }

  private:
    std::string_view text_;
};

// Extra typed data an error may carry (for example a database error's SQLSTATE).
class ErrorDetail {
  public:
    virtual ~ErrorDetail() = default;
};

class Error {
  public:
    Error() = default;  // no error
    Error(const ErrorKind&
              kind);  // NOLINT(google-explicit-constructor): errors of a kind read best unwrapped
    explicit Error(std::string message);

    // An error whose text is `message` and whose kind is `kind`.
    static Error Of(const ErrorKind& kind, std::string message);
    // An error carrying a typed detail, reachable with As<T>().
    static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                            const ErrorKind* kind = nullptr);

    // "context: cause" — the cause stays reachable through Is and As.
    [[nodiscard]] Error Wrap(std::string_view context) const;

    [[nodiscard]] explicit operator bool() const { return impl_ != nullptr; }
    [[nodiscard]] const std::string& Message() const;
    [[nodiscard]] const ErrorKind* Kind() const { return impl_ ? impl_->kind : nullptr; }
    // True when this error or any cause has the kind.
    [[nodiscard]] bool Is(const ErrorKind& kind) const;
    // The first detail of type T along the chain of causes, or nullptr.
    template <class T>
    [[nodiscard]] const T* As() const {
        for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
            if (auto* d = dynamic_cast<const T*>(p->detail.get())) return d;
        }
        return nullptr;
    }

  private:
    struct Impl {
        std::string message;
        const ErrorKind* kind = nullptr;
        std::shared_ptr<const ErrorDetail> detail;
        std::shared_ptr<const Impl> cause;
    };
    std::shared_ptr<const Impl> impl_;
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}           // NOLINT
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}       // NOLINT
    Result(const ErrorKind& kind) : v_(std::in_place_index<1>, Error(kind)) {}  // NOLINT

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    [[nodiscard]] const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}  // NOLINT
    Result(const ErrorKind& kind) : error_(kind) {}    // NOLINT
    [[nodiscard]] bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const Error& error() const { return error_; }

  private:
    Error error_;
};

using Status = Result<void>;

}  // namespace platform
