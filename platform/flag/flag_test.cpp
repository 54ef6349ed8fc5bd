/*
 * Checks flag parsing from the outside: argument lists go in, and the resulting variables,
 * leftover arguments, error texts, printed output and exit codes are compared. Settings supplies a
 * typical set of flags and renders the parsed state as one line, which the table of command lines
 * is matched against. Most output is captured by pointing the FlagSet at a string stream before
 * parsing; the death test leaves it on standard error, where the test library reads it.
 */
#include "platform/flag/flag.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace platform::flag {
namespace {

// The settings of a small server, rendered as one line after parsing so that
// each case states its whole outcome.
struct Settings {
    // These start at values that differ from the defaults, so a test without arguments shows that
    // defining a flag already stores its default.
    int64_t port = 0;
    std::string env;
    double rps = 0;
    bool enabled = false;
    std::vector<std::string> origins;

    // The FlagSet keeps pointers to these members and the callback keeps this, so the object must
    // stay alive and in place until parsing is over.
    void Register(FlagSet& fs) {
        fs.IntVar(&port, "port", 4000, "API server port");
        fs.StringVar(&env, "env", "production", "Environment (development|staging|production)");
        fs.Float64Var(&rps, "limiter-rps", 2, "Rate limiter maximum requests per second");
        fs.BoolVar(&enabled, "limiter-enabled", true, "Enable rate limiter");
        fs.Func("cors-trusted-origins", "Trusted CORS origins (space separated)",
                [this](std::string_view v) -> Status {
                    // Lets a case reach the error path of a callback; its text appears at the end
                    // of the "invalid value" message.
                    if (v == "bad") return Error("no origin");
                    // Each appearance replaces the list instead of adding to it, so a later empty
                    // value leaves it empty again.
                    origins.clear();
                    std::istringstream in{std::string(v)};
                    for (std::string o; in >> o;) origins.push_back(o);
                    return {};
                });
    }

    // The rate goes through the stream's default format, so 1e3 shows as 1000 and negative
    // infinity as -inf, not in the form the usage text uses.
    [[nodiscard]] std::string Render(const FlagSet& fs) const {
        std::ostringstream out;
        out << "port=" << port << " env=" << env << " rps=" << rps
            << " enabled=" << (enabled ? "true" : "false") << " origins=[";
        for (size_t i = 0; i < origins.size(); ++i) out << (i ? "," : "") << origins[i];
        out << "] rest=[";
        for (size_t i = 0; i < fs.Args().size(); ++i) out << (i ? "," : "") << fs.Args()[i];
        out << "]";
        return out.str();
    }
};

// Also the expected line when a later argument undoes an earlier one, as in -limiter-enabled=0
// followed by --limiter-enabled.
const std::string kDefaults = "port=4000 env=production rps=2 enabled=true origins=[] rest=[]";

// The integer cases cover each base prefix, separators and both edges of int64_t:
// -9223372036854775808 fits, 9223372036854775808 does not. The float cases tell underflow, which
// is accepted as 0, from overflow, which is an error. The last cases fix where flags end: at a
// plain word, at "--", which is dropped, and at "-", which is kept.
TEST(FlagSet, ParsesCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string want;  // the rendered settings, or the error text
    } cases[] = {
        {{}, kDefaults},
        {{"-port", "8080"}, "port=8080 env=production rps=2 enabled=true origins=[] rest=[]"},
        {{"--port=8080"}, "port=8080 env=production rps=2 enabled=true origins=[] rest=[]"},
        {{"-port=0x1F"}, "port=31 env=production rps=2 enabled=true origins=[] rest=[]"},
        {{"-port=017"}, "port=15 env=production rps=2 enabled=true origins=[] rest=[]"},
        {{"-port=0o17"}, "port=15 env=production rps=2 enabled=true origins=[] rest=[]"},
        {{"-port=-0b101"}, "port=-5 env=production rps=2 enabled=true origins=[] rest=[]"},
        {{"-port=1_000"}, "port=1000 env=production rps=2 enabled=true origins=[] rest=[]"},
        {{"-port", "-9223372036854775808"},
         "port=-9223372036854775808 env=production rps=2 enabled=true origins=[] rest=[]"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port=08"}, "invalid value \"08\" for flag -port: parse error"},
        {{"-port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
        {{"-port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
        {{"-port="}, "invalid value \"\" for flag -port: parse error"},
        {{"-port=9223372036854775808"},
         "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-env", "staging"}, "port=4000 env=staging rps=2 enabled=true origins=[] rest=[]"},
        {{"-env="}, "port=4000 env= rps=2 enabled=true origins=[] rest=[]"},
        {{"-env", "a=b"}, "port=4000 env=a=b rps=2 enabled=true origins=[] rest=[]"},
        {{"-limiter-rps=0.5"}, "port=4000 env=production rps=0.5 enabled=true origins=[] rest=[]"},
        {{"-limiter-rps=1e3"}, "port=4000 env=production rps=1000 enabled=true origins=[] rest=[]"},
        {{"-limiter-rps=0x1p-2"},
         "port=4000 env=production rps=0.25 enabled=true origins=[] rest=[]"},
        {{"-limiter-rps=1_0.5"},
         "port=4000 env=production rps=10.5 enabled=true origins=[] rest=[]"},
        {{"-limiter-rps=-Inf"},
         "port=4000 env=production rps=-inf enabled=true origins=[] rest=[]"},
        {{"-limiter-rps=1e-400"}, "port=4000 env=production rps=0 enabled=true origins=[] rest=[]"},
        {{"-limiter-rps=1e400"},
         "invalid value \"1e400\" for flag -limiter-rps: value out of range"},
        {{"-limiter-rps=0x1"}, "invalid value \"0x1\" for flag -limiter-rps: parse error"},
        {{"-limiter-rps=1e"}, "invalid value \"1e\" for flag -limiter-rps: parse error"},
        {{"-limiter-rps=_1"}, "invalid value \"_1\" for flag -limiter-rps: parse error"},
        {{"-limiter-rps=+nan"}, "invalid value \"+nan\" for flag -limiter-rps: parse error"},
        {{"-limiter-rps=infin"}, "invalid value \"infin\" for flag -limiter-rps: parse error"},
        // A boolean takes no separate argument: "false" ends the flags.
        {{"-limiter-enabled", "false"},
         "port=4000 env=production rps=2 enabled=true origins=[] rest=[false]"},
        {{"-limiter-enabled=F"}, "port=4000 env=production rps=2 enabled=false origins=[] rest=[]"},
        {{"-limiter-enabled=0", "--limiter-enabled"}, kDefaults},
        {{"-limiter-enabled=no"}, "invalid boolean value \"no\" for -limiter-enabled: parse error"},
        {{"-cors-trusted-origins", "http://a   http://b "},
         "port=4000 env=production rps=2 enabled=true origins=[http://a,http://b] rest=[]"},
        {{"-cors-trusted-origins=http://a", "-cors-trusted-origins="}, kDefaults},
        {{"-cors-trusted-origins=bad"},
         "invalid value \"bad\" for flag -cors-trusted-origins: no origin"},
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-x=1", "-port=1"}, "flag provided but not defined: -x"},
        {{"---port=1"}, "bad flag syntax: ---port=1"},
        {{"-=1"}, "bad flag syntax: -=1"},
        {{"serve", "-port", "1"},
         "port=4000 env=production rps=2 enabled=true origins=[] rest=[serve,-port,1]"},
        {{"-port=1", "--", "-port=2"},
         "port=1 env=production rps=2 enabled=true origins=[] rest=[-port=2]"},
        {{"-", "-port=2"},
         "port=4000 env=production rps=2 enabled=true origins=[] rest=[-,-port=2]"},
    };
    for (const auto& c : cases) {
        std::string line;
        // Quoting each argument makes empty ones and inner spaces visible when a case fails.
        for (const auto& a : c.args) line += "'" + a + "' ";
        SCOPED_TRACE(line);
        // Fresh for each case, since parsing leaves its values in both objects.
        Settings s;
        FlagSet fs("molvan", ErrorHandling::ContinueOnError);
        std::ostringstream out;
        fs.SetOutput(out);
        s.Register(fs);
        Status st = fs.Parse(c.args);
        // The outcome decides how want is read, so a case that wrongly succeeds or fails shows up
        // as a text mismatch.
        if (st) {
            EXPECT_EQ(s.Render(fs), c.want);
            // A successful parse must print nothing.
            EXPECT_EQ(out.str(), "");
        } else {
            EXPECT_EQ(st.error().Message(), c.want);
            // The error comes first, then the usage.
            EXPECT_EQ(out.str().rfind(c.want + "\nUsage of molvan:\n  -cors-trusted-origins", 0),
                      0u)
                << out.str();
        }
    }
}

TEST(FlagSet, HelpPrintsUsageOnly) {
    for (const char* arg : {"-h", "--help"}) {
        SCOPED_TRACE(arg);
        Settings s;
        FlagSet fs("molvan", ErrorHandling::ContinueOnError);
        std::ostringstream out;
        fs.SetOutput(out);
        s.Register(fs);
        Status st = fs.Parse({arg});
        // Stops the test here on success, because the next line needs an error to look at.
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().Is(ErrHelp));
        // Position 0 means the output starts with the heading, so no error message came before it.
        EXPECT_EQ(out.str().rfind("Usage of molvan:\n", 0), 0u);
    }
    // A program that defines -h gets it as an ordinary flag.
    FlagSet fs("molvan", ErrorHandling::ContinueOnError);
    // The set owns this variable, so h stays valid as long as fs does.
    bool* h = fs.Bool("h", false, "halt");
    EXPECT_TRUE(fs.Parse({"-h"}));
    EXPECT_TRUE(*h);
}

// The flags are defined out of order and the expected text is in name order. Together they cover a
// value name from back quotes, a type name for each kind, a two-line usage, zero defaults left out
// and the one-letter boolean that stays on one line.
TEST(FlagSet, UsageLaysOutEveryFlagSortedByName) {
    FlagSet fs("molvan", ErrorHandling::ContinueOnError);
    std::ostringstream out;
    fs.SetOutput(out);
    Settings s;
    s.Register(fs);
    fs.String("smtp-username", "", "SMTP username");
    fs.String("smtp-sender", "Zelkora <no-reply@example.org>", "SMTP sender");
    fs.String("zero", "0", "a string whose default looks like a number");
    fs.String("addr", "", "listen on `host:port`");
    fs.Int("retries", 0, "how often to retry");
    // The default has decimal exponent 6, the first that prints in exponent form, and the usage
    // needs its second line indented.
    fs.Float64("scale", 1e6, "scale factor\nsecond line");
    fs.Bool("v", false, "verbose");
    fs.Bool("version", false, "Display version and exit");
    // An undefined flag is a simple way to get the whole usage printed, with the error on the
    // first line.
    EXPECT_FALSE(fs.Parse({"-nope"}));
    EXPECT_EQ(out.str(),
              "flag provided but not defined: -nope\n"
              "Usage of molvan:\n"
              "  -addr host:port\n"
              "    \tlisten on host:port\n"
              "  -cors-trusted-origins value\n"
              "    \tTrusted CORS origins (space separated)\n"
              "  -env string\n"
              "    \tEnvironment (development|staging|production) (default \"production\")\n"
              "  -limiter-enabled\n"
              "    \tEnable rate limiter (default true)\n"
              "  -limiter-rps float\n"
              "    \tRate limiter maximum requests per second (default 2)\n"
              "  -port int\n"
              "    \tAPI server port (default 4000)\n"
              "  -retries int\n"
              "    \thow often to retry\n"
              "  -scale float\n"
              "    \tscale factor\n"
              "    \tsecond line (default 1e+06)\n"
              "  -smtp-sender string\n"
              "    \tSMTP sender (default \"Zelkora <no-reply@example.org>\")\n"
              "  -smtp-username string\n"
              "    \tSMTP username\n"
              "  -v\tverbose\n"
              "  -version\n"
              "    \tDisplay version and exit\n"
              "  -zero string\n"
              "    \ta string whose default looks like a number (default \"0\")\n");
}

// Covers both sides of each switch to exponent form: 123456 (exponent 5) and 0.0001 (exponent -4)
// stay plain, 1234567 (6) and 0.00001 (-5) do not.
TEST(FlagSet, FloatDefaultsReadAsShortestText) {
    struct Case {
        double value;
        const char* want;
    } cases[] = {
        {0.1, "(default 0.1)"},
        {123456, "(default 123456)"},
        {1234567, "(default 1.234567e+06)"},
        {0.0001, "(default 0.0001)"},
        {0.00001, "(default 1e-05)"},
        {-2.5, "(default -2.5)"},
        {1e100, "(default 1e+100)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        FlagSet fs("t", ErrorHandling::ContinueOnError);
        std::ostringstream out;
        fs.SetOutput(out);
        fs.Float64("f", c.value, "u");
        // Called directly, it prints only the flag entries, without the error or the "Usage"
        // heading.
        fs.PrintDefaults();
        EXPECT_EQ(out.str(), std::string("  -f float\n    \tu ") + c.want + "\n");
    }
}

TEST(FlagSet, RedefiningAFlagIsAFault) {
    FlagSet fs("t", ErrorHandling::ContinueOnError);
    fs.Int("port", 1, "");
    // The second definition has another type, which makes no difference: the name alone must be
    // unique.
    EXPECT_THROW(fs.String("port", "", ""), std::logic_error);
}

// EXPECT_EXIT runs each call in a child process and checks its exit status and what it wrote to
// standard error, so the exit in Parse does not end the test program.
TEST(FlagSetDeathTest, ExitOnErrorExitsWithZeroForHelpAndTwoOtherwise) {
    // This style runs the test program anew for each child instead of only forking it, which is
    // more reliable when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [](std::vector<std::string> args) {
        // No SetOutput here: the messages must reach standard error to be matched.
        FlagSet fs("molvan", ErrorHandling::ExitOnError);
        fs.Int("port", 4000, "API server port");
        (void)fs.Parse(std::move(args));
        // 7 differs from both codes Parse exits with, so it proves that Parse returned.
        std::exit(7);  // not reached when Parse exits
    };
    // The leading ^ ties the match to the start of the output, so help must print no error line
    // first.
    EXPECT_EXIT(run({"-help"}), testing::ExitedWithCode(0), "^Usage of molvan:\n  -port int\n");
    EXPECT_EXIT(run({"-port=x"}), testing::ExitedWithCode(2),
                "^invalid value \"x\" for flag -port: parse error\nUsage of molvan:\n");
    // A valid argument makes Parse return even in this mode, so the child ends with 7.
    EXPECT_EXIT(run({"-port=1"}), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace platform::flag
