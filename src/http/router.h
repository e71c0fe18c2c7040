// The path-prefix router: five routes, redirects of unclean paths.
#pragma once

#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace tw::http {

class Router {
 public:
  // pattern is "/" or "/name/"; order of registration has no effect.
  void handle(std::string pattern, HandlerFunc h);
  // Answers a redirect itself, or calls the matching route's handler.
  void serve(ResponseWriter& w, const Request& r) const;

 private:
  struct Route {
    std::string pattern;
    HandlerFunc handler;
  };
  std::vector<Route> routes_;
};

}  // namespace tw::http
