#pragma once
// Sends the system's mails: a template from the compiled-in set rendered into
// a subject, a plain-text body and an HTML alternative, delivered over SMTP
// with mandatory STARTTLS.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/htmltemplate/value.hpp"
#include "platform/smtp/client.hpp"

namespace mailer {

// No compiled-in template by that file name, or it lacks one of the blocks
// "subject", "plainBody" and "htmlBody".
extern const platform::ErrorKind ErrTemplate;

// Data of "user_welcome.tmpl" (read there as .userID, .token, .name, .email).
struct WelcomeData {
    int64_t UserID = 0;
    std::string Name;
    std::string Email;
    std::string Token;  // the activation token's plaintext
};

// One voted document as "parl_new_votes.tmpl" shows it.
struct VoteDoc {
    std::string Date;  // as the parliament writes it (day.month.year)
    std::string Title;
    std::string Number;
    std::string VoteText;  // may be empty
};

// Data of "parl_new_votes.tmpl" (read there as .Name, .Docs and .Count).
struct NewVotesData {
    std::string Name;
    std::vector<VoteDoc> Docs;
};

const platform::htmltemplate::RecordType& TemplateRecord(const WelcomeData*);
const platform::htmltemplate::RecordType& TemplateRecord(const VoteDoc*);
const platform::htmltemplate::RecordType& TemplateRecord(const NewVotesData*);

class Mailer {
  public:
    // A mailer that refuses every send; New makes working ones.
    Mailer() = default;

    // Renders `template_file` of the compiled-in set with `data` and sends it
    // to `recipient` over a connection of its own. A missing template or block
    // and any rendering error fail before connecting. Safe from many threads.
    [[nodiscard]] platform::Status Send(std::string_view recipient, std::string_view template_file,
                                        const platform::htmltemplate::Value& data) const;

    // Typed data (WelcomeData, NewVotesData, a Map, ...); the data is read in
    // place, so it must stay alive for the call.
    template <class T>
    [[nodiscard]] platform::Status Send(std::string_view recipient, std::string_view template_file,
                                        const T& data) const {
        return Send(recipient, template_file, platform::htmltemplate::ToValue(data));
    }

  private:
    friend Mailer New(std::string_view host, int64_t port, std::string_view username,
                      std::string_view password, std::string_view sender,
                      std::string_view public_url);

    std::optional<platform::smtp::Client> dialer_;
    std::string sender_;      // the From address, possibly with a display name
    std::string public_url_;  // the platform's address, for links in the bodies
};

// Builds the mailer for the SMTP server at host:port (STARTTLS required, the
// first SASL mechanism the server offers of the client's list, 15 s to
// connect). When the client cannot be set up (empty host, port out of range,
// bad sender), writes "failed to deliver mail: <reason>" after the local date
// and time to standard error and exits with status 1.
Mailer New(std::string_view host, int64_t port, std::string_view username,
           std::string_view password, std::string_view sender, std::string_view public_url);

}  // namespace mailer
