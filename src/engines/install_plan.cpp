#include "engines/install_plan.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/json_text.hpp"

namespace ostrelo::engines {
namespace {

using platform::Os;

std::string utf8(const std::filesystem::path& path) { return platform::path_to_utf8(path); }

bool is_address_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._~:/@+=,-").find(c) != std::string_view::npos;
}

// An http:// or https:// address with nothing but letters, digits and ._~:/@+=,- after
// the scheme: no blank, quote, "%", "$", "&", ";" or other character that a shell,
// the command interpreter or a Python string would read as its own.
bool is_plain_address(std::string_view text) {
  // Receives what follows the scheme, so the character check covers the rest of the address.
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return false;
  }
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), is_address_character);
}

// Takes the raw JSON value rather than a string, so that a number or an object of the wrong type
// can be shown in the message too.
[[noreturn]] void refuse_address(std::string_view key, const Json& value) {
  throw std::runtime_error("配置项 " + std::string(key) +
                           " 不是可用的地址（须以 http:// 或 https:// 开头，且不含空格、引号、% 等特殊字符）: " +
                           json_text::dump_compact(value));
}

// A missing, null, false or empty value leaves a setting at its default.
bool means_unset(const Json& value) {
  // The number 0, true and an empty array do not count as unset; they go on to the type check and
  // are refused there.
  return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
         (value.is_string() && value.get_ref<const std::string&>().empty());
}

// The text of a setting, or the default when it is unset.
std::string address_setting(const Config* config, std::string_view key, std::string_view fallback) {
  const Json value = config != nullptr ? config->get(key) : Json(nullptr);
  if (means_unset(value)) return std::string(fallback);
  // The type test comes first because get_ref throws its own exception on a value that is not a
  // string. The fallback has already been returned unchecked by this point.
  if (!value.is_string() || !is_plain_address(value.get_ref<const std::string&>())) refuse_address(key, value);
  return value.get<std::string>();
}

std::string quoted(Os os, const std::filesystem::path& path) { return shell_quoted(os, utf8(path)); }

// A relative model_dir stays below `dir`; an absolute one would replace it, as path's "/" operator
// does.
std::filesystem::path model_target(const std::filesystem::path& dir, const EngineDef& def) {
  return dir / platform::path_from_utf8(def.model_dir);
}

// `"{py}" "{script}" {model_repo} "{model_target}"` in the engine folder `dir`.
std::string download_command(Os os, const EngineDef& def, const std::filesystem::path& dir, std::string_view script) {
  // model_repo goes in unquoted, so a catalogue entry must keep it free of blanks and shell
  // characters. The scripts read it as sys.argv[1] and the target folder as sys.argv[2], so this
  // order must match theirs.
  return quoted(os, venv_python(os, dir)) + " " + quoted(os, dir / platform::path_from_utf8(script)) + " " +
         def.model_repo + " " + quoted(os, model_target(dir, def));
}

// Ends in a blank so that callers can append packages and options directly. The -p option points
// uv at the engine's own environment instead of another Python.
std::string uv_pip_install(Os os, const InstallPaths& paths) {
  return quoted(os, paths.uv) + " pip install -p " + quoted(os, venv_python(os, paths.target)) + " ";
}

// The archive's path in a PowerShell text in single quotes, which doubles a quote.
std::string powershell_quoted(Os os, const std::filesystem::path& path) {
  std::string text;
  for (const char c : utf8(path)) {
    text += c;
    // A folder named it's becomes 'it''s', which PowerShell reads back as it's.
    if (c == '\'') text += '\'';
  }
  // The command interpreter reads the whole command first: the same refusals apply.
  shell_quoted(os, text);
  return "'" + text + "'";
}

// Where the runtime archive is saved in the engine folder, named as what it is: a zip on
// Windows, a gzip tar elsewhere.
std::filesystem::path runtime_archive_path(Os os, const std::filesystem::path& target) {
  return target / (os == Os::windows ? "llamacpp.zip" : "llamacpp.tar.gz");
}

Step runtime_extract_step(Os os, const InstallPaths& paths, const std::filesystem::path& archive) {
  const std::string description = "解压 llama.cpp 运行时";
  if (os == Os::windows) {
    return {"powershell -NoProfile -Command \"Expand-Archive -LiteralPath " + powershell_quoted(os, archive) +
                " -DestinationPath " + powershell_quoted(os, paths.target) + " -Force\"",
            description,
            {}};
  }
  // The Linux archive keeps its files under one top folder ("llama-{tag}"); without it
  // they land straight in the engine folder, where the start looks for llama-server.
  return {"tar -xzf " + quoted(os, archive) + " -C " + quoted(os, paths.target) + " --strip-components=1",
          description,
          {}};
}

std::vector<Step> hy_mt_steps(Os os, const EngineDef& def, const InstallPaths& paths, const InstallSettings& settings) {
  const auto archive = runtime_archive_path(os, paths.target);
  return {
      {"curl -L --fail --retry 2 -o " + quoted(os, archive) + " " + shell_quoted(os, runtime_archive_url(def)),
       "下载 llama.cpp 运行时（约 30MB）",
       {}},
      runtime_extract_step(os, paths, archive),
      {uv_pip_install(os, paths) + "modelscope -i " + settings.pip_index, "安装 modelscope（模型下载器）", {}},
      {download_command(os, def, paths.target, kModelScopeScript),
       "下载翻译模型 " + def.model_repo + "（Q8_0 约 2GB）",
       {}},
  };
}

std::vector<Step> fish_steps(Os os, const EngineDef& def, const InstallPaths& paths, const InstallSettings& settings,
                             bool nvidia_gpu) {
  // Both variants pin the same versions; the choice below changes just the package index, the CUDA
  // one or the ordinary one.
  const std::string torch = uv_pip_install(os, paths) + "torch==2.4.1 torchaudio==2.4.1 ";
  Step pytorch =
      nvidia_gpu
          ? Step{torch + "--index-url " + settings.torch_cuda_index,
                 "安装 PyTorch CUDA 版（GPU 实时合成，约 2.5GB）",
                 {}}
          : Step{torch + "-i " + settings.pip_index, "安装 PyTorch CPU 版（约 200MB；未检测到 NVIDIA 显卡）", {}};
  // The editable install (-e) reads the project from the engine folder, so the repository has to
  // be there already. The download comes last because its script imports huggingface_hub from this
  // environment.
  return {
      std::move(pytorch),
      {uv_pip_install(os, paths) + "-e " + quoted(os, paths.target) + " -i " + settings.pip_index,
       "安装 Fish Speech 依赖",
       {}},
      {download_command(os, def, paths.target, kHuggingFaceScript), "下载模型 " + def.model_repo + "（约 2GB）", {}},
  };
}

}  // namespace

InstallSettings read_install_settings(const Config* config) {
  InstallSettings settings;
  settings.pip_index = address_setting(config, "pip_index", kDefaultPipIndex);
  settings.torch_cuda_index = address_setting(config, "torch_cuda_index", kDefaultTorchCudaIndex);
  settings.python_build_standalone_url =
      address_setting(config, "python_build_standalone_url", kDefaultPythonBuildStandaloneUrl);
  settings.hf_endpoint = address_setting(config, "hf_endpoint", kDefaultHfEndpoint);
  settings.git_home_url = address_setting(config, "git_home_url", kDefaultGitHomeUrl);
  // The mirror has its own reader because it is joined directly in front of another address and
  // needs exactly one closing slash.
  settings.mirror_prefix = mirror_prefix(config != nullptr ? config->get("github_mirror") : Json(nullptr));
  return settings;
}

std::string mirror_prefix(const Json& github_mirror) {
  std::string text(kDefaultGithubMirror);
  if (!means_unset(github_mirror)) {
    if (!github_mirror.is_string()) refuse_address("github_mirror", github_mirror);
    text = github_mirror.get<std::string>();
  }
  while (text.ends_with('/')) text.pop_back();
  text += '/';
  if (!is_plain_address(text)) refuse_address("github_mirror", github_mirror);
  return text;
}

std::string shell_quoted(Os os, std::string_view text) {
  std::string out = "\"";
  if (os == Os::windows) {
    if (text.find_first_of("\"%\r\n") != std::string_view::npos) {
      throw std::runtime_error("路径或地址中含有不能放入命令行的字符（\"、% 或换行）: " + std::string(text));
    }
    out += text;
  } else {
    for (const char c : text) {
      // On POSIX, a$b comes out as "a\$b". Bytes of multi-byte UTF-8 characters cannot equal these
      // four ASCII characters, so such text passes through unchanged.
      if (c == '\\' || c == '$' || c == '`' || c == '"') out += '\\';
      out += c;
    }
  }
  out += '"';
  return out;
}

std::filesystem::path service_uv(Os os, const std::filesystem::path& executable) {
  const auto folder = executable.parent_path();
  std::error_code ignored;
  if (os == Os::windows) {
    const auto scripts = folder / "Scripts" / "uv.exe";
    if (std::filesystem::exists(scripts, ignored)) return scripts;
    if (std::filesystem::exists(folder / "uv.exe", ignored)) return folder / "uv.exe";
    // With neither file present, the path in Scripts is still returned, so on Windows the caller
    // must not take the result as proof that uv exists.
    return scripts;
  }
  const auto bin = folder / "bin" / "uv";
  if (std::filesystem::exists(bin, ignored)) return bin;
  return "uv";
}

// Runs pip through the service executable, which therefore has to accept Python's -m option; uv
// itself may not exist yet.
Step uv_install_step(Os os, const InstallPaths& paths, const InstallSettings& settings) {
  return {quoted(os, paths.exe) + " -m pip install -q uv -i " + settings.pip_index, "安装 uv（Python 环境管理）", {}};
}

Step venv_step(Os os, const EngineDef& def, const InstallPaths& paths, const InstallSettings& settings) {
  // The mirror prefix ends in "/", so the full download address can follow it directly. It travels
  // as an environment variable, which uv reads when it has to fetch a Python.
  return {quoted(os, paths.uv) + " venv --python " + def.python_ver + " " + quoted(os, venv_dir(paths.target)),
          "创建 Python " + def.python_ver + " 虚拟环境（缺则自动下载）",
          {{"UV_PYTHON_INSTALL_MIRROR", settings.mirror_prefix + settings.python_build_standalone_url}}};
}

Step clone_step(Os os, const EngineDef& def, const std::filesystem::path& target, std::string_view tag,
                std::string_view url) {
  // An empty repo_ref clones the default branch. --branch accepts a tag as well as a branch name.
  const std::string branch = def.repo_ref.empty() ? "" : "--branch " + def.repo_ref + " ";
  // The description shows the repository's own address even when `url` is a mirror; `tag` tells
  // the two apart.
  return {"git clone --depth 1 " + branch + shell_quoted(os, url) + " " + quoted(os, target),
          "克隆仓库（" + std::string(tag) + "）" + def.repo_url,
          {}};
}

std::vector<Step> own_steps(Os os, const EngineDef& def, const InstallPaths& paths, const InstallSettings& settings,
                            bool nvidia_gpu) {
  // The same test on the id picks the script in own_download_script; the two must agree, or a step
  // would run a script that was not written.
  if (def.id == kHyMt) return hy_mt_steps(os, def, paths, settings);
  return fish_steps(os, def, paths, settings, nvidia_gpu);
}

Step model_download_step(Os os, const EngineDef& def, const std::filesystem::path& engine_dir) {
  // Uses the ModelScope script for every engine, so that script and the modelscope package must be
  // present in engine_dir and its environment.
  return {download_command(os, def, engine_dir, kModelScopeScript), "下载翻译模型 " + def.model_repo, {}};
}

// The label is pasted into a Python string literal without escaping, so it must not hold a double
// quote, a backslash or a line break.
std::string model_scope_script(std::string_view label) {
  return "import sys\n"
         "\n"
         "from modelscope import snapshot_download\n"
         "\n"
         "path = snapshot_download(sys.argv[1], local_dir=sys.argv[2])\n"
         "print(\"" +
         std::string(label) + "\", path)\n";
}

// setdefault keeps an HF_ENDPOINT that the environment already holds; the configured endpoint
// applies when there is none.
std::string hugging_face_script(std::string_view endpoint) {
  // The endpoint must be set before the package is imported, which reads it then.
  return "import os\n"
         "import sys\n"
         "\n"
         "os.environ.setdefault(\"HF_ENDPOINT\", \"" +
         std::string(endpoint) +
         "\")\n"
         "\n"
         "from huggingface_hub import snapshot_download\n"
         "\n"
         "path = snapshot_download(repo_id=sys.argv[1], local_dir=sys.argv[2])\n"
         "print(\"model downloaded to\", path)\n";
}

std::string_view own_download_script(const EngineDef& def) {
  return def.id == kHyMt ? kModelScopeScript : kHuggingFaceScript;
}

std::string runtime_archive_url(const EngineDef& def) {
  std::string repo = def.repo_url;
  // Cuts the four characters of ".git", so "x/llama.cpp.git" with ref "b1" and asset "a.zip" gives
  // "x/llama.cpp/releases/download/b1/a.zip".
  if (repo.ends_with(".git")) repo.resize(repo.size() - 4);
  return repo + "/releases/download/" + def.repo_ref + "/" + def.llamacpp_asset.value_or("");
}

}  // namespace ostrelo::engines
