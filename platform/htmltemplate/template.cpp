/*
 * Keeps parsed templates by name and runs them through copies that are escaped the first time a
 * name is needed. Parse adds the trees of one file to the set; Execute looks a name up, has it
 * escaped, then passes the tree to the executor with the functions and file names. Lookup and
 * escaping happen under one mutex, while running happens outside it, so slow sinks don't hold up
 * other threads. Parsing must be over before executions start elsewhere.
 */
#include "platform/htmltemplate/template.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/htmltemplate/escape.hpp"
#include "platform/htmltemplate/exec.hpp"
#include "platform/htmltemplate/funcs.hpp"
#include "platform/htmltemplate/parse.hpp"

namespace platform::htmltemplate {

const ErrorKind ErrParse("template parse error");
const ErrorKind ErrEscape("template escape error");
const ErrorKind ErrExecute("template execution error");
const ErrorKind ErrNoTemplate("no such template");

namespace {
constexpr uint64_t kMaxSteps = 10'000'000;  // bounds one execution of a hostile template
}

struct Set::Impl {
    std::string name;
    FuncMap funcs;
    Mode mode;
    std::vector<std::string> files;
    std::map<std::string, std::unique_ptr<detail::Template>, std::less<>> parsed;
    // Escaped copies, made on first execution. Guarded by `mu`; a Template
    // once added is never changed or removed, so executions read it unlocked.
    mutable std::mutex mu;
    mutable std::map<std::string, std::unique_ptr<detail::Template>, std::less<>> escaped;
};

Set::Set(std::string name, FuncMap funcs, Mode mode) : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
    impl_->funcs = std::move(funcs);
    impl_->mode = mode;
}
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

const std::string& Set::Name() const { return impl_->name; }

Status Set::Parse(std::string_view file_name, std::string_view text) {
    const FuncMap& funcs = impl_->funcs;
    // the set's own functions come before the built-ins of the same name
    detail::FindFunc find_func = [&funcs](std::string_view n) {
        // The callee points into the function map. That pointer survives a move of the Set,
        // because the map lives in the heap-held Impl and isn't changed after the constructor.
        auto it = funcs.find(n);
        if (it == funcs.end()) return detail::FindBuiltin(n);
        return detail::Callee{detail::Callee::Kind::kUser, &it->second};
    };
    // This is the slot the name will take in `files`, so the third file that parses gets 2. The
    // name is appended after parsing has succeeded, so a malformed file leaves the set as it was.
    int index = static_cast<int>(impl_->files.size());
    auto r = detail::ParseText(file_name, index, text, find_func);
    if (!r) return r.error();
    impl_->files.emplace_back(file_name);
    std::lock_guard lock(impl_->mu);
    impl_->escaped.clear();  // Parse belongs before the first Execute; keep a late one correct
    for (auto& t : *r) {
        auto it = impl_->parsed.find(t->name);
        // an empty definition never replaces a real one
        if (it != impl_->parsed.end() && detail::IsEmptyBody(t->body)) continue;
        impl_->parsed[t->name] = std::move(t);
    }
    return {};
}

Status Set::ParseFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error::Of(ErrParse, "template: open " + path + ": cannot read the file");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Error::Of(ErrParse, "template: read " + path + ": failed");
    // "views/a.tmpl" becomes "a.tmpl", and a path without a slash is used whole. Files with the
    // same base name in different directories therefore compete for one template name.
    size_t slash = path.find_last_of('/');
    return Parse(slash == std::string::npos ? path : path.substr(slash + 1), ss.str());
}

bool Set::Has(std::string_view name) const {
    return impl_->parsed.find(name) != impl_->parsed.end();
}

Status Set::Execute(Sink& sink, std::string_view name, const Value& data) const {
    return Execute(sink, name, data, nullptr);
}

Status Set::Execute(Sink& sink, std::string_view name, const Value& data,
                    const FuncMap* bound) const {
    const detail::Template* root = nullptr;
    {
        std::lock_guard lock(impl_->mu);
        // Has takes no lock itself, so calling it with `mu` held can't deadlock.
        if (!Has(name)) {
            return Error::Of(ErrNoTemplate, "template: no template \"" + std::string(name) +
                                                "\" associated with template \"" + impl_->name +
                                                "\"");
        }
        // Cheap once escaped; still checks that `name` may stand alone.
        detail::EscapeTables tables{impl_->parsed, impl_->escaped, impl_->files};
        // A template that can't be escaped fails here, before a byte reaches the sink.
        if (auto s = detail::EscapeTemplate(tables, std::string(name), impl_->mode == Mode::kHTML);
            !s) {
            return s;
        }
        auto it = impl_->escaped.find(name);
        // The pointer is used after the lock is released, so no Parse may run meanwhile: its
        // clear() would destroy this tree.
        root = it->second.get();
    }
    detail::ExecEnv env{impl_->funcs, bound, impl_->files, kMaxSteps};
    return detail::Run(env, *root, data, sink);
}

Result<std::string> Set::ExecuteToString(std::string_view name, const Value& data) const {
    StringSink sink;
    if (auto s = Execute(sink, name, data); !s) return s.error();
    // `out` is a member, not a local, so without the move it would be copied.
    return std::move(sink.out);
}

}  // namespace platform::htmltemplate
