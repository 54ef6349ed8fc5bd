// A resolver that does not answer, to show what a slow DNS does to a server:
// getaddrinfo for a name under ".stalled.test" (a reserved domain) waits and
// then fails with EAI_AGAIN; every other name goes to the system's resolver.
// Linked into a test program it stands in for the C library's getaddrinfo
// there (the program's own definition is found first), and the test ends
// the wait (stalled_resolver.hpp). Built as a shared object it is loaded with
// LD_PRELOAD, and STALLED_RESOLVER_MS bounds each wait:
//   g++ -std=c++20 -shared -fPIC -O2 -o stalled_resolver.so stalled_resolver.cpp
#include "tests/support/stalled_resolver.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace {

std::mutex mu;
std::condition_variable changed;
bool released = false;
size_t waiting = 0;

bool stalled(const char* node) {
    return node != nullptr && std::string_view(node).ends_with(".stalled.test");
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
    if (stalled(node)) {
        std::unique_lock lk(mu);
        ++waiting;
        if (const char* ms = std::getenv("STALLED_RESOLVER_MS")) {
            changed.wait_for(lk, std::chrono::milliseconds(std::atol(ms)), [] { return released; });
        } else {
            changed.wait(lk, [] { return released; });
        }
        --waiting;
        return EAI_AGAIN;
    }
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real(node, service, hints, res);
}

namespace testsupport {

size_t StalledLookups() {
    std::lock_guard lk(mu);
    return waiting;
}

void ReleaseStalledLookups() {
    {
        std::lock_guard lk(mu);
        released = true;
    }
    changed.notify_all();
}

}  // namespace testsupport
