#include "engines/catalogue.hpp"

#include <gtest/gtest.h>

#include "core/port_setting.hpp"
#include "test_support.hpp"

namespace ostrelo::engines {
namespace {

using namespace testing_support;

class EngineCatalogue : public testing::Test {
 protected:
  TempDataDir data;
  Config config;
};

TEST_F(EngineCatalogue, TwoEnginesInOrderAndNoneOnMacos) {
  const auto defs = engine_defs(platform::Os::windows, config);
  ASSERT_EQ(defs.size(), 2u);
  const EngineDef& hy_mt = defs[0];
  EXPECT_EQ(hy_mt.id, "hy-mt");
  EXPECT_EQ(hy_mt.name, "本地翻译 Hy-MT");
  EXPECT_EQ(hy_mt.port, 8791);
  EXPECT_EQ(hy_mt.health_path, "/health");
  EXPECT_TRUE(hy_mt.candidate_dirs.empty());
  EXPECT_EQ(hy_mt.installed_marker, "llama-server.exe");
  EXPECT_EQ(hy_mt.repo_url, "https://github.com/ggml-org/llama.cpp.git");
  EXPECT_EQ(hy_mt.repo_ref, "b11057");
  EXPECT_EQ(hy_mt.llamacpp_asset, "llama-b11057-bin-win-cpu-x64.zip");
  EXPECT_EQ(hy_mt.model_repo, "tencent/Hy-MT2-1.8B-GGUF");
  EXPECT_EQ(hy_mt.model_file, "Hy-MT2-1.8B-Q8_0.gguf");
  EXPECT_EQ(hy_mt.model_dir, "models");
  EXPECT_EQ(hy_mt.python_ver, "3.11");
  EXPECT_EQ(hy_mt.start_timeout, std::chrono::seconds(300));
  EXPECT_FALSE(hy_mt.start_file);

  const EngineDef& fish = defs[1];
  EXPECT_EQ(fish.id, "fish");
  EXPECT_EQ(fish.name, "Fish Speech");
  EXPECT_EQ(fish.port, 8765);
  EXPECT_EQ(fish.health_path, "/v1/health");
  EXPECT_EQ(fish.installed_marker, "tools/api_server.py");
  EXPECT_EQ(fish.repo_url, "https://github.com/fishaudio/fish-speech.git");
  EXPECT_EQ(fish.repo_ref, "v1.5.1");
  EXPECT_FALSE(fish.llamacpp_asset);
  EXPECT_EQ(fish.model_repo, "fishaudio/fish-speech-1.5");
  EXPECT_FALSE(fish.model_file);
  EXPECT_EQ(fish.model_dir, "checkpoints/fish-speech-1.5");
  EXPECT_EQ(fish.python_ver, "3.10");
  EXPECT_EQ(fish.start_timeout, std::chrono::seconds(240));

  EXPECT_TRUE(engine_defs(platform::Os::macos, config).empty());
}

TEST_F(EngineCatalogue, TheServerProgramMarksTheInstallationAsThePlatformNamesIt) {
  EXPECT_EQ(engine_defs(platform::Os::windows, config)[0].installed_marker, "llama-server.exe");
  EXPECT_EQ(engine_defs(platform::Os::other, config)[0].installed_marker, "llama-server");
  // Outside Windows the runtime is the Linux CPU build of the same release.
  EXPECT_EQ(engine_defs(platform::Os::other, config)[0].llamacpp_asset, "llama-b11057-bin-ubuntu-x64.tar.gz");
}

TEST_F(EngineCatalogue, VirtualEnvironmentInterpreterPerPlatform) {
  const std::filesystem::path dir = "engines/fish";
  EXPECT_EQ(venv_dir(dir), dir / ".venv");
  EXPECT_EQ(venv_python(platform::Os::windows, dir), dir / ".venv" / "Scripts" / "python.exe");
  EXPECT_EQ(venv_python(platform::Os::other, dir), dir / ".venv" / "bin" / "python");
}

struct PortCase {
  std::string name;
  Json value;
  std::uint16_t expected;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class PortSetting : public EngineCatalogue, public testing::WithParamInterface<PortCase> {};

TEST_P(PortSetting, ConfiguredPortOrTheFallback) {
  config.set("hy_mt_port", GetParam().value);
  EXPECT_EQ(port_setting(config, "hy_mt_port", 8791), GetParam().expected);
  EXPECT_EQ(engine_defs(platform::Os::other, config)[0].port, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PortSetting,
                         testing::Values(PortCase{"number", 8800, 8800}, PortCase{"text_number", "8801", 8801},
                                         PortCase{"zero", 0, 8791}, PortCase{"empty_text", "", 8791},
                                         PortCase{"null", nullptr, 8791}, PortCase{"false", false, 8791},
                                         PortCase{"too_large", 70000, 8791}, PortCase{"negative", -5, 8791},
                                         PortCase{"not_a_number", "abc", 8791}, PortCase{"fraction", 8800.5, 8791}),
                         [](const auto& info) { return info.param.name; });

TEST_F(EngineCatalogue, PortsAreReadWhenTheCatalogueIsMade) {
  config.set("fish_engine_port", 9100);
  const auto defs = engine_defs(platform::Os::windows, config);
  config.set("fish_engine_port", 9200);
  EXPECT_EQ(defs[1].port, 9100);
}

}  // namespace
}  // namespace ostrelo::engines
