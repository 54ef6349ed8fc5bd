/*
 * Creates, reads, changes and deletes issues, and hands out the public half of an issue's signing
 * key. Creation validates its input, then generates a fresh RSA key and stores it together with
 * the issue and its options. Both read paths add a can_vote answer taken from the blind-sign rows:
 * a member who has a row for an issue has used up the request, and an anonymous user is refused
 * without a lookup. The listing settles this with one batched query; the single read asks for its
 * one issue, then counts votes per option unless results are hidden.
 */
#include "cmd/molvan/app/issues.hpp"

#include <algorithm>
#include <utility>

#include "cmd/molvan/app/application.hpp"
#include "internal/crypto/rsa.hpp"
#include "internal/validator/validator.hpp"

namespace app {

namespace {

constexpr int kIssueKeyBits = 2048;
constexpr size_t kMinOptions = 2;
constexpr size_t kMaxOptions = 10;

// True while the member may still ask for the issue's signature.
platform::Result<bool> canVote(const data::Models& m, const data::User& user,
                               std::int64_t issue_id) {
    if (user.IsAnonymous()) return false;
    auto row = m.BlindSigns.Get(user.ID, issue_id);
    if (row) return false;
    // Not-found is the good outcome here: no row means the request is still unspent. Other errors
    // are passed on, so a failing store is not mistaken for permission.
    if (row.error().Is(data::ErrRecordNotFound)) return true;
    return row.error();
}

// Under -enforce-voting-period a period must not end before it starts.
void checkPeriod(const common::Config& config, validator::Validator& v, const data::Issue& issue) {
    if (!config.EnforceVotingPeriod) return;
    // Equal times pass, so a period of a single moment is valid; 10:01 to 10:00 is refused under
    // end_time.
    v.Check(issue.StartTime <= issue.EndTime, "end_time", "must not be before start_time");
}

IssueDetail detailOf(data::Issue issue, bool can_vote) {
    IssueDetail d;
    // Assigns the whole base part at once, so a field added to data::Issue is carried over without
    // a change here.
    static_cast<data::Issue&>(d) = std::move(issue);
    d.CanVote = can_vote;
    return d;
}

}  // namespace

platform::Result<IssueKey> generateIssueKey() {
    auto key = crypto::RSAPrivateKey::Generate(kIssueKeyBits);
    if (!key) return key.error();
    auto pem = key->PKCS1PEM();
    if (!pem) return pem.error();
    return IssueKey{key->Modulus(), key->PublicExponent(), std::move(*pem)};
}

std::string HexModulus(const std::vector<std::uint8_t>& n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(n.size() * 2);
    for (std::uint8_t b : n) {
        // High half first, then low: 0x0a gives "0" and "a". The leading zero stays, so the text
        // is twice as long as the byte count.
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0f]);
    }
    return hex;
}

platform::Result<std::pair<std::vector<IssueDetail>, data::Metadata>> Application::FetchIssues(
    std::string_view title, const data::Filters& filters, const data::User& user) const {
    const data::Models& reads = LaggingReads();
    auto page = reads.Issues.GetAll(title, filters);
    // A failed page read is repeated on Models only when ReadAgainOnPrimary says so; otherwise the
    // first error is returned.
    if (!page && ReadAgainOnPrimary(reads)) page = Models.Issues.GetAll(title, filters);
    if (!page) return page.error();
    auto& [issues, metadata] = *page;
    // One lookup for the whole page rather than one per issue.
    std::vector<std::int64_t> signed_ids;
    if (!user.IsAnonymous() && !issues.empty()) {
        std::vector<std::int64_t> ids;
        ids.reserve(issues.size());
        for (const auto& issue : issues) ids.push_back(issue.ID);
        // Asks Models rather than `reads`, so a lagging copy cannot show a request that is already
        // spent as still open.
        auto found = Models.BlindSigns.SignedIssues(user.ID, ids);
        if (!found) return found.error();
        signed_ids = std::move(*found);
    }
    std::vector<IssueDetail> details;
    details.reserve(issues.size());
    for (auto& issue : issues) {
        // signed_ids is also empty for anonymous users, so they need their own test; without it
        // every issue would look open to them.
        const bool can = !user.IsAnonymous() && std::find(signed_ids.begin(), signed_ids.end(),
                                                          issue.ID) == signed_ids.end();
        details.push_back(detailOf(std::move(issue), can));
    }
    return std::pair{std::move(details), metadata};
}

platform::Result<CreatedIssue> Application::CreateIssue(
    std::string title, std::string description, platform::Time start_time, platform::Time end_time,
    const std::vector<std::string>& labels) const {
    CreatedIssue created;
    created.Issue.Title = std::move(title);
    created.Issue.Description = std::move(description);
    created.Issue.StartTime = start_time;
    created.Issue.EndTime = end_time;
    created.Options.reserve(labels.size());
    for (const auto& label : labels) created.Options.push_back(data::Option{.Label = label});

    validator::Validator v;
    // Two to ten labels pass; 1 and 11 each break one of these checks. Errors are gathered, not
    // returned one by one, so a single answer can report several fields.
    v.Check(labels.size() >= kMinOptions, "options", "must provide at least two options");
    v.Check(labels.size() <= kMaxOptions, "options", "must not provide more than ten options");
    for (const auto& option : created.Options) data::ValidateOption(v, option);
    data::ValidateIssue(v, created.Issue);
    checkPeriod(Config, v, created.Issue);
    if (!v.Valid()) return common::ValidationError::New(std::move(v.Errors));

    // Generated only after validation has passed, because making an RSA key is slow and rejected
    // input should not pay for it.
    auto key = generateIssueKey();
    if (!key) return key.error();
    created.Issue.N = std::move(key->N);
    created.Issue.E = key->E;
    created.Issue.PrivatePem.assign(key->PrivatePem.begin(), key->PrivatePem.end());
    created.Issue.Scheme = Config.BlindScheme;

    if (auto st = Models.Issues.InsertWithOptions(created.Issue, created.Options); !st) {
        return st.error();
    }
    return created;
}

platform::Result<IssueWithOptions> Application::GetIssue(std::int64_t id,
                                                         const data::User& user) const {
    auto issue = Models.Issues.Get(id);
    if (!issue) return issue.error();
    auto can = canVote(Models, user, issue->ID);
    if (!can) return can.error();
    auto options = Models.Options.GetAllForIssue(issue->ID);
    if (!options) return options.error();

    // Must be decided before the next line moves the issue away. One answer serves all options, so
    // a period that ends during the loop cannot leave some with a count and others without.
    const bool hidden = ResultsHidden(*issue);
    IssueWithOptions out{detailOf(std::move(*issue), *can), {}};
    out.Options.reserve(options->size());
    for (auto& option : *options) {
        OptionResult result;
        if (!hidden) {
            auto count = Models.Votes.CountForOption(option.ID);
            if (!count) return count.error();
            result.VoteCount = *count;
        }
        static_cast<data::Option&>(result) = std::move(option);
        out.Options.push_back(std::move(result));
    }
    return out;
}

platform::Result<data::Issue> Application::UpdateIssue(std::int64_t id,
                                                       IssueChanges changes) const {
    auto issue = Models.Issues.Get(id);
    if (!issue) return issue.error();
    // Validation runs on the merged issue, not on the changes alone: a request that sets only the
    // end time is still checked against the stored start time.
    std::move(changes).ApplyTo(*issue);

    validator::Validator v;
    data::ValidateIssue(v, *issue);
    checkPeriod(Config, v, *issue);
    if (!v.Valid()) return common::ValidationError::New(std::move(v.Errors));
    data::Issue written = std::move(*issue);
    if (auto st = Models.Issues.Update(written); !st) return st.error();
    return written;
}

platform::Result<PublicKey> Application::GetIssuePublicKey(std::int64_t id) const {
    auto issue = Models.Issues.Get(id);
    if (!issue) return issue.error();
    PublicKey key{HexModulus(issue->N), issue->E, {}};
    // Left empty for raw, which makes the JSON writer drop the key.
    if (issue->Scheme != crypto::kSchemeRaw) key.Scheme = std::move(issue->Scheme);
    return key;
}

platform::Status Application::DeleteIssue(std::int64_t id) const {
    return Models.Issues.Delete(id);
}

}  // namespace app
