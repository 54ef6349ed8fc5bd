/*
 * Turns the command line and one environment variable into a filled CommandLine, and holds small
 * text helpers around those settings. ParseCommandLine binds flags to the fields of one local
 * Config, with some groups depending on the Program passed in, and a single Parse call at the end
 * then runs over the arguments. Values that need a check or a conversion go through callbacks,
 * which assign their field once the check has passed and otherwise return an error. The CORS
 * callback relies on SplitOrigins, while MaskDSN and PrintVersion stand apart from parsing and
 * keep no state.
 */
#include "internal/common/config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "internal/crypto/scheme.hpp"
#include "platform/base/duration.hpp"
#include "platform/flag/flag.hpp"

namespace common {

std::vector<std::string> SplitOrigins(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // After trailing white space both scans stop at the end of the text with i equal to start;
        // the test keeps that from adding an empty entry.
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

// Hides the password of a key/value ("password=...") or URL ("user:pw@") DSN.
std::string MaskDSN(std::string dsn) {
    // Finding "://" selects the URL rules, and this branch returns by itself, so the key/value
    // scan further down does not run on a URL.
    if (auto scheme = dsn.find("://"); scheme != std::string::npos) {
        auto at = dsn.find('@', scheme + 3);
        auto colon = dsn.find(':', scheme + 3);
        if (at != std::string::npos && colon != std::string::npos && colon < at) {
            dsn.replace(colon + 1, at - colon - 1, "xxxxx");
        }
        // A URL can also carry the password as a query parameter. This search follows the
        // replacement above because that one may shift positions. The 9 is the length of
        // "password=", and the value ends before the next '&' or with the text.
        if (auto q = dsn.find("password=", scheme); q != std::string::npos) {
            auto end = dsn.find('&', q);
            dsn.replace(q + 9, (end == std::string::npos ? dsn.size() : end) - q - 9, "xxxxx");
        }
        return dsn;
    }
    // The bare word is searched, so a longer key that ends in it, such as "sslpassword", is masked
    // too. Going on from pos + 1 stays valid after a replacement, which changes the text after pos
    // and not before it.
    for (size_t pos = dsn.find("password"); pos != std::string::npos;
         pos = dsn.find("password", pos + 1)) {
        size_t eq = dsn.find_first_not_of(" \t", pos + 8);
        // Without an '=' after optional blanks the word is not a key, as in "user=password
        // host=db", and the search moves on.
        if (eq == std::string::npos || dsn[eq] != '=') continue;
        size_t start = dsn.find_first_not_of(" \t", eq + 1);
        // Nothing but blanks follows the '=', so there is no value to mask and no further key to
        // look for.
        if (start == std::string::npos) break;
        size_t end = start;
        if (dsn[start] == '\'') {
            for (end = start + 1; end < dsn.size() && dsn[end] != '\''; ++end) {
                // Steps over the escaped character, so that \' inside a quoted value does not end
                // it early.
                if (dsn[end] == '\\') ++end;
            }
            // Takes in the closing quote. A missing quote or a final backslash leaves end at or
            // past the size, hence the clamp. In "password='a b' host=x" start is 9 and end
            // becomes 14, which gives "password=xxxxx host=x".
            end = std::min(end + 1, dsn.size());
        } else {
            end = dsn.find_first_of(" \t", start);
            if (end == std::string::npos) end = dsn.size();
        }
        dsn.replace(start, end - start, "xxxxx");
    }
    return dsn;
}

void PrintVersion(std::string_view version, std::string_view build_time) {
    // A string_view need not end in a null byte, so "%.*s" gets the length as its precision, which
    // printf expects as an int.
    std::printf("Version:\t%.*s\nBuild time:\t%.*s\n", static_cast<int>(version.size()),
                version.data(), static_cast<int>(build_time.size()), build_time.data());
}

// The bindings and callbacks refer to cfg, a part of the local cmd, so registration and Parse both
// have to finish before cmd is returned.
CommandLine ParseCommandLine(int argc, char** argv, const Program& program) {
    CommandLine cmd;
    Config& cfg = cmd.config;
    // argc may be 0, and then argv[0] names no program; the fixed name stands in.
    platform::flag::FlagSet flags(argc > 0 ? argv[0] : "molvan",
                                  platform::flag::ErrorHandling::ExitOnError);
    // getenv gives null for an unset variable, which must not reach a string; the -db-dsn default
    // below turns it into empty text.
    const char* env_dsn = std::getenv("MOLVAN_DB_DSN");

    flags.IntVar(&cfg.Port, "port", 4000, "API server port");
    flags.StringVar(&cfg.Addr, "addr", "", "Address to listen on (empty: every interface)");
    flags.StringVar(&cfg.Env, "env", std::string(program.env_default),
                    "Environment (development|staging|production)");
    flags.StringVar(&cfg.DB.DSN, "db-dsn", env_dsn != nullptr ? env_dsn : "", "PostgreSQL DSN");
    flags.IntVar(&cfg.DB.MaxOpenConns, "db-max-open-conns", 25, "PostgreSQL max open connections");
    flags.IntVar(&cfg.DB.MaxIdleConns, "db-max-idle-conns", 25, "PostgreSQL max idle connections");
    flags.StringVar(&cfg.DB.MaxIdleTime, "db-max-idle-time", "15m",
                    "PostgreSQL max connection idle time");
    flags.BoolVar(&cfg.DB.PreparedStatements, "db-prepared-statements", true,
                  "Use named prepared statements (false behind PgBouncer in transaction mode)");
    // Without this group ReplicaDSN keeps its empty value from Config, which means no replica.
    if (program.read_replica) {
        flags.StringVar(&cfg.DB.ReplicaDSN, "db-replica-dsn", "",
                        "PostgreSQL DSN of a streaming replica for issue lists and ballot boxes");
        flags.Func("db-replica-max-lag",
                   "Behind by more than this (or down), the replica's reads go to the primary "
                   "(default 5s)",
                   [&cfg](std::string_view value) -> platform::Status {
                       auto lag = platform::ParseDuration(value);
                       if (!lag) return lag.error();
                       // Zero is refused as well as negative values. The 5s named in the help text
                       // is the initializer of ReplicaMaxLag in Config, so the two have to change
                       // together.
                       if (lag->count() <= 0) return platform::Error("must be positive");
                       cfg.DB.ReplicaMaxLag = *lag;
                       return {};
                   });
    }
    flags.StringVar(&cfg.SMTP.Host, "smtp-host", "localhost", "SMTP host");
    flags.IntVar(&cfg.SMTP.Port, "smtp-port", 25, "SMTP port");
    flags.StringVar(&cfg.SMTP.Username, "smtp-username", "", "SMTP username");
    flags.StringVar(&cfg.SMTP.Password, "smtp-password", "", "SMTP password");
    flags.StringVar(&cfg.SMTP.Sender, "smtp-sender", std::string(program.smtp_sender_default),
                    "SMTP sender");
    flags.Float64Var(&cfg.Limiter.RPS, "limiter-rps", 2,
                     "Rate limiter maximum requests per second");
    flags.IntVar(&cfg.Limiter.Burst, "limiter-burst", 4, "Rate limiter maximum burst");
    flags.BoolVar(&cfg.Limiter.Enabled, "limiter-enabled", true, "Enable rate limiter");
    flags.BoolVar(&cfg.Metrics, "metrics", false,
                  "Serve GET /metrics (Prometheus text format) on the main port");
    flags.StringVar(&cfg.MetricsAddr, "metrics-addr", "",
                    "Serve /metrics and /debug/vars on this host:port instead of the main port");
    flags.Func("shutdown-drain",
               "After a stop signal, how long the health check answers 503 while requests are "
               "still served (default 0)",
               [&cfg](std::string_view value) -> platform::Status {
                   auto drain = platform::ParseDuration(value);
                   if (!drain) return drain.error();
                   // Zero is accepted here, unlike for the replica's lag, because it means
                   // stopping without a drain phase.
                   if (drain->count() < 0) return platform::Error("must not be negative");
                   cfg.ShutdownDrain = *drain;
                   return {};
               });
    flags.Func("trusted-proxies",
               "Proxies (CIDR, comma separated) whose X-Forwarded-For names the client",
               [&cfg](std::string_view value) -> platform::Status {
                   // The whole list is parsed before the field is touched, so a bad entry leaves
                   // TrustedProxies as it was.
                   auto networks = ParseNetworks(value);
                   if (!networks) return networks.error();
                   cfg.Limiter.TrustedProxies = std::move(*networks);
                   return {};
               });
    flags.Func("cors-trusted-origins", "Trusted CORS origins (space separated)",
               [&cfg](std::string_view value) -> platform::Status {
                   // Assigns rather than appends: a later call of this callback replaces the
                   // earlier list.
                   cfg.CORS.TrustedOrigins = SplitOrigins(value);
                   return {};
               });
    // For a program without public URLs these flags are not registered, and ParliamentURL and
    // PublicURL stay empty.
    if (program.public_urls) {
        flags.StringVar(&cfg.ParliamentURL, "parlament-url", "https://www.parlament.gv.at",
                        "Base address of the Parliament's open-data service");
        flags.Func("parlament-cache",
                   "How long the Parliament pages reuse an answer of the service, shared by "
                   "concurrent views; a failed refresh shows the last good answer (default 0: "
                   "every view asks anew)",
                   [&cfg](std::string_view value) -> platform::Status {
                       auto age = platform::ParseDuration(value);
                       if (!age) return age.error();
                       if (age->count() < 0) return platform::Error("must not be negative");
                       cfg.ParliamentCache = *age;
                       return {};
                   });
        flags.StringVar(&cfg.PublicURL, "public-url", "http://localhost:4000",
                        "Public address of this platform, used in mail links");
        flags.Func("mail-language", "Language of the welcome mail: en or de (default en)",
                   [&cfg](std::string_view value) -> platform::Status {
                       // The comparison is exact, so "EN" or an empty value is refused.
                       if (value != "en" && value != "de")
                           return platform::Error("must be en or de");
                       cfg.MailLanguage = std::string(value);
                       return {};
                   });
        flags.BoolVar(&cfg.VoteRequiresApproval, "vote-requires-approval", false,
                      "Blind signatures only for members an admin confirmed (role \"member\")");
        flags.Func("watcher-interval", "Time between the Parliament watcher's polls (default 15m)",
                   [&cfg](std::string_view value) -> platform::Status {
                       auto every = platform::ParseDuration(value);
                       if (!every) return every.error();
                       // A poll interval of zero would leave no pause between polls, so it has to
                       // be above zero.
                       if (every->count() <= 0) return platform::Error("must be positive");
                       cfg.WatcherInterval = *every;
                       return {};
                   });
    }
    if (program.vote_pages) {
        flags.BoolVar(&cfg.VoteReceipts, "vote-receipts", false,
                      "Offer the checked ballot as a receipt to download");
        flags.StringVar(&cfg.VoteStorageSecret, "vote-storage-secret", "",
                        "Secret naming members' ballots in the browser (default: random per "
                        "process)");
        flags.StringVar(&cfg.WebDir, "web-dir", "",
                        "Folder of the web interface's templates and static files (default: "
                        "the web/ folder found beside or above the executable)");
        flags.Func("vote-cast-delay",
                   "Upper bound of the browser's random wait before casting a vote, at most 24h "
                   "(default 20s; 0 disables)",
                   [&cfg](std::string_view value) -> platform::Status {
                       auto delay = platform::ParseDuration(value);
                       if (!delay) return delay.error();
                       if (delay->count() < 0) return platform::Error("must not be negative");
                       // The bound is inclusive: exactly 24 hours passes. Zero also passes both
                       // checks and turns the wait off.
                       if (*delay > std::chrono::hours(24)) {
                           return platform::Error("must be at most 24h");
                       }
                       cfg.VoteCastDelay = *delay;
                       return {};
                   });
        flags.BoolVar(&cfg.EnforceVotingPeriod, "enforce-voting-period", false,
                      "Refuse blind signatures and votes outside an issue's voting period");
        flags.BoolVar(&cfg.HideResultsUntilEnd, "hide-results-until-end", false,
                      "Hide vote counts and ballots until an issue's end time");
        flags.BoolVar(&cfg.UnlinkableVotes, "unlinkable-votes", false,
                      "Store votes and blind signatures with the day only and votes under "
                      "random ids");
        flags.StringVar(&cfg.KeySealFile, "key-seal-file", "",
                        "File with the 32-byte key that seals new issues' private keys");
        flags.Func(
            "blind-scheme",
            "Signature scheme of new issues (raw|rsabssa-sha384-pss-deterministic; "
            "default raw)",
            [&cfg](std::string_view value) -> platform::Status {
                // ParseScheme serves as the check alone; the field keeps the name as text, so
                // later readers have to parse it again.
                if (!crypto::ParseScheme(value)) {
                    return platform::Error("must be raw or rsabssa-sha384-pss-deterministic");
                }
                cfg.BlindScheme = value;
                return {};
            });
    }
    // Just the window can be set here. The 10 failures in the help text come from MaxFailures in
    // Config, which has no flag of its own.
    if (program.login_throttle) {
        flags.Func("login-throttle-window",
                   "Window of the per-address sign-in limit: 10 failures in it refuse further "
                   "tries until it ends (default 15m)",
                   [&cfg](std::string_view value) -> platform::Status {
                       auto window = platform::ParseDuration(value);
                       if (!window) return window.error();
                       if (window->count() <= 0) return platform::Error("must be positive");
                       cfg.LoginThrottle.Window = *window;
                       return {};
                   });
    }
    // Recorded beside the Config and not acted on here; showing the version and exiting is left to
    // the caller.
    flags.BoolVar(&cmd.show_version, "version", false, "Display version and exit");

    // Starts at 1 because argv[0] is the program's name, already given to the flag set.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    (void)flags.Parse(std::move(args));  // exits on a bad command line
    return cmd;
}

}  // namespace common
