// The relay's own status page on its port: the page's files (built into the
// program from page/), open to anyone since they hold no data, and
// GET /api/v1/status, its data, under the API's token rule. The page keeps
// the token in the tab's sessionStorage and sends it as a bearer header.
#pragma once

#include <functional>
#include <memory>

#include "server/exchange.h"
#include "status_view.h"

namespace kalvex::relay {

class StatusPage {
  public:
    using ExchangePtr = std::shared_ptr<server::Exchange>;
    // `authorized` answers 401 itself and returns false when the token is
    // asked for and missing. Both must outlive the routes.
    StatusPage(StatusSources sources, std::function<bool(const ExchangePtr&)> authorized);

    void AddRoutes(server::Router& router);

  private:
    void ServeAsset(const ExchangePtr& exchange);
    void GetStatus(const ExchangePtr& exchange);

    StatusSources sources_;
    std::function<bool(const ExchangePtr&)> authorized_;
};

}  // namespace kalvex::relay
