#include "cmd/molvan/routes.hpp"

#include <memory>

#include "cmd/molvan/api/api.hpp"
#include "cmd/molvan/web/web.hpp"
#include "platform/expvar/expvar.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/router.hpp"
#include "platform/http/static.hpp"

namespace molvan {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Binds a const member handler of a holder to the router's handler shape.
template <class Holder>
Handler bind(std::shared_ptr<const Holder> holder,
             void (Holder::*method)(ResponseWriter&, Request&) const) {
    return [holder = std::move(holder), method](ResponseWriter& w, Request& r) {
        ((*holder).*method)(w, r);
    };
}

Handler apiChain(const common::Application& app) {
    auto a = std::make_shared<const api::Api>(api::Api{app});
    auto router = std::make_unique<platform::http::Router>();
    router->SetNotFound(bind(a, &api::Api::NotFoundResponse));
    router->SetMethodNotAllowed(bind(a, &api::Api::MethodNotAllowedResponse));

    // The route table, in registration order.
    router->Handle("GET", "/v1/healthcheck", bind(a, &api::Api::Healthcheck));
    // Issues and votes join here.
    // Members and tokens join here.
    router->Handle("GET", "/debug/vars", platform::expvar::Handler());

    Handler routed = router->ToHandler();
    // RateLimit and Authenticate join between EnableCORS and the router.
    return app.Metrics(a->RecoverPanic(app.EnableCORS(std::move(routed))));
}

Handler webChain(const common::Application& app) {
    auto wb = std::make_shared<const web::Web>(web::Web{app});
    auto router = std::make_unique<platform::http::Router>();
    router->SetNotFound(bind(wb, &web::Web::NotFound));
    router->SetMethodNotAllowed(bind(wb, &web::Web::MethodNotAllowed));

    router->Handle("GET", "/static/*filepath", platform::http::FileServer("web/static"));

    Handler routed = router->ToHandler();
    return app.Metrics(wb->WebRecoverPanic(std::move(routed)));
}

}  // namespace

Handler routes(const common::Application& app) {
    auto mux = std::make_shared<platform::http::ServeMux>();
    Handler api_chain = apiChain(app);
    mux->Handle("/v1/", api_chain);
    mux->Handle("/debug/", api_chain);
    mux->Handle("/", webChain(app));
    return [mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace molvan
