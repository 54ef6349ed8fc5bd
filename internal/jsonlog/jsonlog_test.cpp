/*
 * Drives the logger through sinks whose output can be read back: an in-memory recorder, pipes, and
 * the standard error of child processes. Entries are then compared as text with the time masked
 * out, or parsed as JSON where the trace or the sequence of entries matters. The recorder has no
 * lock of its own, so it depends on the logger to serialise writes, and its contents are read
 * after the logging threads have been joined. In the queue tests, what was queued must be flushed
 * before the descriptor closes or the process ends.
 */
#include "internal/jsonlog/jsonlog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/time.hpp"

namespace jsonlog {
namespace {

// Keeps every write; fails the test if two writes ever overlap.
class RecordingSink : public Sink {
  public:
    platform::Result<size_t> Write(std::string_view bytes) override {
        // exchange sets the flag and returns its former value, so true means another thread is
        // still between here and the reset below.
        EXPECT_FALSE(busy_.exchange(true)) << "concurrent writes";
        writes_.emplace_back(bytes);
        busy_ = false;
        return bytes.size();
    }
    [[nodiscard]] const std::vector<std::string>& Writes() const { return writes_; }

  private:
    std::atomic<bool> busy_{false};
    std::vector<std::string> writes_;
};

// The line with its time replaced by "T", after checking that the time is
// now, in UTC, with whole seconds.
std::string withoutTime(const std::string& line) {
    constexpr std::string_view kKey = R"("time":")";
    const size_t start = line.find(kKey);
    // A missing key makes `end` npos as well, so the one check below covers both a missing key and
    // a missing closing quote.
    const size_t end = start == std::string::npos ? start : line.find('"', start + kKey.size());
    if (end == std::string::npos) {
        ADD_FAILURE() << "no time in " << line;
        return line;
    }
    const std::string time = line.substr(start + kKey.size(), end - start - kKey.size());
    auto t = platform::Time::ParseRFC3339(time);
    EXPECT_TRUE(t.ok()) << time;
    if (t.ok()) {
        EXPECT_EQ(t->InUTC().FormatRFC3339(), time);
        EXPECT_LT(std::abs(platform::Time::Now().Unix() - t->Unix()), 60);
    }
    // The replacement brings its own closing quote, hence end + 1 to skip the one in the line.
    return line.substr(0, start) + R"("time":"T")" + line.substr(end + 1);
}

TEST(Logger, WritesMembersInFixedOrderAndPropertiesByKey) {
    RecordingSink sink;
    auto log = New(sink, LevelInfo);
    // Given with env first, expected with addr first: Properties is a map, which iterates in key
    // order.
    log->PrintInfo("starting server", {{"env", "development"}, {"addr", ":4000"}});
    log->PrintInfo("no properties");
    // An explicit empty map must leave out the "properties" member just as the default argument
    // does.
    log->PrintInfo("empty properties", {});
    ASSERT_EQ(sink.Writes().size(), 3u);
    EXPECT_EQ(withoutTime(sink.Writes()[0]),
              R"({"level":"INFO","time":"T","message":"starting server",)"
              R"("properties":{"addr":":4000","env":"development"}})"
              "\n");
    EXPECT_EQ(withoutTime(sink.Writes()[1]),
              R"({"level":"INFO","time":"T","message":"no properties"})"
              "\n");
    EXPECT_EQ(withoutTime(sink.Writes()[2]),
              R"({"level":"INFO","time":"T","message":"empty properties"})"
              "\n");
}

TEST(Logger, EscapesTextAndEndsEachLineWithOneLineFeed) {
    struct Case {
        std::string text;
        // The expected form includes its surrounding quotes. Literals with \x9f are split before
        // the "e", which is a hex digit and would otherwise be read as part of the escape; the
        // text with a zero byte needs an explicit length, or it would end at "nul".
        std::string encoded;
    } cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"two\nlines\r\t", R"("two\nlines\r\t")"},
        {"bad \xff byte", R"("bad \ufffd byte")"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e \xce\xbc",
         "\"Gr\xc3\xbc\xc3\x9f"
         "e \xce\xbc\""},
        {std::string("nul\0", 4), R"("nul\u0000")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        RecordingSink sink;
        auto log = New(sink, LevelInfo);
        // The same text serves as message, key and value, so one case covers the three places
        // where the logger quotes a string.
        log->PrintInfo(c.text, {{c.text, c.text}});
        ASSERT_EQ(sink.Writes().size(), 1u);
        const std::string& line = sink.Writes()[0];
        EXPECT_EQ(withoutTime(line), R"({"level":"INFO","time":"T","message":)" + c.encoded +
                                         R"(,"properties":{)" + c.encoded + ":" + c.encoded +
                                         "}}\n");
        // The first line feed is also the last byte, so one inside the text must have been
        // escaped.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        // And a JSON reader gets the text back.
        auto doc = boost::json::parse(line).as_object();
        // The invalid byte was replaced by U+FFFD, so this case cannot give the original text
        // back.
        if (c.encoded.find("fffd") == std::string::npos) {
            EXPECT_EQ(doc["message"].as_string(), c.text);
        }
    }
}

TEST(Logger, DropsEntriesBelowTheMinimumLevel) {
    // Logger::Write makes an ERROR entry, so the kWrite rows expect the same as the kError rows.
    enum Call { kInfo, kError, kWrite };
    struct Case {
        Level min;
        Call call;
        bool written;
    } cases[] = {
        {LevelInfo, kInfo, true},   {LevelInfo, kError, true},   {LevelInfo, kWrite, true},
        {LevelError, kInfo, false}, {LevelError, kError, true},  {LevelError, kWrite, true},
        {LevelFatal, kInfo, false}, {LevelFatal, kError, false}, {LevelFatal, kWrite, false},
        {LevelOff, kInfo, false},   {LevelOff, kError, false},   {LevelOff, kWrite, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.min) + "/" + std::to_string(c.call));
        RecordingSink sink;
        auto log = New(sink, c.min);
        switch (c.call) {
            case kInfo:
                log->PrintInfo("m");
                break;
            case kError:
                log->PrintError(platform::Error("m"));
                break;
            case kWrite: {
                auto n = log->Write("m");
                ASSERT_TRUE(n.ok());
                // The count is the sink's, for the whole JSON line rather than the one byte passed
                // in; a filtered entry gives 0.
                EXPECT_EQ(*n, c.written ? sink.Writes().at(0).size() : 0u);
                break;
            }
        }
        EXPECT_EQ(sink.Writes().size(), c.written ? 1u : 0u);
    }
}

// Kept out of line so that it has a stack frame of its own, whose name the test below looks for in
// frame #0.
[[gnu::noinline]] void reportFromHelper(Logger& log) {
    log.PrintError("disk full", {{"path", "/tmp"}});
    asm volatile("");  // keeps the call from becoming a tail call
}

TEST(Logger, ErrorsCarryTheCallersStackTrace) {
    RecordingSink sink;
    auto log = New(sink, LevelInfo);
    reportFromHelper(*log);
    (void)log->Write("http: TLS handshake error\n");
    ASSERT_EQ(sink.Writes().size(), 2u);

    auto entry = boost::json::parse(sink.Writes()[0]).as_object();
    EXPECT_EQ(entry["level"].as_string(), "ERROR");
    EXPECT_EQ(entry["message"].as_string(), "disk full");
    ASSERT_TRUE(entry.contains("trace"));
    const std::string trace(entry["trace"].as_string());
    const std::string first_frame = trace.substr(0, trace.find('\n'));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(first_frame.rfind("#0 ", 0), 0u) << trace;
    EXPECT_NE(first_frame.find("reportFromHelper"), std::string::npos) << trace;
    // The trace begins at the return address into the caller. Were that address not found among
    // the frames, it would begin at the innermost one and show the logger's own functions.
    EXPECT_EQ(trace.find("jsonlog::Logger::"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\n#1 "), std::string::npos) << trace;
    // The members keep their order with a trace too.
    const std::string& line = sink.Writes()[0];
    EXPECT_LT(line.find("\"message\""), line.find("\"properties\""));
    EXPECT_LT(line.find("\"properties\""), line.find("\"trace\""));

    auto written = boost::json::parse(sink.Writes()[1]).as_object();
    EXPECT_EQ(written["level"].as_string(), "ERROR");
    EXPECT_EQ(written["message"].as_string(), "http: TLS handshake error\n");
    EXPECT_FALSE(written["trace"].as_string().empty());
    EXPECT_FALSE(written.contains("properties"));
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
    RecordingSink sink;
    auto log = New(sink, LevelInfo);
    constexpr int kLines = 2000;
    auto run = [&](const std::string& who) {
        for (int i = 0; i < kLines; ++i) {
            // Every twentieth entry is an error, 100 of the 2000 per thread, which mixes long
            // lines with short ones. Traces are built before the logger takes its lock, so the
            // threads can also meet there.
            if (i % 20 == 0) {
                log->PrintError("with a trace", {{"who", who}});
            } else {
                log->PrintInfo("line", {{"who", who}});
            }
        }
    };
    std::thread a(run, "a");
    std::thread b(run, "b");
    a.join();
    b.join();
    ASSERT_EQ(sink.Writes().size(), 2u * kLines);
    int from_a = 0;
    for (const auto& line : sink.Writes()) {
        ASSERT_EQ(line.find('\n'), line.size() - 1);
        auto who = boost::json::parse(line).at("properties").at("who").as_string();
        from_a += who == "a";
    }
    // With 4000 lines in total, 2000 from "a" leaves 2000 for "b", so neither thread lost or
    // doubled a line.
    EXPECT_EQ(from_a, kLines);
}

TEST(FdSink, WritesWholeLinesAndReportsFailures) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FdSink pipe_sink(fds[1]);
    auto log = New(pipe_sink, LevelInfo);
    log->PrintInfo("through a pipe");
    // Closing the write end lets the loop below finish: read returns 0 once the pipe is drained,
    // where it would otherwise block. The single short line fits in the pipe before anyone reads.
    close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    close(fds[0]);
    EXPECT_EQ(withoutTime(got), R"({"level":"INFO","time":"T","message":"through a pipe"})"
                                "\n");

    // A closed descriptor: Write hands the error back, PrintInfo shrugs it off.
    FdSink closed(fds[1]);
    // This descriptor number was closed above and nothing here has opened another since, so write
    // fails with EBADF.
    auto failing = New(closed, LevelInfo);
    auto n = failing->Write("lost");
    ASSERT_FALSE(n.ok());
    EXPECT_NE(n.error().Message().find("Bad file descriptor"), std::string::npos);
    failing->PrintInfo("also lost");
}

// Reads `fd` until it is closed on the other side.
std::string readAll(int fd) {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
    return got;
}

TEST(QueuedSink, AStalledPipeCostsCountedLinesNeverTheCaller) {
    // A full pipe that nobody reads: the writer thread blocks in write(2),
    // the callers go on, and what does not fit is refused whole and counted.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FdSink pipe_sink(fds[1]);
    // With 100 bytes of padding each, the lines come to more than 2,000,000 bytes against a queue
    // of 65,536, so some must be refused while the pipe is stalled.
    constexpr int kLines = 20000;
    std::string got;
    int64_t dropped = 0;
    {
        QueuedSink queued(pipe_sink, 64 * 1024);
        auto log = New(queued, LevelInfo);
        // Logging runs on another thread so that a caller stuck on the pipe shows up as a timeout
        // instead of hanging the test.
        auto logging = std::async(std::launch::async, [&] {
            for (int i = 0; i < kLines; ++i) {
                log->PrintInfo("line " + std::to_string(i), {{"padding", std::string(100, 'x')}});
            }
        });
        bool finished = logging.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(finished) << "logging waited for the stalled pipe";
        // Read before the reader starts; if logging has finished, the number is final.
        dropped = queued.Dropped();
        // Now somebody reads: everything that was taken arrives.
        std::thread reader([&] { got = readAll(fds[0]); });
        if (!finished) logging.wait();
        // Returns early once the queue is empty and no write is under way. Closing the descriptor
        // before that would lose lines already accepted.
        queued.Flush(std::chrono::seconds(10));
        close(fds[1]);  // the writer is idle: nothing more comes
        reader.join();
    }
    close(fds[0]);
    EXPECT_GT(dropped, 0);
    // Whole lines only, in order, each once.
    size_t lines = 0;
    int last = -1;
    for (size_t at = 0; at < got.size();) {
        size_t end = got.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line was cut";
        auto line = boost::json::parse(std::string_view(got).substr(at, end - at)).as_object();
        int n = std::stoi(std::string(line.at("message").as_string()).substr(5));
        // Strictly rising numbers rule out both reordering and repeats, while gaps are allowed for
        // refused lines.
        EXPECT_GT(n, last);
        last = n;
        ++lines;
        at = end + 1;
    }
    // Each line was either taken or counted as refused, so the two numbers must add up to 20000.
    EXPECT_EQ(static_cast<int64_t>(lines), kLines - dropped);
}

TEST(Level, Names) {
    EXPECT_EQ(String(LevelInfo), "INFO");
    EXPECT_EQ(String(LevelError), "ERROR");
    EXPECT_EQ(String(LevelFatal), "FATAL");
    EXPECT_EQ(String(LevelOff), "");
    // Level has a fixed underlying type, int8_t, so -1 and 9 are valid values of it and reach the
    // default branch.
    EXPECT_EQ(String(static_cast<Level>(-1)), "");
    EXPECT_EQ(String(static_cast<Level>(9)), "");
}

TEST(LoggerDeathTest, FatalEndsTheProcessAtOnceWithStatusOne) {
    // In this style the child runs the test binary afresh instead of going on from a bare fork,
    // which would carry over only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto fatal = [](Level min) {
        // PrintFatal leaves through _exit, which skips atexit handlers. If this one ran, its text
        // would break both anchored patterns below.
        std::atexit([] { std::fputs("clean-up ran", stderr); });
        FdSink err(STDERR_FILENO);
        New(err, min)->PrintFatal(platform::Error("cannot listen"));
    };
    EXPECT_EXIT(
        fatal(LevelInfo), testing::ExitedWithCode(1),
        R"re(^\{"level":"FATAL","time":"[^"]+","message":"cannot listen","trace":"#0 [^"]+"\}
$)re");
    // The filter drops the entry, so standard error stays empty, yet the exit status is still 1.
    EXPECT_EXIT(fatal(LevelOff), testing::ExitedWithCode(1), "^$");
}

TEST(LoggerDeathTest, AFatalEntryIsFlushedBeforeTheExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto fatal = [] {
        FdSink err(STDERR_FILENO);
        // The line is written by the queue's own thread, and _exit runs no destructor that would
        // wait for it, so it gets out through the Flush in PrintFatal.
        QueuedSink queued(err, 1 << 20);
        New(queued, LevelInfo)->PrintFatal("cannot listen");
    };
    EXPECT_EXIT(fatal(), testing::ExitedWithCode(1), R"re("message":"cannot listen")re");
}

}  // namespace
}  // namespace jsonlog
