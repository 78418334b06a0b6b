// Stand-ins of the programs that the engine installer and the server control run, as
// small scripts in a folder of the test (POSIX only):
//   - the service executable, whose "-m pip install -q uv ..." prints progress with
//     carriage-return redraws and blank lines;
//   - "bin/uv" beside it: "venv" makes an environment whose "bin/python" runs the
//     download scripts as a stand-in (it makes the model file) and anything else with
//     python3; "pip install" prints a line;
//   - the engine servers: "llama-server" (-m, --host, --port, -c) and "app_onnx.py"
//     (a fixed port), answering the health path and /v1/chat/completions.
// Steps can be held at a gate until the test releases them, and made to fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrelo::testing_support {

class EngineStandIns {
 public:
  // Writes every script into `folder`.
  explicit EngineStandIns(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  // The service executable stand-in ({exe}); uv is found beside it in "bin".
  std::filesystem::path executable() const { return folder_ / "OstreloService"; }

  // Gates: "uv" (the uv installation step), "pip" (every "uv pip install"), "download"
  // (the model download). A held gate stops the step there until released.
  void hold(const std::string& gate) const;
  void release(const std::string& gate) const;
  // Whether a step has arrived at the held gate.
  bool reached(const std::string& gate) const;

  // The exit code of the uv installation step (0 by default).
  void fail_uv_step(int exit_code) const;

  // A stand-in llama-server (executable) at `file`. It answers /health with the status
  // written in the file "health-status" beside it, 200 when there is none.
  static void write_llama_server(const std::filesystem::path& file);
  // A stand-in "app_onnx.py" at `file` that listens on `port` and answers /v1/health.
  static void write_app_onnx(const std::filesystem::path& file, std::uint16_t port);
  // A Git repository at `folder` with a release tag, holding "tools/api_server.py" and
  // a stand-in "app_onnx.py" on `port`: the source of "fish".
  static void make_fish_repository(const std::filesystem::path& folder, const std::string& tag, std::uint16_t port);

 private:
  std::filesystem::path folder_;
};

// Runs a command with a deadline and fails the test (throws) when it does not exit 0.
void run_command(const std::vector<std::string>& command);

// The absolute path of python3, for the scripts' first line.
std::string python3_path();

}  // namespace ostrelo::testing_support
