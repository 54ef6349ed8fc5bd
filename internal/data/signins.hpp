#pragma once
// Failed sign-ins per e-mail address (letter case ignored), counted in the
// database so that every instance of the server sees the same count.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/pg/pg.hpp"

namespace data {

inline constexpr platform::ErrorKind ErrTooManySignIns{"too many sign-in attempts"};

// Carried by ErrTooManySignIns: when the address may try again.
struct RetryAfter : platform::ErrorDetail {
    explicit RetryAfter(std::chrono::seconds wait) : Wait(wait) {}
    std::chrono::seconds Wait;
};

struct SignInAttemptModel {
    std::shared_ptr<platform::pg::Pool> DB;

    // ErrTooManySignIns, with a RetryAfter detail, while `email` has
    // `allowed` failures or more in a window that has not passed.
    platform::Status Check(std::string_view email, std::int64_t allowed) const;
    // Counts a failure. A window of `window` starts with the first failure
    // after the previous window ended.
    platform::Status CountFailure(std::string_view email, std::chrono::nanoseconds window) const;
    // Forgets the address's attempts after it signed in.
    platform::Status Clear(std::string_view email) const;
    // Removes the rows whose window has passed; how many.
    platform::Result<std::int64_t> DeleteExpired() const;
};

}  // namespace data
