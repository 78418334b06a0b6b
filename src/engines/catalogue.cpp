#include "engines/catalogue.hpp"

#include "core/port_setting.hpp"

namespace ostrelo::engines {
namespace {

EngineDef hy_mt(platform::Os os, const Config& config) {
  EngineDef def;
  def.id = kHyMt;
  def.name = "本地翻译 Hy-MT";
  def.port = port_setting(config, "hy_mt_port", kDefaultHyMtPort);
  def.health_path = "/health";
  // The server program is named as the platform names programs, and it is the file
  // the server is started from.
  def.installed_marker = os == platform::Os::windows ? "llama-server.exe" : "llama-server";
  def.repo_url = "https://github.com/ggml-org/llama.cpp.git";
  def.repo_ref = "b11057";
  // The CPU build of the same release for the platform, as the release names it: the
  // Windows x64 zip, else the Linux x64 gzip tar.
  def.llamacpp_asset = os == platform::Os::windows ? "llama-b11057-bin-win-cpu-x64.zip"
                                                   : "llama-b11057-bin-ubuntu-x64.tar.gz";
  def.model_repo = "tencent/Hy-MT2-1.8B-GGUF";
  def.model_file = "Hy-MT2-1.8B-Q8_0.gguf";
  def.model_dir = "models";
  def.python_ver = "3.11";
  def.start_timeout = std::chrono::seconds(300);
  return def;
}

// llamacpp_asset, model_file and start_file stay empty here, so readers of those fields must test
// them first.
EngineDef fish(const Config& config) {
  EngineDef def;
  def.id = kFish;
  def.name = "Fish Speech";
  def.port = port_setting(config, "fish_engine_port", kDefaultFishPort);
  def.health_path = "/v1/health";
  def.installed_marker = "tools/api_server.py";
  def.repo_url = "https://github.com/fishaudio/fish-speech.git";
  def.repo_ref = "v1.5.1";
  def.model_repo = "fishaudio/fish-speech-1.5";
  def.model_dir = "checkpoints/fish-speech-1.5";
  def.python_ver = "3.10";
  def.start_timeout = std::chrono::seconds(240);
  return def;
}

}  // namespace

std::vector<EngineDef> engine_defs(platform::Os os, const Config& config) {
  // Returns before any port is read, so a bad port setting causes no warning on macOS.
  if (os == platform::Os::macos) return {};
  return {hy_mt(os, config), fish(config)};
}

std::filesystem::path venv_dir(const std::filesystem::path& engine_dir) { return engine_dir / ".venv"; }

// Python lays out virtual environments differently on Windows. The path is only composed; nothing
// checks that it exists.
std::filesystem::path venv_python(platform::Os os, const std::filesystem::path& engine_dir) {
  if (os == platform::Os::windows) return venv_dir(engine_dir) / "Scripts" / "python.exe";
  return venv_dir(engine_dir) / "bin" / "python";
}

}  // namespace ostrelo::engines
