#pragma once
// For tests that show that a wait ends within a bound (not how fast
// something runs): a ThreadSanitizer build runs several times slower, so such
// bounds stretch by kSlowdown there, still well short of the wait they rule out.
namespace testsupport {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 3;
#else
inline constexpr int kSlowdown = 1;
#endif

}  // namespace testsupport
