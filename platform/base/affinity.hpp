#pragma once
// Binding threads to cores. A thread inherits the binding of the thread that
// starts it, so a thread started from one bound to a single core (an event
// loop) would share that core with it: such threads unbind themselves first.
#include <vector>

namespace platform {

// The cores this process may run on (its main thread's affinity mask, which
// taskset and container cpusets narrow), lowest first; empty if unknown.
std::vector<int> AllowedCpus();

// Binds the calling thread to one core. A failure only costs speed.
void BindThreadToCpu(int cpu) noexcept;

// Lets the calling thread run on every core of the process again.
void UnbindThread() noexcept;

}  // namespace platform
