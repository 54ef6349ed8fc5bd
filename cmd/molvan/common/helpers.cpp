/*
 * Helpers for both ends of a request: they read numbers and texts from the path and query, write
 * JSON answers and pack validation messages into an error. ReadIDParam and ReadInt both parse with
 * ParseInt64, but a bad id is an error at once, while a bad query value goes into the caller's
 * Validator and the default is returned, so the caller must check the Validator after its reads.
 */
#include "cmd/molvan/common/helpers.hpp"

#include <charconv>

#include "internal/validator/validator.hpp"

namespace common {

platform::Error ValidationError::New(Messages errors) {
    auto detail = std::make_shared<ValidationError>();
    detail->Errors = std::move(errors);
    return platform::Error::WithDetail("validation failed", std::move(detail));
}

platform::Status WriteJSON(platform::http::ResponseWriter& w, int status, const Envelope& data,
                           const platform::http::Header* headers) {
    // Encoding comes before any use of w, so on failure the response is still untouched.
    auto body = platform::json::Encode(data, platform::json::Indent::kTabs);
    if (!body) return body.error();
    body->push_back('\n');
    auto& out = w.Headers();
    if (headers != nullptr) {
        // The replacing works by comparing neighbours, so the values of one key must be adjacent
        // in Fields(): after A, A both values stay, while A, B, A would drop the first.
        std::string_view last;
        for (const auto& [name, value] : headers->Fields()) {
            // Every key replaces the values the response had; its own values all stay.
            if (name != last) out.Del(name);
            out.Add(name, value);
            last = name;
        }
    }
    out.Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(*body);
    return {};
}

bool ParseInt64(std::string_view text, int64_t& out) {
    // std::from_chars takes a minus but no plus, so one plus is removed here; the second check
    // keeps "+-5" from being read as -5.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text[0] == '-' || text[0] == '+')) return false;
    }
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

platform::Result<int64_t> ReadIDParam(const platform::http::Request& r) {
    int64_t id = 0;
    if (!ParseInt64(r.params.Get("id"), id) || id < 1) {
        return platform::Error("invalid id parameter");
    }
    return id;
}

int64_t ReadInt(const platform::http::Values& qs, std::string_view key, int64_t def,
                validator::Validator& v) {
    std::string_view s = qs.Get(key);
    if (s.empty()) return def;
    int64_t value = 0;
    if (!ParseInt64(s, value)) {
        v.AddError(key, "must be an integer value");
        return def;
    }
    return value;
}

std::string ReadString(const platform::http::Values& qs, std::string_view key,
                       std::string_view def) {
    std::string_view s = qs.Get(key);
    return std::string(s.empty() ? def : s);
}

}  // namespace common
