/*
 * Picks single fields out of the API's JSON error answers and builds the values that tests send.
 * The three Error readers share errorOf, which parses the body afresh on each call, and they fall
 * back to 0 or an empty string when the body isn't JSON or lacks the field. A test can therefore
 * call them on any answer without checking its shape first.
 */
#include "tests/e2e/support/answers.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cctype>

namespace e2e {

namespace json = boost::json;

namespace {

// The envelope's "error" object, or null.
const json::object* errorOf(const HttpResponse& r, json::value& storage) {
    json::error_code ec;
    // The parsed tree lives in the caller's storage because the returned pointer points into it; a
    // local value here would leave that pointer dangling.
    storage = json::parse(r.body, ec);
    if (ec || !storage.is_object()) return nullptr;
    const json::value* e = storage.as_object().if_contains("error");
    return e != nullptr && e->is_object() ? &e->as_object() : nullptr;
}

}  // namespace

std::int64_t ErrorCode(const HttpResponse& r) {
    json::value v;
    const json::object* e = errorOf(r, v);
    const json::value* c = e != nullptr ? e->if_contains("code") : nullptr;
    // A code that is a string or a fraction also reads as 0.
    return c != nullptr && c->is_int64() ? c->as_int64() : 0;
}

std::string ErrorMessage(const HttpResponse& r) {
    json::value v;
    const json::object* e = errorOf(r, v);
    const json::value* m = e != nullptr ? e->if_contains("message") : nullptr;
    return m != nullptr && m->is_string() ? std::string(m->as_string()) : "";
}

std::string ErrorDetails(const HttpResponse& r) {
    json::value v;
    const json::object* e = errorOf(r, v);
    const json::value* d = e != nullptr ? e->if_contains("details") : nullptr;
    std::string out;
    if (d == nullptr || !d->is_object()) return out;
    for (const auto& [k, text] : d->as_object()) {
        // Each detail has to be a JSON string; one entry comes out as, say, "email: must be given"
        // and a newline.
        out += std::string(k) + ": " + std::string(text.as_string()) + "\n";
    }
    return out;
}

std::string FormValue(const std::string& s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be invalid for isalnum and would give a wrong index
    // into kHex.
    for (unsigned char c : s) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low: '+' is 0x2B and becomes "%2B", and a space becomes "%20",
            // not '+'.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string RegistrationJSON(const std::string& email, const std::string& password,
                             const std::string& username) {
    return json::serialize(json::object{{"provider_id", 1},
                                        {"username", username.empty() ? email : username},
                                        {"phone_number", "+43 1 234"},
                                        {"country", "AT"},
                                        {"email", email},
                                        {"password", password},
                                        {"name", "Erika Muster"},
                                        {"alt_name", "Eri"},
                                        {"date_of_birth", "1990-04-01T00:00:00Z"},
                                        {"address", "Ring 1, Wien"}});
}

std::string UniqueEmail(const std::string& tag) {
    static std::atomic<int> n{0};
    return tag + "-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "@example.org";
}

}  // namespace e2e
