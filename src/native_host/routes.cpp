#include "native_host/routes.hpp"

#include <memory>

#include <boost/asio/strand.hpp>

#include "core/async.hpp"
#include "core/json_parse.hpp"

namespace ostrelo::native_host {
namespace {

using Strand = asio::strand<asio::thread_pool::executor_type>;

struct Registrar {
  Machine machine;
  Strand strand;
};

// The body only has to be a JSON object: "extension_id" may hold any value, and the
// registration itself tells a refused id from a failure.
std::shared_ptr<const http::Model> any_object_model() {
  static const auto model = std::make_shared<const http::Model>();
  return model;
}

// The id as sent; an absent member counts as empty text. The router has checked that
// the body is a JSON object.
Json sent_extension_id(const http::Request& request) {
  Json body = json_parse::parse(request.body);
  const auto found = body.find("extension_id");
  return found == body.end() ? Json("") : std::move(*found);
}

asio::awaitable<http::Response> native_host_register_endpoint(
    std::shared_ptr<const Registrar> registrar, http::Request& request) {
  auto work = [registrar, id = sent_extension_id(request)] {
    return register_extension(registrar->machine, id);
  };
  const Json result = co_await run_blocking_on(registrar->strand, std::move(work));
  co_return http::Response::json(result);
}

}  // namespace

void register_routes(http::Router& router, Machine machine) {
  auto registrar = std::make_shared<const Registrar>(
      Registrar{std::move(machine), asio::make_strand(worker_pool().get_executor())});
  router.post(
      "/api/v1/native-host/register",
      [registrar](http::Request& request) {
        return native_host_register_endpoint(registrar, request);
      },
      {.body = any_object_model(), .query = nullptr}, http::Origins::extension);
}

}  // namespace ostrelo::native_host
