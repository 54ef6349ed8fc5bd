/*
 * Turns a named compiled-in template and its data into a mail and hands it to the SMTP client.
 * Send looks up the template's text, has Render parse it once for text and once for HTML, fills a
 * message from the three resulting strings and counts the outcome; an error on the way ends the
 * call there. New has to build the Mailer first, because a default one holds no client and is
 * turned away. The TemplateRecord overloads give the template engine the names under which it
 * finds the fields of the data structs.
 */
#include "internal/mailer/mailer.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include "internal/mailer/detail.hpp"
#include "platform/htmltemplate/template.hpp"
#include "platform/prom/prom.hpp"
#include "platform/smtp/mime.hpp"

namespace mailer {

namespace ht = platform::htmltemplate;
using platform::Error;
using platform::Result;
using platform::Status;

const platform::ErrorKind ErrTemplate("mail template missing");

// The pointer only selects the overload and is not read. The record is built on the first call and
// the same object is returned from then on. The quoted names are what a template must write, so
// .userID reaches UserID.
const ht::RecordType& TemplateRecord(const WelcomeData*) {
    static const ht::RecordType type = ht::Fields<WelcomeData>("WelcomeData")
                                           .Field("userID", &WelcomeData::UserID)
                                           .Field("name", &WelcomeData::Name)
                                           .Field("email", &WelcomeData::Email)
                                           .Field("token", &WelcomeData::Token);
    return type;
}

const ht::RecordType& TemplateRecord(const VoteDoc*) {
    static const ht::RecordType type = ht::Fields<VoteDoc>("VoteDoc")
                                           .Field("Date", &VoteDoc::Date)
                                           .Field("Title", &VoteDoc::Title)
                                           .Field("Number", &VoteDoc::Number)
                                           .Field("VoteText", &VoteDoc::VoteText);
    return type;
}

const ht::RecordType& TemplateRecord(const NewVotesData*) {
    // Count has no member behind it: the lambda takes it from the size of Docs, so the number
    // cannot drift from the list.
    static const ht::RecordType type =
        ht::Fields<NewVotesData>("NewVotesData")
            .Field("Name", &NewVotesData::Name)
            .Field("Docs", &NewVotesData::Docs)
            .Field("UnsubscribeToken", &NewVotesData::UnsubscribeToken)
            .Computed("Count", [](const NewVotesData& d) { return ht::Value(d.Docs.size()); });
    return type;
}

namespace {

constexpr std::string_view kBlocks[] = {"subject", "plainBody", "htmlBody"};

// Names are compared as whole strings, with no file system involved: "../mailer.cpp" becomes
// "templates/../mailer.cpp" and matches only an entry of exactly that name. The view returned
// points at the entry's own bytes.
Result<std::string_view> templateText(Templates templates, std::string_view file) {
    std::string path = "templates/" + std::string(file);
    for (const auto& f : templates) {
        if (f.name == path) return std::string_view(reinterpret_cast<const char*>(f.data), f.size);
    }
    return Error::Of(ErrTemplate, "open " + path + ": file does not exist");
}

// One set per escaping mode: the subject and the plain body are text, where
// an HTML character reference would be a visible fault; the HTML body is
// escaped for where each value lands.
Result<ht::Set> parse(std::string_view file, std::string_view text, ht::Mode mode,
                      const ht::FuncMap& funcs) {
    ht::Set set("email", funcs, mode);
    if (Status s = set.Parse(file, text); !s) return s.error();
    // Checked before anything is executed, so a missing block is reported as ErrTemplate, and for
    // the first one absent in the order of kBlocks.
    for (std::string_view block : kBlocks) {
        if (!set.Has(block)) {
            return Error::Of(ErrTemplate, "template: no template \"" + std::string(block) +
                                              "\" in " + std::string(file));
        }
    }
    return set;
}

// Drops every trailing slash, so "x//" becomes "x" and "/" becomes empty. Templates can then
// append a path that starts with a slash without doubling it.
std::string trimSlash(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

[[noreturn]] void fatal(const std::string& reason) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = std::string(stamp) + " failed to deliver mail: " + reason + "\n";
    [[maybe_unused]] auto n = write(STDERR_FILENO, line.data(), line.size());
    // Static objects are still destroyed here, but the locals of the callers are not.
    std::exit(1);
}

}  // namespace

Result<detail::Rendered> detail::Render(std::string_view file, std::string_view text,
                                        const ht::Value& data, std::string_view public_url) {
    ht::FuncMap funcs;
    // The value borrows public_url instead of owning it, so the caller's text has to stay alive
    // until the last block is executed.
    funcs.emplace("publicURL", [public_url](std::span<const ht::Value>) -> Result<ht::Value> {
        return ht::Value::Borrow(public_url);
    });
    auto text_set = parse(file, text, ht::Mode::kText, funcs);
    if (!text_set) return text_set.error();
    auto html_set = parse(file, text, ht::Mode::kHTML, funcs);
    if (!html_set) return html_set.error();

    auto subject = text_set->ExecuteToString("subject", data);
    if (!subject) return subject.error();
    auto plain = text_set->ExecuteToString("plainBody", data);
    if (!plain) return plain.error();
    auto html = html_set->ExecuteToString("htmlBody", data);
    if (!html) return html.error();
    return Rendered{std::move(*subject), std::move(*plain), std::move(*html)};
}

Status Mailer::Send(std::string_view recipient, std::string_view template_file,
                    const ht::Value& data, std::vector<Header> headers) const {
    if (!dialer_) return Error("mailer: not set up");  // it has no templates either
    auto text = templateText(templates_, template_file);
    if (!text) return text.error();
    auto parts = detail::Render(template_file, *text, data, public_url_);
    if (!parts) return parts.error();

    platform::smtp::Message message;
    message.from = sender_;
    message.to.emplace_back(recipient);
    message.subject = std::move(parts->subject);
    message.text_body = std::move(parts->plain);
    message.html_body = std::move(parts->html);
    message.headers = std::move(headers);
    // Resolved once, on the first send that gets this far, and reused by later calls from any
    // thread. Template and rendering errors have returned above, so they do not count as failed.
    static auto& outcomes = platform::prom::Default().CounterFamily(
        "molvan_mails_total", "Mails handed to the SMTP server, by result", {"result"});
    static auto& sent = outcomes.With({"sent"});
    static auto& failed = outcomes.With({"failed"});
    auto st = dialer_->Send(message);
    (st ? sent : failed).Add();
    return st;
}

Mailer New(std::string_view host, int64_t port, std::string_view username,
           std::string_view password, std::string_view sender, std::string_view public_url,
           Templates templates) {
    // Has to come before the cast to uint16_t below, which would turn 65536 into 0. Since fatal
    // does not return, the code after each check can rely on it.
    if (port < 1 || port > 65535) fatal("smtp: port " + std::to_string(port) + " out of range");
    // Parsed only to reject a bad sender at start; sender_ keeps the text as given.
    if (auto from = platform::smtp::ParseAddress(sender); !from) {
        fatal("sender: " + from.error().Message());
    }
    platform::smtp::Config config;
    config.host = std::string(host);
    config.port = static_cast<uint16_t>(port);
    config.username = std::string(username);
    config.password = std::string(password);
    auto client = platform::smtp::Client::New(std::move(config));
    if (!client) fatal(client.error().Message());

    Mailer m;
    m.templates_ = templates;
    m.dialer_.emplace(std::move(*client));
    m.sender_ = std::string(sender);
    m.public_url_ = trimSlash(public_url);
    return m;
}

}  // namespace mailer
