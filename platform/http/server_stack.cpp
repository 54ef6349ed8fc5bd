/*
 * Hands out fixed-size coroutine stacks, taking one from a locked idle list when it can and
 * mapping a new one otherwise, and takes them back until that list is full. A stack is known
 * throughout by its top address alone, from which the start of its mapping is computed again when
 * it is unmapped.
 */
#include "platform/http/server_stack.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace platform::http {

namespace {

size_t pageSize() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

void unmap(void* top) {
    // The mapping is one guard page with the stack above it. With 4096-byte pages and 256 KiB
    // stacks it starts 266240 bytes below the top.
    auto* base = static_cast<char*>(top) - StackCache::kStackSize - pageSize();
    ::munmap(base, StackCache::kStackSize + pageSize());
}

}  // namespace

StackCache::~StackCache() {
    for (void* top : idle_) unmap(top);
}

boost::context::stack_context StackCache::Allocate() {
    void* top = nullptr;
    {
        std::lock_guard lk(mu_);
        if (!idle_.empty()) {
            top = idle_.back();
            idle_.pop_back();
        }
    }
    if (top == nullptr) {
        size_t total = kStackSize + pageSize();
        void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        ::mprotect(base, pageSize(), PROT_NONE);  // the guard page
        // Stacks grow downwards, so the coroutine starts at the high end and an overflow runs into
        // the guard page.
        top = static_cast<char*>(base) + total;
    }
    boost::context::stack_context sc;
    sc.size = kStackSize;
    sc.sp = top;
    return sc;
}

void StackCache::Deallocate(boost::context::stack_context& sc) noexcept {
    {
        std::lock_guard lk(mu_);
        if (idle_.size() < kKeep) {
            idle_.push_back(sc.sp);
            return;
        }
    }
    // Reached only when kKeep stacks are idle already; the system call runs outside the lock.
    unmap(sc.sp);
}

}  // namespace platform::http

#if defined(BOOST_USE_UCONTEXT)
// Sanitizer builds switch stacks with ucontext, which the sanitizers can
// follow; Debian's Boost.Context library is built for the assembler variant
// only, so the ucontext variant's per-thread record lives here.
#include <boost/context/fiber.hpp>

namespace boost::context::detail {

namespace {
thread_local fiber_activation_record* current_record = nullptr;
thread_local std::size_t record_users = 0;
}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
    // Nested initializers on a thread share one record: the first creates it, the last deletes it.
    if (record_users++ == 0) current_record = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
    if (--record_users == 0) {
        delete current_record;
        current_record = nullptr;
    }
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
    thread_local fiber_activation_record_initializer initializer;
    return current_record;
}

}  // namespace boost::context::detail
#endif
