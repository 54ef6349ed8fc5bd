#include "internal/jsonlog/jsonlog.hpp"

#include <backtrace.h>
#include <dlfcn.h>
#include <unistd.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/base/affinity.hpp"
#include "platform/base/time.hpp"
#include "platform/json/escape.hpp"

namespace jsonlog {

namespace {

constexpr size_t kMaxTraceFrames = 128;

// One symbol table for the whole process, used under `symbols_mu`.
// (Boost.Stacktrace's own lookups keep a table per thread that is never
// freed: tens of megabytes for each thread that ever logs an error.) The
// callers run on event loops, which must never wait for one another: a
// trace taken while another is being symbolised gives addresses only.
std::mutex symbols_mu;

void ignoreError(void*, const char*, int) {}

backtrace_state* symbols() {
    static backtrace_state* const state =
        backtrace_create_state(nullptr, /*threaded=*/0, ignoreError, nullptr);
    return state;
}

// One trace being written, one line per function.
struct TraceText {
    std::string text;
    size_t lines = 0;

    void StartLine(std::string_view function) {
        if (!text.empty()) text += '\n';
        text += '#';
        text += std::to_string(lines++);
        text += ' ';
        text += function;
    }
};

// Appends the functions at return address `pc`, inlined calls first:
// "#N function at file:line", else "#N function", else "#N 0xADDRESS in module".
void describeAddress(uintptr_t pc, TraceText& trace) {
    char address[2 + 2 * sizeof(uintptr_t) + 1];
    std::snprintf(address, sizeof address, "0x%" PRIxPTR, pc);
    trace.StartLine(address);
    Dl_info module{};
    if (dladdr(reinterpret_cast<void*>(pc), &module) != 0 && module.dli_fname != nullptr) {
        trace.text += " in ";
        trace.text += module.dli_fname;
    }
}

void describe(uintptr_t pc, TraceText& trace) {
    struct Place {
        const char* function;
        const char* file;  // the strings belong to the symbol table, which lives on
        int line;
    };
    std::vector<Place> places;
    const char* symbol = nullptr;
    // pc - 1: a return address may already belong to the next line or function.
    if (backtrace_state* state = symbols()) {
        backtrace_pcinfo(
            state, pc - 1,
            [](void* data, uintptr_t, const char* file, int line, const char* function) {
                if (function != nullptr) {
                    static_cast<std::vector<Place>*>(data)->push_back({function, file, line});
                }
                return 0;
            },
            ignoreError, &places);
        backtrace_syminfo(
            state, pc - 1,
            [](void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
                *static_cast<const char**>(data) = name;
            },
            ignoreError, &symbol);
    }
    if (places.empty() && symbol == nullptr) return describeAddress(pc, trace);
    if (places.empty()) places.push_back({symbol, nullptr, 0});
    // Debug info names functions briefly; the symbol table has the qualified
    // name of the function that holds the code.
    if (symbol != nullptr) places.back().function = symbol;
    for (const Place& place : places) {
        trace.StartLine(boost::core::demangle(place.function));
        if (place.file != nullptr) {
            trace.text += " at ";
            trace.text += place.file;
            trace.text += ':';
            trace.text += std::to_string(place.line);
        }
    }
}

// The calling thread's stack from the frame that returns to `caller` on.
std::string currentTrace(const void* caller) {
    const boost::stacktrace::stacktrace stack(0, kMaxTraceFrames);
    const auto& frames = stack.as_vector();
    size_t first = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].address() == caller) {
            first = i;
            break;
        }
    }
    TraceText trace;
    std::unique_lock lock(symbols_mu, std::try_to_lock);
    for (size_t i = first; i < frames.size(); ++i) {
        const auto pc = reinterpret_cast<uintptr_t>(frames[i].address());
        lock.owns_lock() ? describe(pc, trace) : describeAddress(pc, trace);
    }
    return std::move(trace.text);
}

}  // namespace

std::string_view String(Level level) {
    switch (level) {
        case LevelInfo:
            return "INFO";
        case LevelError:
            return "ERROR";
        case LevelFatal:
            return "FATAL";
        default:
            return "";
    }
}

platform::Result<size_t> FdSink::Write(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return platform::Error("write fd " + std::to_string(fd_) + ": " +
                                   std::generic_category().message(errno));
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

const platform::ErrorKind ErrQueueFull{"jsonlog: output queue full"};

QueuedSink::QueuedSink(Sink& out, size_t capacity) : out_(out), capacity_(capacity) {
    writer_ = std::thread([this] { run(); });
}

QueuedSink::~QueuedSink() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    ready_.notify_one();
    writer_.join();
}

platform::Result<size_t> QueuedSink::Write(std::string_view bytes) {
    {
        std::lock_guard lock(mu_);
        if (queued_.size() + bytes.size() > capacity_) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return platform::Error(ErrQueueFull);
        }
        queued_ += bytes;
    }
    ready_.notify_one();
    return bytes.size();
}

void QueuedSink::Flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    written_.wait_for(lock, timeout, [this] { return queued_.empty() && !writing_; });
}

void QueuedSink::run() {
    platform::UnbindThread();  // started from whichever thread logged first
    std::string batch;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            ready_.wait(lock, [this] { return !queued_.empty() || stop_; });
            if (queued_.empty()) return;  // stopping, all written
            batch.clear();
            batch.swap(queued_);
            writing_ = true;
        }
        // Whole writes, several in one: they never interleave with others.
        (void)out_.Write(batch);
        {
            std::lock_guard lock(mu_);
            writing_ = false;
        }
        written_.notify_all();
    }
}

QueuedSink& Stdout() {
    static auto* const sink = [] {
        auto* queued = new QueuedSink(*new FdSink(STDOUT_FILENO), 1 << 20);
        std::atexit([] { Stdout().Flush(std::chrono::seconds(1)); });
        return queued;
    }();
    return *sink;
}

std::unique_ptr<Logger> New(Sink& out, Level min_level) {
    return std::make_unique<Logger>(out, min_level);
}

// The entry points stay out of line so that their return address marks where
// the caller's part of the stack begins.
[[gnu::noinline]] void Logger::PrintInfo(std::string_view message, const Properties& properties) {
    (void)print(LevelInfo, message, properties, __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::PrintError(const platform::Error& err,
                                          const Properties& properties) {
    (void)print(LevelError, err.Message(), properties, __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::PrintError(std::string_view err, const Properties& properties) {
    (void)print(LevelError, err, properties, __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::PrintFatal(const platform::Error& err,
                                          const Properties& properties) {
    (void)print(LevelFatal, err.Message(), properties, __builtin_return_address(0));
    out_.Flush(std::chrono::seconds(1));
    _exit(1);
}

[[gnu::noinline]] void Logger::PrintFatal(std::string_view err, const Properties& properties) {
    (void)print(LevelFatal, err, properties, __builtin_return_address(0));
    out_.Flush(std::chrono::seconds(1));
    _exit(1);
}

[[gnu::noinline]] platform::Result<size_t> Logger::Write(std::string_view bytes) {
    return print(LevelError, bytes, {}, __builtin_return_address(0));
}

platform::Result<size_t> Logger::print(Level level, std::string_view message,
                                       const Properties& properties, const void* caller) {
    if (level < min_level_) return size_t{0};
    const std::string time = platform::Time::Now().FormatRFC3339();
    const std::string trace = level > LevelInfo ? currentTrace(caller) : std::string();

    std::string line;
    line.reserve(64 + time.size() + message.size() + trace.size() + 32 * properties.size());
    line += R"({"level":")";
    line += String(level);
    line += R"(","time":")";
    line += time;
    line += R"(","message":)";
    platform::json::AppendQuoted(line, message);
    if (!properties.empty()) {
        line += R"(,"properties":{)";
        bool first = true;
        for (const auto& [key, value] : properties) {
            if (!first) line += ',';
            first = false;
            platform::json::AppendQuoted(line, key);
            line += ':';
            platform::json::AppendQuoted(line, value);
        }
        line += '}';
    }
    if (level > LevelInfo) {
        line += R"(,"trace":)";
        platform::json::AppendQuoted(line, trace);
    }
    line += "}\n";

    const std::lock_guard lock(mu_);
    return out_.Write(line);
}

}  // namespace jsonlog
