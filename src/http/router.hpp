// Routes by method and path, with "{name}" path parameters. Dispatch applies the route's
// origin rule, validates the declared models, calls the handler and turns failures into
// the error envelope: 403 for an origin the route does not admit, 404, 405 with "Allow",
// 422 for a request that does not fit, 500 for the rest.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "http/message.hpp"
#include "http/model.hpp"
#include "http/origins.hpp"

namespace ostrelo::http {

// Bodies from this size on are parsed and validated on the worker pool, so that a long
// cue list never holds up the event loop; smaller ones are parsed where they arrive.
inline constexpr std::size_t kLargeBodyBytes = 64 * 1024;

// The details of the answers to a body that is too large to take (413) and to one that
// has to wait for the memory that others hold (503); a handler that throws
// json_parse::MemoryRefused gets the same answers.
inline constexpr std::string_view kBodyTooLargeDetail = "Request body too large";
inline constexpr std::string_view kBusyDetail = "Server busy, try again later";

// For tests: runs on the worker thread just before a large body is parsed.
void set_large_body_hook(std::function<void()> hook);

struct RouteModels {
  std::shared_ptr<const Model> body = nullptr;
  std::shared_ptr<const Model> query = nullptr;
};

class Router {
 public:
  // The segments of a path, held without allocation for the usual few.
  using PathSegments = boost::container::small_vector<std::string_view, 8>;

  // `origins` says which callers the route answers (see http/origins.hpp).
  void add(std::string method, std::string_view pattern, Handler handler,
           RouteModels models = {}, Origins origins = Origins::any);
  void get(std::string_view pattern, Handler handler, RouteModels models = {});
  void post(std::string_view pattern, Handler handler, RouteModels models = {},
            Origins origins = Origins::any);
  void del(std::string_view pattern, Handler handler, RouteModels models = {});

  // Answers a request; never throws.
  asio::awaitable<Response> dispatch(Request& request) const;

  // Whether the route that answers this method and path (percent-decoded, without the
  // query) refuses a request with this Origin field. The server asks it as soon as it
  // has a request's header, so that no body is read for a refused request; a refusal is
  // logged here, once, with the route and the origin. A path that no route answers
  // refuses nothing here: it gets its 404 or 405.
  bool refuses_origin(std::string_view method, const std::string& path,
                      std::optional<std::string_view> origin) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Handler handler;
    RouteModels models;
    Origins origins = Origins::any;
  };

  // The route for a method (HEAD counts as GET) and a path, or null; the methods of the
  // other routes that match the path go into `allowed` when it is given.
  const Route* route_for(std::string_view method, const std::string& path, const PathSegments& segments,
                         std::vector<std::string_view>* allowed) const;
  // Whether the route refuses the origin; logs the refusal.
  static bool refused(const Route& route, std::string_view method, std::string_view path,
                      std::optional<std::string_view> origin);
  static bool matches(const Route& route, const PathSegments& segments);
  static void take_path_params(const Route& route, const PathSegments& segments, Request& request);
  // The indices of the routes that may match a path (which starts with "/", as the
  // server gives it), in the order they were added: the routes added for exactly that
  // path and those with parameters.
  const std::vector<std::size_t>& candidates(const std::string& path) const;

  std::vector<Route> routes_;
  std::vector<std::size_t> parameter_routes_;  // the candidates of every other path
  std::unordered_map<std::string, std::vector<std::size_t>> candidates_by_path_;  // paths of routes without parameters
};

}  // namespace ostrelo::http
