/*
 * Keeps routes as trees of shared text, one per method, and walks them to answer requests.
 * Registration cuts a pattern into static and wildcard tokens and threads them through its
 * method's tree, splitting nodes where texts part and throwing std::invalid_argument on a
 * conflict. Serving tries an exact lookup, then a redirect within the same tree, then an answer
 * drawn from the other methods' trees, and last the 404. Trees, options and custom answers sit in
 * one shared Impl without a lock, so setup has to end before requests come in on several threads.
 */
#include "platform/http/router.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "platform/http/response.hpp"
#include "platform/http/url.hpp"

namespace platform::http {

namespace {

// Bounds the parameters of one route so that lookups collect them on the
// stack and copy them into the request only on a match.
constexpr size_t kMaxParams = 16;

// A route is the chain of nodes from the root to the one holding its handler; an empty handler
// marks a node that exists just to branch. indices[i] equals the first byte of children[i]->prefix
// and no byte occurs twice, so one find picks the sole child that can match. Code that adds or
// splits children must keep the two in step.
struct Node {
    std::string prefix;   // static text matched here; empty for wildcard nodes
    std::string indices;  // first byte of each static child, in child order
    std::vector<std::unique_ptr<Node>> children;
    std::unique_ptr<Node> wild;  // a parameter never stands beside static children
    bool catch_all = false;      // for wildcard nodes
    std::string name;            // for wildcard nodes
    Handler handler;
    std::string route;  // the pattern the handler was registered with
};

// Names are views into the tree and values are views into the looked-up path, so both must outlive
// the Match. Entries from `count` on are meaningless and may be left over from an abandoned
// branch.
struct Match {
    const Handler* handler = nullptr;
    const std::string* route = nullptr;
    std::array<std::pair<std::string_view, std::string_view>, kMaxParams> params;
    size_t count = 0;
};

struct Token {
    std::string_view text;  // static text, or the wildcard's name
    char wild = 0;          // 0, ':' or '*'
};

[[noreturn]] void fail(std::string_view route, std::string_view why) {
    throw std::invalid_argument("route \"" + std::string(route) + "\": " + std::string(why));
}

// Cuts a pattern into tokens: "/issues/:id/pubkey" gives "/issues/", the parameter "id" and
// "/pubkey". Handle calls this before it touches a tree, so a malformed pattern changes nothing.
std::vector<Token> parseRoute(std::string_view route) {
    if (route.empty() || route.front() != '/') fail(route, "must begin with '/'");
    if (route.find("//") != route.npos) fail(route, "must not hold an empty segment");
    std::vector<Token> tokens;
    size_t static_start = 0;
    size_t wilds = 0;
    size_t i = 1;
    while (i <= route.size()) {
        size_t end = std::min(route.find('/', i), route.size());
        std::string_view seg = route.substr(i, end - i);
        bool wild = !seg.empty() && (seg.front() == ':' || seg.front() == '*');
        if (wild) {
            std::string_view name = seg.substr(1);
            if (name.empty()) fail(route, "a wildcard needs a name");
            // Names are plain words, so that "/:id.json" is not mistaken for
            // a parameter with a fixed suffix.
            bool word = std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
            });
            if (!word) fail(route, "a wildcard must fill a whole segment and be named by a word");
            if (seg.front() == '*' && end != route.size()) {
                fail(route, "a catch-all must be the last segment");
            }
            for (const Token& t : tokens) {
                if (t.wild != 0 && t.text == name) fail(route, "a wildcard name repeats");
            }
            // The sixteenth wildcard passes and the seventeenth throws, which keeps the writes of
            // lookup within Match::params.
            if (++wilds > kMaxParams) fail(route, "too many wildcards");
            // The static part runs through the slash before the wildcard, so it is never empty and
            // its node ends in '/'. lookup relies on this when it steps back one byte to give a
            // catch-all its slash.
            tokens.push_back({route.substr(static_start, i - static_start), 0});
            tokens.push_back({name, seg.front()});
            static_start = end;
        } else if (seg.find_first_of(":*") != seg.npos) {
            fail(route, "a wildcard must fill a whole segment");
        }
        i = end + 1;
    }
    if (static_start < route.size()) tokens.push_back({route.substr(static_start), 0});
    return tokens;
}

// Walks `s` down from `n`, reusing what existing nodes spell, and returns the node where the text
// ends. It may already hold a handler, which Handle checks.
Node* insertStatic(Node* n, std::string_view s, std::string_view route) {
    while (!s.empty()) {
        // Tested only while text remains: "/a/" may stand beside "/a/:x" because it ends at this
        // node, whereas "/a/b" would need a fixed child next to the parameter.
        if (n->wild && !n->wild->catch_all) {
            fail(route, "a fixed segment conflicts with a parameter at the same position");
        }
        size_t idx = n->indices.find(s.front());
        if (idx == std::string::npos) {
            auto child = std::make_unique<Node>();
            child->prefix = s;
            n->indices += s.front();
            n->children.push_back(std::move(child));
            return n->children.back().get();
        }
        Node* c = n->children[idx].get();
        size_t common = 0;
        while (common < c->prefix.size() && common < s.size() && c->prefix[common] == s[common]) {
            ++common;
        }
        // With "/ab" in the tree and "/a/" coming in, `common` is 2: a new node "/a" takes the
        // child's place and "b" hangs below it. The first byte stays the same, so the parent's
        // indices need no change. The old node keeps its address and handler, so pointers returned
        // by Lookup stay valid.
        if (common < c->prefix.size()) {
            // Split the child at the end of the shared prefix.
            auto mid = std::make_unique<Node>();
            mid->prefix = c->prefix.substr(0, common);
            auto old = std::move(n->children[idx]);
            old->prefix.erase(0, common);
            mid->indices += old->prefix.front();
            mid->children.push_back(std::move(old));
            n->children[idx] = std::move(mid);
            c = n->children[idx].get();
        }
        n = c;
        s.remove_prefix(common);
    }
    return n;
}

Node* insertWild(Node* n, const Token& t, std::string_view route) {
    bool catch_all = t.wild == '*';
    // insertStatic has already split at the slash, so an earlier "/issues/new/x" shows up here as
    // the child "new/x" and blocks "/issues/:id".
    if (!catch_all && !n->children.empty()) {
        fail(route, "a parameter conflicts with a fixed segment at the same position");
    }
    if (n->wild) {
        if (n->wild->catch_all != catch_all || n->wild->name != t.text) {
            fail(route, "a wildcard conflicts with another one at the same position");
        }
        return n->wild.get();
    }
    if (catch_all && n->handler) fail(route, "a catch-all conflicts with the route it extends");
    n->wild = std::make_unique<Node>();
    n->wild->catch_all = catch_all;
    n->wild->name = t.text;
    return n->wild.get();
}

// Exact match; fills `m` (when given) only with what the matching route binds.
// A catch-all beside fixed children answers only what none of them matches.
bool lookup(const Node* n, std::string_view path, Match* m) {
    // One pass without backtracking is enough: a node has at most one child per first byte, and a
    // parameter has no fixed siblings. The one alternative, a catch-all, is remembered in
    // `fallback`.
    std::string_view rest = path;
    size_t count = 0;
    auto bind = [&](std::string_view name, std::string_view value) {
        if (m != nullptr) m->params[count] = {name, value};
        ++count;
    };
    auto found = [&](const Node* h) {
        if (m != nullptr) {
            m->handler = &h->handler;
            m->route = &h->route;
            m->count = count;
        }
        return true;
    };
    const Node* fallback = nullptr;  // the deepest catch-all passed on the way
    std::string_view fallback_rest;
    size_t fallback_count = 0;
    auto miss = [&] {
        if (fallback == nullptr) return false;
        count = fallback_count;
        bind(fallback->name, std::string_view(fallback_rest.data() - 1, fallback_rest.size() + 1));
        return found(fallback);
    };
    for (;;) {
        if (rest.empty()) {
            if (n->handler) return found(n);
            if (n->wild && n->wild->catch_all && !path.empty()) {
                // The catch-all keeps the slash its node ended with.
                bind(n->wild->name, std::string_view(rest.data() - 1, 1));
                return found(n->wild.get());
            }
            return miss();
        }
        if (n->wild) {
            const Node* w = n->wild.get();
            if (w->catch_all) {
                fallback = w;
                fallback_rest = rest;
                fallback_count = count;
                if (n->children.empty()) return miss();
            } else {
                std::string_view seg = rest.substr(0, rest.find('/'));
                // A parameter needs at least one byte, so "/a//b/y" does not match "/a/:x/b/:y".
                if (seg.empty()) return miss();
                bind(w->name, seg);
                rest.remove_prefix(seg.size());
                n = w;
                continue;
            }
        }
        size_t idx = n->indices.find(rest.front());
        if (idx == std::string::npos) return miss();
        const Node* c = n->children[idx].get();
        if (rest.substr(0, c->prefix.size()) != c->prefix) return miss();
        rest.remove_prefix(c->prefix.size());
        n = c;
    }
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Case-insensitive match that writes the path as the routes spell it into
// `out`; wildcard parts keep the request's text.
bool findFold(const Node* n, std::string_view rest, std::string& out) {
    if (rest.empty()) return n->handler || (n->wild && n->wild->catch_all);
    if (n->wild && !n->wild->catch_all) {
        std::string_view seg = rest.substr(0, rest.find('/'));
        if (seg.empty()) return false;
        size_t mark = out.size();
        out += seg;
        if (findFold(n->wild.get(), rest.substr(seg.size()), out)) return true;
        out.resize(mark);
        return false;
    }
    // Children starting with 'A' and 'a' can both fit, so this search, unlike lookup, may
    // backtrack and cuts `out` back after a dead end. A failed search leaves `out` as it was,
    // which lets serve reuse `fixed` for a second attempt.
    for (size_t i = 0; i < n->children.size(); ++i) {
        if (lower(n->indices[i]) != lower(rest.front())) continue;
        const Node* c = n->children[i].get();
        if (rest.size() < c->prefix.size() ||
            !equalFold(rest.substr(0, c->prefix.size()), c->prefix)) {
            continue;
        }
        size_t mark = out.size();
        out += c->prefix;
        if (findFold(c, rest.substr(c->prefix.size()), out)) return true;
        out.resize(mark);
    }
    if (n->wild && n->wild->catch_all) {
        out += rest;
        return true;
    }
    return false;
}

// "/issues/" becomes "/issues" and "/static" becomes "/static/". A lone "/" would become "//", so
// serve keeps it away from here.
std::string toggledSlash(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
    std::string alt(path);
    alt += '/';
    return alt;
}

}  // namespace

// `trees` has one root per method. A root carries neither text nor handler, because patterns begin
// with '/' and so start at a child.
struct Router::Impl {
    Options options;
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees;
    Handler not_found;
    Handler method_not_allowed;

    [[nodiscard]] const Node* tree(std::string_view method) const {
        for (const auto& [m, root] : trees) {
            if (m == method) return root.get();
        }
        return nullptr;
    }

    // Runs an exact lookup in the other methods' trees. An empty result tells serve to go on to
    // the 404.
    [[nodiscard]] std::string allowed(std::string_view path, std::string_view method) const {
        std::vector<std::string_view> methods;
        for (const auto& [m, root] : trees) {
            // OPTIONS is appended once below, so a registered OPTIONS tree must not add it again.
            if (m == method || m == "OPTIONS") continue;
            if (path == "*" || lookup(root.get(), path, nullptr)) methods.emplace_back(m);
        }
        if (methods.empty()) return {};
        methods.emplace_back("OPTIONS");
        std::sort(methods.begin(), methods.end());
        std::string out;
        for (std::string_view m : methods) {
            if (!out.empty()) out += ", ";
            out += m;
        }
        return out;
    }

    // Takes a decoded path and escapes it, so a parameter "a b" travels as "a%20b"; the query is
    // still raw and is appended unchanged.
    void redirect(ResponseWriter& w, const Request& r, std::string_view path, int code) const {
        std::string location = EscapePath(path);
        if (!r.raw_query.empty()) {
            location += '?';
            location += r.raw_query;
        }
        Redirect(w, r, location, code);
    }

    // The exact match comes first, so a registered OPTIONS route beats the automatic answer.
    // Redirects consult the tree of the request's own method, so a route of another method leads
    // to a 405 instead.
    void serve(ResponseWriter& w, Request& r) const {
        const std::string& path = r.path;
        if (const Node* root = tree(r.method)) {
            Match m;
            if (lookup(root, path, &m)) {
                for (size_t i = 0; i < m.count; ++i) {
                    r.params.Add(std::string(m.params[i].first), std::string(m.params[i].second));
                }
                r.route = *m.route;
                (*m.handler)(w, r);
                return;
            }
            if (r.method != "CONNECT" && path != "/") {
                // A 307 has the client repeat the same method and body; after a 301 clients may
                // turn a POST into a GET.
                int code = r.method == "GET" ? 301 : 307;
                if (options.redirect_trailing_slash) {
                    std::string alt = toggledSlash(path);
                    if (lookup(root, alt, nullptr)) return redirect(w, r, alt, code);
                }
                if (options.redirect_fixed_path) {
                    std::string clean = CleanPath(path);
                    std::string fixed;
                    if (findFold(root, clean, fixed)) return redirect(w, r, fixed, code);
                    if (options.redirect_trailing_slash && clean != "/" &&
                        findFold(root, toggledSlash(clean), fixed)) {
                        return redirect(w, r, fixed, code);
                    }
                }
            }
        }
        // With handle_options off, an OPTIONS request takes the other branch and can get a 405
        // like any other method.
        if (r.method == "OPTIONS" && options.handle_options) {
            if (std::string allow = allowed(path, r.method); !allow.empty()) {
                w.Headers().Set("Allow", allow);
                w.WriteHeader(200);
                return;
            }
        } else if (options.handle_method_not_allowed) {
            if (std::string allow = allowed(path, r.method); !allow.empty()) {
                w.Headers().Set("Allow", allow);
                // A custom handler has to write the 405 status itself.
                if (method_not_allowed) {
                    method_not_allowed(w, r);
                } else {
                    Error(w, "Method Not Allowed", 405);
                }
                return;
            }
        }
        if (not_found) {
            not_found(w, r);
        } else {
            NotFound(w, r);
        }
    }
};

Router::Router() : Router(Options{}) {}
Router::Router(Options options) : impl_(std::make_shared<Impl>()) { impl_->options = options; }
Router::~Router() = default;
// A moved-from router has no Impl, so it may only be destroyed or assigned to.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Methods are compared byte for byte, so "get" and "GET" grow separate trees. An empty handler is
// refused because the tree reads it as "no route ends here".
void Router::Handle(std::string_view method, std::string_view path, Handler handler) {
    if (method.empty()) fail(path, "needs a method");
    if (!handler) fail(path, "needs a handler");
    std::vector<Token> tokens = parseRoute(path);
    Node* root = nullptr;
    for (auto& [m, r] : impl_->trees) {
        if (m == method) root = r.get();
    }
    if (root == nullptr) {
        impl_->trees.emplace_back(std::string(method), std::make_unique<Node>());
        root = impl_->trees.back().second.get();
    }
    Node* n = root;
    for (const Token& t : tokens) {
        n = t.wild == 0 ? insertStatic(n, t.text, path) : insertWild(n, t, path);
    }
    if (n->handler) fail(path, "is already registered for " + std::string(method));
    if (n->wild && n->wild->catch_all) fail(path, "conflicts with a catch-all that covers it");
    n->handler = std::move(handler);
    n->route = std::string(path);
}

// An empty handler brings back the default answer. The change also reaches handlers already made
// by ToHandler, as they share the Impl.
void Router::SetNotFound(Handler handler) { impl_->not_found = std::move(handler); }
void Router::SetMethodNotAllowed(Handler handler) {
    impl_->method_not_allowed = std::move(handler);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const { impl_->serve(w, r); }

Handler Router::ToHandler() const {
    return [impl = impl_](ResponseWriter& w, Request& r) { impl->serve(w, r); };
}

// Tries the exact match alone, without redirects. The returned pointer aims into the tree and
// lasts as long as the Impl; on a miss `params` is left untouched.
const Handler* Router::Lookup(std::string_view method, std::string_view path,
                              Params* params) const {
    const Node* root = impl_->tree(method);
    if (root == nullptr) return nullptr;
    Match m;
    if (!lookup(root, path, &m)) return nullptr;
    if (params != nullptr) {
        for (size_t i = 0; i < m.count; ++i) {
            params->Add(std::string(m.params[i].first), std::string(m.params[i].second));
        }
    }
    return m.handler;
}

std::string Router::Allowed(std::string_view path, std::string_view method) const {
    return impl_->allowed(path, method);
}

}  // namespace platform::http
