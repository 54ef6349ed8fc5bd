#include "internal/common/ws.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>

#include "internal/jsonlog/jsonlog.hpp"
#include "platform/expvar/expvar.hpp"
#include "platform/json/decode.hpp"
#include "platform/ws/ws.hpp"

namespace common {

namespace {

constexpr size_t kMaxMessage = 64 * 1024;  // larger ones close with 1009
constexpr int kLinesPerSecond = 20;        // per connection; the rest are counted

// Lines reach standard output through the process's output queue, shared
// with the log: a full pipe must not stop the event loop. A line that does
// not fit is dropped and counted.
void printLine(std::string line) {
    static const auto dropped = platform::expvar::NewInt("ws_lines_dropped");
    line.push_back('\n');
    if (!jsonlog::Stdout().Write(line)) dropped->Add(1);
}

// At most kLinesPerSecond message lines a second for one connection; the
// rest are counted and reported in one line when printing resumes or the
// connection ends.
class LineBudget {
  public:
    bool Take(std::chrono::steady_clock::time_point now) {
        if (now - window_ >= std::chrono::seconds(1)) {
            Flush();
            window_ = now;
            printed_ = 0;
        }
        if (printed_ < kLinesPerSecond) {
            ++printed_;
            return true;
        }
        ++dropped_;
        return false;
    }
    void Flush() {
        if (dropped_ == 0) return;
        printLine("Dropped " + std::to_string(dropped_) + " messages (more than " +
                  std::to_string(kLinesPerSecond) + " a second)");
        dropped_ = 0;
    }

  private:
    std::chrono::steady_clock::time_point window_{};
    int printed_ = 0;
    int64_t dropped_ = 0;
};

}  // namespace

std::string PrintableField(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    size_t end = std::min(text.size(), kMaxPrintedField);
    // Cut before a sequence the limit would split.
    if (end < text.size()) {
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    out.reserve(end + 4);
    for (char ch : text.substr(0, end)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    if (end < text.size()) out += "\xE2\x80\xA6";  // …
    return out;
}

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
    return "{" + PrintableField(m.Type) + " " + PrintableField(m.Timestamp) + " " +
           FormatNumber(m.Random) + "}";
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
    auto budget = std::make_shared<LineBudget>();
    platform::ws::Callbacks callbacks{
        .on_message = [budget](std::string_view data, bool) -> platform::Status {
            Message m;
            auto used = platform::json::Decode(data, m, {.ignore_unknown_fields = true});
            if (!used) return used.error();
            if (budget->Take(std::chrono::steady_clock::now())) printLine(FormatMessage(m));
            return {};
        },
        .on_read_end =
            [budget](const platform::Error& err) {
                budget->Flush();
                printLine("Read error: " + PrintableField(err.Message()));
            },
        .tick_period = std::chrono::seconds(1),
        .tick_message = TickMessage,
        .on_write_error =
            [](const platform::Error& err) { printLine("Write error: " + err.Message()); },
    };
    if (auto st = platform::ws::Upgrade(w, r, std::move(callbacks), {.read_limit = kMaxMessage});
        !st) {
        printLine("Upgrade error: " + st.error().Message());
    }
}

}  // namespace common
