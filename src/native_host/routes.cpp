#include "native_host/routes.hpp"

#include <memory>

#include <boost/asio/strand.hpp>

#include "core/async.hpp"

namespace ostrelo::native_host {
namespace {

using Strand = asio::strand<asio::thread_pool::executor_type>;

struct Registrar {
  Machine machine;
  Strand strand;
};

// The body only has to be a JSON object: "extension_id" may hold any value (an absent
// member counts as empty text), and the registration itself tells a refused id from a
// failure.
std::shared_ptr<const http::Model> register_request_model() {
  static const auto model = std::make_shared<const http::Model>(
      http::Model{{http::field("extension_id", http::FieldType::any).with_default("")}});
  return model;
}

// The id as the router validated it. A large body was read, and its tree built, on the
// worker pool; the id is taken from that tree, never by reading the body again.
Json sent_extension_id(http::Request& request) {
  return std::move(request.body_model.json().at("extension_id"));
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
      {.body = register_request_model(), .query = nullptr}, http::Origins::extension);
}

}  // namespace ostrelo::native_host
