// The home page and the health check.
#include <unistd.h>

#include <string>

#include "cmd/api/application.hpp"
#include "internal/common/healthcheck.hpp"
#include "internal/common/lifecycle.hpp"
#include "platform/htmltemplate/template.hpp"
#include "platform/http/response.hpp"

namespace apiserver {

namespace {

// Both files are read anew for every request.
platform::Result<std::string> renderHome() {
    platform::htmltemplate::Set set("home.page.tmpl");
    // Both files go into one set, so the page and the layout can use each other's definitions; the
    // first one that fails to parse ends the rendering.
    for (const char* file : {"ui/html/home.page.tmpl", "ui/html/base.layout.tmpl"}) {
        if (auto st = set.ParseFile(file); !st) return st.error();
    }
    return set.ExecuteToString("home.page.tmpl", platform::htmltemplate::Value());
}

}  // namespace

void Application::home(ResponseWriter& w, Request& r) const {
    // Path and newline are joined first so that they go out in one write call. Its result is
    // dropped: a failed log line does not affect the answer.
    const std::string line = r.path + "\n";
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
    // Rendered completely before any status is sent, so a template error can still become a 500.
    auto page = renderHome();
    if (!page) {
        common::stderrLine(page.error().Message());
        return platform::http::Error(w, "Internal Server Error", 500);
    }
    w.WriteHeader(200);
    (void)w.Write(*page);
}

void Application::healthcheckHandler(ResponseWriter& w, Request& r) const {
    if (auto st = common::WriteHealthcheck(w, config.Env, kVersion); !st) {
        serverErrorResponse(w, r, st.error());
    }
}

}  // namespace apiserver
