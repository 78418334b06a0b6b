// The origin rule of the routes that change what is installed, registered or
// configured, through the real server: a web page's origin (the opaque "null" included)
// is refused with 403 before anything is read or done, while no Origin and the
// extensions' own origins are served as before; the data and reading routes answer
// every origin.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <tuple>

#include "fake_http_service.hpp"
#include "native_host/registration.hpp"
#include "raw_connection.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

const std::string kPageOrigin = "https://evil.example";

// The service with both engines installed in the data directory ("hy-mt" with its
// model, its port answered healthy by a fake so that a setup finds it running and
// starts nothing), a host manifest that allows "A", and a config.json of its own.
class AdministrationOrigin : public testing::Test {
 public:
  AdministrationOrigin() {
    engine_health.on("/health", ScriptedAnswer::json(R"({"status":"ok"})"));
    data.write_config({{"hy_mt_port", engine_health.port()},
                       {"fish_engine_port", free_port()},
                       {"google_clients5_url", "http://127.0.0.1:9/x"},
                       {"google_gtx_url", "http://127.0.0.1:9/x"},
                       {"mymemory_url", "http://127.0.0.1:9/x"}});
    write(engines() / "hy-mt" / "llama-server", "server");
    write(engines() / "hy-mt" / "models" / "Hy-MT2-1.8B-Q8_0.gguf", "gguf");
    write(engines() / "fish" / "tools" / "api_server.py", "server");
    write(manifest(), R"({"allowed_origins": ["chrome-extension://A/"], "allowed_extensions": ["A"]})");
    app::AppOptions options;
    options.native_host_machine = native_host::Machine{
        platform::Os::other, install / "OstreloService", install, platform::env,
        native_host::Registry{}};
    server = std::make_unique<TestServer>(std::move(options));
  }
  ~AdministrationOrigin() override { server->request("POST", "/engines/hy-mt/stop"); }

  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  fs::path engines() const { return data.data_dir() / "engines"; }
  fs::path manifest() const { return install / "com.ostrelo.service.json"; }

  // Every file under the data directory and the installation folder, with its bytes.
  std::map<std::string, std::string> disk() const {
    std::map<std::string, std::string> files;
    for (const fs::path& root : {data.data_dir(), install}) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        files[entry.path().string()] = entry.is_regular_file() ? read_text(entry.path()) : "(folder)";
      }
    }
    return files;
  }
  Json hy_mt() const { return server->request("GET", "/engines/status").json()["engines"][0]; }
  bool hy_mt_running() const { return hy_mt()["status"] == "running"; }

  TempDataDir data;
  fs::path install = data.root() / "install";
  FakeHttpService engine_health;
  std::unique_ptr<TestServer> server;
};

// A route under the rule, and what its request does when it is let through.
struct AdminRoute {
  const char* name;
  const char* target;
  std::string body;
  std::function<void(const AdministrationOrigin&, const HttpAnswer&)> served;
};

struct CallerOrigin {
  const char* name;
  std::optional<std::string> origin;  // nothing: no Origin field
  bool admitted;
};

void PrintTo(const AdminRoute& c, std::ostream* os) { *os << c.name; }
void PrintTo(const CallerOrigin& c, std::ostream* os) { *os << c.name; }

void set_up_and_found_running(const AdministrationOrigin& test, const HttpAnswer& answer) {
  EXPECT_EQ(answer.body, R"({"ok":true,"status":"installing"})");
  EXPECT_TRUE(eventually([&] { return test.hy_mt_running(); })) << test.hy_mt();
}

const AdminRoute kAdminRoutes[] = {
    {"setup", "/engines/hy-mt/setup", "", set_up_and_found_running},
    {"restart", "/engines/hy-mt/restart", "", set_up_and_found_running},
    {"stop", "/engines/hy-mt/stop", "",
     [](const AdministrationOrigin&, const HttpAnswer& answer) { EXPECT_EQ(answer.body, R"({"ok":true})"); }},
    {"uninstall", "/engines/fish/uninstall", "",
     [](const AdministrationOrigin& test, const HttpAnswer& answer) {
       EXPECT_EQ(answer.body, R"({"ok":true})");
       EXPECT_FALSE(fs::exists(test.engines() / "fish"));
     }},
    {"register", "/api/v1/native-host/register", R"({"extension_id": "B"})",
     [](const AdministrationOrigin& test, const HttpAnswer& answer) {
       EXPECT_EQ(answer.json()["allowedExtensions"], Json::array({"B", "A"})) << answer.body;
       EXPECT_EQ(Json::parse(read_text(test.manifest()))["allowed_extensions"], Json::array({"B", "A"}));
     }},
    {"provider_setting", "/config/translation", R"({"provider": "free"})",
     [](const AdministrationOrigin& test, const HttpAnswer& answer) {
       EXPECT_EQ(answer.json()["provider"], "free") << answer.body;
       EXPECT_EQ(Json::parse(read_text(test.data.data_dir() / "config.json"))["translation_provider"], "free");
     }},
    {"model_load", "/api/v1/asr/model", R"({"size": "tiny"})",
     [](const AdministrationOrigin&, const HttpAnswer& answer) {
       EXPECT_EQ(answer.status, 200u);
       EXPECT_TRUE(answer.json().contains("ok")) << answer.body;
     }},
};

const CallerOrigin kCallerOrigins[] = {
    {"web_page", kPageOrigin, false},
    {"opaque_null", "null", false},
    {"no_origin", std::nullopt, true},
    {"chromium_extension", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", true},
    {"firefox_extension", "moz-extension://0f8fad5b-d9cb-469f-a165-70867728950e", true},
};

class AdministrationRoutes : public AdministrationOrigin,
                             public testing::WithParamInterface<std::tuple<AdminRoute, CallerOrigin>> {};

TEST_P(AdministrationRoutes, PagesAreRefusedBeforeAnythingIsDoneAndTheExtensionIsServed) {
  const auto& [route, caller] = GetParam();
  std::vector<std::pair<std::string, std::string>> headers;
  if (caller.origin) headers.emplace_back("Origin", *caller.origin);
  const auto before = disk();
  LogCapture log;
  const HttpAnswer answer = server->request("POST", route.target, route.body, headers);
  if (caller.admitted) {
    route.served(*this, answer);
    return;
  }
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(answer.body, R"({"detail":"forbidden"})");
  EXPECT_EQ(disk(), before);
  // No setup worker ran: it would have written its first progress line at once.
  EXPECT_EQ(server->request("GET", "/engines/hy-mt/progress").json()["lines"], Json::array());
  EXPECT_EQ(log.messages("WARNING"), std::vector<std::string>{"已拒绝网页发来的管理请求: POST " +
                                                              std::string(route.target) + "（Origin: " +
                                                              *caller.origin + "）"});
}

INSTANTIATE_TEST_SUITE_P(Table, AdministrationRoutes,
                         testing::Combine(testing::ValuesIn(kAdminRoutes), testing::ValuesIn(kCallerOrigins)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_from_" +
                                  std::get<1>(info.param).name;
                         });

TEST_F(AdministrationOrigin, ARefusedRequestsBodyIsNeverWaitedFor) {
  // A header that announces 10 MB which never come: the refusal is sent at once and the
  // connection closed, rather than after the body time-out (a minute). A path with a
  // percent-escape is judged as the router will read it, at the header too.
  for (const char* target : {"/api/v1/native-host/register", "/api/v1/native-host/%72egister"}) {
    SCOPED_TRACE(target);
    RawConnection connection(server->port(), 10s);
    connection.send("POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + kPageOrigin +
                    "\r\nContent-Type: text/plain\r\nContent-Length: 10485760\r\n\r\n{\"extension_id\":");
    const std::string reply = connection.read_to_close();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << reply;
    EXPECT_NE(reply.find(R"({"detail":"forbidden"})"), std::string::npos) << reply;
  }
}

TEST_F(AdministrationOrigin, APercentEncodedPathIsJudgedAsTheRouterReadsIt) {
  const auto before = disk();
  const HttpAnswer answer =
      server->request("POST", "/engines/fish/%75ninstall", "", {{"Origin", kPageOrigin}});
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(disk(), before);
}

TEST_F(AdministrationOrigin, DataAndReadingRoutesAnswerAPage) {
  const std::vector<std::pair<std::string, std::string>> page{{"Origin", kPageOrigin}};
  const auto saved = server->request("POST", "/api/v1/cache/subtitle",
                                     R"({"video_id": "v1", "cues": [{"cue_id": "a", "text": "hi"}]})", page);
  EXPECT_EQ(saved.body, R"({"saved":true,"count":1})");
  EXPECT_EQ(saved.header("access-control-allow-origin"), "*");
  EXPECT_EQ(server->request("GET", "/api/v1/cache/subtitle?video_id=v1", "", page).json()["cues"].size(), 1u);
  EXPECT_EQ(server->request("DELETE", "/api/v1/cache/subtitle?video_id=v1", "", page).body, R"({"deleted":true})");
  for (const char* target : {"/health", "/engines/status", "/engines/hy-mt/progress", "/config/translation",
                             "/api/v1/asr/status"}) {
    EXPECT_EQ(server->request("GET", target, "", page).status, 200u) << target;
  }
}

}  // namespace
}  // namespace ostrelo
