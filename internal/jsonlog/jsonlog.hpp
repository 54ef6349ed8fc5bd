#pragma once
// The structured logger: every entry is one JSON object on one line, written
// to a byte sink in a single write, so lines of concurrent callers never mix.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/error.hpp"
#include "platform/base/yielding_mutex.hpp"

namespace jsonlog {

// Severity of an entry; LevelOff serves only as a minimum level.
enum Level : int8_t { LevelInfo = 0, LevelError = 1, LevelFatal = 2, LevelOff = 3 };

// "INFO", "ERROR", "FATAL"; empty for any other value.
std::string_view String(Level level);

// Where bytes go.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual platform::Result<size_t> Write(std::string_view bytes) = 0;
    // Returns once what was written has reached its destination, or after
    // `timeout`; for sinks that write later.
    virtual void Flush(std::chrono::milliseconds /*timeout*/) {}
};

// A file descriptor: one write(2) per call, repeated only for what a partial
// write left over.
class FdSink final : public Sink {
  public:
    explicit FdSink(int fd) : fd_(fd) {}
    platform::Result<size_t> Write(std::string_view bytes) override;

  private:
    int fd_;
};

// Hands whole writes to a thread of its own, which passes them on to `out`
// in order, several at once when they queued up. The caller never waits for
// `out`: a write that does not fit beside the `capacity` bytes already queued
// is refused whole (ErrQueueFull) and counted, so a stalled pipe costs lines,
// never a stalled event loop.
extern const platform::ErrorKind ErrQueueFull;
class QueuedSink final : public Sink {
  public:
    QueuedSink(Sink& out, size_t capacity);
    // Waits for the writer, which may be stuck in a write that never ends;
    // the process's standard output is never destroyed.
    ~QueuedSink() override;
    QueuedSink(const QueuedSink&) = delete;
    QueuedSink& operator=(const QueuedSink&) = delete;

    platform::Result<size_t> Write(std::string_view bytes) override;
    void Flush(std::chrono::milliseconds timeout) override;
    // Writes refused so far.
    [[nodiscard]] int64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    void run();

    Sink& out_;
    const size_t capacity_;
    platform::YieldingMutex mu_;  // held to append, or to take the whole queue
    std::condition_variable_any ready_, written_;
    std::string queued_;
    bool writing_ = false;
    bool stop_ = false;
    std::atomic<int64_t> dropped_{0};
    std::thread writer_;
};

// The process's standard output, through a QueuedSink of 1 MiB (never
// destroyed; what is queued gets a second to reach the pipe at exit).
QueuedSink& Stdout();

// Text properties of an entry, written in ascending key order.
using Properties = std::map<std::string, std::string, std::less<>>;

class Logger final : public Sink {
  public:
    Logger(Sink& out, Level min_level) : out_(out), min_level_(min_level) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Write failures are ignored here; Write reports them.
    void PrintInfo(std::string_view message, const Properties& properties = {});
    void PrintError(const platform::Error& err, const Properties& properties = {});
    void PrintError(std::string_view err, const Properties& properties = {});
    // Logs, then ends the process at once with status 1 (after at most a
    // second for the sink to flush), even when the level filter dropped the
    // entry.
    [[noreturn]] void PrintFatal(const platform::Error& err, const Properties& properties = {});
    [[noreturn]] void PrintFatal(std::string_view err, const Properties& properties = {});

    // The logger as a sink (for the HTTP server's error log): the bytes become
    // the message of one ERROR entry. Returns the write's result, or 0 when
    // the level filter drops the entry.
    platform::Result<size_t> Write(std::string_view bytes) override;

  private:
    // `caller` is the return address into the code that called the logger,
    // where the trace starts.
    platform::Result<size_t> print(Level level, std::string_view message,
                                   const Properties& properties, const void* caller);

    Sink& out_;
    const Level min_level_;
    platform::YieldingMutex mu_;
};

// A logger writing to `out` (which must outlive it) and dropping entries below `min_level`.
std::unique_ptr<Logger> New(Sink& out, Level min_level);

}  // namespace jsonlog
