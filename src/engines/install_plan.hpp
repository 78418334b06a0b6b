// What the installer runs, as data: the download addresses from the settings, the
// command line and description of every step, and the two download scripts. Nothing
// here runs anything, so every platform's steps can be looked at anywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "engines/catalogue.hpp"
#include "platform/platform.hpp"

namespace ostrelo::engines {

// Defaults of the installer's outside addresses (settings read with get(key, default)).
inline constexpr std::string_view kDefaultPipIndex = "https://pypi.tuna.tsinghua.edu.cn/simple";
inline constexpr std::string_view kDefaultTorchCudaIndex = "https://download.pytorch.org/whl/cu121";
inline constexpr std::string_view kDefaultPythonBuildStandaloneUrl =
    "https://github.com/astral-sh/python-build-standalone/releases/download";
inline constexpr std::string_view kDefaultHfEndpoint = "https://hf-mirror.com";
inline constexpr std::string_view kDefaultGitHomeUrl = "https://git-scm.com";

// The installer's outside addresses, each checked: an http:// or https:// address made
// only of characters that no shell or script reads as its own, since they are put into
// command lines and into a download script.
struct InstallSettings {
  std::string pip_index;                    // pip_index
  std::string torch_cuda_index;             // torch_cuda_index
  std::string python_build_standalone_url;  // python_build_standalone_url
  std::string hf_endpoint;                  // hf_endpoint
  std::string git_home_url;                 // git_home_url (only shown in a message)
  std::string mirror_prefix;                // from github_mirror, ending in one "/"
};

// Reads the settings; a null config, and a missing, null, false or empty value, give
// the defaults. Throws std::runtime_error with a
// message for the user when a setting is not a usable address.
InstallSettings read_install_settings(const Config* config);

// The GitHub download proxy put in front of GitHub addresses: github_mirror's text, or
// the default for a missing, null, false or empty value, with its trailing "/" cut to one.
// Throws std::runtime_error for a value that is not a usable address.
std::string mirror_prefix(const Json& github_mirror);

// A path (or an address) in double quotes for the platform's shell: on POSIX "\", "$",
// "`" and '"' are escaped so that the shell reads the text back unchanged; on Windows,
// where the command interpreter has no escape inside quotes, a text holding '"', "%" or
// a line break is refused with std::runtime_error.
std::string shell_quoted(platform::Os os, std::string_view text);

struct Step {
  std::string command;  // run through the system's shell
  std::string description;
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// The paths and programs that the step command lines name.
struct InstallPaths {
  std::filesystem::path exe;     // the service executable
  std::filesystem::path uv;      // the uv program, or its bare name
  std::filesystem::path target;  // the managed folder of the engine
};

// Where the uv program is: in the folder of the service executable ("Scripts" / "uv.exe"
// or "uv.exe" on Windows, "bin" / "uv" elsewhere), else the bare name "uv" for the
// shell's search outside Windows.
std::filesystem::path service_uv(platform::Os os, const std::filesystem::path& executable);

Step uv_install_step(platform::Os os, const InstallPaths& paths, const InstallSettings& settings);
Step venv_step(platform::Os os, const EngineDef& def, const InstallPaths& paths, const InstallSettings& settings);
// The clone from one source ("直连" with the repository's address, "镜像" with the mirror
// prefix in front of it).
Step clone_step(platform::Os os, const EngineDef& def, const std::filesystem::path& target, std::string_view tag,
                std::string_view url);
// The engine's own steps after the environment exists. "fish" installs the CUDA build of
// PyTorch when `nvidia_gpu`.
std::vector<Step> own_steps(platform::Os os, const EngineDef& def, const InstallPaths& paths,
                            const InstallSettings& settings, bool nvidia_gpu);
// The model download of the model check, in the engine folder.
Step model_download_step(platform::Os os, const EngineDef& def, const std::filesystem::path& engine_dir);

// The download scripts, written into the engine folder before the steps that run them.
inline constexpr std::string_view kModelScopeScript = "_ms_download.py";
inline constexpr std::string_view kHuggingFaceScript = "_hf_download.py";
std::string model_scope_script(std::string_view label);
std::string hugging_face_script(std::string_view endpoint);
// The script of the engine's own steps: ModelScope for "hy-mt", Hugging Face otherwise.
std::string_view own_download_script(const EngineDef& def);

// The llama.cpp runtime archive's address: the repository without ".git", then
// "/releases/download/{ref}/{asset}".
std::string runtime_archive_url(const EngineDef& def);

}  // namespace ostrelo::engines
