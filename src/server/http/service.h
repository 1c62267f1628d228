// What the listener serves: the one interface between the HTTP front and the program behind it.
#pragma once

#include <string_view>

#include "server/http/http.h"
#include "server/http/router.h"

namespace ambervane::http {

class HttpService {
 public:
  virtual ~HttpService() = default;
  // How the request for this method and raw path is read and run.
  virtual RouteOptions Options(std::string_view method, std::string_view raw_path) const = 0;
  virtual Response Handle(Request& request) = 0;
  // Shutdown has waited its grace period and requests still run: make them end now (their
  // answers no longer reach anyone).
  virtual void Abandon() {}
};

}  // namespace ambervane::http
