#include <utility>

#include "cmd/molvan/app/application.hpp"
#include "platform/prom/prom.hpp"

namespace app {

bool Application::VotingOpen(const data::Issue& issue) const {
    if (!Config.EnforceVotingPeriod) return true;
    const platform::Time now = platform::Time::Now();
    return issue.StartTime <= now && now <= issue.EndTime;
}

bool Application::ResultsHidden(const data::Issue& issue) const {
    return Config.HideResultsUntilEnd && platform::Time::Now() < issue.EndTime;
}

std::optional<platform::Time> Application::VotingMoment() const {
    if (!Config.EnforceVotingPeriod) return std::nullopt;
    return platform::Time::Now();
}

platform::Result<std::vector<std::uint8_t>> Application::BlindSign(
    std::int64_t issue_id, std::span<const std::uint8_t> blinded_vote,
    const data::User& member) const {
    // The issue and the request's row in one statement. The row comes first
    // and stays whatever signing does: it is what makes one request per
    // member and issue, also against simultaneous requests; a closed vote
    // records none.
    data::BlindSign row{.UserID = member.ID, .IssueID = issue_id};
    auto issue = Models.BlindSigns.Record(row, VotingMoment());
    if (!issue) return issue.error();
    auto signature = Models.BlindSigns.BlindSign(*issue, blinded_vote);  // the key read above
    static auto& signed_total = platform::prom::Default().NewCounter(
        "molvan_blind_signatures_total", "Blind signatures issued");
    if (signature) signed_total.Add();
    return signature;
}

platform::Status Application::CastVote(std::int64_t issue_id, std::int64_t option_id,
                                       std::vector<std::uint8_t> nonce,
                                       std::vector<std::uint8_t> signature) const {
    static auto& votes_total =
        platform::prom::Default().NewCounter("molvan_votes_total", "Votes stored");
    data::Vote vote{
        .OptionID = option_id, .Nonce = std::move(nonce), .Signature = std::move(signature)};
    // Most votes are for an issue whose key this thread knows: one statement.
    if (auto stored = Models.Votes.InsertKnown(vote, issue_id, VotingMoment())) {
        if (*stored) votes_total.Add();
        return *stored;
    }
    auto issue = Models.Issues.Get(issue_id);
    if (!issue) return issue.error();
    if (!VotingOpen(*issue)) return data::ErrOutsideVotingPeriod;
    auto stored = Models.Votes.Insert(vote, *issue);
    if (stored) votes_total.Add();
    return stored;
}

}  // namespace app
