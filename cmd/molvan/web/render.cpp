// Pages and fragments from the template files under <web dir>/html, and the
// plain answers that all web handlers share. A parsed set is kept until one of its
// files changes, so an edit takes effect with the next request.
#include <string>

#include "cmd/molvan/web/ballot_key.hpp"
#include "cmd/molvan/web/forms.hpp"
#include "cmd/molvan/web/funcs.hpp"
#include "cmd/molvan/web/parliament_views.hpp"
#include "cmd/molvan/web/period.hpp"
#include "cmd/molvan/web/template_cache.hpp"
#include "cmd/molvan/web/web.hpp"
#include "platform/htmltemplate/template.hpp"
#include "platform/http/response.hpp"

namespace web {

namespace ht = platform::htmltemplate;

namespace {

// Pages load scripts and styles from this server only, never inline code.

// Streams template output into the answer; a failed write stops execution.
class ResponseSink final : public ht::Sink {
  public:
    explicit ResponseSink(ResponseWriter& w) : w_(w) {}
    platform::Status Write(std::string_view bytes) override {
        auto n = w_.Write(bytes);
        if (!n) return n.error();
        return {};
    }

  private:
    ResponseWriter& w_;
};

// "hasPermission" of one request. A kept set serves many requests, and a
// request's execution may move between threads while its answer waits for the
// client, so the function is bound to each execution, never to a thread.
// "ballotKey" names the member's ballots in the browser ("" for a visitor).
ht::FuncMap boundFuncs(const data::Permissions& permissions, const data::User& user,
                       const common::Config& config) {
    return {
        {"ballotKey",
         [&user, &config](std::span<const ht::Value>) {
             return platform::Result<ht::Value>(
                 ht::Value(user.IsAnonymous() ? std::string() : ballotKey(config, user.ID)));
         }},
        {"hasPermission", [&permissions](std::span<const ht::Value> args) {
             if (args.size() != 1 || args[0].kind() != ht::Value::Kind::kText) {
                 return platform::Result<ht::Value>(
                     platform::Error("hasPermission requires one permission code"));
             }
             return platform::Result<ht::Value>(ht::Value(permissions.Include(args[0].AsText())));
         }}};
}

// What the sets are parsed with; every execution binds its own instead.
platform::Result<ht::Value> unboundHasPermission(std::span<const ht::Value>) {
    return ht::Value(false);
}
platform::Result<ht::Value> unboundBallotKey(std::span<const ht::Value>) {
    return ht::Value(std::string());
}

platform::Result<ht::Value> viennaFunc(std::span<const ht::Value> args) {
    if (args.size() != 1 || args[0].kind() != ht::Value::Kind::kTime) {
        return platform::Error("vienna requires one time");
    }
    return ht::Value(inVienna(args[0].AsTime()));
}

platform::Result<ht::Value> votingPhaseFunc(std::span<const ht::Value> args) {
    if (args.size() != 2 || args[0].kind() != ht::Value::Kind::kTime ||
        args[1].kind() != ht::Value::Kind::kTime) {
        return platform::Error("votingPhase requires the start and the end time");
    }
    return ht::Value(
        std::string(votingPhase(args[0].AsTime(), args[1].AsTime(), platform::Time::Now())));
}

platform::Result<ht::Value> partyColorFunc(std::span<const ht::Value> args) {
    if (args.size() != 1 || args[0].kind() != ht::Value::Kind::kText) {
        return platform::Error("partyColor requires one party name");
    }
    return ht::Value(std::string(partyColor(args[0].AsText())));
}

// "static": the versioned URL of a file in the static folder. Kept sets
// outlive any one Web, so the function holds the folder, not the Web.
ht::Func staticFunc(std::string static_dir) {
    return [dir = std::move(static_dir)](
               std::span<const ht::Value> args) -> platform::Result<ht::Value> {
        if (args.size() != 1 || args[0].kind() != ht::Value::Kind::kText) {
            return platform::Error("static requires one file name");
        }
        return ht::Value(staticURL(dir, args[0].AsText()));
    };
}

TemplateCache& sets() {
    static TemplateCache cache;
    return cache;
}

// Parses `files` in order into one set named `name`.
platform::Result<ht::Set> parseSet(std::string name, ht::FuncMap funcs,
                                   const std::vector<std::string>& files) {
    ht::Set set(std::move(name), std::move(funcs));
    for (const std::string& path : files) {
        if (auto st = set.ParseFile(path); !st) return st.error();
    }
    return set;
}

std::string_view statusText(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "404 page not found";
        case 405:
            return "Method Not Allowed";
        case 429:
            return "Too Many Requests";
        default:
            return "Internal Server Error";
    }
}

}  // namespace

platform::Result<ht::Value> dict(std::span<const ht::Value> args) {
    if (args.size() % 2 != 0) {
        return platform::Error("dict requires an even number of arguments");
    }
    ht::Map m;
    for (size_t i = 0; i < args.size(); i += 2) {
        std::string key = args[i].kind() == ht::Value::Kind::kText ? std::string(args[i].AsText())
                                                                   : args[i].Text();
        m.insert_or_assign(std::move(key), args[i + 1]);
    }
    return ht::Value(std::move(m));
}

void textError(ResponseWriter& w, int status) {
    platform::http::Error(w, statusText(status), status);
}

void redirect(ResponseWriter& w, const Request& r, std::string_view path) {
    // GET redirects carry a short HTML body.
    w.Headers().Set("Content-Security-Policy", kContentSecurityPolicy);
    platform::http::Redirect(w, r, path, 303);
}

void signInFirst(ResponseWriter& w, const Request& r) {
    if (r.method != "GET" || !safeNext(r.target) || r.target == "/") return redirect(w, r, "/");
    platform::http::Values q;
    q.Add("next", r.target);
    redirect(w, r, "/?" + q.Encode());
}

void scriptRedirect(ResponseWriter& w, std::string_view path) {
    w.Headers().Set("HX-Redirect", path);
    w.WriteHeader(200);
}

void Web::serverError(ResponseWriter& w, Request& r, const platform::Error& err) const {
    App.LogError(r, err);
    textError(w, 500);
}

namespace {

// Pages and fragments show the member's own data: always asked for afresh.
void htmlHeaders(ResponseWriter& w, int status) {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.Headers().Set("Content-Security-Policy", kContentSecurityPolicy);
    w.Headers().Set("Cache-Control", "no-cache");
    w.WriteHeader(status);
}

}  // namespace

void Web::renderValue(ResponseWriter& w, Request& r, int status, std::string_view page,
                      const ht::Value& data) const {
    const std::string dir = Dir("html/");
    const std::vector<std::string> files{dir + "base.layout.tmpl", dir + "partials.tmpl",
                                         dir + std::string(page) + ".page.tmpl"};
    auto set = sets().Get(files.back(), files, [&] {
        return parseSet("base",
                        {{"dict", &dict},
                         {"hasPermission", &unboundHasPermission},
                         {"ballotKey", &unboundBallotKey},
                         {"vienna", &viennaFunc},
                         {"votingPhase", &votingPhaseFunc},
                         {"partyColor", &partyColorFunc},
                         {"static", staticFunc(Dir("static"))}},
                        files);
    });
    if (!set) return serverError(w, r, set.error());
    htmlHeaders(w, status);
    ResponseSink sink(w);
    const ht::FuncMap bound = boundFuncs(getPermissions(r), getUser(r), App.Config);
    if (auto st = (*set)->Execute(sink, "base", data, &bound); !st) App.LogError(r, st.error());
}

platform::Result<std::shared_ptr<const ht::Set>> Web::fragmentSet(std::string_view name) const {
    const std::vector<std::string> files{Dir("html/") + std::string(name) + ".frag.tmpl"};
    auto set = sets().Get(files.back(), files, [&] {
        return parseSet(std::string(name),
                        {{"hasPermission", &unboundHasPermission}, {"partyColor", &partyColorFunc}},
                        files);
    });
    return set;
}

void Web::renderFragmentValue(ResponseWriter& w, Request& r, int status, std::string_view name,
                              const ht::Value& data) const {
    auto set = fragmentSet(name);
    if (!set) return serverError(w, r, set.error());
    htmlHeaders(w, status);
    ResponseSink sink(w);
    const ht::FuncMap bound = boundFuncs(getPermissions(r), getUser(r), App.Config);
    if (auto st = (*set)->Execute(sink, name, data, &bound); !st) App.LogError(r, st.error());
}

platform::Result<std::string> Web::fragmentHTML(Request& r, std::string_view name,
                                                const ht::Value& data) const {
    auto set = fragmentSet(name);
    if (!set) return set.error();
    ht::StringSink sink;
    const ht::FuncMap bound = boundFuncs(getPermissions(r), getUser(r), App.Config);
    // What ran before a failure is kept, as when the fragment streams.
    if (auto st = (*set)->Execute(sink, name, data, &bound); !st) App.LogError(r, st.error());
    return std::move(sink.out);
}

void Web::writeFragment(ResponseWriter& w, int status, std::string_view html) const {
    htmlHeaders(w, status);
    (void)w.Write(html);  // a client gone away ends the answer, as when streaming
}

}  // namespace web
