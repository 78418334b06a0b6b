/*
 * Matches requests to a table of routes and turns failures into answers. Adding a route also
 * updates index lists, so that a request is compared only with routes that may fit its path.
 * Dispatch keeps a fixed order: find the route, check the origin, copy the path parameters,
 * validate query and then body, call the handler; a failed step answers at once and skips the
 * rest. The origin check can also run alone, before a body exists, over the same lookup.
 */
#include "http/router.hpp"

#include <algorithm>

#include "core/async.hpp"
#include "core/echo.hpp"
#include "core/log.hpp"

namespace ostrelo::http {
namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("http");
  return instance;
}

// The segments are views into `path`, which must outlive them. One leading slash is dropped but a
// trailing one counts: "/a/b" gives "a", "b"; "/a/" gives "a" and an empty segment, so it differs
// from "/a"; "/" gives one empty segment.
Router::PathSegments split_path(std::string_view path) {
  Router::PathSegments segments;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    segments.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// A parameter needs a name: "{}" has size 2 and is compared as literal text.
bool is_parameter(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::function<void()>& large_body_hook() {
  static std::function<void()> hook;
  return hook;
}

// What the tree of a body kept as read takes beyond the body's own size: the objects of
// its few members.
constexpr std::size_t kFlatTreeBytes = 16 * 1024;

// Reads a large body into request.body_model on the worker pool. The tree takes its
// memory from the request's budget as it grows.
asio::awaitable<void> read_large_body(const Model& model, Request& request) {
  // The references hold because the coroutine is suspended until the pool has finished with them.
  auto read = [&model, &request] {
    if (const auto& hook = large_body_hook()) hook();
    request.body_model.read(model, request.body, request.body_budget);
    // A large body holds large strings: its tree is built here, off the event loop, so
    // that handlers take them by moving instead of copying them on the loop.
    if (request.body_model.kept_as_read() && request.body_budget != nullptr) {
      // Taken before json() builds the tree, so a refusal comes before the allocation. A body of
      // 100,000 bytes takes 100,000 + 16,384 = 116,384. A body not kept as read has already
      // charged its tree inside read().
      json_parse::take_memory(*request.body_budget, request.body.size() + kFlatTreeBytes);
    }
    request.body_model.json();
  };
  co_await run_blocking(std::move(read));
}

Response internal_error() {
  return Response::json(Json{{"detail", "Internal Server Error"}}, 500);
}

// The answer when the memory for a request's trees cannot be had.
Response memory_refusal(const json_parse::MemoryRefused& refused) {
  if (refused.too_large()) return Response::json(Json{{"detail", kBodyTooLargeDetail}}, 413);
  return Response::json(Json{{"detail", kBusyDetail}}, 503);
}

}  // namespace

void set_large_body_hook(std::function<void()> hook) { large_body_hook() = std::move(hook); }

void Router::add(std::string method, std::string_view pattern, Handler handler,
                 RouteModels models, Origins origins) {
  Route route{std::move(method), {}, std::move(handler), std::move(models), origins};
  bool has_parameter = false;
  for (auto segment : split_path(pattern)) {
    has_parameter = has_parameter || is_parameter(segment);
    route.segments.emplace_back(segment);
  }
  // Routes are added in order, so appending the new index keeps every list in order.
  const std::size_t index = routes_.size();
  routes_.push_back(std::move(route));
  // Both branches keep the order of adding, which decides between routes that match the same path.
  // With "/a/{x}" added as 0, "/a/b" as 1 and "/{y}/b" as 2, the path "/a/b" has candidates 0, 1,
  // 2 and an unlisted path has 0, 2.
  if (has_parameter) {
    parameter_routes_.push_back(index);
    for (auto& [path, listed] : candidates_by_path_) listed.push_back(index);
  } else {
    // The parameter routes so far are copied only when the path is new; a second method on the
    // same path just appends its index.
    candidates_by_path_.try_emplace(std::string(pattern), parameter_routes_).first->second.push_back(index);
  }
}

const std::vector<std::size_t>& Router::candidates(const std::string& path) const {
  const auto found = candidates_by_path_.find(path);
  return found == candidates_by_path_.end() ? parameter_routes_ : found->second;
}

void Router::get(std::string_view pattern, Handler handler, RouteModels models) {
  add("GET", pattern, std::move(handler), std::move(models));
}

void Router::post(std::string_view pattern, Handler handler, RouteModels models, Origins origins) {
  add("POST", pattern, std::move(handler), std::move(models), origins);
}

void Router::del(std::string_view pattern, Handler handler, RouteModels models) {
  add("DELETE", pattern, std::move(handler), std::move(models));
}

bool Router::matches(const Route& route, const PathSegments& segments) {
  if (route.segments.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& expected = route.segments[i];
    if (is_parameter(expected)) {
      // An empty segment never fills a parameter, so "/items/" does not match "/items/{id}".
      if (segments[i].empty()) return false;
    } else if (expected != segments[i]) {
      return false;
    }
  }
  return true;
}

// Call only after matches() has accepted the same pair, since the route's segments are indexed
// without a size check. The braces are cut off: "{id}" stores its value under "id".
void Router::take_path_params(const Route& route, const PathSegments& segments, Request& request) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& expected = route.segments[i];
    if (is_parameter(expected)) {
      request.path_params[expected.substr(1, expected.size() - 2)] = std::string(segments[i]);
    }
  }
}

const Router::Route* Router::route_for(std::string_view method, const std::string& path,
                                      const PathSegments& segments,
                                      std::vector<std::string_view>* allowed) const {
  if (method == "HEAD") method = "GET";
  for (const std::size_t index : candidates(path)) {
    const Route& route = routes_[index];
    if (!matches(route, segments)) continue;
    // The first match in order of adding wins. `allowed` may be partly filled by then, so it means
    // something only when the result is null.
    if (route.method == method) return &route;
    if (allowed != nullptr && std::find(allowed->begin(), allowed->end(), route.method) == allowed->end()) {
      allowed->push_back(route.method);
    }
  }
  return nullptr;
}

bool Router::refused(const Route& route, std::string_view method, std::string_view path,
                     std::optional<std::string_view> origin) {
  if (admits(route.origins, origin)) return false;
  // `origin` holds a value here, because admits() passes a missing one under every rule.
  logger()->warn("已拒绝网页发来的管理请求: {} {}（Origin: {}）", method, echoed(path), echoed(*origin));
  return true;
}

bool Router::refuses_origin(std::string_view method, const std::string& path,
                            std::optional<std::string_view> origin) const {
  // Spares the usual callers the path split and the route lookup.
  if (admitted_everywhere(origin)) return false;
  const Route* route = route_for(method, path, split_path(path), nullptr);
  return route != nullptr && refused(*route, method, path, origin);
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
  const auto segments = split_path(request.path);
  std::vector<std::string_view> allowed;  // methods of the routes that match the path
  const Route* chosen = route_for(request.method, request.path, segments, &allowed);
  if (chosen == nullptr) {
    if (allowed.empty()) co_return Response::json(Json{{"detail", "Not Found"}}, 404);
    Response refused = Response::json(Json{{"detail", "Method Not Allowed"}}, 405);
    std::string allow_value;
    for (const std::string_view allowed_method : allowed) {
      if (!allow_value.empty()) allow_value += ", ";
      allow_value += allowed_method;
    }
    refused.headers.emplace_back("Allow", std::move(allow_value));
    co_return refused;
  }
  if (refused(*chosen, request.method, request.path, request.header("Origin"))) {
    co_return Response::json(Json{{"detail", "forbidden"}}, 403);
  }
  take_path_params(*chosen, segments, request);
  try {
    if (chosen->models.query) {
      request.query_model = validate_query(*chosen->models.query, request.query);
    }
    // The limit itself goes to the pool: 65,536 bytes are read there, 65,535 here on the event
    // loop and without a memory budget.
    if (chosen->models.body && request.body.size() >= kLargeBodyBytes) {
      co_await read_large_body(*chosen->models.body, request);
    } else if (chosen->models.body) {
      request.body_model.read(*chosen->models.body, request.body);
    }
  } catch (const ValidationError& invalid) {
    co_return Response::json(Json{{"detail", invalid.errors()}}, 422);
  } catch (const json_parse::MemoryRefused& refused) {
    co_return memory_refusal(refused);
  }
  // Kept apart from the validation above: a ValidationError thrown by the handler itself is no 422
  // but ends in the catch-all as a 500.
  try {
    // Awaited inside the try, so that what the handler throws after suspending is caught here too.
    co_return co_await chosen->handler(request);
  } catch (const HttpError& refusal) {
    co_return refusal.to_response();
  } catch (const json_parse::MemoryRefused& refused) {
    co_return memory_refusal(refused);
  } catch (...) {
    log::error_with_trace(logger(), "请求处理失败: " + request.method + " " + echoed(request.path));
  }
  co_return internal_error();
}

}  // namespace ostrelo::http
