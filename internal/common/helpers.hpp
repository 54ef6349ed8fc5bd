#pragma once
// Request helpers shared by the JSON API and the web interface: JSON bodies
// and answers, the id path parameter, query values, and the error that
// use-case operations return for broken field rules.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/http/url.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"

namespace validator {
struct Validator;
}
namespace data {
struct Filters;
}

namespace common {

// The top-level object of every JSON answer; keys are written in byte order.
using Envelope = platform::json::Object;

// Broken field rules: one message per field key. Its error text is always
// "validation failed"; callers find it with `err.As<ValidationError>()`.
struct ValidationError : platform::ErrorDetail {
    using Messages = std::map<std::string, std::string, std::less<>>;
    Messages Errors;

    static platform::Error New(Messages errors);
};

// Encodes `data` tab-indented, copies `headers` over the response's (each key
// replaces its values), sets the JSON content type and writes status and body.
// Fails only when encoding fails, and then writes nothing.
platform::Status WriteJSON(platform::http::ResponseWriter& w, int status, const Envelope& data,
                           const platform::http::Header* headers = nullptr);

// The path parameter "id" as a positive 64-bit integer, else "invalid id parameter".
platform::Result<int64_t> ReadIDParam(const platform::http::Request& r);

// The first query value of `key` as an integer; the default when absent or
// empty; on a bad number "must be an integer value" goes to `v` under `key`
// (or the text rule's message, for text the database could not store).
int64_t ReadInt(const platform::http::Values& qs, std::string_view key, int64_t def,
                validator::Validator& v);

// The paging values of a list: "page" (default 1), "page_size" (default 20)
// and "sort" (default "id") checked against `sort_safelist`; broken rules go
// to `v`.
data::Filters ReadFilters(const platform::http::Values& qs,
                          const std::vector<std::string>& sort_safelist, validator::Validator& v);

// The first query value of `key`, or the default when absent or empty.
std::string ReadString(const platform::http::Values& qs, std::string_view key,
                       std::string_view def);
// The same for a value that reaches the database: text it cannot store puts
// the text rule's message into `v` under `key`.
std::string ReadString(const platform::http::Values& qs, std::string_view key, std::string_view def,
                       validator::Validator& v);

// The largest JSON body read.
inline constexpr size_t kMaxJSONBody = 1'048'576;

// Reads the one JSON value of a request body with `decode` (which binds the
// value and returns the bytes it took) and turns failures into the texts
// clients see. ReadJSON of Application is the typed front of this.
platform::Status readJSON(std::string_view body,
                          const std::function<platform::Result<size_t>(std::string_view)>& decode);

// Reads exactly one JSON value of at most 1 MiB from the body into `dst`,
// refusing keys that no field of `dst` has.
template <class T>
platform::Status ReadJSON(platform::http::Request& r, T& dst) {
    // Read as far as the limit only: a larger body is refused, never held.
    auto body = r.ReadBody(kMaxJSONBody);
    if (!body) return body.error();
    return readJSON(*body,
                    [&dst](std::string_view body) { return platform::json::Decode(body, dst); });
}

// Parses a base-10 signed 64-bit integer with an optional sign and nothing else.
bool ParseInt64(std::string_view text, int64_t& out);

}  // namespace common
