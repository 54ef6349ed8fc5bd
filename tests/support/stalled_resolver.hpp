#pragma once
// A resolver that does not answer (stalled_resolver.cpp): getaddrinfo for a
// name under ".stalled.test" waits until released, then fails.
#include <cstddef>

namespace testsupport {

// Lookups of stalled names waiting right now.
[[nodiscard]] size_t StalledLookups();
// Ends the waits: stalled names fail (EAI_AGAIN) from now on, at once.
void ReleaseStalledLookups();

}  // namespace testsupport
