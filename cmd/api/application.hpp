#pragma once
// api's one record: its settings, logger, models and mailer, with every
// handler, answer and middleware of the program as its operations. What
// behaves as in molvan is the shared code of internal/common; the operations
// here name it as this program does and pass in its error bodies.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/api/models.hpp"
#include "internal/common/access.hpp"
#include "internal/common/config.hpp"
#include "internal/common/helpers.hpp"
#include "internal/common/middleware.hpp"
#include "internal/common/responses.hpp"
#include "internal/jsonlog/jsonlog.hpp"
#include "internal/mailer/mailer.hpp"
#include "platform/http/handler.hpp"

namespace apiserver {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

// The version label and build time compiled into this program; the build
// always sets both.
extern const std::string_view kVersion;
extern const std::string_view kBuildTime;

// The compiled-in mail templates (cmd/api/templates).
mailer::Templates mailTemplates();

// {"error": "message"}, or {"error": {field: message}} for broken field rules.
platform::Status writeError(ResponseWriter& w, const common::ErrorAnswer& answer);

struct Application {
    common::Config config;
    jsonlog::Logger* logger;
    Models models;
    mailer::Mailer mailer;
    common::ErrorResponses answers{*logger, writeError};

    // Answers.
    void serverErrorResponse(ResponseWriter& w, Request& r, const platform::Error& err) const {
        answers.ServerErrorResponse(w, r, err);
    }
    void notFoundResponse(ResponseWriter& w, Request& r) const { answers.NotFoundResponse(w, r); }
    void methodNotAllowedResponse(ResponseWriter& w, Request& r) const {
        answers.MethodNotAllowedResponse(w, r);
    }
    void badRequestResponse(ResponseWriter& w, Request& r, const platform::Error& err) const {
        answers.BadRequestResponse(w, r, err);
    }
    void failedValidationResponse(ResponseWriter& w, Request& r,
                                  const common::ValidationError::Messages& errors) const {
        answers.FailedValidationResponse(w, r, errors);
    }
    void editConflictResponse(ResponseWriter& w, Request& r) const {
        answers.EditConflictResponse(w, r);
    }
    void invalidCredentialsResponse(ResponseWriter& w, Request& r) const {
        answers.InvalidCredentialsResponse(w, r);
    }
    void notPermittedResponse(ResponseWriter& w, Request& r) const {
        answers.NotPermittedResponse(w, r);
    }

    // Middleware, outermost first, and the guards.
    Handler metrics(Handler next) const { return common::Metrics(std::move(next)); }
    Handler recoverPanic(Handler next) const {
        return common::RecoverPanic(answers, std::move(next));
    }
    Handler enableCORS(Handler next) const {
        return common::EnableCORS(config.CORS.TrustedOrigins, std::move(next));
    }
    Handler rateLimit(Handler next) const {
        return common::RateLimit(config, answers, std::move(next));
    }
    Handler authenticate(Handler next) const {
        return common::Authenticate(models, answers, AnonymousUser, std::move(next));
    }
    Handler requireAuthenticatedUser(Handler next) const {
        return common::RequireAuthenticatedUser<User>(answers, std::move(next));
    }
    Handler requirePermission(std::string code, Handler next) const {
        return common::RequirePermission<Models, User>(models, answers, std::move(code),
                                                       std::move(next));
    }

    // Handlers.
    void home(ResponseWriter& w, Request& r) const;
    void healthcheckHandler(ResponseWriter& w, Request& r) const;
    void listIssuesHandler(ResponseWriter& w, Request& r) const;
    void createIssueHandler(ResponseWriter& w, Request& r) const;
    void readIssueHandler(ResponseWriter& w, Request& r) const;
    void updateIssueHandler(ResponseWriter& w, Request& r) const;
    void deleteIssueHandler(ResponseWriter& w, Request& r) const;
    void createUserHandler(ResponseWriter& w, Request& r) const;
    void deleteUserHandler(ResponseWriter& w, Request& r) const;
    void activateUserHandler(ResponseWriter& w, Request& r) const;
    void createAuthenticationTokenHandler(ResponseWriter& w, Request& r) const;

    // The whole handler tree: the one router in the one chain.
    Handler routes() const;

    std::optional<data::Issue> issueOfPath(ResponseWriter& w, Request& r) const;
    // Writes `env` as JSON or answers 500.
    void writeJSON(ResponseWriter& w, Request& r, int status, const common::Envelope& env,
                   const platform::http::Header* headers = nullptr) const;
};

}  // namespace apiserver
