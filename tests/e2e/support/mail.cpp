#include "tests/e2e/support/mail.hpp"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace json = boost::json;
using namespace std::chrono_literals;

std::vector<json::object> MailsTo(const std::string& to) {
    std::vector<json::object> out;
    const std::string dir = env("MOLVAN_TEST_SMTP_MAILDIR") + "/new";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (!name.ends_with(".json")) continue;
        std::ifstream in(dir + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        json::error_code ec;
        auto v = json::parse(text.str(), ec);
        if (ec || !v.is_object()) continue;  // still being written
        for (const auto& rcpt : v.at("rcpt_tos").as_array()) {
            if (rcpt.as_string() == to) {
                out.push_back(v.as_object());
                break;
            }
        }
    }
    closedir(d);
    return out;
}

std::optional<json::object> awaitMail(const std::string& to, std::chrono::seconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (auto mails = MailsTo(to); !mails.empty()) return std::move(mails.front());
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

std::string tokenIn(const std::string& text) {
    auto base32 = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); };
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && base32(text[j])) ++j;
        if (j - i == 26) return text.substr(i, 26);
        i = j + 1;
    }
    return "";
}

std::string partText(const json::object& mail, const std::string& type) {
    for (const auto& p : mail.at("parts").as_array()) {
        if (p.at("content_type").as_string() == type) return std::string(p.at("text").as_string());
    }
    return "";
}

}  // namespace e2e
