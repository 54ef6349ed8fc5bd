/*
 * Turns a request's URL-encoded body and query string into a Form, looks for values that cannot be
 * stored, and words faults in German for the state a page shows again. A handler calls parseForm
 * first and checks FaultyField before it uses values; textFaultMessage and addTextFault then word
 * that fault, while addFieldErrors words the validator's. Date and time fields stay plain strings
 * until parseFormDateTime reads them. Apart from constant tables, calls share nothing.
 */
#include "cmd/molvan/web/forms.hpp"

#include <algorithm>
#include <chrono>

#include "cmd/molvan/web/web.hpp"
#include "internal/validator/text.hpp"

namespace web {

namespace {

// The result is a view into the caller's bytes and must not outlive them.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Passing both ends to std::equal makes a difference in length count as unequal, so a mere prefix
// does not match. Only A to Z are folded, whatever the locale.
bool equalFold(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
}

// Whether the body is a URL-encoded form; an error for a type that is no
// "type/subtype" at all.
platform::Result<bool> isURLEncoded(std::string_view content_type) {
    // An empty type is no error, merely not a form: parseForm then leaves the body unread.
    if (content_type.empty()) return false;
    // Parameters are cut off first: "text/html; charset=utf-8" leaves "text/html". Without a
    // semicolon, find gives npos and substr keeps the whole string.
    std::string_view media = trim(content_type.substr(0, content_type.find(';')));
    const size_t slash = media.find('/');
    // Refuses "/html", "text" and "text/", in the order of the three tests.
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == media.size()) {
        return platform::Error("mime: no media type");
    }
    return equalFold(media, "application/x-www-form-urlencoded");
}

// Field names for the form message, as the forms label them.
std::string_view fieldLabel(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
        {"username", "Benutzername"},  {"email", "E-Mail-Adresse"},
        {"password", "Passwort"},      {"name", "Name"},
        {"alt_name", "Weiterer Name"}, {"date_of_birth", "Geburtsdatum"},
        {"country", "Land"},           {"phone_number", "Telefonnummer"},
        {"address", "Adresse"},        {"token", "Aktivierungscode"},
    };
    for (const auto& [k, label] : kLabels) {
        if (k == key) return label;
    }
    // An unlisted key stands for itself, so the view returned may point into the caller's string.
    return key;
}

// Exactly `n` ASCII digits at the front of `s`, consumed.
bool fixedDigits(std::string_view& s, size_t n, int& out) {
    // On failure `s` is left as it was, though `out` may already hold some digits. With n = 4,
    // "2026-05-01" gives 2026 and leaves "-05-01".
    if (s.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
}

}  // namespace

platform::Result<Form> parseForm(platform::http::Request& r) {
    Form form;
    // For other methods a body is ignored and only the query is read.
    const bool has_body = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    if (has_body) {
        auto urlencoded = isURLEncoded(r.header.Get("Content-Type"));
        if (!urlencoded) return urlencoded.error();
        if (*urlencoded) {
            auto raw = r.ReadBody(kMaxFormBody);  // a larger body is refused, never held
            if (!raw) return raw.error();
            if (raw->size() > kMaxFormBody) return platform::Error("form body too large");
            auto body = platform::http::ParseForm(*raw);
            if (!body) return body.error();
            form.Body = std::move(*body);
        }
    }
    auto query = platform::http::ParseQuery(r.raw_query);
    if (!query) return query.error();
    // Body is copied before the query is added, so it keeps the body's fields alone, and in All
    // the body's value for a key comes ahead of the query's.
    form.All = form.Body;
    for (const auto& [k, v] : query->Items()) form.All.Add(k, v);

    // Query values are checked as well as the body's. Keys are not, which is why textFaultMessage
    // tests the label before it prints it.
    for (const auto& [k, v] : form.All.Items()) {
        if (std::string_view fault = validator::TextFault(v); !fault.empty()) {
            form.FaultyField = k;
            form.Fault = fault;
            break;
        }
    }
    return form;
}

std::string textFaultMessage(const Form& form) {
    std::string label(fieldLabel(form.FaultyField));
    if (!validator::TextFault(label).empty()) label = "?";  // a key that is no text
    return "Das Feld „" + label + "“ enthält Zeichen, die nicht gespeichert werden können.";
}

namespace {

// The sentence for each field of the registration and issue forms.
std::string_view fieldSentence(std::string_view field) {
    static constexpr std::pair<std::string_view, std::string_view> kSentences[] = {
        {"username", "Bitte wählen Sie einen Benutzernamen."},
        {"email", "Bitte geben Sie eine gültige E-Mail-Adresse an."},
        {"password", "Bitte wählen Sie ein Passwort mit 8 bis 72 Zeichen."},
        {"name", "Bitte geben Sie Ihren Namen an."},
        {"alt_name", "Bitte prüfen Sie den weiteren Namen."},
        {"date_of_birth", "Bitte geben Sie Ihr Geburtsdatum an."},
        {"country", "Bitte geben Sie Ihr Land an."},
        {"phone_number", "Bitte geben Sie eine gültige Telefonnummer an."},
        {"address", "Bitte geben Sie Ihre Adresse an."},
        {"title", "Bitte geben Sie einen Titel mit höchstens 500 Zeichen an."},
        {"description", "Bitte geben Sie eine Beschreibung mit höchstens 500 Zeichen an."},
        {"options", "Bitte geben Sie zwei bis zehn Antwortmöglichkeiten an."},
        {"start_time", "Bitte prüfen Sie Beginn und Ende."},
        {"end_time", "Bitte prüfen Sie Beginn und Ende."},
    };
    for (const auto& [key, sentence] : kSentences) {
        if (key == field) return sentence;
    }
    return "Bitte prüfen Sie dieses Feld.";
}

}  // namespace

// Only the keys named are carried over, so a caller that leaves out "password" keeps it from going
// back to the page.
void keepValues(FormState& state, const platform::http::Values& form,
                std::span<const std::string_view> keys) {
    for (std::string_view key : keys)
        state.Values.insert_or_assign(std::string(key), form.Get(key));
}

void addFieldErrors(FormState& state, const common::ValidationError::Messages& messages) {
    for (const auto& [field, message] : messages) {
        state.Errors.insert_or_assign(field,
                                      FieldError{std::string(fieldSentence(field)), message});
    }
}

// Call it only when FaultyField is set; otherwise an error is filed under an empty key. There is
// no validator message here, so the second text stays empty.
void addTextFault(FormState& state, const Form& form) {
    state.Errors.insert_or_assign(form.FaultyField, FieldError{textFaultMessage(form), ""});
}

bool safeNext(std::string_view next) {
    if (next.size() < 1 || next.size() > 2000 || next[0] != '/') return false;
    if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return false;  // another host
    // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would
    // be negative and fall below 0x20.
    for (unsigned char c : next) {
        // Browsers drop tabs and line ends inside a URL, so "/", a tab and "/host" would otherwise
        // turn into "//host".
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    }
    return true;
}

std::optional<platform::Time> parseFormDateTime(std::string_view date, std::string_view clock) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    std::string_view d = date;
    if (!fixedDigits(d, 4, year) || d.empty() || d[0] != '-') return std::nullopt;
    d.remove_prefix(1);
    if (!fixedDigits(d, 2, month) || d.empty() || d[0] != '-') return std::nullopt;
    d.remove_prefix(1);
    // Nothing may follow the day, so "2026-05-01T09:30" is refused.
    if (!fixedDigits(d, 2, day) || !d.empty()) return std::nullopt;

    std::string_view c = clock;
    const size_t colon = c.find(':');
    // The hour has one or two digits: the colon is at 1 in "9:30" and at 2 in "09:30". A missing
    // colon gives npos and fails here too.
    if (colon != 1 && colon != 2) return std::nullopt;
    std::string_view h = c.substr(0, colon);
    if (!fixedDigits(h, colon, hour)) return std::nullopt;
    c.remove_prefix(colon + 1);
    // The minute needs two digits and must end the text: "9:5" and "09:30:00" are both refused.
    if (!fixedDigits(c, 2, minute) || !c.empty()) return std::nullopt;

    // Digits alone do not make a date: ok() turns down 2026-02-30 before any arithmetic. The
    // nanosecond span runs from September 1677 to April 2262, hence whole years from 1678 to 2261.
    const std::chrono::year_month_day ymd{std::chrono::year(year),
                                          std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // The span that nanoseconds since 1970 in 64 bits can hold.
    if (!ymd.ok() || hour > 23 || minute > 59 || year < 1678 || year > 2261) return std::nullopt;
    const auto at =
        std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute);
    return platform::Time{std::chrono::time_point_cast<std::chrono::nanoseconds>(at), 0};
}

}  // namespace web
