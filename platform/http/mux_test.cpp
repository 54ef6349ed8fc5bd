/*
 * Checks which handler ServeMux picks, when it redirects instead, and how it answers requests that
 * no pattern takes. The handlers echo a name and the path they saw, so a response body shows both
 * the chosen pattern and the path passed on.
 */
#include "platform/http/mux.hpp"

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"
#include "platform/http/route_case.hpp"

namespace platform::http {
namespace {

Handler named(std::string name) {
    return [name = std::move(name)](ResponseWriter& w, Request& r) {
        (void)w.Write(name + " " + r.path);
    };
}

// "/" catches whatever the longer patterns leave: "/v1x" and "/exact/more" go to "web", while
// "/v1/adminx" stays with "/v1/" because "/v1/admin/" needs its slash.
TEST(ServeMux, LongestPrefixAndRedirects) {
    ServeMux mux;
    mux.Handle("/v1/", named("api"));
    mux.Handle("/debug/", named("api"));
    mux.Handle("/v1/admin/", named("admin"));
    mux.Handle("/exact", named("exact"));
    mux.Handle("/", named("web"));

    // Each row holds method, target, status, body and redirect target. "/x/%2e%2e/v1?q=1" shows
    // that encoded dots count as ".." and that cleaning and adding the slash take one redirect;
    // "%3F" must stay encoded, or it would start a query.
    const RouteCase cases[] = {
        {"GET", "/v1/issues", 200, "api /v1/issues", ""},
        {"GET", "/v1/", 200, "api /v1/", ""},
        {"GET", "/debug/vars", 200, "api /debug/vars", ""},
        {"GET", "/v1/admin/x", 200, "admin /v1/admin/x", ""},
        {"GET", "/v1/adminx", 200, "api /v1/adminx", ""},
        {"GET", "/", 200, "web /", ""},
        {"GET", "/v1x", 200, "web /v1x", ""},
        {"GET", "/exact", 200, "exact /exact", ""},
        {"GET", "/exact/more", 200, "web /exact/more", ""},
        // The bare prefix goes to its slash form, with the query kept.
        {"GET", "/v1", 301, "", "/v1/"},
        {"POST", "/v1?x=1&y=%20", 301, "", "/v1/?x=1&y=%20"},
        {"GET", "/debug", 301, "", "/debug/"},
        {"GET", "/v1/admin", 301, "", "/v1/admin/"},
        // Unclean paths are cleaned before any handler sees them.
        {"GET", "/v1/../secret", 301, "", "/secret"},
        {"GET", "//v1//issues", 301, "", "/v1/issues"},
        {"GET", "/v1/./issues/", 301, "", "/v1/issues/"},
        {"GET", "/a/..", 301, "", "/"},
        {"GET", "/x/%2e%2e/v1?q=1", 301, "", "/v1/?q=1"},
        {"DELETE", "/a%20b/../c%3Fd", 301, "", "/c%3Fd"},
        // CONNECT is dispatched as it is.
        {"CONNECT", "/v1/../x", 200, "api /v1/../x", ""},
    };
    for (const RouteCase& c : cases) CheckRoute(mux, c);
}

// No "/" pattern is registered here, so "/other" has nowhere to go and gets the 404.
TEST(ServeMux, UnmatchedAndServerWideRequests) {
    ServeMux mux;
    mux.Handle("/v1/", named("api"));
    EXPECT_THROW(mux.Handle("/v1/", named("again")), std::invalid_argument);
    EXPECT_THROW(mux.Handle("", named("empty")), std::invalid_argument);

    ResponseRecorder w;
    Request r = NewRequest("GET", "/other");
    // Goes through ToHandler, so the handler form is covered as well as ServeHTTP.
    mux.ToHandler()(w, r);
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Body(), "404 page not found\n");

    ResponseRecorder star;
    Request any = NewRequest("OPTIONS", "*");
    mux.ServeHTTP(star, any);
    EXPECT_EQ(star.Code(), 400);
    // SentHeaders is the copy taken with the status, so the field must be set before WriteHeader.
    EXPECT_EQ(star.SentHeaders().Get("Connection"), "close");
}

}  // namespace
}  // namespace platform::http
