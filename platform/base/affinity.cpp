#include "platform/base/affinity.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace platform {

namespace {

// The main thread's mask: its id is the process's, and it is never bound.
bool processMask(cpu_set_t& set) { return sched_getaffinity(::getpid(), sizeof set, &set) == 0; }

}  // namespace

std::vector<int> AllowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    if (!processMask(set)) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

void BindThreadToCpu(int cpu) noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void UnbindThread() noexcept {
    cpu_set_t set;
    if (processMask(set)) (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace platform
