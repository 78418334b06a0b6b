// The pip front end of OstreloService, as the engine installer runs it, with a stand-in
// python3 on the search path that reports what it was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "child_process.hpp"
#include "platform/platform.hpp"
#include "service_processes.hpp"
#include "service_target.hpp"
#include "test_support.hpp"

namespace ostrelo {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using testing::HasSubstr;

// Runs with PATH set to `folder` alone, restored afterwards.
ChildResult run_with_path(const fs::path& folder, const std::string& program, const std::vector<std::string>& args) {
  const std::optional<std::string> saved = platform::env("PATH");
  ::setenv("PATH", folder.c_str(), 1);
  ChildResult result = run_child(program, args, std::nullopt, kProcessDeadline);
  if (saved) ::setenv("PATH", saved->c_str(), 1);
  return result;
}

class PipFrontEnd : public testing::Test {
 protected:
  TempDataDir data;
  Installation installation{data.root()};
  fs::path python_folder = data.root() / "python-bin";
};

TEST_F(PipFrontEnd, RunsPipOfThePythonOnThePathWithThePrefixOfTheExecutable) {
  if (service_target().windows()) GTEST_SKIP() << "the stand-in Python is a shell script";
  fs::create_directories(python_folder);
  const fs::path python = python_folder / "python3";
  std::ofstream(python) << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done\necho 'a warning' >&2\nexit 3\n";
  fs::permissions(python, fs::perms::owner_all);

  const ChildResult result = run_with_path(python_folder, installation.service(),
                                           {"-m", "pip", "install", "-q", "uv", "-i", "https://pypi.example/simple"});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 3);  // pip's own
  EXPECT_EQ(result.out,
            "arg:-m\narg:pip\narg:install\narg:-q\narg:uv\narg:-i\narg:https://pypi.example/simple\n"
            "arg:--prefix\narg:" +
                installation.folder().string() + "\narg:--no-warn-script-location\na warning\n");
  EXPECT_EQ(result.err, "");
  // No service start, no log: the launcher never ran.
  EXPECT_FALSE(fs::exists(data.data_dir() / "logs"));
}

TEST_F(PipFrontEnd, WithoutPythonItSaysSoAndFails) {
  const ChildResult result = run_with_path(python_folder, installation.service(), {"-m", "pip", "--version"});
  ASSERT_TRUE(result.exited);
  EXPECT_NE(result.exit_code, 0);
  EXPECT_THAT(result.out, HasSubstr("未找到可用的 Python"));
}

}  // namespace
}  // namespace ostrelo
