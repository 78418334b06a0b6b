// The engine endpoints through the real server: setup, restart, stop and uninstall, a
// translation through the started local server, and the event loop staying free while
// stop and uninstall do their blocking work.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "core/json_text.hpp"
#include "engine_stand_ins.hpp"
#include "http/probe.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

constexpr auto kSetupDeadline = 30s;

// The service with this platform's catalogue, its "hy-mt" installed in the data
// directory as the stand-in server with a model, and the stand-in executable.
class EngineEndpoints : public testing::Test {
 protected:
  TempDataDir data;
  EngineStandIns tools{data.root() / "tools"};
  std::uint16_t hy_mt_port = free_port();
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    data.write_config({{"hy_mt_port", hy_mt_port},
                       {"fish_engine_port", free_port()},
                       {"translation_provider", "local_mt"},
                       {"google_clients5_url", "http://127.0.0.1:9/x"},
                       {"google_gtx_url", "http://127.0.0.1:9/x"},
                       {"mymemory_url", "http://127.0.0.1:9/x"}});
    const fs::path engine = data.data_dir() / "engines" / "hy-mt";
    EngineStandIns::write_llama_server(engine / "llama-server");
    fs::create_directories(engine / "models");
    std::ofstream(engine / "models" / "Hy-MT2-1.8B-Q8_0.gguf") << "gguf";
  }
  void TearDown() override {
    if (server) server->request("POST", "/engines/hy-mt/stop");
  }

  void start(std::function<void(std::string_view)> before_blocking_work = {}) {
    app::AppOptions options;
    options.engine_options.executable = tools.executable();
    options.engine_options.health_poll_interval = 100ms;
    options.engine_options.before_blocking_work = std::move(before_blocking_work);
    server = std::make_unique<TestServer>(std::move(options));
  }
  Json hy_mt_status() const { return server->request("GET", "/engines/status").json()["engines"][0]; }
  // The worker's last line, once the server answered its health check.
  bool hy_mt_ready() const {
    const Json status = hy_mt_status();
    return status["status"] == "running" &&
           status["last_line"] == "✓ 服务已就绪: http://127.0.0.1:" + std::to_string(hy_mt_port);
  }
};

TEST_F(EngineEndpoints, SetupStartsTheLocalServerThatThenTranslates) {
  start();
  const auto setup = server->request("POST", "/engines/hy-mt/setup");
  EXPECT_EQ(setup.status, 200u);
  EXPECT_EQ(setup.body, R"({"ok":true,"status":"installing"})");
  ASSERT_TRUE(eventually([&] { return hy_mt_ready(); }, kSetupDeadline))
      << server->request("GET", "/engines/hy-mt/progress?limit=0").body;

  const auto translated = server->request(
      "POST", "/api/v1/translate",
      json_text::dump_compact(Json{{"text", "Good morning"}, {"source_lang", "en"}, {"target_lang", "zh-CN"}}));
  const Json answer = translated.json();
  EXPECT_EQ(answer["ok"], true) << translated.body;
  EXPECT_EQ(answer["provider"], "engine");
  EXPECT_NE(answer["text"].get<std::string>().find("stand-in translation of:"), std::string::npos) << translated.body;
  EXPECT_NE(answer["text"].get<std::string>().find("Good morning"), std::string::npos) << translated.body;

  // A restart stops the server and sets it up again.
  const auto restart = server->request("POST", "/engines/hy-mt/restart");
  EXPECT_EQ(restart.status, 200u);
  EXPECT_EQ(restart.body, R"({"ok":true,"status":"installing"})");
  ASSERT_TRUE(eventually([&] { return hy_mt_ready(); }, kSetupDeadline));

  const auto stop = server->request("POST", "/engines/hy-mt/stop");
  EXPECT_EQ(stop.status, 200u);
  EXPECT_EQ(stop.body, R"({"ok":true})");
  EXPECT_FALSE(http::tcp_port_accepts("127.0.0.1", hy_mt_port, 500ms));
  EXPECT_EQ(hy_mt_status()["status"], "idle");
}

TEST_F(EngineEndpoints, AnUnknownEngineIsRefused) {
  start();
  const auto stop = server->request("POST", "/engines/nope/stop");
  EXPECT_EQ(stop.status, 200u);
  EXPECT_EQ(stop.body, R"({"ok":false,"error":"未知引擎: nope"})");
  for (const char* operation : {"setup", "restart", "uninstall"}) {
    const auto answer = server->request("POST", std::string("/engines/nope/") + operation);
    EXPECT_EQ(answer.status, 400u) << operation;
    EXPECT_EQ(answer.body, R"({"detail":"未知引擎: nope"})") << operation;
  }
  // A long id comes back cut to 200 characters.
  const std::string long_id(5000, 'e');
  const std::string cut = "未知引擎: " + std::string(200, 'e') + "...";
  EXPECT_EQ(server->request("POST", "/engines/" + long_id + "/stop").json()["error"], cut);
  EXPECT_EQ(server->request("POST", "/engines/" + long_id + "/uninstall").json()["detail"], cut);
}

// While stop or uninstall is held at the start of its blocking work, "/health" must be
// answered: that work runs off the event loop.
TEST_F(EngineEndpoints, HealthIsAnsweredWhileStopAndUninstallWork) {
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  start([&](std::string_view) {
    ++entered;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  });
  for (const char* operation : {"stop", "uninstall"}) {
    release = false;
    const int before = entered;
    auto answer = std::async(std::launch::async, [&] {
      return http_request(server->port(), "POST", std::string("/engines/hy-mt/") + operation, {}, {}, 20s);
    });
    ASSERT_TRUE(eventually([&] { return entered > before; })) << operation;
    const auto health = http_request(server->port(), "GET", "/health", {}, {}, 5s);
    EXPECT_EQ(health.status, 200u) << operation;
    release = true;
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << operation;
    EXPECT_EQ(answer.get().body, R"({"ok":true})") << operation;
  }
  EXPECT_FALSE(fs::exists(data.data_dir() / "engines" / "hy-mt"));
  server.reset();  // before the hook's counters go
}

}  // namespace
}  // namespace ostrelo
