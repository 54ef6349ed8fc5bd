#pragma once
// The one shared record of the running server and its request-level helpers.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "cmd/molvan/app/accounts.hpp"
#include "cmd/molvan/app/issues.hpp"
#include "cmd/molvan/parliament/parliament.hpp"
#include "internal/common/config.hpp"
#include "internal/common/fault.hpp"
#include "internal/common/helpers.hpp"
#include "internal/common/middleware.hpp"
#include "internal/data/models.hpp"
#include "internal/jsonlog/jsonlog.hpp"
#include "internal/mailer/mailer.hpp"
#include "platform/http/handler.hpp"
#include "platform/pg/pg.hpp"
#include "platform/pg/replica.hpp"

namespace parliament {
struct PageAnswers;
}

namespace app {

// Written before the server starts, read-only afterwards.
struct Application {
    common::Config Config;
    jsonlog::Logger* Logger = nullptr;
    data::Models Models;
    // With -db-replica-dsn: the models on the read replica and its lag.
    data::Models ReplicaModels;
    std::shared_ptr<platform::pg::ReplicaLag> Replica;  // null: no replica
    mailer::Mailer Mailer;
    parliament::Client Parliament;
    // The pages' answers of the service (-parlament-cache); null: none kept.
    std::shared_ptr<parliament::PageAnswers> ParliamentAnswers;

    // Runs `fn` as a task of its own; a fault in it is logged, never fatal.
    // The graceful stop waits for it unless told otherwise.
    void background(std::function<void()> fn,
                    common::Awaited awaited = common::Awaited::kYes) const {
        common::background(*Logger, std::move(fn), awaited);
    }

    // Reads exactly one JSON value of at most 1 MiB from the body into `dst`,
    // refusing keys that no field of `dst` has.
    template <class T>
    platform::Status ReadJSON(platform::http::ResponseWriter& w, platform::http::Request& r,
                              T& dst) const {
        (void)w;
        return common::ReadJSON(r, dst);
    }

    // The models for reads that may lag a little (the issue lists, the
    // ballot box): the replica's while it is fresh, else Models. Whatever
    // must see its own writes reads Models.
    const data::Models& LaggingReads() const {
        return Replica && Replica->Fresh() ? ReplicaModels : Models;
    }
    // After a read on `reads` failed: whether to read again on the primary.
    // A replica may have failed, or not yet have what was asked for.
    bool ReadAgainOnPrimary(const data::Models& reads) const {
        if (&reads == &Models) return false;
        Replica->Suspect();
        return true;
    }

    // Logs an error bound to a request: its method and target.
    void LogError(const platform::http::Request& r, const platform::Error& err) const;

    // Issues (issues.cpp). CanVote: a signed-in member without a blind-sign row.
    platform::Result<std::pair<std::vector<IssueDetail>, data::Metadata>> FetchIssues(
        std::string_view title, const data::Filters& filters, const data::User& user) const;
    // Label and field checks (common::ValidationError), then a fresh key; one transaction.
    platform::Result<CreatedIssue> CreateIssue(std::string title, std::string description,
                                               platform::Time start_time, platform::Time end_time,
                                               const std::vector<std::string>& labels) const;
    platform::Result<IssueWithOptions> GetIssue(std::int64_t id, const data::User& user) const;
    platform::Result<data::Issue> UpdateIssue(std::int64_t id, IssueChanges changes) const;
    platform::Result<PublicKey> GetIssuePublicKey(std::int64_t id) const;
    platform::Status DeleteIssue(std::int64_t id) const;

    // Under -enforce-voting-period: between the issue's start and end time;
    // always true without the setting.
    bool VotingOpen(const data::Issue& issue) const;
    // The moment that must lie in an issue's voting period (now), or none
    // without -enforce-voting-period: what the vote's statements check.
    std::optional<platform::Time> VotingMoment() const;
    // Under -hide-results-until-end: counts and ballots before the end time.
    bool ResultsHidden(const data::Issue& issue) const;

    // The anonymous vote (voting.cpp). The member's one request per issue is
    // spent once its row is stored, even when signing then fails;
    // ErrOutsideVotingPeriod when VotingOpen says no.
    platform::Result<std::vector<std::uint8_t>> BlindSign(
        std::int64_t issue_id, std::span<const std::uint8_t> blinded_vote,
        const data::User& member) const;
    platform::Status CastVote(std::int64_t issue_id, std::int64_t option_id,
                              std::vector<std::uint8_t> nonce,
                              std::vector<std::uint8_t> signature) const;

    // Accounts (accounts.cpp). Registration signs the member in; in
    // "production" it also mails an activation token in the background.
    platform::Result<Registration> RegisterUser(RegisterUserInput input) const;
    // ErrRecordNotFound for an unknown, expired or already used token.
    platform::Result<data::User> ActivateUser(std::string_view token_plaintext) const;
    // ErrInvalidCredentials for an unknown e-mail and a wrong password alike;
    // ErrTooManySignIns (with data::RetryAfter) once the address has spent
    // its tries of the window, known or not.
    platform::Result<data::Token> LoginUser(std::string_view email,
                                            std::string_view password) const;
    platform::Status DeleteToken(std::string_view token_plaintext) const;
    // Removes the sign-in counts of past windows every minute, for the life
    // of the process (signins.cpp).
    void startSignInSweeper() const;
    platform::Result<data::User> GetUser(std::int64_t id) const;
    // The sort key must be in the safelist (ValidateFilters first).
    platform::Result<std::pair<std::vector<data::User>, data::Metadata>> ListUsers(
        const data::Filters& filters) const;
    platform::Status DeleteUser(std::int64_t id) const;

    // What members do for their own accounts (self_service.cpp). The two
    // requests by address look the address up and mail in the background,
    // so that neither the answer nor its time tells whether it has an account.
    void RequestActivationMail(std::string email) const;
    void RequestPasswordReset(std::string email) const;
    // common::ValidationError under "token" (unknown, used, expired) or "password".
    platform::Status ResetPassword(std::string_view token_plaintext,
                                   std::string_view password) const;
    // Ends the member's other sessions; `session_token` (the caller's) stays.
    // common::ValidationError under "current_password" or "password".
    platform::Status ChangePassword(const data::User& member, std::string_view session_token,
                                    std::string_view current_password,
                                    std::string_view password) const;
    // Mails a confirmation link to the new address and a notice to the old
    // one; nothing changes until it is confirmed. common::ValidationError under
    // "email" (also for an address in use) or "password".
    platform::Status RequestEmailChange(const data::User& member, std::string email,
                                        std::string_view password) const;
    // common::ValidationError under "token" for a stale token or an address taken meanwhile.
    platform::Result<data::User> ConfirmEmailChange(std::string_view token_plaintext) const;
    platform::Result<AccountExport> ExportAccount(const data::User& member) const;
    // True unless -vote-requires-approval is set and the member lacks "member".
    platform::Result<bool> MayVote(const data::User& member) const;
    // Grants or withdraws the role "member"; ErrRecordNotFound for no such member.
    platform::Status SetMemberApproval(std::int64_t user_id, bool approved) const;

    // Counts requests, responses by status and handling time.
    platform::http::Handler Metrics(platform::http::Handler next) const {
        return common::Metrics(std::move(next));
    }
    // Answers trusted cross-origin preflights and marks trusted origins.
    platform::http::Handler EnableCORS(platform::http::Handler next) const {
        return common::EnableCORS(Config.CORS.TrustedOrigins, std::move(next));
    }
};

}  // namespace app
