#pragma once
// Reading the URL-encoded forms that browsers post, and their date-time fields.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/molvan/web/pages.hpp"
#include "internal/common/helpers.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/url.hpp"

namespace web {

// The largest form body read; no form of ours comes near it.
inline constexpr size_t kMaxFormBody = 1'048'576;

struct Form {
    platform::http::Values Body;  // the body's fields only
    platform::http::Values All;   // the body's fields, then the query's
    // The first field whose value the database could not store, with its
    // fault; empty when every value can be stored.
    std::string FaultyField;
    std::string_view Fault;
};

// The body of POST, PUT and PATCH requests is read when it is sent as
// "application/x-www-form-urlencoded". A malformed body or query, a body over
// kMaxFormBody or an unreadable content type fails.
[[nodiscard]] platform::Result<Form> parseForm(platform::http::Request& r);

// The German form message for a field that holds NUL or invalid UTF-8.
[[nodiscard]] std::string textFaultMessage(const Form& form);

// The form's values of `keys` (a missing field as empty) into `state`.
void keepValues(FormState& state, const platform::http::Values& form,
                std::span<const std::string_view> keys);

// Each bad field's German sentence beside the validator's message.
void addFieldErrors(FormState& state, const common::ValidationError::Messages& messages);
// The field that holds text the database cannot store.
void addTextFault(FormState& state, const Form& form);

// Whether `next` is a path of this site to land on after signing in: one
// leading slash, no backslash, no control byte, not too long.
[[nodiscard]] bool safeNext(std::string_view next);

// "2026-05-01" and "9:30" (what date and time inputs send) as UTC; nothing
// when they do not form such a date-time.
[[nodiscard]] std::optional<platform::Time> parseFormDateTime(std::string_view date,
                                                              std::string_view clock);

}  // namespace web
