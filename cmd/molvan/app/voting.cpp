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

platform::Result<std::vector<std::uint8_t>> Application::BlindSign(
    std::int64_t issue_id, std::span<const std::uint8_t> blinded_vote,
    const data::User& member) const {
    auto issue = Models.Issues.GetForSigning(issue_id);
    if (!issue) return issue.error();
    // Before the row: a closed vote must not spend the member's request.
    if (!VotingOpen(*issue)) return data::ErrOutsideVotingPeriod;
    // The row comes first and stays whatever signing does: it is what makes
    // one request per member and issue, also against simultaneous requests.
    data::BlindSign row{.UserID = member.ID, .IssueID = issue->ID};
    if (auto st = Models.BlindSigns.Insert(row); !st) return st.error();
    auto signature = Models.BlindSigns.BlindSign(*issue, blinded_vote);  // the key read above
    static auto& signed_total = platform::prom::Default().NewCounter(
        "molvan_blind_signatures_total", "Blind signatures issued");
    if (signature) signed_total.Add();
    return signature;
}

platform::Status Application::CastVote(std::int64_t issue_id, std::int64_t option_id,
                                       std::vector<std::uint8_t> nonce,
                                       std::vector<std::uint8_t> signature) const {
    auto issue = Models.Issues.Get(issue_id);
    if (!issue) return issue.error();
    if (!VotingOpen(*issue)) return data::ErrOutsideVotingPeriod;
    data::Vote vote{
        .OptionID = option_id, .Nonce = std::move(nonce), .Signature = std::move(signature)};
    auto stored = Models.Votes.Insert(vote, *issue);
    static auto& votes_total =
        platform::prom::Default().NewCounter("molvan_votes_total", "Votes stored");
    if (stored) votes_total.Add();
    return stored;
}

}  // namespace app
