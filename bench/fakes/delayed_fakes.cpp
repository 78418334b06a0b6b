// The loopback stand-ins of bench/read_ahead.sh: the voice service, answering each line
// after a delay with audio of a given size (the line's text padded), and a translation
// provider in the form of Google's endpoint, answering "X" with "ZH X" after a delay.
//
//   delayed_fakes READY_FILE VOICE_DELAY_MS PROVIDER_DELAY_MS AUDIO_BYTES
//
// Once both listen, READY_FILE is written (whole, by a rename) with the lines
// VOICE_PORT=... and PROVIDER_PORT=...; the program then runs until SIGTERM or SIGINT.
// Paths of the provider: /translate_a/single (the translation), and GET /control/voice,
// the texts the voice service was asked for, in order, as {"texts": [...]}.
#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_http_service.hpp"
#include "fake_voice_service.hpp"
#include "fakes_program.hpp"

namespace ostrelo::testing_support {
namespace {

using Json = nlohmann::json;

void run(const std::filesystem::path& ready_file, std::chrono::milliseconds voice_delay,
         std::chrono::milliseconds provider_delay, std::size_t audio_bytes) {
  // Before the fakes start their threads: this thread waits for the stop signals.
  const StopSignals stop;

  FakeVoiceService voice;
  VoiceAnswer answer = VoiceAnswer::echo_of_size(audio_bytes);
  answer.delay = voice_delay;
  voice.set_default_answer(answer);

  FakeHttpService provider;
  provider.on("/translate_a/single", [provider_delay](const RecordedRequest& request) {
    const std::string text = request.query_value("q");
    ScriptedAnswer translated = ScriptedAnswer::json(Json::array({Json::array({Json::array({"ZH " + text, text, nullptr})})}).dump());
    translated.delay = provider_delay;
    return translated;
  });
  provider.on("/control/voice", [&voice](const RecordedRequest&) {
    Json texts = Json::array();
    for (const auto& record : voice.received()) texts.push_back(record.text);
    return ScriptedAnswer::json(Json{{"texts", texts}, {"problems", voice.problems()}}.dump());
  });

  write_whole(ready_file, "VOICE_PORT=" + std::to_string(voice.port()) + "\nPROVIDER_PORT=" +
                              std::to_string(provider.port()) + "\n");
  stop.wait();
}

}  // namespace
}  // namespace ostrelo::testing_support

int main(int argc, char** argv) {
  return ostrelo::testing_support::fakes_main(
      argc, argv, "delayed_fakes READY_FILE VOICE_DELAY_MS PROVIDER_DELAY_MS AUDIO_BYTES", [](char** arguments) {
        ostrelo::testing_support::run(arguments[0], std::chrono::milliseconds(std::stol(arguments[1])),
                                      std::chrono::milliseconds(std::stol(arguments[2])), std::stoul(arguments[3]));
      });
}
