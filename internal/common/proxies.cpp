/*
 * Turns a configured list of networks into 16-byte prefixes and uses them to decide which host a
 * request counts for. Networks and the hosts tested against them both go through ParseAddress, so
 * IPv4 and IPv6 meet in one form. ClientHost starts at the peer and takes up a forwarded entry
 * only while the hop that reported it lies in a trusted network.
 */
#include "internal/common/proxies.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace common {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Compares the whole bytes first, then the leading bits of the next one. An IPv4 /12 is stored as
// prefix 108: 13 whole bytes, then 4 bits under the mask 0xf0.
bool inNetwork(const Network& n, const std::array<std::uint8_t, 16>& a) {
    const int whole = n.prefix / 8;
    if (std::memcmp(n.address.data(), a.data(), whole) != 0) return false;
    const int rest = n.prefix % 8;
    // For prefix 128 whole is 16, so this return also keeps the index below inside the array.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (n.address[whole] & mask) == (a[whole] & mask);
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> ParseAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string z(text);
    std::array<std::uint8_t, 16> out{};
    if (inet_pton(AF_INET, z.c_str(), out.data() + 12) == 1) {
        out[10] = out[11] = 0xff;
        return out;
    }
    if (inet_pton(AF_INET6, z.c_str(), out.data()) == 1) return out;
    return std::nullopt;
}

platform::Result<std::vector<Network>> ParseNetworks(std::string_view text) {
    std::vector<Network> out;
    // A trailing comma ends the loop quietly; an empty item between two commas fails as a bad
    // address.
    while (!trim(text).empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);

        const size_t slash = item.find('/');
        const std::string_view host = item.substr(0, slash);
        auto address = ParseAddress(host);
        if (!address) return platform::Error("not an IP address: \"" + std::string(host) + "\"");
        const bool v4 = host.find(':') == std::string_view::npos;
        const int width = v4 ? 32 : 128;
        int bits = width;
        if (slash != std::string_view::npos) {
            const std::string_view digits = item.substr(slash + 1);
            // -1 marks unreadable digits; the limit of three digits keeps std::stoi from
            // overflowing.
            bits = -1;
            if (!digits.empty() && digits.size() <= 3 &&
                digits.find_first_not_of("0123456789") == std::string_view::npos) {
                bits = std::stoi(std::string(digits));
            }
            if (bits < 0 || bits > width) {
                return platform::Error("bad prefix length in \"" + std::string(item) + "\"");
            }
        }
        // IPv4 prefixes count from the start of the mapped form: /8 becomes 104, and /0 becomes
        // 96, which still matches IPv4 only.
        out.push_back({*address, bits + (v4 ? 96 : 0)});
    }
    return out;
}

bool Contains(const std::vector<Network>& networks, std::string_view host) {
    const auto address = ParseAddress(host);
    if (!address) return false;
    for (const Network& n : networks) {
        if (inNetwork(n, *address)) return true;
    }
    return false;
}

// If trusted peer P sends "A, B, P", P is passed over, B is returned and A is not read. When all
// entries are trusted, the leftmost one is the answer.
std::string_view ClientHost(std::string_view peer, const platform::http::Header& header,
                            const std::vector<Network>& trusted) {
    if (trusted.empty() || !Contains(trusted, peer)) return peer;
    std::string_view client = peer;
    const auto fields = header.Values("X-Forwarded-For");
    // Right to left: each hop appended the address it saw.
    for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
        std::string_view rest = *field;
        while (!rest.empty()) {
            const size_t comma = rest.rfind(',');
            const std::string_view entry =
                trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
            if (!ParseAddress(entry)) return client;
            client = entry;
            if (!Contains(trusted, entry)) return client;
        }
    }
    return client;
}

}  // namespace common
