/*
 * Pins the exact commands, descriptions and environment that the install plan builds for the hy-mt
 * and fish engines on Windows and other systems, along with the address settings and the path
 * quoting these commands depend on. The fixture supplies default settings and made-up paths; tests
 * hand them with an engine definition to the step builders and compare the resulting strings, so
 * the steps themselves are not run. The search for the uv program is checked against empty files
 * in a temporary folder.
 */
#include "engines/install_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace ostrelo::engines {
namespace {

namespace fs = std::filesystem;
using platform::Os;
using testing::HasSubstr;
using testing::ThrowsMessage;

// Members are constructed in the order written and destroyed in reverse, so config lives wholly
// within the lifetime of the temporary data folder.
class InstallPlan : public testing::Test {
 protected:
  testing_support::TempDataDir data;
  Config config;
  // Read without a configuration, so these are the built-in defaults that the expected commands
  // spell out.
  InstallSettings settings = read_install_settings(nullptr);
  // The service program, the uv program and the engine's folder, in that order. The service
  // program doubles as the Python that runs pip.
  InstallPaths paths{"/opt/Ostrelo/OstreloService", "/opt/Ostrelo/bin/uv", "/data/engines/hy-mt"};

  // Returns a copy, so a test may change it, as the clone test does when it clears repo_ref. An
  // unknown id throws, which gtest reports as a failure of that test alone.
  EngineDef def(Os os, std::string_view id) {
    for (auto& def : engine_defs(os, config)) {
      if (def.id == id) return def;
    }
    throw std::logic_error("no such engine");
  }
  // Keeps the order of the steps, so comparing the result with a vector checks their sequence and
  // number as well as their text.
  static std::vector<std::string> commands(const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const auto& step : steps) out.push_back(step.command);
    return out;
  }
  static std::vector<std::string> descriptions(const std::vector<Step>& steps) {
    std::vector<std::string> out;
    for (const auto& step : steps) out.push_back(step.description);
    return out;
  }
};

TEST_F(InstallPlan, TheDefaultAddresses) {
  EXPECT_EQ(settings.pip_index, "https://pypi.tuna.tsinghua.edu.cn/simple");
  EXPECT_EQ(settings.torch_cuda_index, "https://download.pytorch.org/whl/cu121");
  EXPECT_EQ(settings.python_build_standalone_url,
            "https://github.com/astral-sh/python-build-standalone/releases/download");
  EXPECT_EQ(settings.hf_endpoint, "https://hf-mirror.com");
  EXPECT_EQ(settings.git_home_url, "https://git-scm.com");
  EXPECT_EQ(settings.mirror_prefix, "https://ghfast.top/");
  // A configuration that leaves them out, empty or null gives the same.
  config.set("pip_index", "");
  config.set("torch_cuda_index", nullptr);
  EXPECT_EQ(read_install_settings(&config).pip_index, settings.pip_index);
  EXPECT_EQ(read_install_settings(&config).torch_cuda_index, settings.torch_cuda_index);
  // Plain http, a port, a plus sign and a closing slash are all accepted, and the address is kept
  // exactly as written.
  config.set("pip_index", "http://127.0.0.1:3141/root/pypi/+simple/");
  EXPECT_EQ(read_install_settings(&config).pip_index, "http://127.0.0.1:3141/root/pypi/+simple/");
}

// The value is Json and not a string so that rows can also set a number or a boolean.
struct RefusedCase {
  const char* name;
  const char* key;
  Json value;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// InstallPlan already derives from testing::Test, so the parameter is added through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RefusedSetting : public InstallPlan, public testing::WithParamInterface<RefusedCase> {};

// Each of these would run a command of its own, or break the quoting, in a step.
TEST_P(RefusedSetting, AnAddressThatAShellWouldReadIsRefused) {
  config.set(GetParam().key, GetParam().value);
  // The message has to name the key that was set, so a refusal of some other setting does not
  // pass.
  EXPECT_THAT([&] { read_install_settings(&config); },
              ThrowsMessage<std::runtime_error>(HasSubstr(std::string("配置项 ") + GetParam().key)));
}

// The hf_endpoint row holds a quote and a line break because that address is written into a Python
// script, where they would end the string literal. The last row uses true and not false, because
// mirror_prefix takes false as not set and gives the default.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedSetting,
    testing::Values(RefusedCase{"command_separator", "pip_index", "https://x.org/simple; rm -rf ~"},
                    RefusedCase{"ampersand", "torch_cuda_index", "https://x.org/whl&calc"},
                    RefusedCase{"command_substitution", "pip_index", "https://$(id).org/simple"},
                    RefusedCase{"blank", "pip_index", "https://x.org/a b"},
                    RefusedCase{"percent", "pip_index", "https://x.org/%PATH%"},
                    RefusedCase{"quote_in_script", "hf_endpoint", "https://x.org\")\nimport os"},
                    RefusedCase{"quote_in_mirror", "github_mirror", "https://x.org/\" \"--upload-pack=touch"},
                    RefusedCase{"other_scheme", "python_build_standalone_url", "file:///etc"},
                    RefusedCase{"not_text", "pip_index", 5}, RefusedCase{"mirror_not_text", "github_mirror", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Three closing slashes, or none, become one, because a complete repository or download address is
// appended directly to the prefix.
TEST_F(InstallPlan, TheMirrorPrefixEndsInOneSlash) {
  EXPECT_EQ(mirror_prefix("https://mirror.example/gh///"), "https://mirror.example/gh/");
  EXPECT_EQ(mirror_prefix("https://mirror.example"), "https://mirror.example/");
  EXPECT_EQ(mirror_prefix(""), "https://ghfast.top/");
  EXPECT_EQ(mirror_prefix(nullptr), "https://ghfast.top/");
  EXPECT_EQ(mirror_prefix(false), "https://ghfast.top/");
}

// Inside double quotes a POSIX shell still acts on the dollar sign, backtick, double quote and
// backslash, so each gets a backslash in front: $(id) becomes \$(id). For Windows the backslashes,
// apostrophe and ampersand stay as they are between the quotes.
TEST_F(InstallPlan, PathsAreQuotedForTheShell) {
  EXPECT_EQ(shell_quoted(Os::other, "/home/a b/x"), "\"/home/a b/x\"");
  EXPECT_EQ(shell_quoted(Os::other, "/home/$(id)/`x`/\"q\"/\\"), "\"/home/\\$(id)/\\`x\\`/\\\"q\\\"/\\\\\"");
  EXPECT_EQ(shell_quoted(Os::windows, "C:\\Users\\O'Brien & Co\\x"), "\"C:\\Users\\O'Brien & Co\\x\"");
  // The Windows command shell expands %NAME% even between double quotes, and a quote or line break
  // would end the argument early. Such paths are refused with an exception rather than escaped.
  for (const char* text : {"C:\\Users\\%USERNAME%", "C:\\a\"b", "C:\\a\nb"}) {
    EXPECT_THROW(shell_quoted(Os::windows, text), std::runtime_error) << text;
  }
}

TEST_F(InstallPlan, TheCommonStepsAsTheyAreRun) {
  const Step uv = uv_install_step(Os::other, paths, settings);
  EXPECT_EQ(uv.description, "安装 uv（Python 环境管理）");
  EXPECT_EQ(uv.command,
            "\"/opt/Ostrelo/OstreloService\" -m pip install -q uv -i https://pypi.tuna.tsinghua.edu.cn/simple");

  const Step venv = venv_step(Os::other, def(Os::other, "hy-mt"), paths, settings);
  EXPECT_EQ(venv.description, "创建 Python 3.11 虚拟环境（缺则自动下载）");
  EXPECT_EQ(venv.command, "\"/opt/Ostrelo/bin/uv\" venv --python 3.11 \"/data/engines/hy-mt/.venv\"");
  // uv takes the address for Python downloads from its environment and not from the command. The
  // value is the mirror prefix followed by the complete release address.
  EXPECT_EQ(venv.extra_env,
            (std::vector<std::pair<std::string, std::string>>{
                {"UV_PYTHON_INSTALL_MIRROR",
                 "https://ghfast.top/https://github.com/astral-sh/python-build-standalone/releases/download"}}));

  const EngineDef fish = def(Os::other, "fish");
  // The address to clone from is passed in separately: the description shows the engine's own
  // repo_url, while the command uses the mirrored address.
  const Step mirror = clone_step(Os::other, fish, "/data/engines/fish", "镜像", "https://m.example/" + fish.repo_url);
  EXPECT_EQ(mirror.description, "克隆仓库（镜像）https://github.com/fishaudio/fish-speech.git");
  EXPECT_EQ(mirror.command,
            "git clone --depth 1 --branch v1.5.1 \"https://m.example/https://github.com/fishaudio/fish-speech.git\" "
            "\"/data/engines/fish\"");
  // With an empty repo_ref the --branch option is left out as a whole, so git takes the
  // repository's default branch.
  EngineDef no_ref = fish;
  no_ref.repo_ref.clear();
  EXPECT_EQ(clone_step(Os::other, no_ref, "/t", "直连", "https://g/r.git").command,
            "git clone --depth 1 \"https://g/r.git\" \"/t\"");
}

// The system is an argument, so the plans for both are checked in one run. It decides the archive,
// the tool that unpacks it and where the environment keeps its Python: Scripts/python.exe here,
// bin/python in the plans for other systems.
TEST_F(InstallPlan, HyMtStepsOnWindowsAndLinux) {
  const std::string py_windows = "/data/engines/hy-mt/.venv/Scripts/python.exe";
  EXPECT_EQ(
      commands(own_steps(Os::windows, def(Os::windows, "hy-mt"), paths, settings, false)),
      (std::vector<std::string>{
          "curl -L --fail --retry 2 -o \"/data/engines/hy-mt/llamacpp.zip\" "
          "\"https://github.com/ggml-org/llama.cpp/releases/download/b11057/llama-b11057-bin-win-cpu-x64.zip\"",
          "powershell -NoProfile -Command \"Expand-Archive -LiteralPath '/data/engines/hy-mt/llamacpp.zip' "
          "-DestinationPath '/data/engines/hy-mt' -Force\"",
          "\"/opt/Ostrelo/bin/uv\" pip install -p \"" + py_windows +
              "\" modelscope -i https://pypi.tuna.tsinghua.edu.cn/simple",
          "\"" + py_windows +
              "\" \"/data/engines/hy-mt/_ms_download.py\" tencent/Hy-MT2-1.8B-GGUF \"/data/engines/hy-mt/models\""}));
  // The descriptions are compared in full, but of the commands just the download and the
  // unpacking, where zip and PowerShell give way to tar.gz and tar.
  const auto linux_steps = own_steps(Os::other, def(Os::other, "hy-mt"), paths, settings, false);
  EXPECT_EQ(descriptions(linux_steps),
            (std::vector<std::string>{"下载 llama.cpp 运行时（约 30MB）", "解压 llama.cpp 运行时",
                                      "安装 modelscope（模型下载器）",
                                      "下载翻译模型 tencent/Hy-MT2-1.8B-GGUF（Q8_0 约 2GB）"}));
  EXPECT_EQ(linux_steps[0].command,
            "curl -L --fail --retry 2 -o \"/data/engines/hy-mt/llamacpp.tar.gz\" "
            "\"https://github.com/ggml-org/llama.cpp/releases/download/b11057/llama-b11057-bin-ubuntu-x64.tar.gz\"");
  // The archive's files are under one top folder, which is left out.
  EXPECT_EQ(linux_steps[1].command,
            "tar -xzf \"/data/engines/hy-mt/llamacpp.tar.gz\" -C \"/data/engines/hy-mt\" --strip-components=1");

  // A quote in a Windows path is doubled inside PowerShell's single quotes.
  InstallPaths apostrophe = paths;
  apostrophe.target = "C:/Users/O'Brien/engines/hy-mt";
  // This differs from shell_quoted, which leaves an apostrophe alone: here the path stands in
  // single quotes within the double-quoted PowerShell command. Index 1 is the unpacking step.
  EXPECT_THAT(own_steps(Os::windows, def(Os::windows, "hy-mt"), apostrophe, settings, false)[1].command,
              HasSubstr("-LiteralPath 'C:/Users/O''Brien/engines/hy-mt/llamacpp.zip' "
                        "-DestinationPath 'C:/Users/O''Brien/engines/hy-mt' -Force"));
}

TEST_F(InstallPlan, FishStepsWithAndWithoutAGpu) {
  InstallPaths fish_paths = paths;
  fish_paths.target = "/data/engines/fish";
  const EngineDef fish = def(Os::other, "fish");
  const std::string uv_pip = "\"/opt/Ostrelo/bin/uv\" pip install -p \"/data/engines/fish/.venv/bin/python\" ";
  // The last argument tells whether an NVIDIA card was found. Without one, torch comes from the
  // same pip index as the other packages.
  const auto cpu = own_steps(Os::other, fish, fish_paths, settings, false);
  EXPECT_EQ(descriptions(cpu),
            (std::vector<std::string>{"安装 PyTorch CPU 版（约 200MB；未检测到 NVIDIA 显卡）", "安装 Fish Speech 依赖",
                                      "下载模型 fishaudio/fish-speech-1.5（约 2GB）"}));
  EXPECT_EQ(commands(cpu), (std::vector<std::string>{
                               uv_pip + "torch==2.4.1 torchaudio==2.4.1 -i https://pypi.tuna.tsinghua.edu.cn/simple",
                               uv_pip + "-e \"/data/engines/fish\" -i https://pypi.tuna.tsinghua.edu.cn/simple",
                               "\"/data/engines/fish/.venv/bin/python\" \"/data/engines/fish/_hf_download.py\" "
                               "fishaudio/fish-speech-1.5 \"/data/engines/fish/checkpoints/fish-speech-1.5\""}));
  // With a card the torch versions stay the same, but --index-url points pip at the CUDA packages
  // instead. Only this first step is compared again.
  const auto gpu = own_steps(Os::other, fish, fish_paths, settings, true);
  EXPECT_EQ(gpu[0].description, "安装 PyTorch CUDA 版（GPU 实时合成，约 2.5GB）");
  EXPECT_EQ(gpu[0].command,
            uv_pip + "torch==2.4.1 torchaudio==2.4.1 --index-url https://download.pytorch.org/whl/cu121");
}

// The Python, the script and the models folder are all derived from the folder passed in. The
// layout has to match the one the install steps create, or the command would look for a script and
// an environment that are not there.
TEST_F(InstallPlan, TheModelCheckDownloadsIntoTheEngineFolder) {
  const Step step = model_download_step(Os::other, def(Os::other, "hy-mt"), "/own/hy-mt");
  EXPECT_EQ(step.description, "下载翻译模型 tencent/Hy-MT2-1.8B-GGUF");
  EXPECT_EQ(step.command,
            "\"/own/hy-mt/.venv/bin/python\" \"/own/hy-mt/_ms_download.py\" tencent/Hy-MT2-1.8B-GGUF "
            "\"/own/hy-mt/models\"");
}

TEST_F(InstallPlan, TheDownloadScripts) {
  // The argument becomes the text printed in front of the model's path.
  EXPECT_THAT(model_scope_script("model downloaded to"), HasSubstr("print(\"model downloaded to\", path)"));
  EXPECT_THAT(model_scope_script("downloaded to"), HasSubstr("from modelscope import snapshot_download"));
  // In Python, setdefault keeps an HF_ENDPOINT that the environment already holds, so the address
  // given here is just a fallback.
  const std::string hf = hugging_face_script("https://hf.example");
  // The endpoint is set before the package that reads it is imported.
  EXPECT_LT(hf.find("os.environ.setdefault(\"HF_ENDPOINT\", \"https://hf.example\")"),
            hf.find("from huggingface_hub import snapshot_download"));
  EXPECT_THAT(hf, HasSubstr("print(\"model downloaded to\", path)"));
}

TEST_F(InstallPlan, TheUvProgramBesideTheExecutable) {
  const fs::path folder = data.root() / "install";
  fs::create_directories(folder);
  // The executable itself is not created; the search needs its folder alone.
  const fs::path exe = folder / "OstreloService";
  // With no file in place, other systems get the bare name, left to the shell's search path, while
  // Windows gets the full path under Scripts.
  EXPECT_EQ(service_uv(Os::other, exe), "uv");
  EXPECT_EQ(service_uv(Os::windows, exe), folder / "Scripts" / "uv.exe");
  for (const fs::path& file : {folder / "bin" / "uv", folder / "uv.exe"}) {
    fs::create_directories(file.parent_path());
    // Opening the stream creates the file, and an empty one will do, since the search goes by
    // presence.
    std::ofstream(file) << "";
  }
  EXPECT_EQ(service_uv(Os::other, exe), folder / "bin" / "uv");
  EXPECT_EQ(service_uv(Os::windows, exe), folder / "uv.exe");
  fs::create_directories(folder / "Scripts");
  std::ofstream(folder / "Scripts" / "uv.exe") << "";
  // Both Windows places are filled now, and Scripts wins over the file beside the executable.
  EXPECT_EQ(service_uv(Os::windows, exe), folder / "Scripts" / "uv.exe");
}

}  // namespace
}  // namespace ostrelo::engines
