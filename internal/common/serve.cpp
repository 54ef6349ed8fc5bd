#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <future>
#include <thread>

#include "internal/common/fault.hpp"
#include "internal/common/healthcheck.hpp"
#include "internal/common/lifecycle.hpp"
#include "internal/common/middleware.hpp"
#include "platform/expvar/expvar.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"

namespace common {

namespace {

using namespace std::chrono_literals;

// Signals reach the shutdown task through a pipe: the handler only writes the
// signal number. Later signals land in the pipe unread, so they are ignored.
int g_signal_pipe[2] = {-1, -1};

void onSignal(int sig) {
    unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = write(g_signal_pipe[1], &byte, 1);
}

void subscribe() {
    if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) throw std::runtime_error("signal pipe");
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int waitForSignal() {
    unsigned char byte = 0;
    while (read(g_signal_pipe[0], &byte, 1) != 1) {
    }
    return byte;
}

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// The listener of -metrics-addr: /metrics and /debug/vars only, for the
// monitoring's network rather than the public one.
platform::Result<std::unique_ptr<platform::http::Server>> listenForMetrics(
    std::string_view addr, jsonlog::Logger& logger) {
    const auto colon = addr.rfind(':');
    int port = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port).ec !=
            std::errc{} ||
        port < 1 || port > 65535) {
        return platform::Error("metrics-addr: want host:port, got \"" + std::string(addr) + "\"");
    }
    std::string host(addr.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    auto router = std::make_shared<platform::http::Router>();
    router->Handle("GET", "/metrics", PrometheusHandler());
    router->Handle("GET", "/debug/vars", platform::expvar::Handler());
    platform::http::ServerConfig cfg;
    cfg.host = std::move(host);
    cfg.port = static_cast<uint16_t>(port);
    cfg.handler = router->ToHandler();
    cfg.error_log = [&logger](std::string_view line) { (void)logger.Write(line); };
    auto server = std::make_unique<platform::http::Server>(std::move(cfg));
    if (auto st = server->Listen(); !st) return st.error();
    return server;
}

}  // namespace

platform::Status serve(const Config& settings, jsonlog::Logger& logger,
                       platform::http::Handler handler) {
    std::string addr = settings.Addr + ":" + std::to_string(settings.Port);
    // Fixed thresholds: glibc's adaptive ones grow with every large block
    // freed (a request body of a few MB), after which such blocks come from
    // the per-thread arenas and stay resident there when freed.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    platform::http::ServerConfig cfg;
    cfg.host = settings.Addr;
    cfg.port = static_cast<uint16_t>(settings.Port);
    cfg.handler = std::move(handler);
    cfg.read_timeout = 10s;
    cfg.write_timeout = 30s;
    cfg.idle_timeout = 60s;
    cfg.error_log = [&logger](std::string_view line) { (void)logger.Write(line); };
    cfg.stall_log = [&logger](std::string_view line) {
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        logger.PrintInfo(line);
    };
    platform::http::Server server(std::move(cfg));

    std::promise<platform::Status> shutdown_result;
    auto shutdown_done = shutdown_result.get_future();
    subscribe();
    std::thread([&logger, &server, &shutdown_result, drain = settings.ShutdownDrain] {
        int sig = waitForSignal();
        if (drain.count() > 0) {
            // The health check fails first while every other request is still
            // served, until the balancers have moved the traffic elsewhere.
            StartDraining();
            logger.PrintInfo("draining server", {{"signal", signalName(sig)}});
            std::this_thread::sleep_for(drain);
        }
        logger.PrintInfo("shutting down server", {{"signal", signalName(sig)}});
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        platform::Status st = server.Shutdown(deadline);
        // Background tasks (a welcome mail carries the member's only
        // activation token) get the rest of the same 5 seconds.
        if (std::size_t left = waitBackground(deadline); left > 0) {
            logger.PrintError("background tasks still running at shutdown",
                              {{"tasks", std::to_string(left)}});
            if (st) st = platform::Error(platform::http::ErrShutdownDeadline);
        }
        shutdown_result.set_value(std::move(st));
    }).detach();

    std::unique_ptr<platform::http::Server> metrics;
    if (!settings.MetricsAddr.empty()) {
        auto listening = listenForMetrics(settings.MetricsAddr, logger);
        if (!listening) return listening.error();
        metrics = std::move(*listening);
        std::thread([m = metrics.get()] { (void)m->Serve(); }).detach();
    }

    logger.PrintInfo("starting server", {{"addr", addr}, {"env", settings.Env}});
    if (auto st = server.Listen(); !st) return st;
    auto st = server.Serve();
    if (!st.ok() && !st.error().Is(platform::http::ErrServerClosed)) return st;

    if (auto result = shutdown_done.get(); !result) return result;
    if (metrics) (void)metrics->Shutdown(std::chrono::steady_clock::now() + 1s);
    logger.PrintInfo("stopped server", {{"addr", addr}});
    return {};
}

}  // namespace common
