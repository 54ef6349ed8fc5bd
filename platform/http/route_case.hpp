#pragma once
// For the tests of request dispatch (Router, ServeMux): one request and the
// answer it must get.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/http/recorder.hpp"

namespace platform::http {

struct RouteCase {
    std::string_view method;
    std::string_view target;
    int code;
    std::string_view body;      // exact, unless empty with a location
    std::string_view location;  // expected Location ("" = none)
    std::string_view allow;     // expected Allow ("" = none)
};

// Serves c's request with `routes` (anything with ServeHTTP) and checks the answer.
template <class Routes>
void CheckRoute(const Routes& routes, const RouteCase& c) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    ResponseRecorder w;
    Request r = NewRequest(c.method, c.target);
    routes.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(w.SentHeaders().Get("Location"), c.location);
    EXPECT_EQ(w.SentHeaders().Get("Allow"), c.allow);
    if (!c.body.empty() || c.location.empty()) {
        EXPECT_EQ(w.Body(), c.body);
    }
}

}  // namespace platform::http
