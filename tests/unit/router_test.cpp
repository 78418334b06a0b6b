/*
 * Checks how a Router picks the handler for a method and path, and how it turns away requests by
 * their Origin. Table tests run dispatch() over overlapping routes and try the origin rules on
 * their own. The RouterOrigins fixture then joins the two: its routes share one counting handler,
 * so a test can tell from the counter whether a request got past the origin and body checks.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "core/echo.hpp"
#include "run_awaitable.hpp"
#include "test_support.hpp"

namespace ostrelo::http {
namespace {

Handler answering(std::string name) {
  // The answer is the name followed by the path parameters, such as "get item id=7", so it shows
  // both which route won and what it captured. The coroutine reads `name` through the closure, so
  // the Handler has to outlive the awaitable it returns.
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
  // Added ahead of the literal GET route below, so GET /items/special lands here with id=special.
  // The /lists routes are the other way round: the literal one comes first and wins for "all".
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
  // For a 404 only the status is compared, so the last column of those rows is left empty.
  if (response.status == 405) {
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Allow");
    EXPECT_EQ(response.headers[0].second, GetParam().body_or_allow);
  } else if (response.status == 200) {
    EXPECT_EQ(response.body, GetParam().body_or_allow);
  }
}

// PUT /items/special matches four routes, two of them GET, and "Allow" names GET once, in the
// order of first appearance. HEAD is answered by the GET route but not listed. A parameter needs
// some text, so "/items/" is a 404, and a trailing slash makes "/lists/all/" a different path.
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

// Origins as browsers send them, and which of them each rule lets through.
struct OriginCase {
  const char* name;
  // An empty string stands for a field that is there without a value; the rules treat it like a
  // missing one.
  std::optional<std::string> origin;  // nothing: no Origin field
  bool extension;                     // Origins::extension admits it
  bool chromium_extension;            // Origins::chromium_extension admits it
};

void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class OriginRule : public testing::TestWithParam<OriginCase> {};

TEST_P(OriginRule, AdmitsNoOriginAndTheExtensionsOriginsOnly) {
  // The view points into the test parameter itself, not into a temporary copy, so it stays valid
  // for all the checks below.
  const auto origin = GetParam().origin ? std::optional<std::string_view>(*GetParam().origin) : std::nullopt;
  EXPECT_TRUE(admits(Origins::any, origin));
  EXPECT_EQ(admits(Origins::extension, origin), GetParam().extension);
  EXPECT_EQ(admits(Origins::chromium_extension, origin), GetParam().chromium_extension);
  // Holds only for origins that pass both narrower rules: the moz-extension one passes `extension`
  // alone, so it is not admitted everywhere.
  EXPECT_EQ(admitted_everywhere(origin), GetParam().extension && GetParam().chromium_extension);
}

// The scheme has to open the origin, in lower case and with "://" after it. That is why a host
// called chrome-extension.example, "chrome-extension:abc" and the capitals are all turned away.
INSTANTIATE_TEST_SUITE_P(
    Table, OriginRule,
    testing::Values(OriginCase{"none", std::nullopt, true, true}, OriginCase{"empty", "", true, true},
                    OriginCase{"chromium_extension", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", true, true},
                    OriginCase{"firefox_extension", "moz-extension://0f8fad5b-d9cb-469f-a165-70867728950e", true,
                               false},
                    OriginCase{"web_page", "https://evil.example", false, false},
                    OriginCase{"opaque", "null", false, false},
                    OriginCase{"local_page", "http://127.0.0.1:8790", false, false},
                    OriginCase{"scheme_named_later", "https://chrome-extension.example", false, false},
                    OriginCase{"scheme_without_slashes", "chrome-extension:abc", false, false},
                    OriginCase{"scheme_in_capitals", "CHROME-EXTENSION://abc", false, false},
                    OriginCase{"blank", " ", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The header fields of a request built by a test.
class Fields final : public HeaderSource {
 public:
  explicit Fields(std::map<std::string, std::string, std::less<>> fields) : fields_(std::move(fields)) {}
  std::optional<std::string_view> find(std::string_view name) const override {
    // std::less<> lets the map search by string_view without building a string. The match is
    // exact, case included, so a test has to spell a name as the router asks for it.
    const auto found = fields_.find(name);
    if (found == fields_.end()) return std::nullopt;
    // The view points into the map and lasts as long as this object does.
    return found->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> fields_;
};

// A route under the extension rule that declares a body, beside an open one.
class RouterOrigins : public testing::Test {
 protected:
  RouterOrigins() {
    auto model = std::make_shared<Model>();
    model->fields = {field("name", FieldType::string)};
    // The three routes hold copies of this lambda, but all copies count in the fixture's one
    // `handled`.
    const auto counting = [this](Request&) -> asio::awaitable<Response> {
      ++handled;
      co_return Response{200, "text/plain", "done", {}};
    };
    router.post("/admin/{what}", counting, {.body = model}, Origins::extension);
    router.post("/data", counting, {.body = model});
    // The same path without the rule: a rule belongs to one route, so GET stays open where POST is
    // restricted.
    router.get("/admin/{what}", counting);
  }

  Response dispatch(const std::string& method, const std::string& path, const std::string& body,
                    std::optional<std::string> origin) {
    // Without an origin the map has no Origin entry at all, rather than an empty one.
    Fields fields(origin ? std::map<std::string, std::string, std::less<>>{{"Origin", *origin}}
                         : std::map<std::string, std::string, std::less<>>{});
    Request request;
    request.method = method;
    request.path = path;
    request.body = body;
    // Points to the local above, which lives until run_awaitable has returned the finished
    // response.
    request.headers = &fields;
    return testing_support::run_awaitable(router.dispatch(request));
  }

  Router router;
  std::atomic<int> handled{0};
};

TEST_F(RouterOrigins, ARefusedOriginIsAnsweredBeforeTheBodyIsLookedAtAndLoggedOnce) {
  testing_support::LogCapture log;
  // Not even JSON: a route that read its body first would answer 422.
  const Response refused = dispatch("POST", "/admin/x", "{not json", "https://evil.example");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"detail":"forbidden"})");
  EXPECT_EQ(handled, 0);
  // Comparing the whole list also shows that there was one warning and no second.
  EXPECT_EQ(log.messages("WARNING"),
            std::vector<std::string>{"已拒绝网页发来的管理请求: POST /admin/x（Origin: https://evil.example）"});

  // The same broken body from an admitted origin gets as far as the body check, so the 403 above
  // came from the origin alone. The 422 does not reach the handler either, which is why the count
  // is 1 after the next request.
  EXPECT_EQ(dispatch("POST", "/admin/x", "{not json", "moz-extension://abc").status, 422u);
  EXPECT_EQ(dispatch("POST", "/admin/x", R"({"name":"a"})", std::nullopt).status, 200u);
  EXPECT_EQ(handled, 1);
}

TEST_F(RouterOrigins, OpenRoutesAndOtherMethodsOfTheSamePathAnswerEveryOrigin) {
  EXPECT_EQ(dispatch("POST", "/data", R"({"name":"a"})", "https://evil.example").status, 200u);
  EXPECT_EQ(dispatch("GET", "/admin/x", "", "null").status, 200u);
  EXPECT_EQ(dispatch("HEAD", "/admin/x", "", "null").status, 200u);
  EXPECT_EQ(dispatch("PUT", "/admin/x", "", "null").status, 405u);
  // POST, GET and HEAD each ran the handler; the 405 did not.
  EXPECT_EQ(handled, 3);
}

TEST_F(RouterOrigins, TheHeaderAloneTellsWhetherARouteRefusesAnOrigin) {
  // "null" is a real Origin value, which browsers send for opaque origins, and is refused;
  // std::nullopt on the next line means no Origin and is let through.
  EXPECT_TRUE(router.refuses_origin("POST", "/admin/x", "null"));
  EXPECT_FALSE(router.refuses_origin("POST", "/admin/x", std::nullopt));
  EXPECT_FALSE(router.refuses_origin("POST", "/admin/x", "chrome-extension://abc"));
  EXPECT_FALSE(router.refuses_origin("POST", "/data", "null"));
  EXPECT_FALSE(router.refuses_origin("GET", "/admin/x", "null"));
  EXPECT_FALSE(router.refuses_origin("POST", "/missing", "null"));  // its 404 comes later
}

TEST_F(RouterOrigins, TheLogLineCutsALongPathAndOrigin) {
  testing_support::LogCapture log;
  const std::string what(5000, 'w');
  const std::string origin = "https://" + std::string(5000, 'o') + ".example";
  // The call writes the warning itself, without a dispatch.
  EXPECT_TRUE(router.refuses_origin("POST", "/admin/" + what, origin));
  const auto warnings = log.messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  // Path and origin are shortened separately, so a long path cannot push the origin out of the
  // line.
  EXPECT_EQ(warnings[0], "已拒绝网页发来的管理请求: POST " + echoed("/admin/" + what) + "（Origin: " + echoed(origin) + "）");
  // The line above would also hold if echoed() gave back the full text; this bound shows that over
  // 10000 bytes of input were really cut.
  EXPECT_LT(warnings[0].size(), 600u);
}

}  // namespace
}  // namespace ostrelo::http
