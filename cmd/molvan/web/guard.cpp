// What every web answer carries and which requests the browser may not send
// on another site's behalf: the security headers, the cross-site refusal and
// the static files that bypass the member's budget.
#include <cctype>
#include <string>

#include "cmd/molvan/web/web.hpp"

namespace web {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "scheme://host[:port]" in lower case without the scheme's default port, the
// form browsers send in Origin; empty for anything but http and https.
std::string normalOrigin(std::string_view scheme, std::string_view authority) {
    std::string s = lower(scheme);
    std::string a = lower(authority);
    if (s != "http" && s != "https") return {};
    const std::string_view port = s == "http" ? ":80" : ":443";
    if (a.ends_with(port)) a.resize(a.size() - port.size());
    return s + "://" + a;
}

// The origin of an absolute URL such as -public-url's.
std::string originOf(std::string_view url) {
    const size_t colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    return normalOrigin(url.substr(0, colon), rest);
}

bool changesState(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

bool secureCookies(const common::Config& cfg) {
    const std::string url = lower(cfg.PublicURL);
    if (url.starts_with("https://")) return true;
    return cfg.Env == "production" && !url.starts_with("http://");
}

Handler Web::SecurityHeaders(Handler next) const {
    const bool https = lower(App.Config.PublicURL).starts_with("https://");
    if (App.Config.Env == "production" && !secureCookies(App.Config) && App.Logger != nullptr) {
        App.Logger->PrintInfo("the session cookie is sent without Secure: -public-url is http",
                              {{"public_url", App.Config.PublicURL}});
    }
    return [https, next = std::move(next)](ResponseWriter& w, Request& r) {
        platform::http::Header& h = w.Headers();
        h.Set("Content-Security-Policy", kContentSecurityPolicy);
        h.Set("X-Content-Type-Options", "nosniff");
        h.Set("Referrer-Policy", "same-origin");
        if (https) h.Set("Strict-Transport-Security", "max-age=31536000");
        next(w, r);
    };
}

Handler Web::RefuseCrossSite(Handler next) const {
    return [own = originOf(App.Config.PublicURL), next = std::move(next)](ResponseWriter& w,
                                                                          Request& r) {
        // The cast carries no cookie and is meant to come from anywhere.
        const bool open = r.method == "POST" && r.path == "/votes";
        if (changesState(r.method) && !open && crossSite(r, own)) return textError(w, 403);
        next(w, r);
    };
}

bool crossSite(const Request& r, std::string_view own_origin) {
    const std::string_view site = r.header.Get("Sec-Fetch-Site");
    if (site == "same-origin" || site == "none") return false;  // "none": the member's own doing
    if (site == "cross-site" || site == "same-site") return true;
    if (!r.header.Has("Origin")) return false;  // not a browser: nothing to forge with
    const std::string_view origin = r.header.Get("Origin");
    const size_t colon = origin.find("://");
    if (colon == std::string_view::npos) return true;  // "null" and the like
    const std::string_view scheme = origin.substr(0, colon);
    const std::string theirs = normalOrigin(scheme, origin.substr(colon + 3));
    return theirs.empty() || (theirs != own_origin && theirs != normalOrigin(scheme, r.host));
}

Handler staticApart(Handler files, Handler rest) {
    return [files = std::move(files), rest = std::move(rest)](ResponseWriter& w, Request& r) {
        // The mux has cleaned the path, so the prefix cannot be walked out of.
        if (r.path.starts_with("/static/")) return files(w, r);
        rest(w, r);
    };
}

}  // namespace web
