#include <gtest/gtest.h>

#include <csignal>

#include "child_process.hpp"
#include "service_processes.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

// The console entry run as a process with a data directory and an installation of its own.
class ConsoleEntry : public ::testing::Test {
 protected:
  ConsoleEntry() { data.write_config(Json{{"port", port}, {"voice", "zh-CN-XiaoxiaoNeural"}}); }

  bool answers_health() const {
    try {
      return http_request(port, "GET", "/health", {}, {}, std::chrono::seconds(2)).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::string service_log() const { return read_text(data.data_dir() / "logs" / "service.log"); }

  TempDataDir data;
  std::uint16_t port = free_port();
  const std::string console_exe = Installation(data.root()).console();
};

TEST_F(ConsoleEntry, LogsTheBannerServesAndStopsOnTheShutdownRequest) {
  ChildProcess console(console_exe, {}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return answers_health(); }, std::chrono::seconds(30)));
  const std::string rule(50, '=');
  const std::string banner = " - " + rule + "\n";
  const std::string log = service_log();
  for (const std::string& line :
       {std::string("Kelunda Ostrelo 本地服务 v0.1.0"), "监听地址: http://127.0.0.1:" + std::to_string(port),
        std::string("TTS 引擎: edge-tts"), std::string("默认音色: zh-CN-XiaoxiaoNeural"),
        "缓存目录: " + data.data_dir().string(), "缓存目录已就绪: " + data.data_dir().string()}) {
    EXPECT_NE(log.find(" - " + line + "\n"), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(log.find(banner), std::string::npos);
  for (const char* folder : {"audio", "subtitles", "engines"}) {
    EXPECT_TRUE(std::filesystem::is_directory(data.data_dir() / folder)) << folder;
  }

  const auto answer = http_request(port, "POST", "/api/v1/shutdown");
  EXPECT_EQ(answer.body, R"({"ok":true})");
  const auto result = console.finish(std::chrono::seconds(30));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(service_log().find("收到停止请求，服务退出"), std::string::npos);
  // The configuration load message comes before the log file exists: standard error only.
  EXPECT_NE(result.err.find("配置已加载: "), std::string::npos) << result.err;
  EXPECT_EQ(service_log().find("配置已加载"), std::string::npos);
}

TEST_F(ConsoleEntry, StopsInOrderOnInterrupt) {
  ChildProcess console(console_exe, {}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return answers_health(); }, std::chrono::seconds(30)));
  console.send_signal(SIGINT);
  const auto result = console.finish(std::chrono::seconds(30));
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(ConsoleEntry, ATakenPortEndsTheRunWithAnError) {
  ChildProcess first(console_exe, {}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return answers_health(); }, std::chrono::seconds(30)));
  TempDataDir other;  // the second instance keeps its files apart, on the same port
  other.write_config(Json{{"port", port}});
  const auto second = run_child(console_exe, {}, std::nullopt, std::chrono::seconds(30));
  EXPECT_TRUE(second.exited);
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.err.find("服务启动失败"), std::string::npos) << second.err;
  EXPECT_TRUE(answers_health());
}

}  // namespace
}  // namespace ostrelo
