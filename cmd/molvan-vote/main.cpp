// molvan-vote: casts one anonymous vote the way a member's app does.
//
//   molvan-vote -email a@b.at -password secret -issue 3 -option 7 -v
//
// The member signs in (or passes -token), obtains the server's signature on a
// blinded vote, and the vote itself goes out without any credential.
#include <openssl/rand.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/molvan-vote/vote.hpp"
#include "platform/flag/flag.hpp"

int main(int argc, char** argv) {
    platform::flag::FlagSet flags(argv[0], platform::flag::ErrorHandling::ExitOnError);
    std::string url, email, password, token, nonce_text;
    int64_t issue_id = 0, option_id = 0, nonce_bytes = 0;
    bool verbose = false;
    flags.StringVar(&url, "url", "http://localhost:4000", "the server's base address");
    flags.StringVar(&email, "email", "", "the member's e-mail address (with -password)");
    flags.StringVar(&password, "password", "", "the member's password");
    flags.StringVar(&token, "token", "", "an authentication token instead of signing in");
    flags.Int64Var(&issue_id, "issue", 0, "the issue's id");
    flags.Int64Var(&option_id, "option", 0, "the chosen option's id");
    flags.StringVar(&nonce_text, "nonce", "", "the nonce's bytes (default: random)");
    flags.Int64Var(&nonce_bytes, "nonce-bytes", 16, "length of the random nonce");
    flags.BoolVar(&verbose, "v", false, "print each step");
    (void)flags.Parse(std::vector<std::string>(argv + 1, argv + argc));

    if (issue_id < 1 || option_id < 1 || (token.empty() && (email.empty() || password.empty())) ||
        nonce_bytes < 0) {
        std::cerr
            << "molvan-vote: need -issue, -option and either -token or -email and -password\n";
        return 2;
    }

    vote::Client client(url);
    if (verbose)
        client.SetTrace([](const std::string& line) { std::cerr << "- " << line << "\n"; });
    auto fail = [](const platform::Error& err) {
        std::cerr << "molvan-vote: " << err.Message() << "\n";
        return 1;
    };
    if (!token.empty()) {
        client.SetToken(token);
    } else if (auto st = client.SignIn(email, password); !st) {
        return fail(st.error());
    }

    vote::Bytes nonce(nonce_text.begin(), nonce_text.end());
    if (nonce_text.empty()) {
        nonce.resize(static_cast<size_t>(nonce_bytes));
        if (!nonce.empty() && RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
            return fail(platform::Error("no secure random source"));
        }
    }
    auto ballot = vote::Prepare(client, issue_id, option_id, std::move(nonce));
    if (!ballot) return fail(ballot.error());
    if (auto st = client.Cast(ballot->IssueID, ballot->OptionID, ballot->Nonce, ballot->Signature);
        !st) {
        return fail(st.error());
    }
    std::cout << "vote successfully cast\n";
    return 0;
}
