#pragma once
// The program's settings, read once from the command line.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/proxies.hpp"

namespace common {

struct Config {
    int64_t Port = 4000;
    std::string Addr;  // the address to listen on; empty: every interface
    std::string Env = "production";
    struct {
        std::string DSN;
        int64_t MaxOpenConns = 25;
        int64_t MaxIdleConns = 25;
        std::string MaxIdleTime = "15m";
        // Named prepared statements per connection; off behind a pooler in
        // transaction mode (PgBouncer).
        bool PreparedStatements = true;
        // A streaming replica for the reads that may lag (issue lists, the
        // ballot box); empty: none. Past ReplicaMaxLag behind, or down, the
        // primary serves them.
        std::string ReplicaDSN;
        std::chrono::nanoseconds ReplicaMaxLag = std::chrono::seconds(5);
    } DB;
    // How long the health check answers 503 after a stop signal before the
    // graceful stop begins; zero stops at once.
    std::chrono::nanoseconds ShutdownDrain{0};
    // GET /metrics (Prometheus) on the main port.
    bool Metrics = false;
    // "host:port" of a listener of its own for /metrics and /debug/vars
    // (which then leaves the main port); empty: none.
    std::string MetricsAddr;
    struct {
        double RPS = 2;
        int64_t Burst = 4;
        bool Enabled = true;
        // Peers whose X-Forwarded-For names the client (-trusted-proxies).
        std::vector<Network> TrustedProxies;
    } Limiter;
    // Sign-ins per e-mail address: after MaxFailures within Window, refused
    // until the window has passed.
    struct {
        int64_t MaxFailures = 10;
        std::chrono::nanoseconds Window = std::chrono::minutes(15);
    } LoginThrottle;
    struct {
        std::string Host;
        int64_t Port = 25;
        std::string Username;
        std::string Password;
        std::string Sender;
    } SMTP;
    struct {
        std::vector<std::string> TrustedOrigins;
    } CORS;
    std::string ParliamentURL;  // base address of the Parliament's open-data service
    std::string PublicURL;      // this platform's address, for links in mails
    // The welcome mail's language: "en" or "de".
    std::string MailLanguage = "en";
    // A blind signature also needs the role "member", granted by an admin.
    bool VoteRequiresApproval = false;
    // Time between the Parliament watcher's polls.
    std::chrono::nanoseconds WatcherInterval = std::chrono::minutes(15);
    // The issue page offers the checked ballot as a download.
    bool VoteReceipts = false;
    // Key of the HMAC that names a member's ballots in the browser's storage;
    // empty: a random key of this process.
    std::string VoteStorageSecret;
    // Upper bound of the browser's random wait between getting a vote's
    // signature and casting it; zero casts at once.
    std::chrono::nanoseconds VoteCastDelay = std::chrono::seconds(20);
    // How long the Parliament pages reuse an answer of the service; zero
    // asks anew on every view.
    std::chrono::nanoseconds ParliamentCache{0};
    // Blind signatures and casts only between an issue's start and end time.
    bool EnforceVotingPeriod = false;
    // Vote counts and ballots stay hidden until the end time.
    bool HideResultsUntilEnd = false;
    // The signature scheme of issues created from now on ("raw" or
    // "rsabssa-sha384-pss-deterministic"); an issue keeps its own.
    std::string BlindScheme = "raw";
    // A file with the 32-byte key that seals issue private keys; empty: keys
    // are stored as PEM text.
    std::string KeySealFile;
    // The folder with html/ and static/; empty: "web" below the working directory.
    std::string WebDir;
    // Vote and blind-sign rows carry only the day, and votes random ids, so
    // the database cannot pair members with ballots by time or order.
    bool UnlinkableVotes = false;
};

// The version label and build time compiled in by the build (empty when unset).
extern const std::string_view kVersion;
extern const std::string_view kBuildTime;

struct CommandLine {
    Config config;
    bool show_version = false;
};

// What tells the programs' command lines apart.
struct Program {
    std::string_view env_default = "production";
    std::string_view smtp_sender_default = "Zelkora <no-reply@zelkora.at>";
    bool public_urls = true;     // -parlament-url and -public-url
    bool vote_pages = true;      // -vote-cast-delay and the vote's other settings
    bool login_throttle = true;  // -login-throttle-window
    bool read_replica = true;    // -db-replica-dsn and -db-replica-max-lag
};

// Parses the settings. Exits with status 0 after -h/-help and 2 after a bad
// command line, printing the usage to standard error.
CommandLine ParseCommandLine(int argc, char** argv, const Program& program = {});

// Prints the two -version lines on standard output.
void PrintVersion(std::string_view version, std::string_view build_time);

// Splits at runs of white space, dropping empty pieces.
std::vector<std::string> SplitOrigins(std::string_view text);

// The DSN with any password in it (key/value or URL form) masked.
std::string MaskDSN(std::string dsn);

}  // namespace common
