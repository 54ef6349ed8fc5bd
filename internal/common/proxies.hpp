#pragma once
// Reverse proxies the operator trusts to name the client in X-Forwarded-For,
// so that the rate limiters count clients, not the proxy.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/http/handler.hpp"

namespace common {

// An IPv4 or IPv6 network; IPv4 is kept as its IPv4-mapped IPv6 form, so one
// comparison serves both.
struct Network {
    std::array<std::uint8_t, 16> address{};
    int prefix = 128;  // leading bits that must match
};

// "10.0.0.0/8,::1,192.0.2.7": networks in CIDR form or single addresses,
// separated by commas (spaces around them allowed); empty text, no networks.
platform::Result<std::vector<Network>> ParseNetworks(std::string_view text);

// The address of an IP text ("192.0.2.1", "2001:db8::1"), or nothing.
std::optional<std::array<std::uint8_t, 16>> ParseAddress(std::string_view text);

[[nodiscard]] bool Contains(const std::vector<Network>& networks, std::string_view host);

// The client as the rate limiters see it: `peer` itself unless it is a trusted
// proxy; then the last X-Forwarded-For entry that is no trusted proxy (entries
// to the left of it are the client's own word and not believed). A malformed
// entry ends the walk with the hop that added it.
[[nodiscard]] std::string_view ClientHost(std::string_view peer,
                                          const platform::http::Header& header,
                                          const std::vector<Network>& trusted);

}  // namespace common
