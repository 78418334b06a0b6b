/*
 * Drives a fixed route table with one request per case and checks which handler answers, how path
 * parameters reach it and what a refused method gets back. The stub handlers echo their name and
 * the request's path_params into the body, so the body alone proves both the chosen route and the
 * captured values. Each case builds a fresh router, runs the dispatch coroutine to its end and
 * then looks at status, headers or body.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <string>

#include "run_awaitable.hpp"

namespace ostrelo::http {
namespace {

Handler answering(std::string name) {
  // The coroutine reads name through the lambda object, not from a copy in its own frame, so the
  // handler must stay alive until the response is there. The test keeps its router that long.
  return [name](Request& request) -> asio::awaitable<Response> {
    std::string body = name;
    for (const auto& [key, value] : request.path_params) body += " " + key + "=" + value;
    co_return Response{200, "text/plain", body, {}};
  };
}

// Literal and parameter routes interleaved, so that the order in which they were added
// decides which one answers and how "Allow" lists the methods.
Router interleaved_routes() {
  Router router;
  router.get("/items/{id}", answering("get item"));
  router.post("/items/special", answering("post special"));
  router.del("/items/{id}", answering("delete item"));
  router.get("/items/special", answering("get special (shadowed)"));
  router.get("/lists/all", answering("get all lists"));
  router.get("/lists/{name}", answering("get list"));
  router.get("/", answering("root"));
  return router;
}

struct DispatchCase {
  const char* method;
  const char* path;
  unsigned status;
  const char* body_or_allow;  // the handler's answer, or "Allow" for 405
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.method << " " << c.path; }

class RouterDispatch : public testing::TestWithParam<DispatchCase> {};

TEST_P(RouterDispatch, TheFirstRouteAddedThatMatchesAnswers) {
  const Router router = interleaved_routes();
  Request request;
  request.method = GetParam().method;
  request.path = GetParam().path;
  const Response response = testing_support::run_awaitable(router.dispatch(request));
  EXPECT_EQ(response.status, GetParam().status);
  // The 404 rows pin the status alone; their empty text is compared with nothing.
  if (response.status == 405) {
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Allow");
    EXPECT_EQ(response.headers[0].second, GetParam().body_or_allow);
  } else if (response.status == 200) {
    EXPECT_EQ(response.body, GetParam().body_or_allow);
  }
}

// PUT /items/special fits the path of four routes, two of them GET, yet Allow names GET once and
// keeps the order of adding: GET, POST, DELETE. HEAD is answered by the GET handler. A trailing
// slash counts: /lists/all/ is 404, and so is /items/, since {id} does not match an empty segment.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouterDispatch,
    testing::Values(DispatchCase{"GET", "/items/special", 200, "get item id=special"},
                    DispatchCase{"POST", "/items/special", 200, "post special"},
                    DispatchCase{"DELETE", "/items/special", 200, "delete item id=special"},
                    DispatchCase{"PUT", "/items/special", 405, "GET, POST, DELETE"},
                    DispatchCase{"PUT", "/items/7", 405, "GET, DELETE"},
                    DispatchCase{"HEAD", "/items/7", 200, "get item id=7"},
                    DispatchCase{"GET", "/lists/all", 200, "get all lists"},
                    DispatchCase{"GET", "/lists/mine", 200, "get list name=mine"},
                    DispatchCase{"GET", "/", 200, "root"},
                    DispatchCase{"GET", "/items/", 404, ""},
                    DispatchCase{"GET", "/items/7/more", 404, ""},
                    DispatchCase{"GET", "/lists/all/", 404, ""},
                    DispatchCase{"GET", "/missing", 404, ""}));

}  // namespace
}  // namespace ostrelo::http
