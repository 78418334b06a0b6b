/*
 * Checks the endpoint that registers a browser extension, by sending requests to a running service
 * and then looking at the manifest on disk. The service gets a machine description that points
 * into a temporary folder, so no test touches a real installation. A table covers single requests;
 * separate tests cover repeated registration, responsiveness under a large body, what the log says
 * and a failed write. Nearly everything compares two sides, the answer and the file, since a
 * refusal must leave no manifest behind.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "native_host/registration.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// The server with the registration writing into an installation folder of the test,
// as on Linux with no browser installed.
class NativeHostEndpoint : public testing::Test {
 protected:
  // Static because it runs while the fixture's members are still being initialized; it takes the
  // folder as an argument and touches no member. The empty `Registry{}` goes with the empty
  // `registry` list in the successful answer.
  static app::AppOptions options(const fs::path& install) {
    app::AppOptions result;
    result.native_host_machine = native_host::Machine{
        platform::Os::other, install / "OstreloService", install, platform::env,
        native_host::Registry{}};
    return result;
  }

  // The file name is the `hostName` of the answer plus `.json`.
  fs::path manifest_path() const { return install / "com.ostrelo.service.json"; }
  HttpAnswer post(const std::string& body) const {
    return server.request("POST", "/api/v1/native-host/register", body);
  }

  // The declaration order is needed: `install` is built from `data`, and `server` from `install`.
  // On the way out the server is destroyed first, while its folder is still there.
  TempDataDir data;
  fs::path install = data.root() / "install";
  TestServer server{options(install)};
};

// The status alone does not tell success from refusal, since a refused id is answered with 200 and
// `ok` false. That is why a case also states whether the manifest exists.
struct AnswerCase {
  const char* name;
  std::string body;
  unsigned status;
  std::string answer;  // "{manifest}" stands for the manifest's path; empty: not compared
  bool writes;         // whether the manifest is there afterwards
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class RegisterAnswers : public NativeHostEndpoint,
                        public testing::WithParamInterface<AnswerCase> {};

TEST_P(RegisterAnswers, StatusAndBody) {
  const HttpAnswer answer = post(GetParam().body);
  EXPECT_EQ(answer.status, GetParam().status) << answer.body;
  if (!GetParam().answer.empty()) {
    std::string expected = GetParam().answer;
    // The temporary folder is known only at run time, so the table carries a placeholder; 10 is
    // the length of `{manifest}`.
    if (const auto at = expected.find("{manifest}"); at != std::string::npos) {
      expected.replace(at, 10, manifest_path().string());
    }
    EXPECT_EQ(answer.body, expected);
  }
  // Works in both directions: a success without a file fails, and so does a refusal that wrote
  // one.
  EXPECT_EQ(fs::exists(manifest_path()), GetParam().writes);
}

const std::string kRefused = R"({"ok":false,"error":"extension_id is required"})";
const std::string kInvalid = R"({"ok":false,"error":"invalid extension_id"})";

// The cases fall into four groups. Text is trimmed, so `"  abc  "` is registered as `abc`. Null,
// false, 0 and blank text count as no id at all and get the first refusal. Text that is too long
// or holds a quote, a line feed or a NUL gets the second. Other kinds of value, such as `true`, 12
// or a list, end in a 500, while a body that is no JSON object is already turned away with 422.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterAnswers,
    testing::Values(
        AnswerCase{"registered", R"({"extension_id": "  abc  "})", 200,
                   R"({"ok":true,"hostName":"com.ostrelo.service","manifestPath":"{manifest}",)"
                   R"("extensionId":"abc","allowedExtensions":["abc"],"registry":[]})",
                   true},
        AnswerCase{"other_members_ignored", R"({"extension_id": "abc", "x": [1]})", 200, "", true},
        AnswerCase{"missing", "{}", 200, kRefused, false},
        AnswerCase{"empty", R"({"extension_id": ""})", 200, kRefused, false},
        AnswerCase{"blank", R"({"extension_id": " \t "})", 200, kRefused, false},
        AnswerCase{"null", R"({"extension_id": null})", 200, kRefused, false},
        AnswerCase{"false", R"({"extension_id": false})", 200, kRefused, false},
        AnswerCase{"zero", R"({"extension_id": 0})", 200, kRefused, false},
        AnswerCase{"braced_uuid", R"({"extension_id": "{0f8fad5b-d9cb-469f-a165-70867728950e}"})", 200, "",
                   true},
        AnswerCase{"email_like", R"({"extension_id": "ostrelo@example.org"})", 200, "", true},
        AnswerCase{"too_long", R"({"extension_id": ")" + std::string(300, 'a') + R"("})", 200, kInvalid, false},
        AnswerCase{"quote", R"({"extension_id": "a\"b"})", 200, kInvalid, false},
        AnswerCase{"line_feed", R"({"extension_id": "a\nb"})", 200, kInvalid, false},
        AnswerCase{"nul", R"({"extension_id": "a\u0000b"})", 200, kInvalid, false},
        AnswerCase{"true", R"({"extension_id": true})", 500, "", false},
        AnswerCase{"number", R"({"extension_id": 12})", 500, "", false},
        AnswerCase{"list", R"({"extension_id": ["abc"]})", 500, "", false},
        AnswerCase{"body_not_an_object", R"(["abc"])", 422, "", false},
        AnswerCase{"body_not_json", R"({"extension_id": )", 422, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NativeHostEndpoint, IdsFromTwoBrowsersAreKeptAcrossRegistrations) {
  EXPECT_EQ(post(R"({"extension_id": "first"})").status, 200u);
  const HttpAnswer second = post(R"({"extension_id": "second"})");
  EXPECT_EQ(second.json()["allowedExtensions"], Json::array({"second", "first"}));
  EXPECT_EQ(Json::parse(read_text(manifest_path()))["allowed_origins"],
            Json::array({"chrome-extension://second/", "chrome-extension://first/"}));
}

// A large body is read and checked on the worker pool, and the id is taken from what was
// read there: nothing parses or walks the body again on the event loop, which would hold
// up every other request for seconds.
TEST_F(NativeHostEndpoint, HealthIsAnsweredWhileALargeBodyIsHandled) {
  // Grows to 4 MiB of two-byte list elements, about two million values, which makes parsing costly
  // for the size. The id is empty, so the request ends in a known refusal and writes nothing.
  std::string body = R"({"extension_id": "", "pad": [0)";
  while (body.size() < (4 << 20)) body += ",0,0,0,0,0,0,0,0";
  body += "]}";
  // The lambda uses `body` by reference. That holds because the future is declared later and its
  // destructor waits for the task.
  auto registration = std::async(std::launch::async, [&] {
    return http_request(server.port(), "POST", "/api/v1/native-host/register", body, {}, std::chrono::seconds(120));
  });
  std::chrono::steady_clock::duration worst{};
  int probes = 0;
  // A wait of zero seconds only asks whether the registration is done, so probing goes on for as
  // long as it runs.
  while (registration.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(http_request(server.port(), "GET", "/health").status, 200u);
    worst = std::max(worst, std::chrono::steady_clock::now() - sent);
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(registration.get().body, kRefused);
  // Without at least one probe `worst` would still be zero and the limit below would pass with
  // nothing measured.
  EXPECT_GT(probes, 0);
  // A loaded machine under the sanitizers answers a probe in milliseconds; the body parsed
  // again on the loop held every probe for seconds.
  EXPECT_LT(worst, std::chrono::milliseconds(750))
      << probes << " probes, the slowest took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  EXPECT_FALSE(fs::exists(manifest_path()));
}

TEST_F(NativeHostEndpoint, AnIdOfAnotherKindIsAServerErrorWhoseLogLineLeavesTheValueOut) {
  LogCapture log;
  // A list holding one text of 100,000 letters: the wrong kind of value, and long enough to stand
  // out if it were logged.
  const std::string value = "[\"" + std::string(100'000, 'x') + "\"]";
  EXPECT_EQ(post(R"({"extension_id": )" + value + "}").status, 500u);
  const auto errors = log.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("extension_id is neither text nor empty, but of type array"), std::string::npos)
      << errors[0];
  // Ten letters in a row are enough to detect a partial copy of the value. The failure message is
  // cut to 500 characters so that it does not flood the output itself.
  EXPECT_EQ(errors[0].find("xxxxxxxxxx"), std::string::npos) << errors[0].substr(0, 500);
}

TEST_F(NativeHostEndpoint, AManifestThatCannotBeWrittenIsAServerErrorAndTheServiceGoesOn) {
  // Also creates the installation folder on the way, so what fails is writing the file and not a
  // missing parent.
  fs::create_directories(manifest_path());  // a folder where the file should be
  EXPECT_EQ(post(R"({"extension_id": "abc"})").status, 500u);
  EXPECT_TRUE(fs::is_directory(manifest_path()));
  EXPECT_EQ(server.request("GET", "/health").status, 200u);
}

}  // namespace
}  // namespace ostrelo
