// Routes by method and path, with "{name}" path parameters. Dispatch validates the
// declared models, calls the handler and turns failures into the error envelope:
// 404, 405 with "Allow", 422 for a request that does not fit, 500 for the rest.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "http/model.hpp"

namespace ostrelo::http {

// Bodies from this size on are parsed and validated on the worker pool, so that a long
// cue list never holds up the event loop; smaller ones are parsed where they arrive.
inline constexpr std::size_t kLargeBodyBytes = 64 * 1024;

// For tests: runs on the worker thread just before a large body is parsed.
void set_large_body_hook(std::function<void()> hook);

struct RouteModels {
  std::shared_ptr<const Model> body = nullptr;
  std::shared_ptr<const Model> query = nullptr;
};

class Router {
 public:
  void add(std::string method, std::string_view pattern, Handler handler,
           RouteModels models = {});
  void get(std::string_view pattern, Handler handler, RouteModels models = {});
  void post(std::string_view pattern, Handler handler, RouteModels models = {});
  void del(std::string_view pattern, Handler handler, RouteModels models = {});

  // Answers a request; never throws.
  asio::awaitable<Response> dispatch(Request& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Handler handler;
    RouteModels models;
  };

  static bool match(const Route& route, const std::vector<std::string_view>& segments,
                    Request& request);

  std::vector<Route> routes_;
};

}  // namespace ostrelo::http
