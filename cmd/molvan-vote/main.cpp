// molvan-vote: casts one anonymous vote the way a member's app does, and
// recounts an issue from its public ballot box.
//
//   molvan-vote -email a@b.at -password secret -issue 3 -option 7 -v
//   molvan-vote recount -token T -issue 3 [-save box.json]
//   molvan-vote recount -file box.json
//
// The member signs in (or passes -token), obtains the server's signature on a
// blinded vote, and the vote itself goes out without any credential.
#include <openssl/rand.h>

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/molvan-vote/recount.hpp"
#include "cmd/molvan-vote/vote.hpp"
#include "platform/flag/flag.hpp"

namespace {

// Status 1 means that an operation failed; both commands return 2 when required flags are missing.
int fail(const platform::Error& err) {
    std::cerr << "molvan-vote: " << err.Message() << "\n";
    return 1;
}

// The flags both commands share: the server, the member and the issue.
struct Member {
    std::string url, email, password, token;
    int64_t issue_id = 0;
    bool verbose = false;

    // Hands the flag set the addresses of this object's members, so the Member must stay where it
    // is until Parse has run. Both commands call this before adding their own flags.
    void AddFlags(platform::flag::FlagSet& flags) {
        flags.StringVar(&url, "url", "http://localhost:4000", "the server's base address");
        flags.StringVar(&email, "email", "", "the member's e-mail address (with -password)");
        flags.StringVar(&password, "password", "", "the member's password");
        flags.StringVar(&token, "token", "", "an authentication token instead of signing in");
        flags.Int64Var(&issue_id, "issue", 0, "the issue's id");
        flags.BoolVar(&verbose, "v", false, "print each step");
    }
    // A token suffices by itself; an e-mail address without a password, or the reverse, does not
    // count.
    [[nodiscard]] bool HasCredentials() const {
        return !token.empty() || (!email.empty() && !password.empty());
    }
    // A client for `url` with the member's token, or signed in with e-mail and password.
    [[nodiscard]] platform::Result<vote::Client> Client() const {
        vote::Client client(url);
        // Traces go to standard error, which keeps standard output to the result alone, fit for a
        // pipe.
        if (verbose)
            client.SetTrace([](const std::string& line) { std::cerr << "- " << line << "\n"; });
        // A token wins over e-mail and password when both are given, and then no sign-in request
        // is made. The token is not tried out here; a bad one shows up in a later request.
        if (!token.empty()) {
            client.SetToken(token);
        } else if (auto st = client.SignIn(email, password); !st) {
            return st.error();
        }
        return client;
    }
};

// Exit status 0 only when every ballot verifies once and the tally, the votes
// cast and the signatures issued agree.
int recount(const std::string& program, std::vector<std::string> args) {
    platform::flag::FlagSet flags(program + " recount", platform::flag::ErrorHandling::ExitOnError);
    Member member;
    std::string file, save;
    int64_t threads = 0, page_size = 100'000;
    member.AddFlags(flags);
    // A reference, not a copy: Parse has not run yet, and a copy would keep the default false.
    const bool& verbose = member.verbose;
    flags.StringVar(&file, "file", "", "recount a saved ballot box instead of asking the server");
    flags.StringVar(&save, "save", "", "also save the ballot box read from the server here");
    flags.Int64Var(&threads, "threads", 0, "verifying threads (0: one per core)");
    flags.Int64Var(&page_size, "page-size", 100'000, "ballots per request");
    (void)flags.Parse(std::move(args));

    using Clock = std::chrono::steady_clock;
    // Gives the time since the previous call and starts again, the first call counting from here.
    // `start` is the lambda's own state, hence `mutable`.
    auto took = [start = Clock::now()]() mutable {
        const auto now = Clock::now();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        start = now;
        return std::to_string(ms) + " ms";
    };
    vote::SavedBox box;
    vote::RecountResult result;
    // A saved box takes precedence: with -file the server, credential and -save flags have no
    // effect, and no client is made.
    if (!file.empty()) {
        auto recounted = vote::RecountFile(file, static_cast<unsigned>(threads));
        if (!recounted) return fail(recounted.error());
        box = std::move(recounted->Box);
        result = std::move(recounted->Result);
        if (verbose) {
            std::cerr << "- " << result.Ballots << " ballots read and checked in " << took()
                      << "\n";
        }
    } else {
        // The flag's default is 0, so an omitted -issue is caught together with zero and negative
        // ids.
        if (member.issue_id < 1 || !member.HasCredentials()) {
            std::cerr << "molvan-vote recount: need -file, or -issue and either -token or "
                         "-email and -password\n";
            return 2;
        }
        auto client = member.Client();
        if (!client) return fail(client.error());
        auto fetched = vote::FetchBox(*client, member.issue_id, page_size);
        if (!fetched) return fail(fetched.error());
        // Saved before the recount, so that the box is kept as evidence even when the recount
        // finds problems. It must also precede the move below, which empties `fetched`.
        if (!save.empty()) {
            if (auto st = vote::WriteBoxFile(*fetched, save); !st) return fail(st.error());
        }
        box = std::move(*fetched);
        result = vote::Recount(box, static_cast<unsigned>(threads));
        if (verbose) {
            std::cerr << "- " << box.Ballots.size() << " ballots checked in " << took() << "\n";
        }
    }
    std::cout << vote::TallyTable(box, result);
    // The table is printed either way; only the verdict and the exit status depend on the match.
    if (result.Matches()) {
        std::cout << "recount matches: every ballot verifies once\n";
        return 0;
    }
    // Limits the output for a badly broken box: of 25 problems the first 20 are printed, followed
    // by "... and 5 more problems".
    constexpr size_t kShown = 20;
    for (size_t i = 0; i < result.Problems.size() && i < kShown; ++i) {
        std::cerr << "molvan-vote: " << result.Problems[i] << "\n";
    }
    if (result.Problems.size() > kShown) {
        std::cerr << "molvan-vote: ... and " << result.Problems.size() - kShown
                  << " more problems\n";
    }
    std::cerr << "molvan-vote: recount failed\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The command word must be the very first argument. Skipping two entries drops the program
    // name and the word itself, so "molvan-vote recount -file box.json" passes on two strings.
    if (argc > 1 && std::string_view(argv[1]) == "recount") {
        return recount(argv[0], std::vector<std::string>(argv + 2, argv + argc));
    }
    platform::flag::FlagSet flags(argv[0], platform::flag::ErrorHandling::ExitOnError);
    // The callback is stored in `flags` and refers back to it, which holds as long as `flags` is
    // not moved; the program name is copied into the callback.
    flags.SetUsage([&flags, program = std::string(argv[0])] {
        std::cerr << "Usage of " << program << ":\n"
                  << "  " << program << " [flags]          cast one vote\n"
                  << "  " << program
                  << " recount [flags]  recount an issue from its ballot box (recount -h lists "
                     "its flags)\n"
                  << "Flags of the vote:\n";
        flags.PrintDefaults();
    });
    Member member;
    std::string nonce_text;
    int64_t option_id = 0, nonce_bytes = 0;
    member.AddFlags(flags);
    flags.Int64Var(&option_id, "option", 0, "the chosen option's id");
    flags.StringVar(&nonce_text, "nonce", "", "the nonce's bytes (default: random)");
    flags.Int64Var(&nonce_bytes, "nonce-bytes", 32, "length of the random nonce");
    (void)flags.Parse(std::vector<std::string>(argv + 1, argv + argc));

    // A negative nonce length has to be refused here, since the cast to size_t further down would
    // turn it into an enormous size.
    if (member.issue_id < 1 || option_id < 1 || !member.HasCredentials() || nonce_bytes < 0) {
        std::cerr
            << "molvan-vote: need -issue, -option and either -token or -email and -password\n";
        return 2;
    }

    auto signed_in = member.Client();
    if (!signed_in) return fail(signed_in.error());
    const vote::Client& client = *signed_in;

    // A given nonce is taken byte for byte, without decoding: "ff" is two letters, not one byte of
    // 255.
    vote::Bytes nonce(nonce_text.begin(), nonce_text.end());
    // An empty -nonce counts as not given. With -nonce-bytes 0 the nonce stays empty and the
    // random source is not asked.
    if (nonce_text.empty()) {
        nonce.resize(static_cast<size_t>(nonce_bytes));
        // RAND_bytes reports success only by 1. Going on after a failure would send a predictable
        // nonce, so the vote is given up.
        if (!nonce.empty() && RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
            return fail(platform::Error("no secure random source"));
        }
    }
    // Prepare comes before Cast because it yields the signature that Cast sends. All four values
    // sent are read from the finished ballot rather than the flags, so option, nonce and signature
    // belong together.
    auto ballot = vote::Prepare(client, member.issue_id, option_id, std::move(nonce));
    if (!ballot) return fail(ballot.error());
    if (auto st = client.Cast(ballot->IssueID, ballot->OptionID, ballot->Nonce, ballot->Signature);
        !st) {
        return fail(st.error());
    }
    std::cout << "vote successfully cast\n";
    return 0;
}
