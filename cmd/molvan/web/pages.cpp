#include "cmd/molvan/web/pages.hpp"

namespace ht = platform::htmltemplate;

namespace data {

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

const ht::RecordType& TemplateRecord(const IssueWithOptions*) {
    static const ht::RecordType t = ht::Fields<IssueWithOptions>("IssueWithOptions")
                                        .Field("Issue", &IssueWithOptions::Issue)
                                        .Field("Options", &IssueWithOptions::Options);
    return t;
}

}  // namespace app

namespace web {

const ht::RecordType& TemplateRecord(const issuesData::optionRow*) {
    using R = issuesData::optionRow;
    static const ht::RecordType t =
        ht::Fields<R>("optionRow").Field("Number", &R::Number).Field("Label", &R::Label);
    return t;
}

const ht::RecordType& TemplateRecord(const fieldError*) {
    static const ht::RecordType t = ht::Fields<fieldError>("fieldError")
                                        .Field("Sentence", &fieldError::Sentence)
                                        .Field("Message", &fieldError::Message);
    return t;
}

const ht::RecordType& TemplateRecord(const formState*) {
    static const ht::RecordType t = ht::Fields<formState>("formState")
                                        .Field("Values", &formState::Values)
                                        .Field("Errors", &formState::Errors);
    return t;
}

const ht::RecordType& TemplateRecord(const homeAnonymousData*) {
    static const ht::RecordType t =
        ht::Fields<homeAnonymousData>("homeAnonymousData")
            .Field("AuthenticatedUser", &homeAnonymousData::AuthenticatedUser)
            .Field("FormErrors", &homeAnonymousData::FormErrors)
            .Field("IsDevelopment", &homeAnonymousData::IsDevelopment)
            .Field("Next", &homeAnonymousData::Next)
            .Field("Email", &homeAnonymousData::Email);
    return t;
}

const ht::RecordType& TemplateRecord(const registerData*) {
    static const ht::RecordType t =
        ht::Fields<registerData>("registerData")
            .Field("AuthenticatedUser", &registerData::AuthenticatedUser)
            .Field("FormErrors", &registerData::FormErrors)
            .Field("Form", &registerData::Form);
    return t;
}

const ht::RecordType& TemplateRecord(const activatedData*) {
    static const ht::RecordType t =
        ht::Fields<activatedData>("activatedData")
            .Field("AuthenticatedUser", &activatedData::AuthenticatedUser)
            .Field("FormErrors", &activatedData::FormErrors)
            .Field("Token", &activatedData::Token)
            .Field("Notice", &activatedData::Notice);
    return t;
}

const ht::RecordType& TemplateRecord(const profileData*) {
    static const ht::RecordType t = ht::Fields<profileData>("profileData")
                                        .Field("AuthenticatedUser", &profileData::AuthenticatedUser)
                                        .Field("User", &profileData::User)
                                        .Field("ParliamentMails", &profileData::ParliamentMails)
                                        .Field("Notice", &profileData::Notice)
                                        .Field("EmailErrors", &profileData::EmailErrors)
                                        .Field("PasswordErrors", &profileData::PasswordErrors);
    return t;
}

const ht::RecordType& TemplateRecord(const usersData*) {
    static const ht::RecordType t = ht::Fields<usersData>("usersData")
                                        .Field("AuthenticatedUser", &usersData::AuthenticatedUser)
                                        .Field("Users", &usersData::Users)
                                        .Field("CanManageUsers", &usersData::CanManageUsers)
                                        .Field("Approval", &usersData::Approval)
                                        .Field("Approved", &usersData::Approved);
    return t;
}

const ht::RecordType& TemplateRecord(const issuesData*) {
    static const ht::RecordType t = ht::Fields<issuesData>("issuesData")
                                        .Field("AuthenticatedUser", &issuesData::AuthenticatedUser)
                                        .Field("Issues", &issuesData::Issues)
                                        .Field("CanWriteIssues", &issuesData::CanWriteIssues)
                                        .Field("FormErrors", &issuesData::FormErrors)
                                        .Field("Form", &issuesData::Form)
                                        .Field("Options", &issuesData::Options);
    return t;
}

const ht::RecordType& TemplateRecord(const issueData*) {
    static const ht::RecordType t =
        ht::Fields<issueData>("issueData")
            .Field("AuthenticatedUser", &issueData::AuthenticatedUser)
            .Field("Issue", &issueData::Issue)
            .Field("CanWriteIssues", &issueData::CanWriteIssues)
            .Field("VoteCastDelayMs", &issueData::VoteCastDelayMs)
            .Field("KeyN", &issueData::KeyN)
            .Field("KeyE", &issueData::KeyE)
            .Field("KeyScheme", &issueData::KeyScheme)
            .Field("KeyFingerprint", &issueData::KeyFingerprint)
            .Field("SignaturesIssued", &issueData::SignaturesIssued)
            .Field("VotesCast", &issueData::VotesCast)
            .Field("VoteReceipts", &issueData::VoteReceipts)
            .Field("EnforceVotingPeriod", &issueData::EnforceVotingPeriod)
            .Field("AwaitsApproval", &issueData::AwaitsApproval)

            .Field("ResultsHidden", &issueData::ResultsHidden);
    return t;
}

}  // namespace web
