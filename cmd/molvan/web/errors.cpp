// Error answers as a browser shows them, with the same status: a navigation
// (a request that takes text/html) gets a German page in the site layout, one
// of the page's own htmx requests a German fragment of the same words; every
// other client (fetch(), curl) keeps the plain text.
#include "cmd/molvan/web/pages.hpp"
#include "cmd/molvan/web/web.hpp"
#include "platform/htmltemplate/value.hpp"

namespace web {

namespace ht = platform::htmltemplate;

namespace {

struct ErrorPageData {
    const data::User* AuthenticatedUser = nullptr;
    int64_t Status = 0;
    std::string_view Title, Sentence, Link, LinkText;
};

const ht::RecordType& TemplateRecord(const ErrorPageData*) {
    using D = ErrorPageData;
    static const ht::RecordType t = ht::Fields<D>("ErrorPageData")
                                        .Field("AuthenticatedUser", &D::AuthenticatedUser)
                                        .Field("Status", &D::Status)
                                        .Field("Title", &D::Title)
                                        .Field("Sentence", &D::Sentence)
                                        .Field("Link", &D::Link)
                                        .Field("LinkText", &D::LinkText);
    return t;
}

struct ErrorText {
    int status;
    std::string_view title, sentence;
};

constexpr ErrorText kErrorTexts[] = {
    {400, "Ungültige Anfrage",
     "Diese Anfrage konnte das Mitgliederportal nicht verarbeiten; bitte prüfen Sie die Adresse "
     "oder das Formular."},
    {401, "Anmeldung erforderlich", "Bitte melden Sie sich an, um diese Seite zu sehen."},
    {403, "Kein Zugriff", "Für diese Seite fehlt Ihrem Konto die Berechtigung."},
    {404, "Seite nicht gefunden", "Diese Adresse gibt es auf dem Mitgliederportal nicht."},
    {405, "Aktion nicht möglich", "Diese Adresse lässt sich auf diese Weise nicht aufrufen."},
    {429, "Zu viele Anfragen",
     "Sie haben in kurzer Zeit sehr viele Anfragen gestellt; bitte warten Sie einen Moment und "
     "versuchen Sie es dann erneut."},
    {500, "Ein Fehler ist aufgetreten",
     "Bei uns ist ein Fehler aufgetreten; bitte versuchen Sie es später noch einmal."},
};

const ErrorText* textOf(int status) {
    for (const ErrorText& t : kErrorTexts) {
        if (t.status == status) return &t;
    }
    return nullptr;
}

enum class ErrorForm { kPlain, kPage, kFragment };

// Browsers' navigations list text/html in Accept; htmx says who it is;
// fetch() and curl ask for */*.
ErrorForm formFor(const Request& r) {
    if (!r.header.Get("HX-Request").empty()) return ErrorForm::kFragment;
    if (r.header.Get("Accept").find("text/html") != std::string_view::npos) return ErrorForm::kPage;
    return ErrorForm::kPlain;
}

// The fragment an htmx request gets: the page's words in its notice style.
void writeErrorFragment(ResponseWriter& w, int status, const ErrorText& text) {
    std::string html = R"(<p class="notice notice--error" role="alert"><strong>)";
    html.append(text.title).append("</strong> ").append(text.sentence).append("</p>\n");
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    (void)w.Write(html);  // a client gone is nobody's fault here
}

// Holds back a plain-text error answer of the statuses above, so that the
// page can be written instead; everything else goes straight through.
class ErrorCatcher final : public ResponseWriter {
  public:
    explicit ErrorCatcher(ResponseWriter& inner) : inner_(inner) {}

    platform::http::Header& Headers() override { return inner_.Headers(); }
    void WriteHeader(int status) override {
        if (!decided_ && (status < 100 || status > 199)) {
            decided_ = true;
            caught_ = textOf(status) != nullptr &&
                      inner_.Headers().Get("Content-Type").starts_with("text/plain");
            if (caught_) {
                status_ = status;
                return;
            }
        }
        inner_.WriteHeader(status);
    }
    platform::Result<size_t> Write(std::string_view bytes) override {
        if (!decided_) WriteHeader(200);
        if (caught_) return bytes.size();
        return inner_.Write(bytes);
    }
    bool Flush() override { return caught_ ? false : inner_.Flush(); }
    std::unique_ptr<platform::http::HijackedConnection> Hijack() override {
        return inner_.Hijack();
    }

    [[nodiscard]] int Caught() const { return caught_ ? status_ : 0; }

  private:
    ResponseWriter& inner_;
    bool decided_ = false, caught_ = false;
    int status_ = 0;
};

}  // namespace

Handler Web::WebErrorPages(Handler next) const {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
        const ErrorForm form = formFor(r);
        if (form == ErrorForm::kPlain) return next(w, r);
        ErrorCatcher catcher(w);
        next(catcher, r);
        const int status = catcher.Caught();
        if (status == 0) return;
        const ErrorText& text = *textOf(status);
        // The plain answer's headers stay (Retry-After, Allow, ...), not its type.
        w.Headers().Del("Content-Length");
        if (form == ErrorForm::kFragment) return writeErrorFragment(w, status, text);
        const data::User& me = getUser(r);
        const bool signed_in = !me.IsAnonymous();
        render(w, r, status, "error",
               ErrorPageData{&me, status, text.title, text.sentence, signed_in ? "/issues" : "/",
                             signed_in ? "Zu den Abstimmungen" : "Zur Startseite"});
    };
}

}  // namespace web
