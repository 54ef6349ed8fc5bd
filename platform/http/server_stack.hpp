#pragma once
// Stacks for the connections' coroutines: mapped with a guard page below, so
// that an overflow faults instead of writing over a neighbour, and kept for
// reuse, so that a new connection costs no mapping.
#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <mutex>
#include <vector>

namespace platform::http {

class StackCache {
  public:
    // Sanitizers make frames several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr size_t kStackSize = size_t{1} << 20;
#else
    static constexpr size_t kStackSize = size_t{256} << 10;
#endif
    static constexpr size_t kKeep = 256;  // idle stacks kept for reuse

    StackCache() = default;
    ~StackCache();
    StackCache(const StackCache&) = delete;
    StackCache& operator=(const StackCache&) = delete;

    // Throws std::bad_alloc when no stack can be mapped.
    boost::context::stack_context Allocate();
    // From any thread (a coroutine may end away from its loop).
    void Deallocate(boost::context::stack_context& sc) noexcept;

  private:
    std::mutex mu_;
    std::vector<void*> idle_;  // tops of the kept stacks
};

// The stack allocator Boost.Context takes by value.
struct CachedStack {
    StackCache* cache;
    boost::context::stack_context allocate() { return cache->Allocate(); }
    void deallocate(boost::context::stack_context& sc) noexcept { cache->Deallocate(sc); }
};

}  // namespace platform::http
