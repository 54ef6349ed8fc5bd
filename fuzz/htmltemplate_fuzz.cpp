// fuzz-libs: platform_htmltemplate platform_base
// The first byte picks what the rest is:
//  - template text, parsed and executed against fixed data in HTML mode
//    (escaper included) or text mode: nothing may crash, hang or overrun;
//  - a value, written into fixed templates for every context: it must not add
//    a single '<' to the output, i.e. no markup of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/htmltemplate/template.hpp"

namespace ht = platform::htmltemplate;

namespace {

class Discard final : public ht::Sink {
  public:
    platform::Status Write(std::string_view bytes) override {
        written += bytes.size();
        return {};
    }
    size_t written = 0;
};

const ht::Value& fixedData() {
    static const ht::Value data(ht::Map{
        {"Name", ht::Value("<script>alert(1)</script>")},
        {"URL", ht::Value("javascript:alert(1)")},
        {"N", ht::Value(3)},
        {"F", ht::Value(2.5)},
        {"T", ht::Value(true)},
        {"Nil", ht::Value()},
        {"List", ht::Value(ht::List{ht::Value("a"), ht::Value(1), ht::Value()})},
        {"M", ht::Value(ht::Map{{"k", ht::Value("\"'</style>")}, {"n", ht::Value(-1)}})},
        {"Safe", ht::Value::HTML("<b>ok</b>")},
        {"At", ht::Value(platform::Time::FromUnixNanos(1'700'000'000'123'456'789, 3600))},
    });
    return data;
}

ht::FuncMap funcs() {
    ht::FuncMap f;
    f["dict"] = [](std::span<const ht::Value> a) -> platform::Result<ht::Value> {
        if (a.size() % 2 != 0) return platform::Error("dict requires an even number of arguments");
        ht::Map m;
        for (size_t i = 0; i + 1 < a.size(); i += 2) m[a[i].Text()] = a[i + 1];
        return ht::Value(std::move(m));
    };
    return f;
}

class Capture final : public ht::Sink {
  public:
    platform::Status Write(std::string_view bytes) override {
        for (char c : bytes) opens += c == '<';
        return {};
    }
    size_t opens = 0;
};

constexpr const char* kContexts =
    "<p>{{.}}</p><title>{{.}}</title><textarea>{{.}}</textarea>"
    "<p title=\"{{.}}\" lang='{{.}}' class={{.}}><a href=\"{{.}}\">a</a><a href='/x?q={{.}}'>b</a>"
    "<a href={{.}}>c</a><img src=\"/i/{{.}}\"><b onclick=\"f({{.}})\" onblur='g(\"{{.}}\")'>d</b>"
    "<script>var a = {{.}}, b = \"{{.}}\", c = '{{.}}', d = `{{.}}`, e = /{{.}}/; // "
    "{{.}}\n</script>"
    "<style>p { color: {{.}}; font: \"{{.}}\"; background: url({{.}}) } /* {{.}} */</style>"
    "<p style=\"color: {{.}}\">e</p><!-- {{.}} --><p {{.}}=x>";

// The value goes everywhere; the count of '<' must be that of a harmless value.
void checkValue(std::string_view value) {
    static const ht::Set set = [] {
        ht::Set s("contexts");
        if (!s.Parse("contexts", kContexts).ok()) std::abort();
        return s;
    }();
    static const size_t want = [] {
        Capture c;
        if (!set.Execute(c, "contexts", ht::Value("x")).ok()) std::abort();
        return c.opens;
    }();
    Capture got;
    if (!set.Execute(got, "contexts", ht::Value(std::string(value))).ok()) std::abort();
    if (got.opens != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192) return 0;
    if ((data[0] & 2) != 0) {
        checkValue(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
        return 0;
    }
    auto mode = (data[0] & 1) != 0 ? ht::Mode::kText : ht::Mode::kHTML;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    ht::Set set("fuzz", funcs(), mode);
    // two files, so that definitions meet across them
    size_t cut = text.find('\x01');
    if (cut == std::string_view::npos) cut = text.size();
    if (!set.Parse("a.tmpl", text.substr(0, cut)).ok()) return 0;
    if (cut < text.size() && !set.Parse("b.tmpl", text.substr(cut + 1)).ok()) return 0;
    static const char* kNames[] = {"a.tmpl", "b.tmpl", "base", "x", "main"};
    for (const char* name : kNames) {
        if (!set.Has(name)) continue;
        Discard sink;
        (void)set.Execute(sink, name, fixedData());
        (void)set.Execute(sink, name, fixedData());  // the escaped form is reused
    }
    return 0;
}
