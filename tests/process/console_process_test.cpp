/*
 * Starts the console executable as a real process and judges it from outside: by its HTTP answers,
 * exit code, standard error and the log in its data folder. The fixture writes a configuration
 * with a port drawn for the test; a test then starts the process, waits until health answers on
 * that port, and only after that sends requests or signals. Tests that need other settings rewrite
 * the configuration before they start the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

#include "child_process.hpp"
#include "fake_voice_service.hpp"
#include "platform/platform.hpp"
#include "service_processes.hpp"
#include "service_target.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

using namespace testing_support;

// The console entry run as a process with a data directory and an installation of its own.
class ConsoleEntry : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the data folder and the port already exist
  // here.
  ConsoleEntry() { data.write_config(Json{{"port", port}, {"voice", "zh-CN-XiaoxiaoNeural"}}); }

  std::string service_log() const { return read_text(data.data_dir() / "logs" / "service.log"); }

  // Has to stay ahead of console_exe, whose initialiser reads data.root().
  TempDataDir data;
  std::uint16_t port = free_port();
  // Only the path is kept; the Installation object is a temporary that ends with this initialiser.
  const std::string console_exe = Installation(data.root()).console();
};

TEST_F(ConsoleEntry, LogsTheBannerServesAndStopsOnTheShutdownRequest) {
  ChildProcess console(console_exe, {}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return answers_health(port); }, kProcessDeadline));
  const std::string rule(50, '=');
  const std::string banner = " - " + rule + "\n";
  const std::string log = service_log();
  for (const std::string& line :
       {std::string("Kelunda Ostrelo 本地服务 v0.1.0"), "监听地址: http://127.0.0.1:" + std::to_string(port),
        std::string("TTS 引擎: edge-tts"), std::string("默认音色: zh-CN-XiaoxiaoNeural"),
        "缓存目录: " + service_path_text(data.data_dir()),
        "缓存目录已就绪: " + service_path_text(data.data_dir())}) {
    // Matching from the separator to the line end pins the whole message: a port with one digit
    // too many would fail.
    EXPECT_NE(log.find(" - " + line + "\n"), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(log.find(banner), std::string::npos);
  for (const char* folder : {"audio", "subtitles", "engines"}) {
    EXPECT_TRUE(std::filesystem::is_directory(data.data_dir() / folder)) << folder;
  }

  const auto answer = http_request(port, "POST", "/api/v1/shutdown");
  EXPECT_EQ(answer.body, R"({"ok":true})");
  const auto result = console.finish(kProcessDeadline);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, exit_code_after_shutdown());
  // Read afresh, since the earlier copy of the log was taken before the shutdown request.
  EXPECT_NE(service_log().find("收到停止请求，服务退出"), std::string::npos);
  // The configuration load message comes before the log file exists: standard error only.
  EXPECT_NE(result.err.find("配置已加载: "), std::string::npos) << result.err;
  EXPECT_EQ(service_log().find("配置已加载"), std::string::npos);
}

// Writes an executable shell script.
void write_script(const std::filesystem::path& file, const std::string& text) {
  // An ofstream creates no folders, so the parent has to exist first.
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // anything can run the script.
  std::ofstream(file) << "#!/bin/sh\n" << text;
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// The installer's uv step runs the service's own executable with "-m pip install ...":
// run by the console, that is the pip front end, not a second service beside the first.
TEST_F(ConsoleEntry, EngineSetupsUvStepRunsThePipFrontEnd) {
  if (service_target().windows()) GTEST_SKIP() << "the stand-in git and python3 are shell scripts";
  // Stand-ins on the search path: git (only looked for), and a python3 whose pip prints
  // what it was given and puts a uv into the prefix, a uv that fails the next step.
  const std::filesystem::path programs = data.root() / "programs";
  write_script(programs / "git", "exit 0\n");
  // The echo comes before the loop because shift uses up the arguments. When "--prefix DIR"
  // reaches the front, $1 is the option and $2 is DIR, which is kept. The single quotes around
  // printf's text leave $* unexpanded, so the uv it writes prints its own arguments when run, then
  // exits with 7.
  write_script(programs / "python3",
               "echo \"pip: $*\"\n"
               "while [ $# -gt 0 ]; do [ \"$1\" = --prefix ] && prefix=\"$2\"; shift; done\n"
               "mkdir -p \"$prefix/bin\"\n"
               "printf '#!/bin/sh\\necho \"uv: $*\"\\nexit 7\\n' > \"$prefix/bin/uv\"\n"
               "chmod +x \"$prefix/bin/uv\"\n");
  data.write_config(Json{{"port", port},
                         {"pip_index", "http://127.0.0.1:9/simple"},
                         {"hy_mt_port", free_port()},
                         {"fish_engine_port", free_port()}});
  const std::optional<std::string> saved_path = platform::env("PATH");
  ::setenv("PATH", (programs.string() + ":/usr/bin:/bin").c_str(), 1);
  ChildProcess console(console_exe, {}, std::nullopt);
  if (saved_path) ::setenv("PATH", saved_path->c_str(), 1);
  ASSERT_TRUE(eventually([&] { return answers_health(port); }, kProcessDeadline));

  EXPECT_EQ(http_request(port, "POST", "/engines/hy-mt/setup").body, R"({"ok":true,"status":"installing"})");
  // Takes the first engine listed, so the test relies on hy-mt leading the list.
  const auto status = [&] { return http_request(port, "GET", "/engines/status").json()["engines"][0]; };
  // The setup request answers while the work still runs, so the outcome is polled. Failure is the
  // wanted end here, brought about by uv's exit code 7.
  ASSERT_TRUE(eventually([&] { return status()["status"] == "failed"; }, kProcessDeadline)) << status();
  const Json lines = http_request(port, "GET", "/engines/hy-mt/progress?limit=0").json()["lines"];
  const std::string folder = std::filesystem::path(console_exe).parent_path().string();
  const auto has_line = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), Json(line)) != lines.end();
  };
  EXPECT_TRUE(has_line("  $ \"" + console_exe + "\" -m pip install -q uv -i http://127.0.0.1:9/simple")) << lines;
  EXPECT_TRUE(has_line("  pip: -m pip install -q uv -i http://127.0.0.1:9/simple --prefix " + folder +
                       " --no-warn-script-location"))
      << lines;
  EXPECT_TRUE(has_line("✓ 安装 uv（Python 环境管理） 完成")) << lines;
  // The next step finds uv where the front end put it.
  EXPECT_TRUE(has_line("✗ 失败: 创建 Python 3.11 虚拟环境（缺则自动下载） 失败（退出码 7）")) << lines;
  // dump() escapes quotes, so a quote inside a line shows up as a backslash and a quote, which is
  // what the literal spells.
  EXPECT_NE(lines.dump().find(folder + "/bin/uv\\\" venv --python 3.11"), std::string::npos) << lines;

  EXPECT_TRUE(answers_health(port));
  EXPECT_EQ(service_log().find("服务启动失败"), std::string::npos) << service_log();
  const std::string banner = "Kelunda Ostrelo 本地服务 v0.1.0";
  const std::string log = service_log();
  // The first and the last occurrence coincide when the banner was logged once.
  EXPECT_EQ(log.find(banner), log.rfind(banner)) << "one service started, not two";
}

TEST_F(ConsoleEntry, StopsInOrderOnInterrupt) {
  if (service_target().windows()) GTEST_SKIP() << "no interrupt signal to send on Windows";
  ChildProcess console(console_exe, {}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return answers_health(port); }, kProcessDeadline));
  console.send_signal(SIGINT);
  const auto result = console.finish(kProcessDeadline);
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(ConsoleEntry, ATakenPortEndsTheRunWithAnError) {
  ChildProcess first(console_exe, {}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return answers_health(port); }, kProcessDeadline));
  TempDataDir other;  // the second instance keeps its files apart, on the same port
  other.write_config(Json{{"port", port}});
  const auto second = run_child(console_exe, {}, std::nullopt, kProcessDeadline);
  EXPECT_TRUE(second.exited) << "a console that is not its own does not wait for Enter";
  EXPECT_EQ(second.exit_code, 1);
  const std::string port_text = std::to_string(port);
  EXPECT_NE(second.err.find("| ERROR    | main - 端口 " + port_text + " 上已有另一个 Ostrelo 服务在运行 "
                            "(another Ostrelo service already runs on port " + port_text + ")"),
            std::string::npos)
      << second.err;
  // The user's word for it, without a failure's trace.
  EXPECT_EQ(second.err.find("Traceback"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("服务启动失败"), std::string::npos) << second.err;
  // The first service must come through the second one's failed start still serving.
  EXPECT_TRUE(answers_health(port));
}

TEST_F(ConsoleEntry, StopsCleanlyWhileTwentySlowSynthesesRun) {
  if (service_target().windows()) GTEST_SKIP() << "no termination signal to send on Windows";
  FakeVoiceService voice;
  // Slow enough for all twenty requests to be open together when the signal is sent.
  voice.set_default_answer(VoiceAnswer::slow(std::chrono::seconds(20)));
  data.write_config(Json{{"port", port}, {"edge_tts_endpoint", voice.endpoint()}});
  ChildProcess console(console_exe, {}, std::nullopt);
  ASSERT_TRUE(eventually([&] { return answers_health(port); }, kProcessDeadline));
  constexpr int kInFlight = 20;
  std::vector<std::thread> clients;
  for (int i = 0; i < kInFlight; ++i) {
    clients.emplace_back([this, i] {
      // An exception leaving a thread's function would end the whole test program through
      // std::terminate.
      try {
        http_request(port, "POST", "/api/v1/tts", R"({"text": "line )" + std::to_string(i) + "\"}",
                     {}, kProcessDeadline);
      } catch (const std::exception&) {
        // The service stops under the request: no answer is what is expected.
      }
    });
  }
  // Kept in a variable and asserted only after the joins: a failed ASSERT returns from the test,
  // and destroying a joinable std::thread calls std::terminate.
  const bool all_in_flight =
      eventually([&] { return voice.open_connections() == kInFlight; }, kProcessDeadline);
  console.send_signal(SIGTERM);
  const auto result = console.finish(kProcessDeadline);
  for (auto& client : clients) client.join();
  ASSERT_TRUE(all_in_flight);
  EXPECT_TRUE(result.exited);
  // Shows at most the last 3000 characters: output of 5000 is cut at 2000, a shorter one is shown
  // whole.
  EXPECT_EQ(result.exit_code, 0) << result.err.substr(result.err.size() > 3000 ? result.err.size() - 3000 : 0);
  // This and the next check look for the wording of AddressSanitizer and
  // UndefinedBehaviorSanitizer reports, which go to standard error.
  EXPECT_EQ(result.err.find("AddressSanitizer"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace ostrelo
