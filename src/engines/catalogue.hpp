// The catalogue of the optional local engines: what each is, where its server listens,
// how an installation is recognised and where its parts come from. The catalogue
// depends on the platform, which is passed in, so every platform's catalogue can be
// looked at anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "platform/platform.hpp"

namespace ostrelo::engines {

struct EngineDef {
  std::string id;
  std::string name;  // shown to the user
  std::uint16_t port = 0;  // of the engine's server on 127.0.0.1
  std::string health_path;
  // Folders where a copy the user installed himself may stand, tried in order.
  std::vector<std::filesystem::path> candidate_dirs;
  // The file, relative to the managed folder ("/" separated), whose presence means that
  // the engine is installed; empty: the folder itself.
  std::string installed_marker;
  std::string repo_url;  // Git address of the source repository
  std::string repo_ref;  // branch or release tag there
  // The runtime archive among the release's assets, by its name there.
  std::optional<std::string> llamacpp_asset;
  std::string model_repo;  // model repository id on the model hub
  std::optional<std::string> model_file;  // whose presence in model_dir means the model is there
  std::string model_dir;  // relative to the engine folder ("/" separated)
  std::string python_ver;  // of the engine's virtual environment
  std::chrono::seconds start_timeout{0};  // for the first healthy answer after a start
  std::optional<std::string> start_file;  // start script, relative to the engine folder
};

inline constexpr std::string_view kHyMt = "hy-mt";
inline constexpr std::string_view kFish = "fish";
inline constexpr std::uint16_t kDefaultHyMtPort = 8791;
inline constexpr std::uint16_t kDefaultFishPort = 8765;

// "hy-mt", then "fish"; nothing on macOS. The ports come from hy_mt_port and
// fish_engine_port as they are now.
std::vector<EngineDef> engine_defs(platform::Os os, const Config& config);

// The virtual environment of an engine folder, and its interpreter.
std::filesystem::path venv_dir(const std::filesystem::path& engine_dir);
std::filesystem::path venv_python(platform::Os os, const std::filesystem::path& engine_dir);

}  // namespace ostrelo::engines
