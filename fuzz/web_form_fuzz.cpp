// fuzz-libs: platform_http validator platform_base
// fuzz-sources: cmd/molvan/web/forms.cpp
// The pages' form reader over arbitrary bodies, queries and content types: a
// form is refused or read whole (body fields, then query fields), the first
// value the database could not store is named with its fault, the message
// about it is text a page can show, and date and time inputs read only as
// the shapes they send.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/molvan/web/forms.hpp"
#include "internal/validator/text.hpp"

namespace http = platform::http;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static constexpr std::string_view kMethods[] = {"POST", "GET", "PATCH", "PUT"};
    static constexpr std::string_view kTypes[] = {"application/x-www-form-urlencoded",
                                                  " Application/X-WWW-Form-Urlencoded ; charset=x",
                                                  "text/plain",
                                                  "",
                                                  "/x",
                                                  "multipart/form-data; boundary=b",
                                                  "application/",
                                                  "application/x-www-form-urlencoded;"};
    const uint8_t pick = data[0];
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t newline = in.find('\n');
    http::Request r;
    r.method = kMethods[pick & 3];
    r.header.Set("Content-Type", kTypes[(pick >> 2) & 7]);
    r.raw_query = in.substr(0, newline);
    if (newline != std::string_view::npos) r.SetBody(std::string(in.substr(newline + 1)));

    auto form = web::parseForm(r);
    if (form) {
        const auto& all = form->All.Items();
        const auto& body = form->Body.Items();
        check(all.size() >= body.size());
        for (size_t i = 0; i < body.size(); ++i) check(all[i] == body[i]);
        std::string_view fault;
        std::string_view field;
        for (const auto& [k, v] : all) {
            fault = validator::TextFault(v);
            field = k;
            if (!fault.empty()) break;
        }
        check(form->Fault == fault);
        check(fault.empty() ? form->FaultyField.empty() : form->FaultyField == field);
        if (!fault.empty()) check(validator::TextFault(web::textFaultMessage(*form)).empty());
    }

    // The two halves of the input as a date and a clock reading.
    const std::string_view date = in.substr(0, newline);
    const std::string_view clock = newline == std::string_view::npos ? "" : in.substr(newline + 1);
    if (web::parseFormDateTime(date, clock)) {
        check(date.size() == 10 && date[4] == '-' && date[7] == '-');
        check(digits(date.substr(0, 4)) && digits(date.substr(5, 2)) && digits(date.substr(8)));
        const size_t colon = clock.find(':');
        check((colon == 1 || colon == 2) && clock.size() == colon + 3);
        check(digits(clock.substr(0, colon)) && digits(clock.substr(colon + 1)));
    }
    return 0;
}
