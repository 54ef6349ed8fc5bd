/*
 * Ties the names that templates use to the members of each page record, one TemplateRecord
 * overload per struct. The unnamed pointer parameter is never read: its type alone picks the
 * overload. Each table is a function-local static, so it is built on the first call, once even if
 * several threads arrive together, and the returned reference stays valid afterwards. An overload
 * stands in the namespace of its record, where argument-dependent lookup finds it. The names are
 * plain strings that the compiler cannot check against the templates, so a name changed here has
 * to change there too.
 */
#include "cmd/molvan/web/pages.hpp"

namespace ht = platform::htmltemplate;

namespace data {

// A visitor is an AnonymousUser and not a null pointer on most pages, so a null test does not tell
// visitors from members; IsAnonymous does. It is bound with Method because it is a member
// function, not a data member.
const ht::RecordType& TemplateRecord(const User*) {
    static const ht::RecordType t = ht::Fields<User>("User")
                                        .Field("ID", &User::ID)
                                        .Field("Email", &User::Email)
                                        .Field("PhoneNumber", &User::PhoneNumber)
                                        .Field("Country", &User::Country)
                                        .Field("Name", &User::Name)
                                        .Field("AltName", &User::AltName)
                                        .Field("DateOfBirth", &User::DateOfBirth)
                                        .Field("Address", &User::Address)
                                        .Field("Created", &User::Created)
                                        .Field("LastLogin", &User::LastLogin)
                                        .Field("Activated", &User::Activated)
                                        .Method("IsAnonymous", &User::IsAnonymous);
    return t;
}

}  // namespace data

namespace app {

// Fields of a base record are given their type, so that they bind to the
// derived record.
const ht::RecordType& TemplateRecord(const IssueDetail*) {
    // The type in angle brackets must be the member's exact type, because a pointer to member does
    // not convert from one member type to another. Version shows it: std::int32_t here,
    // std::int64_t in OptionResult. CanVote needs no type, as its pointer already names this
    // record.
    static const ht::RecordType t =
        ht::Fields<IssueDetail>("IssueDetail")
            .Field<std::int64_t>("ID", &IssueDetail::ID)
            .Field<std::string>("Title", &IssueDetail::Title)
            .Field<std::string>("Description", &IssueDetail::Description)
            .Field<platform::Time>("StartTime", &IssueDetail::StartTime)
            .Field<platform::Time>("EndTime", &IssueDetail::EndTime)
            .Field<platform::Time>("Created", &IssueDetail::Created)
            .Field<std::int32_t>("Version", &IssueDetail::Version)
            .Field("CanVote", &IssueDetail::CanVote);
    return t;
}

// VoteCount is the one member bound without a stated type; the others follow the rule for base
// fields given above IssueDetail's table.
const ht::RecordType& TemplateRecord(const OptionResult*) {
    static const ht::RecordType t = ht::Fields<OptionResult>("OptionResult")
                                        .Field<std::int64_t>("ID", &OptionResult::ID)
                                        .Field<std::int64_t>("IssueID", &OptionResult::IssueID)
                                        .Field<std::string>("Label", &OptionResult::Label)
                                        .Field<platform::Time>("Created", &OptionResult::Created)
                                        .Field<std::int64_t>("Version", &OptionResult::Version)
                                        .Field("VoteCount", &OptionResult::VoteCount);
    return t;
}

// Keeps the issue as a member of its own instead of merging its fields, so a template goes through
// Issue first. On the issue page, where IssueData::Issue points to this record, that makes the
// path Issue.Issue.
const ht::RecordType& TemplateRecord(const IssueWithOptions*) {
    static const ht::RecordType t = ht::Fields<IssueWithOptions>("IssueWithOptions")
                                        .Field("Issue", &IssueWithOptions::Issue)
                                        .Field("Options", &IssueWithOptions::Options);
    return t;
}

}  // namespace app

namespace web {

// Number counts from 1, so it is not the index into IssuesData::Options: the row at index 0
// carries Number 1.
const ht::RecordType& TemplateRecord(const IssuesData::OptionRow*) {
    using R = IssuesData::OptionRow;
    static const ht::RecordType t =
        ht::Fields<R>("OptionRow").Field("Number", &R::Number).Field("Label", &R::Label);
    return t;
}

// Message may be empty when Sentence says it all, so a template tests it before giving it a place
// of its own.
const ht::RecordType& TemplateRecord(const FieldError*) {
    static const ht::RecordType t = ht::Fields<FieldError>("FieldError")
                                        .Field("Sentence", &FieldError::Sentence)
                                        .Field("Message", &FieldError::Message);
    return t;
}

// Both maps use the form's field name as key. A field without an entry in Errors has no fault,
// while Values keeps what was typed whether or not the field was at fault.
const ht::RecordType& TemplateRecord(const FormState*) {
    static const ht::RecordType t = ht::Fields<FormState>("FormState")
                                        .Field("Values", &FormState::Values)
                                        .Field("Errors", &FormState::Errors);
    return t;
}

// AuthenticatedUser may be null with this record, so its template cannot reach through it untested
// as the other pages do.
const ht::RecordType& TemplateRecord(const HomeAnonymousData*) {
    static const ht::RecordType t =
        ht::Fields<HomeAnonymousData>("HomeAnonymousData")
            .Field("AuthenticatedUser", &HomeAnonymousData::AuthenticatedUser)
            .Field("FormErrors", &HomeAnonymousData::FormErrors)
            .Field("IsDevelopment", &HomeAnonymousData::IsDevelopment)
            .Field("Next", &HomeAnonymousData::Next)
            .Field("Email", &HomeAnonymousData::Email);
    return t;
}

// Faults travel in two shapes: FormErrors is a flat list of texts, and Form holds them by field
// name together with the typed values.
const ht::RecordType& TemplateRecord(const RegisterData*) {
    static const ht::RecordType t =
        ht::Fields<RegisterData>("RegisterData")
            .Field("AuthenticatedUser", &RegisterData::AuthenticatedUser)
            .Field("FormErrors", &RegisterData::FormErrors)
            .Field("Form", &RegisterData::Form);
    return t;
}

// Notice and FormErrors are separate members, so an answer to a request and a list of faults can
// be told apart without reading the text.
const ht::RecordType& TemplateRecord(const ActivatedData*) {
    static const ht::RecordType t =
        ht::Fields<ActivatedData>("ActivatedData")
            .Field("AuthenticatedUser", &ActivatedData::AuthenticatedUser)
            .Field("FormErrors", &ActivatedData::FormErrors)
            .Field("Token", &ActivatedData::Token)
            .Field("Notice", &ActivatedData::Notice);
    return t;
}

// There is no common FormErrors here: the page has two forms, and each has its own list, so that a
// fault in one does not show up in the other.
const ht::RecordType& TemplateRecord(const ProfileData*) {
    static const ht::RecordType t = ht::Fields<ProfileData>("ProfileData")
                                        .Field("AuthenticatedUser", &ProfileData::AuthenticatedUser)
                                        .Field("User", &ProfileData::User)
                                        .Field("ParliamentMails", &ProfileData::ParliamentMails)
                                        .Field("Notice", &ProfileData::Notice)
                                        .Field("EmailErrors", &ProfileData::EmailErrors)
                                        .Field("PasswordErrors", &ProfileData::PasswordErrors);
    return t;
}

// Users is a borrowed pointer to the caller's vector, which has to outlive the rendering. Approved
// is a table beside that list, keyed by the id as text, so the User record itself carries no
// approval state.
const ht::RecordType& TemplateRecord(const UsersData*) {
    static const ht::RecordType t = ht::Fields<UsersData>("UsersData")
                                        .Field("AuthenticatedUser", &UsersData::AuthenticatedUser)
                                        .Field("Users", &UsersData::Users)
                                        .Field("CanManageUsers", &UsersData::CanManageUsers)
                                        .Field("Approval", &UsersData::Approval)
                                        .Field("Approved", &UsersData::Approved);
    return t;
}

// The typed option labels have their own list of rows in Options, apart from Form, which holds one
// value per field name and so suits only the single fields.
const ht::RecordType& TemplateRecord(const IssuesData*) {
    static const ht::RecordType t = ht::Fields<IssuesData>("IssuesData")
                                        .Field("AuthenticatedUser", &IssuesData::AuthenticatedUser)
                                        .Field("Issues", &IssuesData::Issues)
                                        .Field("CanWriteIssues", &IssuesData::CanWriteIssues)
                                        .Field("FormErrors", &IssuesData::FormErrors)
                                        .Field("Form", &IssuesData::Form)
                                        .Field("Options", &IssuesData::Options);
    return t;
}

// ResultsHidden is a flag beside SignaturesIssued and VotesCast, not a filter on them: the same
// fields are registered whatever its value. KeyN is text and KeyE a number, and the page's scripts
// have to read them in these forms.
const ht::RecordType& TemplateRecord(const IssueData*) {
    static const ht::RecordType t =
        ht::Fields<IssueData>("IssueData")
            .Field("AuthenticatedUser", &IssueData::AuthenticatedUser)
            .Field("Issue", &IssueData::Issue)
            .Field("CanWriteIssues", &IssueData::CanWriteIssues)
            .Field("VoteCastDelayMs", &IssueData::VoteCastDelayMs)
            .Field("KeyN", &IssueData::KeyN)
            .Field("KeyE", &IssueData::KeyE)
            .Field("KeyScheme", &IssueData::KeyScheme)
            .Field("KeyFingerprint", &IssueData::KeyFingerprint)
            .Field("SignaturesIssued", &IssueData::SignaturesIssued)
            .Field("VotesCast", &IssueData::VotesCast)
            .Field("VoteReceipts", &IssueData::VoteReceipts)
            .Field("EnforceVotingPeriod", &IssueData::EnforceVotingPeriod)
            .Field("AwaitsApproval", &IssueData::AwaitsApproval)

            .Field("ResultsHidden", &IssueData::ResultsHidden);
    return t;
}

}  // namespace web
