#pragma once
// Request bodies that both programs read with the same keys.
#include <string>
#include <tuple>

#include "platform/json/types.hpp"

namespace common {

// Sign-in: "email" and "password".
struct CredentialsBody {
    std::string email;
    std::string password;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("email", &CredentialsBody::email),
                               json::Field("password", &CredentialsBody::password));
    }
};

// Activation: "token".
struct ActivationBody {
    std::string token;

    static constexpr auto JsonFields() {
        return std::make_tuple(platform::json::Field("token", &ActivationBody::token));
    }
};

}  // namespace common
