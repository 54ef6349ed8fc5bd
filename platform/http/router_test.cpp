/*
 * Drives the router with recorded requests and compares status, body, Location and Allow with
 * tables of expected answers. Most cases run against the sample routes, whose handlers echo the
 * matched pattern and its parameters, so a wrong match shows up in the body. Further tests switch
 * the options off, install custom answers, call Lookup and Allowed directly, and register patterns
 * that must be refused.
 */
#include "platform/http/router.hpp"

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"
#include "platform/http/route_case.hpp"
#include "platform/http/sample_routes.hpp"

namespace platform::http {
namespace {

// Answers with the route and the parameters it bound, so that a case can
// see which route ran.
Handler echo(std::string route) {
    return [route = std::move(route)](ResponseWriter& w, Request& r) {
        std::string body = r.method + " " + route;
        for (const auto& [k, v] : r.params.Items()) body += " " + k + "=" + v;
        (void)w.Write(body);
    };
}

// Builds a fresh router for each test. The table holds GET "/users/me" beside DELETE "/users/:id",
// which is accepted because conflicts are judged within one method. CONNECT is added here so that
// the tests can show it is exempt from redirects.
Router routes(Router::Options options = {}) {
    Router router(options);
    for (const auto& [method, path] : kSampleRoutes) {
        router.Handle(method, path, echo(std::string(path)));
    }
    router.Handle("CONNECT", "/tunnel", echo("/tunnel"));
    return router;
}

using Case = RouteCase;
void check(const Router& router, const Case& c) { CheckRoute(router, c); }

// "/issues/a%20b" shows that parameters are bound from the decoded path. DELETE "/users/me" binds
// id=me, since the fixed route belongs to GET. "/parlament/rowsx" first follows the fixed "rows",
// finds no child for "x" and falls back to the catch-all with "/rowsx".
TEST(Router, MatchesRoutesAndBindsParameters) {
    Router router = routes();
    const Case cases[] = {
        {"GET", "/", 200, "GET /", "", ""},
        {"GET", "/issues", 200, "GET /issues", "", ""},
        {"POST", "/issues", 200, "POST /issues", "", ""},
        {"GET", "/issues/7", 200, "GET /issues/:id id=7", "", ""},
        {"GET", "/issues/a%20b", 200, "GET /issues/:id id=a b", "", ""},
        {"DELETE", "/issues/7", 200, "DELETE /issues/:id id=7", "", ""},
        {"GET", "/issues/7/pubkey", 200, "GET /issues/:id/pubkey id=7", "", ""},
        {"POST", "/issues/7/blind-sign", 200, "POST /issues/:id/blind-sign id=7", "", ""},
        {"GET", "/users/me", 200, "GET /users/me", "", ""},
        {"DELETE", "/users/me", 200, "DELETE /users/:id id=me", "", ""},
        {"GET", "/a/1/b/2", 200, "GET /a/:x/b/:y x=1 y=2", "", ""},
        {"GET", "/parlament", 200, "GET /parlament", "", ""},
        {"GET", "/parlament/x/y", 200, "GET /parlament/*path path=/x/y", "", ""},
        // A fixed route beside a catch-all wins; the catch-all takes the rest.
        {"GET", "/parlament/rows", 200, "GET /parlament/rows", "", ""},
        {"GET", "/parlament/rows/", 200, "GET /parlament/*path path=/rows/", "", ""},
        {"GET", "/parlament/rowsx", 200, "GET /parlament/*path path=/rowsx", "", ""},
        {"GET", "/parlament/row", 200, "GET /parlament/*path path=/row", "", ""},
        {"GET", "/parlament/ROWS", 200, "GET /parlament/*path path=/ROWS", "", ""},
        {"GET", "/parlament/", 200, "GET /parlament/*path path=/", "", ""},
        {"GET", "/static/", 200, "GET /static/*filepath filepath=/", "", ""},
        {"GET", "/static/css/a.css", 200, "GET /static/*filepath filepath=/css/a.css", "", ""},
        {"GET", "/static//x/../y", 200, "GET /static/*filepath filepath=//x/../y", "", ""},
        {"CONNECT", "/tunnel", 200, "CONNECT /tunnel", "", ""},
    };
    for (const Case& c : cases) check(router, c);
}

// The first case alone pins the HTML body; the others leave it empty, so CheckRoute skips it.
// "/issues/../Users/./ME" is cleaned to "/Users/ME" and then respelled as "/users/me".
// "/Static/CSS/A.css" has just its fixed part respelled, because the rest belongs to the
// catch-all.
TEST(Router, RedirectsToTheRouteAsWritten) {
    Router router = routes();
    const Case cases[] = {
        // Trailing slash added or removed.
        {"GET", "/healthcheck/", 301, "<a href=\"/healthcheck\">Moved Permanently</a>.\n\n",
         "/healthcheck", ""},
        {"GET", "/issues/", 301, "", "/issues", ""},
        {"GET", "/issues/?page=2", 301, "", "/issues?page=2", ""},
        {"GET", "/issues/7/", 301, "", "/issues/7", ""},
        {"GET", "/static", 301, "", "/static/", ""},
        {"POST", "/issues/7/blind-sign/", 307, "", "/issues/7/blind-sign", ""},
        // Cleaned and matched without regard to case; parameters keep theirs.
        {"POST", "/Issues/", 307, "", "/issues", ""},
        {"GET", "/ISSUES/Ab7/PUBKEY", 301, "", "/issues/Ab7/pubkey", ""},
        {"GET", "/issues/../Users/./ME", 301, "", "/users/me", ""},
        {"GET", "//healthcheck", 301, "", "/healthcheck", ""},
        {"GET", "/Static/CSS/A.css", 301, "", "/static/CSS/A.css", ""},
        {"GET", "/issues/a%20b/", 301, "", "/issues/a%20b", ""},
        {"PATCH", "/ISSUES/1?x=%41", 307, "", "/issues/1?x=%41", ""},
        // Never for CONNECT, never for "/".
        {"CONNECT", "/tunnel/", 404, "404 page not found\n", "", ""},
        {"CONNECT", "/TUNNEL", 404, "404 page not found\n", "", ""},
    };
    for (const Case& c : cases) check(router, c);

    // Without a route for "/" the root path gets a plain 404, as it is exempt from redirects.
    // "/X/" needs two repairs at once, the slash dropped and the case folded, to arrive at "/x".
    Router no_root;
    no_root.Handle("GET", "/x", echo("/x"));
    check(no_root, {"GET", "/", 404, "404 page not found\n", "", ""});
    check(no_root, {"GET", "/X/", 301, "", "/x", ""});
}

// PUT has a tree of its own, thanks to "/users/activated", while HEAD has none; both must end in
// the same 405. GET "/users/activated" lists DELETE as well as PUT, because "/users/:id" matches
// that path too. A GET route does not answer HEAD. OPTIONS on an unknown path is a 404, not an
// empty 200.
TEST(Router, MethodNotAllowedAndOptions) {
    Router router = routes();
    const Case cases[] = {
        {"PUT", "/issues", 405, "Method Not Allowed\n", "", "GET, OPTIONS, POST"},
        {"HEAD", "/healthcheck", 405, "Method Not Allowed\n", "", "GET, OPTIONS"},
        {"GET", "/users/7", 405, "Method Not Allowed\n", "", "DELETE, OPTIONS"},
        {"GET", "/users/activated", 405, "Method Not Allowed\n", "", "DELETE, OPTIONS, PUT"},
        {"OPTIONS", "/issues", 200, "", "", "GET, OPTIONS, POST"},
        {"OPTIONS", "/issues/7", 200, "", "", "DELETE, GET, OPTIONS, PATCH"},
        {"OPTIONS", "/users/me", 200, "", "", "DELETE, GET, OPTIONS"},
        {"OPTIONS", "/nothing", 404, "404 page not found\n", "", ""},
        {"GET", "/nothing", 404, "404 page not found\n", "", ""},
        {"HEAD", "/nothing", 404, "404 page not found\n", "", ""},
    };
    for (const Case& c : cases) check(router, c);
}

TEST(Router, OptionsSwitchedOff) {
    // The four values fill Options in the order of its fields. A field added later would keep its
    // default here and has to be switched off as well.
    Router router = routes({false, false, false, false});
    const Case cases[] = {
        {"GET", "/healthcheck/", 404, "404 page not found\n", "", ""},
        {"GET", "/HEALTHCHECK", 404, "404 page not found\n", "", ""},
        {"PUT", "/issues", 404, "404 page not found\n", "", ""},
        {"OPTIONS", "/issues", 404, "404 page not found\n", "", ""},
    };
    for (const Case& c : cases) check(router, c);
}

TEST(Router, CustomAnswersSeeTheAllowHeader) {
    Router router = routes();
    router.SetNotFound([](ResponseWriter& w, Request&) {
        w.WriteHeader(404);
        (void)w.Write("custom 404");
    });
    // The router sets Allow but leaves the status to this handler, which therefore writes 405
    // before the body. Quoting Allow in the body proves that it was set before the call.
    router.SetMethodNotAllowed([](ResponseWriter& w, Request& r) {
        w.WriteHeader(405);
        (void)w.Write(r.method + " not allowed; allow " + std::string(w.Headers().Get("Allow")));
    });
    check(router, {"GET", "/nope", 404, "custom 404", "", ""});
    check(router, {"PUT", "/issues", 405, "PUT not allowed; allow GET, OPTIONS, POST", "",
                   "GET, OPTIONS, POST"});

    // The router also serves as a plain handler, sharing its routes.
    Handler h = router.ToHandler();
    ResponseRecorder w;
    Request r = NewRequest("GET", "/issues/3");
    h(w, r);
    EXPECT_EQ(w.Body(), "GET /issues/:id id=3");
}

// Lookup reports exact matches alone: "/a/x/b/" stops at the node before ":y" with nothing left to
// bind, and no redirect is tried. "relative" fails at the root, whose one child starts with '/'.
TEST(Router, LookupAndAllowed) {
    Router router = routes();
    Params params;
    const Handler* h = router.Lookup("GET", "/a/x/b/y", &params);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(params.Get("x"), "x");
    EXPECT_EQ(params.Get("y"), "y");
    EXPECT_EQ(router.Lookup("GET", "/a/x/b/", nullptr), nullptr);
    EXPECT_EQ(router.Lookup("GET", "/a//b/y", nullptr), nullptr);  // empty parameter
    EXPECT_EQ(router.Lookup("HEAD", "/", nullptr), nullptr);
    EXPECT_EQ(router.Lookup("GET", "relative", nullptr), nullptr);
    // The asking method is left out of its own answer, so GET is missing although it has a route
    // here.
    EXPECT_EQ(router.Allowed("/issues/1", "GET"), "DELETE, OPTIONS, PATCH");
    // "*" stands for the whole server and lists the methods of the table plus the CONNECT added by
    // routes().
    EXPECT_EQ(router.Allowed("*", "OPTIONS"), "CONNECT, DELETE, GET, OPTIONS, PATCH, POST, PUT");
    EXPECT_EQ(router.Allowed("/none", "GET"), "");
}

// The routes in `first` must register cleanly, and the last one must then throw. Several pairs
// appear in both orders, because a different check catches each: a parameter after a fixed segment
// fails in insertWild, the reverse in insertStatic. "/issues/new/x" shows that a conflict is found
// in the middle of a longer text.
TEST(Router, RegistrationRefusesConflictsAndMalformedRoutes) {
    struct Case {
        std::vector<std::pair<std::string_view, std::string_view>> first;
        std::string_view method;
        std::string_view path;
    };
    const Case bad[] = {
        {{{"GET", "/issues/:id"}}, "GET", "/issues/new"},
        {{{"GET", "/issues/new"}}, "GET", "/issues/:id"},
        {{{"GET", "/issues/new/x"}}, "GET", "/issues/:id"},
        {{{"GET", "/a/:x"}}, "GET", "/a/:y"},
        {{{"GET", "/a/:x"}}, "GET", "/a/*x"},
        {{{"GET", "/a"}}, "GET", "/a"},
        {{{"GET", "/s/:x"}}, "GET", "/s/x"},
        {{{"GET", "/s/x"}}, "GET", "/s/:x"},
        {{{"GET", "/s/*p"}}, "GET", "/s/"},
        {{{"GET", "/s/"}}, "GET", "/s/*p"},
        {{}, "GET", "/s/*p/x"},
        {{}, "GET", "noslash"},
        {{}, "GET", ""},
        {{}, "GET", "/a/:x.json"},
        {{}, "GET", "/a/b:c"},
        {{}, "GET", "/a//b"},
        {{}, "GET", "/:"},
        {{}, "GET", "/*"},
        {{}, "GET", "/:a/:a"},
        {{}, "", "/x"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
        // A new router for each case keeps the routes of one from causing the throw expected in
        // another.
        Router router;
        for (const auto& [m, p] : c.first) router.Handle(m, p, echo(std::string(p)));
        EXPECT_THROW(router.Handle(c.method, c.path, echo("x")), std::invalid_argument);
    }

    // Fine: same position under other methods, different segments, a route
    // beside the parameter below it.
    Router ok;
    EXPECT_NO_THROW({
        ok.Handle("GET", "/users/me", echo("a"));
        ok.Handle("DELETE", "/users/:id", echo("b"));
        ok.Handle("GET", "/ab", echo("c"));
        ok.Handle("GET", "/a/:x", echo("d"));
        ok.Handle("GET", "/a/", echo("e"));
        ok.Handle("GET", "/a/:x/y", echo("f"));
        ok.Handle("GET", "/p", echo("g"));
        ok.Handle("GET", "/p/*rest", echo("h"));
        ok.Handle("GET", "/p/x/y", echo("i"));  // fixed after the catch-all
        ok.Handle("GET", "/q/x", echo("j"));    // and before it
        ok.Handle("GET", "/q/*rest", echo("k"));
    });
    // "/x" conflicts with nothing registered above, so the empty handler is the sole reason to
    // throw.
    EXPECT_THROW(ok.Handle("GET", "/x", Handler{}), std::invalid_argument);
    // The bare slash goes to the fixed route, since ":x" does not match an empty segment.
    check(ok, {"GET", "/a/", 200, "GET e", "", ""});
    check(ok, {"GET", "/a/1/y", 200, "GET f x=1", "", ""});
    check(ok, {"GET", "/ab", 200, "GET c", "", ""});
    check(ok, {"GET", "/p/x/y", 200, "GET i", "", ""});
    // The walk enters the fixed "x/y", fails on the last byte and returns to the catch-all, which
    // gets the whole rest "/x/z" and not just the part after the shared text.
    check(ok, {"GET", "/p/x/z", 200, "GET h rest=/x/z", "", ""});
    // Here the path ends inside the text of the fixed node, which must count as a miss as well.
    check(ok, {"GET", "/p/x", 200, "GET h rest=/x", "", ""});
    check(ok, {"GET", "/q/x", 200, "GET j", "", ""});
    check(ok, {"GET", "/q/y", 200, "GET k rest=/y", "", ""});
}

}  // namespace
}  // namespace platform::http
