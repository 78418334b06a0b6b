// The loopback fakes of the Windows tests, as a Linux program: the test program under
// Wine cannot run them itself (they need OpenSSL, which is not built for Windows here),
// and Wine's sockets are the host's, so the Windows program reaches them on 127.0.0.1.
// scripts/test-win32.sh starts it before Wine and stops it afterwards.
//
//   win32_fakes_host READY_FILE
//
// Once every fake listens, READY_FILE is written (whole, by a rename) with one
// NAME=VALUE line per fake, in the shell's form: its port, and the file of the
// certificates the Windows tests trust (as a path of Wine's Z: drive, quoted). The
// program then runs until SIGTERM or SIGINT.
//
// The fakes:
//   OSTRELO_FAKE_HTTP                plain HTTP (paths below)
//   OSTRELO_FAKE_HTTPS               HTTPS for "localhost", trusted (same paths)
//   OSTRELO_FAKE_HTTPS_UNTRUSTED     HTTPS for "localhost" by an authority nobody trusts
//   OSTRELO_FAKE_HTTPS_BEHIND_PROXY  HTTPS for "translate.service.invalid", trusted, at
//                                    a name only the proxy can reach
//   OSTRELO_FAKE_PROXY               an HTTP proxy that opens CONNECT tunnels
//   OSTRELO_FAKE_VOICE               the voice service over wss:// for "localhost", trusted
//   OSTRELO_FAKE_VOICE_BEHIND_PROXY  the same for "speech.service.invalid", at a name only
//                                    the proxy can reach
// Paths of the HTTP fakes: /echo (the request as JSON), /big?bytes=N[&chunked=1],
// /silent (never answers), /old (302 to /elsewhere), /hop1 to /hop3 (redirects that end
// at /file), /file, /gone (404), /secure; behind the proxy /t and /echo.
// Control paths of the plain fake, for the tests' checks:
//   GET  /control/proxy                      CONNECT targets and Proxy-Authorization values
//   POST /control/proxy?challenge=0|1        whether the proxy asks (407) for missing credentials
//   GET  /control/voice[?fake=behind_proxy]  a voice fake's connections and problems
//   POST /control/voice?answers=...[&date=]  the voice fake's next answers (audio, no_audio,
//                                            silent, refuse, break_off, stall), comma-separated;
//                                            the Date of a refusal (RFC 1123), else the fake's clock
//   GET  /control/connections?fake=http|https|https_untrusted
//                                            connections the fake has accepted, requests it has read
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_connect_proxy.hpp"
#include "fake_http_service.hpp"
#include "fake_voice_service.hpp"
#include "fakes_program.hpp"
#include "test_certificate.hpp"

namespace ostrelo::testing_support {
namespace {

using Json = nlohmann::json;

Json echo_of(const RecordedRequest& request) {
  return Json{{"method", request.method},   {"target", request.target},
              {"headers", request.headers}, {"body", request.body},
              {"server_name", request.server_name}, {"connection", request.connection}};
}

// The paths that the plain and the trusted HTTPS fake answer alike.
void answer_test_paths(FakeHttpService& fake) {
  fake.on("/echo", [](const RecordedRequest& request) { return ScriptedAnswer::json(echo_of(request).dump()); });
  fake.on("/big", [](const RecordedRequest& request) {
    ScriptedAnswer answer = ScriptedAnswer::text(std::string(std::stoul(request.query_value("bytes")), 'x'));
    answer.chunked = request.query_value("chunked") == "1";
    return answer;
  });
  fake.on("/silent", ScriptedAnswer::silent());
  ScriptedAnswer moved = ScriptedAnswer::text("moved", 302);
  moved.headers = {{"Location", "/elsewhere"}};
  fake.on("/old", moved);
  fake.on("/elsewhere", ScriptedAnswer::text("followed"));
  for (int hop = 1; hop <= 3; ++hop) {
    ScriptedAnswer redirect = ScriptedAnswer::text("moved", 302);
    redirect.headers = {{"Location", hop == 3 ? "/file" : "/hop" + std::to_string(hop + 1)}};
    fake.on("/hop" + std::to_string(hop), redirect);
  }
  fake.on("/file", ScriptedAnswer::text("the whole file"));
  fake.on("/gone", ScriptedAnswer::text("error page", 404));
  fake.on("/secure", ScriptedAnswer::text("secret"));
}

// The echoed audio comes in three frames; the failures after the first of them.
VoiceAnswer voice_answer(const std::string& name, const std::string& refusal_date) {
  if (name == "no_audio") return VoiceAnswer::no_audio();
  if (name == "silent") return VoiceAnswer::silent();
  if (name == "refuse") return VoiceAnswer::refuse(refusal_date);
  if (name == "break_off") return VoiceAnswer::break_off();
  if (name == "stall") return VoiceAnswer::stall();
  return VoiceAnswer::with_audio();
}

std::vector<VoiceAnswer> voice_script(const std::string& names, const std::string& refusal_date) {
  std::vector<VoiceAnswer> answers;
  std::stringstream list(names);
  for (std::string name; std::getline(list, name, ',');) answers.push_back(voice_answer(name, refusal_date));
  return answers;
}

Json voice_report(const FakeVoiceService& voice) {
  Json records = Json::array();
  for (const auto& record : voice.received()) {
    records.push_back({{"target", record.target},
                       {"headers", record.headers},
                       {"server_name", record.server_name},
                       {"text", record.text},
                       {"voice", record.voice},
                       {"refused", record.refused}});
  }
  return Json{{"connections", voice.connections()},
              {"completed_turns", voice.completed_turns()},
              {"open_connections", voice.open_connections()},
              {"problems", voice.problems()},
              {"records", records}};
}

std::string wine_path(const std::filesystem::path& path) {
  std::string text = "Z:" + std::filesystem::absolute(path).string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

void run(const std::filesystem::path& ready_file) {
  // Before the fakes start their threads: this thread waits for the stop signals.
  const StopSignals stop;

  const TestCertificate localhost = make_test_certificate("localhost");
  const TestCertificate behind_proxy = make_test_certificate("translate.service.invalid");
  const TestCertificate untrusted = make_test_certificate("localhost");
  const TestCertificate voice_name = make_test_certificate("speech.service.invalid");

  FakeHttpService plain;
  FakeHttpService https(FakeHttpOptions{localhost.certificate_pem, localhost.private_key_pem});
  FakeHttpService https_untrusted(FakeHttpOptions{untrusted.certificate_pem, untrusted.private_key_pem});
  FakeHttpService https_behind_proxy(FakeHttpOptions{behind_proxy.certificate_pem, behind_proxy.private_key_pem});
  FakeConnectProxy proxy;
  FakeVoiceService voice(FakeVoiceOptions{.certificate_pem = localhost.certificate_pem,
                                          .private_key_pem = localhost.private_key_pem});
  FakeVoiceService voice_behind_proxy(FakeVoiceOptions{.certificate_pem = voice_name.certificate_pem,
                                                       .private_key_pem = voice_name.private_key_pem});

  answer_test_paths(plain);
  answer_test_paths(https);
  https_untrusted.on("/secure", ScriptedAnswer::text("secret"));
  https_behind_proxy.on("/t", ScriptedAnswer::text("through"));
  https_behind_proxy.on("/echo", [](const RecordedRequest& request) { return ScriptedAnswer::json(echo_of(request).dump()); });
  plain.on("/control/proxy", [&proxy](const RecordedRequest& request) {
    if (request.method == "POST") proxy.challenge_without_credentials(request.query_value("challenge") == "1");
    return ScriptedAnswer::json(Json{{"targets", proxy.targets()}, {"authorizations", proxy.authorizations()}}.dump());
  });
  plain.on("/control/voice", [&](const RecordedRequest& request) {
    FakeVoiceService& which = request.query_value("fake") == "behind_proxy" ? voice_behind_proxy : voice;
    if (request.method == "POST") {
      which.script(voice_script(request.query_value("answers"), request.query_value("date")));
      return ScriptedAnswer::json("{}");
    }
    return ScriptedAnswer::json(voice_report(which).dump());
  });
  plain.on("/control/connections", [&](const RecordedRequest& request) {
    const std::string name = request.query_value("fake");
    const FakeHttpService& fake = name == "https" ? https : name == "https_untrusted" ? https_untrusted : plain;
    return ScriptedAnswer::json(Json{{"connections", fake.connections()}, {"requests", fake.request_count()}}.dump());
  });

  const auto folder = ready_file.parent_path();
  const auto trusted = folder / "trusted.pem";
  write_whole(trusted, localhost.certificate_pem + behind_proxy.certificate_pem + voice_name.certificate_pem);
  std::ostringstream ready;
  ready << "OSTRELO_FAKE_HTTP=" << plain.port() << "\n"
        << "OSTRELO_FAKE_HTTPS=" << https.port() << "\n"
        << "OSTRELO_FAKE_HTTPS_UNTRUSTED=" << https_untrusted.port() << "\n"
        << "OSTRELO_FAKE_HTTPS_BEHIND_PROXY=" << https_behind_proxy.port() << "\n"
        << "OSTRELO_FAKE_PROXY=" << proxy.port() << "\n"
        << "OSTRELO_FAKE_VOICE=" << voice.port() << "\n"
        << "OSTRELO_FAKE_VOICE_BEHIND_PROXY=" << voice_behind_proxy.port() << "\n"
        << "OSTRELO_FAKE_TRUSTED_PEM='" << wine_path(trusted) << "'\n";
  write_whole(ready_file, ready.str());

  stop.wait();
}

}  // namespace
}  // namespace ostrelo::testing_support

int main(int argc, char** argv) {
  return ostrelo::testing_support::fakes_main(argc, argv, "win32_fakes_host READY_FILE",
                                              [](char** arguments) { ostrelo::testing_support::run(arguments[0]); });
}
