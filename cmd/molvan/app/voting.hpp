#pragma once
// The JSON bodies of the vote's two requests, the same through the API and
// the web interface. The operations are members of Application (voting.cpp).
#include <cstdint>
#include <tuple>

#include "platform/json/types.hpp"

namespace app {

struct BlindSignRequest {
    platform::json::Bytes blinded_vote;

    static constexpr auto JsonFields() {
        return std::make_tuple(
            platform::json::Field("blinded_vote", &BlindSignRequest::blinded_vote));
    }
};

struct VoteRequest {
    std::int64_t issue_id = 0;
    std::int64_t option_id = 0;
    platform::json::Bytes nonce;
    platform::json::Bytes signature;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("issue_id", &VoteRequest::issue_id),
                               json::Field("option_id", &VoteRequest::option_id),
                               json::Field("nonce", &VoteRequest::nonce),
                               json::Field("signature", &VoteRequest::signature));
    }
};

}  // namespace app
