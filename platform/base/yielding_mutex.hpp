#pragma once
// A mutex for short critical sections shared by event loops and plain
// threads. A coroutine that finds it taken is suspended (FdWaiter::LetOthersRun) and
// tries again once its loop has run its other ready work: a holder that the
// scheduler preempted delays that caller, never the loop's other connections.
// A plain thread, or a coroutine that cannot be suspended, blocks as usual.
// Nothing may suspend while holding it.
#include <mutex>

#include "platform/base/fdwait.hpp"

namespace platform {

class YieldingMutex {
  public:
    void lock() {
        if (m_.try_lock()) return;
        if (FdWaiter* waiter = CurrentFdWaiter()) {
            while (waiter->LetOthersRun()) {
                if (m_.try_lock()) return;
            }
        }
        m_.lock();
    }
    bool try_lock() { return m_.try_lock(); }
    void unlock() { m_.unlock(); }

  private:
    std::mutex m_;
};

}  // namespace platform
