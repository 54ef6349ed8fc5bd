#include "internal/common/ws.hpp"

#include <unistd.h>

#include <charconv>
#include <ctime>

#include "platform/json/decode.hpp"
#include "platform/ws/ws.hpp"

namespace common {

namespace {

// One plain line on standard output in one write, so lines never interleave.
void printLine(std::string line) {
    line.push_back('\n');
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

std::string FormatNumber(double x) {
    char buf[64];
    // The shortest round trip in scientific form tells the decimal exponent.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    const size_t e = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
    if (x == 0 || (exponent >= -4 && exponent < 6)) {
        auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
        return std::string(buf, fend);
    }
    return std::string(sci);  // to_chars writes at least two exponent digits, as wanted
}

std::string FormatMessage(const Message& m) {
    return "{" + m.Type + " " + m.Timestamp + " " + FormatNumber(m.Random) + "}";
}

std::string TickMessage(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    char stamp[32];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = "{\"timestamp\":\"";
    out.append(stamp, n);
    const long offset = local.tm_gmtoff;
    if (offset == 0) {
        out.push_back('Z');
    } else {
        const long minutes = (offset < 0 ? -offset : offset) / 60;
        char zone[8];
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                      minutes % 60);
        out.append(zone);
    }
    out.append("\",\"type\":\"server_tick\"}\n");
    return out;
}

void ws(platform::http::ResponseWriter& w, platform::http::Request& r) {
    platform::ws::Callbacks callbacks{
        .on_message = [](std::string_view data, bool) -> platform::Status {
            Message m;
            auto used = platform::json::Decode(data, m, {.ignore_unknown_fields = true});
            if (!used) return used.error();
            printLine(FormatMessage(m));
            return {};
        },
        .on_read_end =
            [](const platform::Error& err) { printLine("Read error: " + err.Message()); },
        .tick_period = std::chrono::seconds(1),
        .tick_message = TickMessage,
        .on_write_error =
            [](const platform::Error& err) { printLine("Write error: " + err.Message()); },
    };
    if (auto st = platform::ws::Upgrade(w, r, std::move(callbacks)); !st) {
        printLine("Upgrade error: " + st.error().Message());
    }
}

}  // namespace common
