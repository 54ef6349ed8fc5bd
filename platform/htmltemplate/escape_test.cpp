/*
 * Checks the escaper from outside by parsing small templates in HTML mode, executing them and
 * judging the output. Most tests are tables: render runs each template over the shared map from
 * data, and runTable compares the result byte for byte. The error test builds its own sets because
 * it needs the sink and a second execution. The last test expects no exact text; it passes the
 * output for hostile values through tokenize and requires the same tags and attributes that a
 * harmless value gives.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/htmltemplate/template.hpp"

namespace platform::htmltemplate {
namespace {

// The root value for the table tests and the error test. The expected strings there spell out
// these values in escaped form, so changing an entry means updating each row that uses its key.
Value data() {
    // Nul is given its length because a plain literal would stop at the zero byte. TrustedURL
    // carries a trust mark that JSURL lacks, so similar text meets both outcomes: one keeps its
    // javascript: scheme, the other becomes #ZgotmplZ.
    return Value(Map{
        {"H", Value("<script>alert(\"x\")</script>")},
        {"Q", Value("\"><script>x</script>")},
        {"SQ", Value("' onmouseover='x")},
        {"Sp", Value("a b onmouseover=x")},
        {"Amp", Value("a&b+c")},
        {"Nul", Value(std::string("a\0b", 3))},
        {"Trusted", Value::HTML("<b>ok</b>")},
        {"JSURL", Value("javascript:alert(1)")},
        {"JSURLSpace", Value(" JavaScript:alert(1)")},
        {"URL", Value("https://e.com/a b?x=<1>&y=\"2\"")},
        {"Mail", Value("mailto:ann@example.org")},
        {"Rel", Value("/issues/7?tab=votes#top")},
        {"Query", Value("a&b c\"/é")},
        {"TrustedURL", Value::Trusted("javascript:void(0)", Trust::kURL)},
        {"N", Value(42)},
        {"L", Value(List{Value(1), Value("</script>")})},
        {"M", Value(Map{{"k", Value("v")}})},
        {"Close", Value("</script><b>")},
        {"Re", Value("a.b/c")},
        {"Color", Value("red")},
        {"Expr", Value("expression(alert(1))")},
        {"CSSBreak", Value("</style><script>x</script>")},
        {"CSSQ", Value("a\"b</style>")},
        {"Attr", Value("title")},
        {"Event", Value("onclick")},
        {"T", Value(true)},
        {"Items", Value(List{Value("a"), Value("b")})},
    });
}

// Builds a new set for each call, so templates defined or escaped by one case cannot reach the
// next. Parse and execution failures come back through the same Result.
Result<std::string> render(std::string_view text) {
    Set set("t", {}, Mode::kHTML);
    if (auto s = set.Parse("t", text); !s) return s.error();
    return set.ExecuteToString("t", data());
}

// Both pointers refer to string literals, so a case owns nothing.
struct Case {
    const char* text;
    const char* want;
};

// A template that fails to render ends the table, because the ASSERT returns from this function. A
// wrong output is only recorded and the next case still runs.
void runTable(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Each failure would otherwise report the same source line; the trace tells which template
        // was running.
        SCOPED_TRACE(c.text);
        auto r = render(c.text);
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(*r, c.want);
    }
}

// Trusted HTML passes unchanged in element text but is escaped in title, where tags have no
// meaning. A zero byte becomes the three bytes of U+FFFD; the expected literal is split after them
// because a following b would be read as another hex digit. An explicit html call must not escape
// twice, and a < followed by a space stays text.
TEST(Escape, ElementTextAndRCDATA) {
    runTable({
        {"<p>{{.H}}</p>", "<p>&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;</p>"},
        {"{{.Amp}}", "a&amp;b&#43;c"},
        {"{{.Nul}}",
         "a\xEF\xBF\xBD"
         "b"},
        {"<p>{{.Trusted}}</p>", "<p><b>ok</b></p>"},
        {"<title>{{.H}}</title>", "<title>&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;</title>"},
        {"<textarea>{{.Close}}</textarea>", "<textarea>&lt;/script&gt;&lt;b&gt;</textarea>"},
        {"<TITLE>{{.Trusted}}</TITLE>", "<TITLE>&lt;b&gt;ok&lt;/b&gt;</TITLE>"},
        {"{{.N}} {{.L}}", "42 [1 &lt;/script&gt;]"},
        {"a<!-- {{.H}} hidden -->b<!---->c", "abc"},
        {"{{.H | html}}", "&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;"},
        {"x < y {{.Amp}}", "x < y a&amp;b&#43;c"},
    });
}

// An unquoted value also needs its spaces and equals signs encoded: "a b onmouseover=x" becomes
// a&#32;b&#32;onmouseover&#61;x and so stays one value. Trusted HTML loses its tags here, leaving
// ok. In name position a value is either accepted whole, like title, or replaced by ZgotmplZ, like
// onclick.
TEST(Escape, AttributeNamesAndValues) {
    runTable({
        {"<p title=\"{{.Q}}\">", "<p title=\"&#34;&gt;&lt;script&gt;x&lt;/script&gt;\">"},
        {"<p title='{{.SQ}}'>", "<p title='&#39; onmouseover=&#39;x'>"},
        {"<p title={{.Sp}}>", "<p title=a&#32;b&#32;onmouseover&#61;x>"},
        {"<p title=\"{{.Trusted}}\">", "<p title=\"ok\">"},
        {"<p {{.Attr}}=\"x\">", "<p title=\"x\">"},
        {"<p {{.Event}}=\"x\">", "<p ZgotmplZ=\"x\">"},
        {"<p {{.Q}}>", "<p ZgotmplZ>"},
        {"<input checked {{.Attr}}=x>", "<input checked title=x>"},
        {"<p class=\"a {{.Amp}}\" id={{.N}}>", "<p class=\"a a&amp;b&#43;c\" id=42>"},
    });
}

TEST(Escape, URLAttributes) {
    runTable({
        {"<a href=\"{{.JSURL}}\">", "<a href=\"#ZgotmplZ\">"},
        {"<a href=\"{{.JSURLSpace}}\">", "<a href=\"#ZgotmplZ\">"},
        {"<img src='{{.JSURL}}'>", "<img src='#ZgotmplZ'>"},
        {"<form action={{.JSURL}}>", "<form action=#ZgotmplZ>"},
        {"<button formaction=\"{{.JSURL}}\">", "<button formaction=\"#ZgotmplZ\">"},
        {"<a href=\"{{.URL}}\">", "<a href=\"https://e.com/a%20b?x=%3c1%3e&amp;y=%222%22\">"},
        {"<a href=\"{{.Mail}}\">", "<a href=\"mailto:ann@example.org\">"},
        {"<a href=\"{{.Rel}}\">", "<a href=\"/issues/7?tab=votes#top\">"},
        {"<a href=\"/search?q={{.Query}}\">", "<a href=\"/search?q=a%26b%20c%22%2f%c3%a9\">"},
        {"<a href=\"/u/{{.Query}}\">", "<a href=\"/u/a&amp;b%20c%22/%c3%a9\">"},
        {"<a href=\"{{.TrustedURL}}\">", "<a href=\"javascript:void%280%29\">"},
        {"<a href=\"https://{{.JSURL}}\">", "<a href=\"https://javascript:alert%281%29\">"},
        {"<a data-href=\"{{.JSURL}}\" HREF=\"{{.JSURL}}\">",
         "<a data-href=\"#ZgotmplZ\" HREF=\"#ZgotmplZ\">"},
    });
}

// A bare value becomes a whole literal with a space on each side, so 42 cannot fuse with a
// neighbouring token; inside quotes only the body is escaped. In onclick the script escaping comes
// first and the HTML escaping second, turning a quote into \" and then \&#34;. A block comment
// leaves a space and a line comment leaves its newline, since both separate tokens. Trusted HTML
// earns no exemption in a script.
TEST(Escape, JavaScript) {
    runTable({
        {"<script>var x = {{.H}};</script>",
         "<script>var x =  \"\\u003cscript\\u003ealert(\\\"x\\\")\\u003c/script\\u003e\" "
         ";</script>"},
        {"<script>var n = {{.N}}, l = {{.L}}, m = {{.M}};</script>",
         "<script>var n =  42 , l =  [1,\"\\u003c/script\\u003e\"] , m =  {\"k\":\"v\"} "
         ";</script>"},
        {"<script>var s = \"{{.Q}}\";</script>",
         "<script>var s = "
         "\"\\u0022\\u003e\\u003cscript\\u003ex\\u003c\\/script\\u003e\";</script>"},
        {"<script>var s = '{{.SQ}}';</script>",
         "<script>var s = '\\u0027 onmouseover=\\u0027x';</script>"},
        {"<script>var s = `{{.Close}}`;</script>",
         "<script>var s = `\\u003c\\/script\\u003e\\u003cb\\u003e`;</script>"},
        {"<script>var r = /{{.Re}}/;</script>", "<script>var r = /a\\.b\\/c/;</script>"},
        {"<script>a = b / {{.N}};</script>", "<script>a = b /  42 ;</script>"},
        {"<script>a/* c */b// d\ne</script>", "<script>a b\ne</script>"},
        {"<script>/* {{.H}} */x</script>", "<script> x</script>"},
        {"<button onclick=\"f({{.Q}})\">",
         "<button onclick=\"f( &#34;\\&#34;\\u003e\\u003cscript\\u003ex\\u003c/script\\u003e&#34; "
         ")\">"},
        {"<button onclick='f(\"{{.SQ}}\")'>",
         "<button onclick='f(\"\\u0027 onmouseover=\\u0027x\")'>"},
        {"<script>var t = {{.Trusted}};</script>",
         "<script>var t =  \"\\u003cb\\u003eok\\u003c/b\\u003e\" ;</script>"},
        {"<script>x = {{.T}}</script><p>{{.Amp}}</p>",
         "<script>x =  true </script><p>a&amp;b&#43;c</p>"},
    });
}

// A bare value is kept or replaced as a whole, while a quoted one is escaped character by
// character. In \22 b the space ends the escape, because b is itself a hex digit; \2f needs none
// before s. Inside url( ) the URL rules apply, so JSURL becomes #ZgotmplZ.
TEST(Escape, CSS) {
    runTable({
        {"<style>p { color: {{.Color}} }</style>", "<style>p { color: red }</style>"},
        {"<style>p { color: {{.Expr}} }</style>", "<style>p { color: ZgotmplZ }</style>"},
        {"<style>p { color: {{.CSSBreak}} }</style>", "<style>p { color: ZgotmplZ }</style>"},
        {"<p style=\"color: {{.Color}}; width: {{.Expr}}\">",
         "<p style=\"color: red; width: ZgotmplZ\">"},
        {"<style>p { font-family: \"{{.CSSQ}}\" }</style>",
         "<style>p { font-family: \"a\\22 b\\3c\\2fstyle\\3e\" }</style>"},
        {"<style>p { background: url(\"{{.JSURL}}\") }</style>",
         "<style>p { background: url(\"#ZgotmplZ\") }</style>"},
        {"<style>p { background: url({{.Rel}}) }</style>",
         "<style>p { background: url(/issues/7?tab=votes#top) }</style>"},
        {"<style>/* {{.H}} */p{}</style>", "<style> p{}</style>"},
        {"<p style=\"{{.Q}}\">", "<p style=\"ZgotmplZ\">"},
    });
}

// The first case calls v from a script, an attribute and element text, and the same value must
// come out in three forms. The later cases check that an empty arm can join one that wrote an
// attribute value or a whole attribute name. The double space before value is the literal text
// around an arm that wrote nothing.
TEST(Escape, TemplatesAreEscapedPerCallingContext) {
    runTable({
        {"{{define \"v\"}}{{.}}{{end}}<script>var a = {{template \"v\" .Q}};</script><p "
         "title=\"{{template \"v\" .Q}}\">{{template \"v\" .Q}}</p>",
         "<script>var a =  \"\\\"\\u003e\\u003cscript\\u003ex\\u003c/script\\u003e\" ;</script>"
         "<p "
         "title=\"&#34;&gt;&lt;script&gt;x&lt;/script&gt;\">&#34;&gt;&lt;script&gt;x&lt;/"
         "script&gt;</p>"},
        {"{{define \"li\"}}<li><a href=\"/i/{{.}}\">{{.}}</a></li>{{end}}<ul>{{range "
         ".Items}}{{template \"li\" .}}{{end}}</ul>",
         "<ul><li><a href=\"/i/a\">a</a></li><li><a href=\"/i/b\">b</a></li></ul>"},
        {"{{if .T}}<b>{{.Amp}}</b>{{else}}<i>{{.Amp}}</i>{{end}}", "<b>a&amp;b&#43;c</b>"},
        {"<p title={{if .T}}{{.N}}{{end}}>", "<p title=42>"},
        {"<input type=checkbox {{if .T}}checked{{end}}><option {{if not .T}}selected{{end}} "
         "value=\"{{.N}}\">",
         "<input type=checkbox checked><option  value=\"42\">"},
        {"<p class=\"{{if .T}}on{{else}}off{{end}} {{.Amp}}\">", "<p class=\"on a&amp;b&#43;c\">"},
    });
}

// An error names the contexts that disagree. In the first case the if arm ends inside the title
// value while the absent else stays in text. Arms ending in /x and /y? are tolerated until {{.Q}}
// follows, since path and query encode it differently. After a the slash would divide, after ( it
// would open a regexp. The unclosed title has no line number because it shows only at the end of
// the template.
TEST(Escape, AmbiguousContextsAreErrorsAtFirstExecution) {
    struct ErrCase {
        const char* text;
        const char* want;
    } cases[] = {
        {"{{if .T}}<p title=\"{{end}}x",
         "template: t:1: escaping \"t\": {{if}} branches end in different contexts: {stateAttr "
         "delimDoubleQuote}, {stateText}"},
        {"x\n{{range .Items}}<a href=\"{{end}}",
         "template: t:2: escaping \"t\": on range loop re-entry: {{range}} branches end in "
         "different contexts: {stateText}, {stateURL delimDoubleQuote attrURL}"},
        {"<script>{{if .T}}'{{end}}</script>",
         "template: t:1: escaping \"t\": {{if}} branches end in different contexts: {stateJSSqStr "
         "elementScript}, {stateJS elementScript}"},
        {"<a href=\"{{if .T}}/x{{else}}/y?{{end}}{{.Q}}\">",
         "template: t:1: escaping \"t\": {{.Q}} appears in an ambiguous context within a URL"},
        {"<p title=\"x",
         "template: t: escaping \"t\": ends in a non-text context: {stateAttr delimDoubleQuote}"},
        {"{{template \"nope\"}}", "template: t:1: escaping \"t\": no such template \"nope\""},
        {"<script>{{if .T}}a{{else}}({{end}}/x/</script>",
         "template: t:1: escaping \"t\": '/' could start a division or regexp: /x/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Set set("t", {}, Mode::kHTML);
        ASSERT_TRUE(set.Parse("t", c.text).ok());  // parsing does not look at the markup
        StringSink sink;
        auto s = set.Execute(sink, "t", data());
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(s.error().Is(ErrEscape));
        EXPECT_EQ(s.error().Message(), c.want);
        // Escaping must fail before anything is written: the range case starts with plain text
        // that would otherwise already be in the sink.
        EXPECT_EQ(sink.out, "");
        EXPECT_EQ(set.Execute(sink, "t", data()).error().Message(), c.want);  // every time
    }
    // a partial that is fine inside a page cannot be executed on its own
    Set set("t", {}, Mode::kHTML);
    // Here t supplies the quote and bracket that open leaves out, so the pair ends in text. As t
    // runs first, open has already been escaped as a called template when it is executed directly,
    // and it must still be refused.
    ASSERT_TRUE(
        set.Parse("t", "{{define \"open\"}}<p title=\"{{end}}{{template \"open\"}}x\">").ok());
    EXPECT_EQ(*set.ExecuteToString("t", data()), "<p title=\"x\">");
    EXPECT_EQ(
        set.ExecuteToString("open", data()).error().Message(),
        "template: t: escaping \"open\": ends in a non-text context: {stateAttr delimDoubleQuote}");
}

// A small HTML tokenizer: the elements and attribute names a browser would see.
struct Markup {
    // Kept in document order, with a url entry right after its attribute. Closing tags appear as
    // "</tag" and comments as "<!--".
    std::vector<std::string> items;  // "<tag", "@attr", "url:value"
};

// The cast matters because tolower is undefined for negative values, and the hostile strings hold
// bytes such as \xff. The length never changes, so an offset found in the lowered copy also fits
// the original.
std::string lowerOf(std::string_view s) {
    std::string o;
    for (char c : s) o += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

// Character references are not decoded, so &#34; is ordinary text here and cannot close a quoted
// value.
Markup tokenize(std::string_view h) {
    Markup m;
    size_t i = 0;
    auto isSp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (i < h.size()) {
        size_t lt = h.find('<', i);
        if (lt == std::string_view::npos) break;
        // compare cuts the range at the end of the input, so a short tail is simply unequal.
        if (h.compare(lt, 4, "<!--") == 0) {
            size_t e = h.find("-->", lt + 4);
            m.items.push_back("<!--");
            i = e == std::string_view::npos ? h.size() : e + 3;
            continue;
        }
        size_t k = lt + 1;
        bool end = k < h.size() && h[k] == '/';
        if (end) ++k;
        // A < without a letter after it, or after its slash, is text; the scan resumes one
        // character on.
        if (k >= h.size() || !std::isalpha(static_cast<unsigned char>(h[k]))) {
            i = lt + 1;
            continue;
        }
        size_t ns = k;
        while (k < h.size() && !isSp(h[k]) && h[k] != '/' && h[k] != '>') ++k;
        std::string name = lowerOf(h.substr(ns, k - ns));
        m.items.push_back((end ? "</" : "<") + name);
        // attributes
        for (;;) {
            while (k < h.size() && (isSp(h[k]) || h[k] == '/')) ++k;
            if (k >= h.size() || h[k] == '>') break;
            size_t as = k;
            while (k < h.size() && !isSp(h[k]) && h[k] != '/' && h[k] != '>' && h[k] != '=') ++k;
            // Only an equals sign can give an empty name here. Taking it as the name moves the
            // scan on; otherwise the loop would stay on it forever.
            if (k == as) ++k;
            std::string attr = lowerOf(h.substr(as, k - as));
            while (k < h.size() && isSp(h[k])) ++k;
            std::string value;
            if (k < h.size() && h[k] == '=') {
                ++k;
                while (k < h.size() && isSp(h[k])) ++k;
                if (k < h.size() && (h[k] == '"' || h[k] == '\'')) {
                    char q = h[k];
                    size_t e = h.find(q, k + 1);
                    // An unclosed quote swallows the rest of the input, so a value that breaks the
                    // quoting makes later attributes vanish from the list.
                    if (e == std::string_view::npos) e = h.size();
                    value = h.substr(k + 1, e - k - 1);
                    k = e + 1;
                } else {
                    // Unlike a name, an unquoted value may contain a slash, so /issues/7 stays in
                    // one piece.
                    size_t vs = k;
                    while (k < h.size() && !isSp(h[k]) && h[k] != '>') ++k;
                    value = h.substr(vs, k - vs);
                }
            }
            // Attributes on a closing tag must still be stepped over to find its bracket, but
            // their names are not listed.
            if (!end) m.items.push_back("@" + attr);
            // Eleven characters are exactly the length of "javascript:", and lowering them first
            // catches mixed case.
            if (attr == "href" || attr == "src")
                m.items.push_back("url:" + lowerOf(value).substr(0, 11));
        }
        i = k + 1;
        // Nothing inside these elements is a tag until their own end tag. The scan stops on that
        // end tag rather than after it, so the main loop still lists it. A value that closes a
        // script early therefore shows up as extra items.
        if (!end &&
            (name == "script" || name == "style" || name == "textarea" || name == "title")) {
            // raw text up to the element's end tag
            std::string lower = lowerOf(h.substr(i));
            size_t e = lower.find("</" + name);
            i = e == std::string::npos ? h.size() : i + e;
        }
    }
    return m;
}

// Most contexts put a marker, such as class=x or a <p>, after the action. With "
// onmouseover=alert(1)" in an unquoted title, the list must remain <p, @title, @class; a leak
// would add @onmouseover, and a value that swallowed the marker would drop @class.
TEST(Escape, AdversarialValuesAddNoMarkupInAnyContext) {
    const char* contexts[] = {
        "<p>{{.}}</p>",
        "<title>{{.}}</title><p>",
        "<textarea>{{.}}</textarea><p>",
        "<p title=\"{{.}}\" class=x>",
        "<p title='{{.}}' class=x>",
        "<p title={{.}} class=x>",
        "<a href=\"{{.}}\" class=x>",
        "<a href='/x?q={{.}}' class=x>",
        "<a href={{.}} class=x>",
        "<img src=\"/i/{{.}}\" alt=x>",
        "<button onclick=\"f({{.}})\" class=x>",
        "<button onclick='f(\"{{.}}\")' class=x>",
        "<button onclick=f({{.}}) class=x>",
        "<script>var a = {{.}};</script><p>",
        "<script>var a = \"{{.}}\";</script><p>",
        "<script>var a = '{{.}}';</script><p>",
        "<script>var a = `{{.}}`;</script><p>",
        "<script>var a = /{{.}}/;</script><p>",
        "<script>// {{.}}\n</script><p>",
        "<style>p { color: {{.}} }</style><p>",
        "<style>p { font: \"{{.}}\" }</style><p>",
        "<style>p { background: url({{.}}) }</style><p>",
        "<p style=\"color: {{.}}\" class=x>",
        "<p style=color:{{.}} class=x>",
        "<!-- {{.}} --><p>",
    };
    // These are std::string rather than pointers so that the zero byte, given with its length,
    // survives. One entry has bytes that are not valid UTF-8 and ends in a lead byte with nothing
    // after it.
    const std::string values[] = {
        "<script>alert(1)</script>",
        "\" onmouseover=alert(1) x=\"",
        "' onmouseover=alert(1) x='",
        " onmouseover=alert(1)",
        "javascript:alert(1)",
        "JaVaScRiPt:alert(1)",
        "</style><script>alert(1)</script>",
        "</script><script>alert(1)</script>",
        "</textarea><img src=x onerror=alert(1)>",
        "</title><img src=x onerror=alert(1)>",
        "--><img src=x onerror=alert(1)><!--",
        std::string("a\0b<i>", 6),
        "\xff\xfe<b>\xc3",
        "`; alert(1); `",
        "${alert(1)}",
        "\\\"; alert(1); //",
        "expression(alert(1))",
        "x) } p { color: red",
        "\n</script>\n<b>",
    };
    for (const char* ctx : contexts) {
        // One set serves all the values of a context, so the same escaped template has to hold for
        // each of them.
        Set set("t", {}, Mode::kHTML);
        ASSERT_TRUE(set.Parse("t", ctx).ok());
        auto benign = set.ExecuteToString("t", Value("x"));
        ASSERT_TRUE(benign.ok()) << ctx << ": " << benign.error().Message();
        Markup want = tokenize(*benign);
        for (const auto& v : values) {
            SCOPED_TRACE(std::string(ctx) + " with " + v);
            auto out = set.ExecuteToString("t", Value(v));
            ASSERT_TRUE(out.ok()) << out.error().Message();
            Markup got = tokenize(*out);
            // The sizes must match before the loop, which uses one index for both lists. A
            // mismatch ends the whole test, while the checks inside the loop let it go on.
            ASSERT_EQ(got.items.size(), want.items.size()) << *out;
            for (size_t i = 0; i < got.items.size(); ++i) {
                // URL text may rightly differ from the harmless run, for example url:x against
                // url:#zgotmplz, so only the scheme is checked.
                if (got.items[i].starts_with("url:")) {
                    EXPECT_FALSE(got.items[i].starts_with("url:javascript")) << *out;
                    continue;
                }
                EXPECT_EQ(got.items[i], want.items[i]) << *out;
            }
        }
    }
}

}  // namespace
}  // namespace platform::htmltemplate
