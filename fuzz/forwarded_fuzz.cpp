// fuzz-libs: platform_http platform_base
// fuzz-sources: internal/common/proxies.cpp
// The trusted-proxy list and the X-Forwarded-For walk over arbitrary bytes:
// the first line is the list, the rest header values. The client named is
// always the peer or an address one of the values holds, and a peer outside
// the list always keeps its own bucket.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/common/proxies.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t nl = in.find('\n');
    auto networks = common::ParseNetworks(in.substr(0, nl));
    if (!networks) return 0;
    for (const auto& n : *networks) check(n.prefix >= 0 && n.prefix <= 128);

    platform::http::Header header;
    std::string_view rest = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        header.Add("X-Forwarded-For", rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    for (std::string_view peer : {"10.0.0.1", "192.0.2.1", "::1", "2001:db8::1"}) {
        const std::string_view client = common::ClientHost(peer, header, *networks);
        if (!common::Contains(*networks, peer)) check(client == peer);
        if (client == peer) continue;
        check(common::ParseAddress(client).has_value());
        bool inside = false;
        for (std::string_view value : header.Values("X-Forwarded-For")) {
            inside = inside || (client.data() >= value.data() &&
                                client.data() + client.size() <= value.data() + value.size());
        }
        check(inside);
    }
    return 0;
}
