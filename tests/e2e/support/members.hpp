#pragma once
// Members seeded straight into a scratch database: bcrypt for hundreds of
// members would dominate a run, and a token needs only its digest stored.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/support/server.hpp"

namespace e2e {

struct Member {
    std::int64_t id = 0;
    std::string token;  // a bearer token
};

// Members holding `role` ("" for none), each with a bearer token valid for
// `validity` (negative: already expired), in ascending id.
std::vector<Member> SeedMembers(const ScratchDatabase& db, int n, const std::string& role,
                                bool activated = true, const std::string& validity = "1 day");

}  // namespace e2e
