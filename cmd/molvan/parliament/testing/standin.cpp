#include "cmd/molvan/parliament/testing/standin.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/json/escape.hpp"
#include "platform/json/view.hpp"

namespace parliament::testing {

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A null post_body makes this a GET. Only a failed transfer throws: an HTTP error status comes
// back as an ordinary body, since curl is not asked to fail on it.
std::string call(const std::string& url, const std::string* post_body) {
    CURL* c = curl_easy_init();
    std::string out;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (post_body != nullptr) {
        // With the size given, a body holding NUL bytes goes out whole. curl keeps the pointer
        // without copying, so post_body must outlive curl_easy_perform.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(post_body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    }
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK)
        throw std::runtime_error("stand-in: " + url + ": " + curl_easy_strerror(rc));
    return out;
}

// Three bytes form 24 bits and then four characters, with '=' for missing bytes. "Ma" gives n =
// 0x4D6100, the indexes 19, 22 and 4, and so "TWE=".
std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t n = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < in.size() ? kAlphabet[n & 63] : '=');
    }
    return out;
}

}  // namespace

std::string StandInURL() {
    const char* v = std::getenv("MOLVAN_TEST_PARLIAMENT_URL");
    return v ? v : "";
}

// The process id separates processes, the atomic counter the calls within one: "vote" in process
// 4242 gives "vote-4242-1", then "vote-4242-2".
std::string FreshKey(std::string_view what) {
    static std::atomic<int> n{0};
    return std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

void SetAnswer(const std::string& key, const std::string& route, const Answer& a) {
    std::string body = "{\"status\":" + std::to_string(a.status) + ",\"content_type\":";
    platform::json::AppendQuoted(body, a.content_type);
    body += ",\"delay\":" + std::to_string(a.delay_seconds);
    // A file name wins over body. The body travels as base64 because it may hold bytes that JSON
    // text cannot carry.
    if (!a.file.empty()) {
        body += ",\"file\":";
        platform::json::AppendQuoted(body, a.file);
    } else {
        body += ",\"body_b64\":\"" + base64(a.body) + "\"";
    }
    body += "}";
    call(StandInURL() + "/_answers/" + key + "/" + route, &body);
}

std::string Received::Header(std::string_view name) const {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    for (const auto& [k, v] : headers) {
        // The first match wins when a header occurs more than once.
        if (lower(k) == lower(name)) return v;
    }
    return "";
}

std::vector<Received> Requests(const std::string& key) {
    auto doc = platform::json::Document::Parse(call(StandInURL() + "/_requests/" + key, nullptr));
    if (!doc) throw std::runtime_error("stand-in: bad request list");
    std::vector<Received> out;
    for (auto r : doc->Root().Items()) {
        Received& got = out.emplace_back();
        got.method = r.Get("method").Text();
        got.path = r.Get("path").Text();
        got.query = r.Get("query").Text();
        got.peer = r.Get("peer").Text();
        got.body = r.Get("body").Text();
        for (auto h : r.Get("headers").Items()) {
            std::vector<std::string> pair;
            for (auto part : h.Items()) pair.emplace_back(part.Text());
            // An entry that is not exactly a name and a value is dropped.
            if (pair.size() == 2) got.headers.emplace_back(pair[0], pair[1]);
        }
    }
    return out;
}

std::string ReadFile(const std::string& name) {
    std::ifstream in("tests/data/parliament/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("no test data " + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ScaledDocumentList(size_t bytes) {
    auto doc = platform::json::Document::Parse(ReadFile("filter-101.json"));
    auto root = doc->Root();
    std::vector<std::string> rows;
    for (auto row : root.Get("rows").Items()) rows.push_back(row.Compact());
    std::string out =
        R"({"pages":1,"count":0,"header":)" + root.Get("header").Compact() + R"(,"rows":[)";
    // Whole rows are added until the size is reached, starting over when the saved ones run out,
    // so at least one saved row is needed.
    for (size_t i = 0; out.size() < bytes; ++i) {
        if (i > 0) out += ",";
        // Every copy gets a number of its own: "<n> d.B." -> "<n>-<i> d.B.".
        std::string row = rows[i % rows.size()];
        if (size_t at = row.find(" d.B.\""); at != std::string::npos) {
            row.insert(at, "-" + std::to_string(i));
        }
        out += row;
    }
    return out + "]}";
}

int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel pick a free one for getsockname to report. Without a
    // listen call nothing accepts connections there.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace parliament::testing
