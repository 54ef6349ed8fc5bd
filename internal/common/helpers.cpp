/*
 * Turns request input into typed values and results into JSON answers. Body decoding maps the
 * decoder's error kinds to texts for the client, while path and query integers share one strict
 * parser. The query readers record a bad value in the validator and still return something, so a
 * caller can gather several broken rules before answering; the body and id readers return an error
 * at once.
 */
#include "internal/common/helpers.hpp"

#include <charconv>

#include "internal/data/filters.hpp"
#include "internal/validator/validator.hpp"

namespace common {

platform::Error ValidationError::New(Messages errors) {
    auto detail = std::make_shared<ValidationError>();
    detail->Errors = std::move(errors);
    return platform::Error::WithDetail("validation failed", std::move(detail));
}

platform::Status WriteJSON(platform::http::ResponseWriter& w, int status, const Envelope& data,
                           const platform::http::Header* headers) {
    // Encoding comes first, so a failure returns before any header or status is touched and the
    // caller can still send another answer.
    auto body = platform::json::Encode(data, platform::json::Indent::kTabs);
    if (!body) return body.error();
    body->push_back('\n');
    auto& out = w.Headers();
    if (headers != nullptr) {
        // The name handled just before. Equal names must follow one another in Fields(): for a, a,
        // b the old a is deleted once and both new values stay, but a, b, a would lose the first
        // a.
        std::string_view last;
        for (const auto& [name, value] : headers->Fields()) {
            // Every key replaces the values the response had; its own values all stay.
            if (name != last) out.Del(name);
            out.Add(name, value);
            last = name;
        }
    }
    // Set after the copy, so that a content type in `headers` does not win, and before the status
    // is written.
    out.Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(*body);
    return {};
}

platform::Status readJSON(std::string_view body,
                          const std::function<platform::Result<size_t>(std::string_view)>& decode) {
    namespace json = platform::json;
    // A body of exactly 1,048,576 bytes is within the limit; one byte more sets the flag, and that
    // byte is never decoded.
    bool over_limit = body.size() > kMaxJSONBody;
    std::string_view limited = body.substr(0, kMaxJSONBody);
    auto used = decode(limited);
    if (!used) {
        const platform::Error& err = used.error();
        const auto* d = err.As<json::DecodeDetail>();
        // Tested before the size, so bad syntax inside the first 1,048,576 bytes is reported as
        // such even when the body is too large.
        if (err.Is(json::ErrSyntax)) {
            return platform::Error("body contains badly-formed JSON (at character " +
                                   std::to_string(d != nullptr ? d->offset : 0) + ")");
        }
        // The reader stopped at the limit, not at the end of the body.
        if (over_limit && (err.Is(json::ErrUnexpectedEnd) || err.Is(json::ErrEmpty))) {
            return platform::Error("body must not be larger than " + std::to_string(kMaxJSONBody) +
                                   " bytes");
        }
        if (err.Is(json::ErrUnexpectedEnd))
            return platform::Error("body contains badly-formed JSON");
        if (err.Is(json::ErrType)) {
            // The position stands in when the error has no detail or names no field.
            if (d != nullptr && !d->field.empty()) {
                return platform::Error("body contains incorrect JSON type for field \"" + d->field +
                                       "\"");
            }
            return platform::Error("body contains incorrect JSON type (at character " +
                                   std::to_string(d != nullptr ? d->offset : 0) + ")");
        }
        if (err.Is(json::ErrEmpty)) return platform::Error("body must not be empty");
        if (err.Is(json::ErrUnknownField)) {
            return platform::Error("body contains unknown key " + (d != nullptr ? d->key : ""));
        }
        return err;
    }
    // Anything but white space after the value, or bytes past the limit, is a second value.
    if (over_limit || !json::OnlyWhitespace(limited.substr(*used))) {
        return platform::Error("body must only contain a single JSON value");
    }
    return {};
}

bool ParseInt64(std::string_view text, int64_t& out) {
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        // Without this test "+-5" would pass as -5 once its plus is gone; from_chars itself
        // accepts a minus but no plus.
        if (!text.empty() && (text[0] == '-' || text[0] == '+')) return false;
    }
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be used up, and a number outside 64 bits sets `ec`. Callers must not use
    // `out` after a false: "12a" fails but leaves 12 in it.
    return ec == std::errc() && end == text.data() + text.size();
}

platform::Result<int64_t> ReadIDParam(const platform::http::Request& r) {
    int64_t id = 0;
    // Ids start at 1, so 0 and negative numbers get the same error as text that is no number.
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
        // The text rule goes first, so that its message is the one kept for text the database
        // could not store.
        v.CheckText(key, s);
        v.AddError(key, "must be an integer value");
        return def;
    }
    return value;
}

data::Filters ReadFilters(const platform::http::Values& qs,
                          const std::vector<std::string>& sort_safelist, validator::Validator& v) {
    data::Filters filters{
        .Page = ReadInt(qs, "page", 1, v),
        .PageSize = ReadInt(qs, "page_size", 20, v),
        .Sort = ReadString(qs, "sort", "id", v),
        .SortSafelist = sort_safelist,
    };
    // Checks the values as read: page=abc has by now left a message and become 1.
    data::ValidateFilters(v, filters);
    return filters;
}

std::string ReadString(const platform::http::Values& qs, std::string_view key,
                       std::string_view def) {
    std::string_view s = qs.Get(key);
    return std::string(s.empty() ? def : s);
}

std::string ReadString(const platform::http::Values& qs, std::string_view key, std::string_view def,
                       validator::Validator& v) {
    // A broken rule is only recorded; the text is returned all the same, so look at `v` before
    // using it.
    v.CheckText(key, qs.Get(key));
    return ReadString(qs, key, def);
}

}  // namespace common
