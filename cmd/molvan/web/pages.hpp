#pragma once
// The data record of every page and fragment, read by the template files
// under the field names given here, and the template views of the shared
// records they hold.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmd/molvan/app/issues.hpp"
#include "internal/data/users.hpp"
#include "platform/htmltemplate/value.hpp"

namespace data {
const platform::htmltemplate::RecordType& TemplateRecord(const User*);
}  // namespace data

namespace app {
const platform::htmltemplate::RecordType& TemplateRecord(const IssueDetail*);
const platform::htmltemplate::RecordType& TemplateRecord(const OptionResult*);
const platform::htmltemplate::RecordType& TemplateRecord(const IssueWithOptions*);
}  // namespace app

namespace web {

// A field's fault as a form shows it: a German sentence beside the
// validator's own message (empty when the sentence says it all).
struct FieldError {
    std::string Sentence;
    std::string Message;
};

// What a form shows again after a failed post: the typed values by field
// name (every field of the form, never a password) and the bad fields' faults.
struct FormState {
    std::map<std::string, std::string, std::less<>> Values;
    std::map<std::string, FieldError, std::less<>> Errors;
};

// AuthenticatedUser is the request's user (AnonymousUser for a visitor);
// absent (null) only on "home_anonymous". Next: where a sign-in leads (a
// path of this site), empty for the issue list.
struct HomeAnonymousData {
    const data::User* AuthenticatedUser = nullptr;
    std::vector<std::string> FormErrors;
    bool IsDevelopment = false;
    std::string Next;
    std::string Email;
};

struct RegisterData {
    const data::User* AuthenticatedUser = nullptr;
    std::vector<std::string> FormErrors;
    FormState Form;
};

// Notice: the answer to a request for another activation mail.
struct ActivatedData {
    const data::User* AuthenticatedUser = nullptr;
    std::vector<std::string> FormErrors;
    std::string Token;
    std::string Notice;
};

// Notice: what the last change did; each form's errors stand in its section.
struct ProfileData {
    const data::User* AuthenticatedUser = nullptr;
    const data::User* User = nullptr;
    bool ParliamentMails = true;
    std::string Notice;
    std::vector<std::string> EmailErrors;
    std::vector<std::string> PasswordErrors;
};

// With -vote-requires-approval (Approval), Approved maps the listed members'
// ids (as text) to whether they hold the role "member".
struct UsersData {
    const data::User* AuthenticatedUser = nullptr;
    const std::vector<data::User>* Users = nullptr;
    bool CanManageUsers = false;
    bool Approval = false;
    platform::htmltemplate::Map Approved;
};

// Form: the failed creation's values and faults, carried by the flash cookie.
struct IssuesData {
    const data::User* AuthenticatedUser = nullptr;
    const std::vector<app::IssueDetail>* Issues = nullptr;
    bool CanWriteIssues = false;
    std::vector<std::string> FormErrors;
    FormState Form;
    struct OptionRow {
        int64_t Number = 0;  // from 1
        std::string Label;
    };
    std::vector<OptionRow> Options;  // the typed option labels, five rows at least
};

// VoteCastDelayMs: the upper bound, in whole milliseconds, of the random wait
// of the page's script between getting the signature and casting the vote.
// The issue's public key and ballot box counts travel in the page, so that
// its scripts need no request of their own to show and vote.
struct IssueData {
    const data::User* AuthenticatedUser = nullptr;
    const app::IssueWithOptions* Issue = nullptr;
    bool CanWriteIssues = false;
    std::int64_t VoteCastDelayMs = 0;
    std::string KeyN;  // lowercase hexadecimal
    std::int64_t KeyE = 0;
    std::string KeyScheme;       // the blind-signature scheme's name
    std::string KeyFingerprint;  // SHA-256 of the DER public key, lowercase hex
    std::int64_t SignaturesIssued = 0;
    std::int64_t VotesCast = 0;
    bool VoteReceipts = false;
    // Outside the voting period the form gives way to a sentence.
    bool EnforceVotingPeriod = false;
    bool AwaitsApproval = false;  // -vote-requires-approval and not yet a confirmed member
    // Under -hide-results-until-end before the end: no counts, no box.
    bool ResultsHidden = false;
};

const platform::htmltemplate::RecordType& TemplateRecord(const IssuesData::OptionRow*);
const platform::htmltemplate::RecordType& TemplateRecord(const FieldError*);
const platform::htmltemplate::RecordType& TemplateRecord(const FormState*);
const platform::htmltemplate::RecordType& TemplateRecord(const HomeAnonymousData*);
const platform::htmltemplate::RecordType& TemplateRecord(const RegisterData*);
const platform::htmltemplate::RecordType& TemplateRecord(const ActivatedData*);
const platform::htmltemplate::RecordType& TemplateRecord(const ProfileData*);
const platform::htmltemplate::RecordType& TemplateRecord(const UsersData*);
const platform::htmltemplate::RecordType& TemplateRecord(const IssuesData*);
const platform::htmltemplate::RecordType& TemplateRecord(const IssueData*);

}  // namespace web
