/*
 * Plays a speech service over WebSocket, checks strictly what the client sends and answers from a
 * script. For a connection, State::serve does the optional TLS handshake, then serve_websocket
 * reads the upgrade request, takes the next scripted answer, records the request and checks the
 * handshake. It then refuses or accepts, and answer() reads the configuration and SSML messages,
 * checks them and sends the frames of one turn. Failed checks become texts in problems and end the
 * connection. Script, records and counters are shared with the test's calls under one mutex; the
 * queue of waiting connections is not, as it stays on the loop.
 */
#include "fake_voice_service.hpp"

#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "loopback_server.hpp"
#include "test_certificate.hpp"

namespace ostrelo::testing_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Character classes of a mask: A upper-case letter, a lower-case letter, 9 digit,
// x lower-case hex digit, X upper-case hex digit; any other character stands for itself.
bool fits_mask(std::string_view text, std::string_view mask) {
  // Equal length is required first, which also keeps mask[i] in range below. "0a" fits "xx", but
  // "0A" does not.
  if (text.size() != mask.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    bool ok = false;
    switch (mask[i]) {
      case 'A': ok = c >= 'A' && c <= 'Z'; break;
      case 'a': ok = c >= 'a' && c <= 'z'; break;
      case '9': ok = digit; break;
      case 'x': ok = digit || (c >= 'a' && c <= 'f'); break;
      case 'X': ok = digit || (c >= 'A' && c <= 'F'); break;
      default: ok = c == mask[i];
    }
    if (!ok) return false;
  }
  return true;
}

// Text made of literal pieces and masked pieces, in order.
struct Piece {
  // With mask set, the text is a pattern for fits_mask; otherwise it must match literally.
  std::string text;
  bool mask = false;
};

bool fits(std::string_view text, std::initializer_list<Piece> pieces) {
  for (const auto& piece : pieces) {
    // Each piece takes its own length off the front, so the pieces need no separators. The cookie
    // check, for instance, takes 5, then 32, then 1 characters.
    if (text.size() < piece.text.size()) return false;
    const auto head = text.substr(0, piece.text.size());
    if (piece.mask ? !fits_mask(head, piece.text) : head != piece.text) return false;
    text.remove_prefix(piece.text.size());
  }
  // Anything left over after the last piece is a mismatch, so the pieces describe the whole text
  // and not just its start.
  return text.empty();
}

// The small a's in "Coordinated" and "Universal" are mask characters too and accept any lower-case
// letter; the zeros of "+0000" stand for themselves.
const std::string kDateMask = "Aaa Aaa 99 9999 99:99:99 GMT+0000 (Coordinated Universal Time)";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The browser major version of "1-143.0.3650.75"; empty when the text is not of that form.
std::string version_major(std::string_view version) {
  // For "1-143.0.3650.75" the digits before the first dot give "143", three dots are counted and
  // the last number has digits, so "143" is returned. "1-143.0" has one dot and gives an empty
  // string.
  if (!version.starts_with("1-")) return {};
  version.remove_prefix(2);
  std::string major;
  int numbers = 0;
  std::size_t digits = 0;
  for (char c : version) {
    if (c == '.') {
      // A dot with no digit before it, as in "1-143..5.6", makes the whole version invalid.
      if (digits == 0) return {};
      ++numbers;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (numbers == 0) major += c;
      ++digits;
    } else {
      return {};
    }
  }
  return numbers == 3 && digits > 0 ? major : std::string();
}

std::string rfc1123_now() {
  const std::time_t now = std::time(nullptr);
  // The format ends in a literal "GMT", so the time must be broken down as UTC and not as local
  // time.
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

std::string binary_frame(const std::string& headers, const std::string& data) {
  std::string frame;
  // The header length goes first as two bytes, high byte first: 300 becomes 0x01 0x2C. The reader
  // finds the data at 2 plus that length, so the headers must stay within 65535 bytes.
  frame += static_cast<char>(headers.size() >> 8);
  frame += static_cast<char>(headers.size() & 0xFF);
  return frame + headers + data;
}

std::string text_frame(const std::string& request_id, const std::string& path, const std::string& body) {
  // The blank line ends the headers, and the body follows it directly without a length.
  return "X-RequestId:" + request_id + "\r\nContent-Type:application/json; charset=utf-8\r\nPath:" + path +
         "\r\n\r\n" + body;
}

std::vector<std::string> echo_frames(const std::string& text) {
  std::vector<std::string> frames;
  // Rounds a third of the length up, so a text gives at most three frames: 10 bytes are cut into
  // 4, 4 and 2. An empty text gives none. Cuts are made by bytes and may split a UTF-8 character.
  const std::size_t size = (text.size() + 2) / 3;
  for (std::size_t at = 0; size > 0 && at < text.size(); at += size) frames.push_back(text.substr(at, size));
  return frames;
}

// The value between `before` and the next `after`, advancing `pos`; nothing when absent.
std::optional<std::string> take_between(const std::string& text, std::size_t& pos, const std::string& before,
                                        const std::string& after) {
  // The marker must stand exactly at pos; it is not searched for further on. pos moves past the
  // closing marker on success and stays put on failure.
  if (text.compare(pos, before.size(), before) != 0) return std::nullopt;
  const auto start = pos + before.size();
  const auto end = text.find(after, start);
  if (end == std::string::npos) return std::nullopt;
  pos = end + after.size();
  return text.substr(start, end - start);
}

// A text as sent inside the SSML: no markup, only the five XML entities, no control
// characters the service refuses, and not over the service's size limit.
std::optional<std::string> text_problem(const std::string& text) {
  // The limit applies to the text as sent, still escaped, so "&amp;" counts as 5 bytes.
  if (text.size() > 4096) return "text of " + std::to_string(text.size()) + " bytes";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and would be taken for a
    // control character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return "control character in the text";
    if (c == '<' || c == '>' || c == '\'' || c == '"') return "unescaped markup in the text";
    if (c == '&') {
      static const char* const kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
      bool known = false;
      // Compares at the position of the ampersand, semicolon included. Numeric references such as
      // "&#39;" are refused like a bare ampersand.
      for (const char* entity : kEntities) known = known || text.compare(i, std::strlen(entity), entity) == 0;
      if (!known) return "a bare & in the text";
    }
  }
  return std::nullopt;
}

}  // namespace

// With an empty list, answer() falls back to echoing the request text as audio.
VoiceAnswer VoiceAnswer::with_audio(std::vector<std::string> frames) {
  VoiceAnswer answer;
  answer.audio = std::move(frames);
  return answer;
}

VoiceAnswer VoiceAnswer::no_audio() {
  VoiceAnswer answer;
  answer.kind = Kind::no_audio;
  return answer;
}

// The count is of audio frames sent before the drop: with 2, frames 0 and 1 go out, together with
// their metadata.
VoiceAnswer VoiceAnswer::break_off(std::vector<std::string> frames, std::size_t frames_before_break) {
  VoiceAnswer answer;
  answer.kind = Kind::break_off;
  answer.audio = std::move(frames);
  answer.audio_before_break = frames_before_break;
  return answer;
}

// An empty date makes the refusal carry the current time; a given one lets a test present a server
// clock of its choice.
VoiceAnswer VoiceAnswer::refuse(std::string date, unsigned status) {
  VoiceAnswer answer;
  answer.kind = Kind::refuse;
  answer.date = std::move(date);
  answer.status = status;
  return answer;
}

VoiceAnswer VoiceAnswer::silent() {
  VoiceAnswer answer;
  answer.kind = Kind::silent;
  return answer;
}

VoiceAnswer VoiceAnswer::stall(std::vector<std::string> frames, std::size_t frames_before_stall) {
  // Shares the frame count of break_off; the kind alone decides whether the connection is dropped
  // or left hanging at that frame.
  VoiceAnswer answer = break_off(std::move(frames), frames_before_stall);
  answer.kind = Kind::stall;
  return answer;
}

VoiceAnswer VoiceAnswer::slow(std::chrono::milliseconds delay, std::vector<std::string> frames) {
  VoiceAnswer answer = with_audio(std::move(frames));
  answer.delay = delay;
  return answer;
}

VoiceAnswer VoiceAnswer::echo_of_size(std::size_t bytes) {
  VoiceAnswer answer;
  // A minimum for the echoed audio: a shorter text is padded to this size in answer(), and a
  // longer one is not cut.
  answer.echo_bytes = bytes;
  return answer;
}

std::string VoiceConnectionRecord::query_value(const std::string& name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return {};
}

// Holds everything that the test and the connections share. The counters, script, default answer,
// records and problems are guarded by the mutex. records only grows, so the index a connection
// gets at the start stays valid for its whole life.
struct FakeVoiceService::State {
  FakeVoiceOptions options;
  mutable std::mutex mutex;
  std::deque<VoiceAnswer> script;
  VoiceAnswer default_answer;
  int connections = 0;
  int refused = 0;
  int turns = 0;
  int open = 0;
  std::vector<VoiceConnectionRecord> records;
  std::vector<std::string> problems;
  std::optional<ssl::context> tls;
  // One connection at a time: whether one is being served, and the ones waiting for
  // their turn (their timers belong to their coroutines). Touched on the loop only.
  bool serving = false;
  std::deque<std::weak_ptr<asio::steady_timer>> waiting_turns;

  LoopbackServer server;  // last: its connections go before everything above

  explicit State(FakeVoiceOptions opts);

  asio::awaitable<void> serve(tcp::socket socket);
  asio::awaitable<void> serve_in_turn(tcp::socket socket);
  template <typename Stream>
  asio::awaitable<void> serve_websocket(Stream stream, std::string server_name);
  template <typename Ws>
  asio::awaitable<void> answer(Ws& ws, const VoiceAnswer& answer, std::size_t index);

  // Called once the upgrade request has been read, so script entries go out in the order in which
  // requests arrive, and connections does not count clients that left before that. Counting and
  // taking happen under one lock, which keeps them in step.
  VoiceAnswer next_answer() {
    std::lock_guard lock(mutex);
    ++connections;
    if (script.empty()) return default_answer;
    VoiceAnswer next = script.front();
    script.pop_front();
    return next;
  }
  // fn runs with the mutex held, so it must not call problem() or another update(): the mutex is
  // not recursive and the call would block.
  template <typename Fn>
  void update(std::size_t index, Fn fn) {
    std::lock_guard lock(mutex);
    fn(records[index]);
  }
  void problem(std::size_t index, const std::string& text) {
    std::lock_guard lock(mutex);
    // The index counts from 0, the message from 1, so the first connection reads "connection 1:
    // ...".
    problems.push_back("connection " + std::to_string(index + 1) + ": " + text);
  }
  bool check_handshake(std::size_t index, const bhttp::request<bhttp::string_body>& request);
  bool check_config(std::size_t index, const std::string& message);
  bool check_ssml(std::size_t index, const std::string& message);
};

FakeVoiceService::State::State(FakeVoiceOptions opts) : options(std::move(opts)) {
  if (!options.certificate_pem.empty()) {
    tls.emplace(ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(options.certificate_pem));
    tls->use_private_key(asio::buffer(options.private_key_pem), ssl::context::pem);
  }
}

asio::awaitable<void> FakeVoiceService::State::serve_in_turn(tcp::socket socket) {
  if (serving) {
    // A timer set to the far end of time serves as a wake-up signal: it does not fire by itself,
    // and PassTurn wakes the waiter by cancelling it.
    auto turn = std::make_shared<asio::steady_timer>(server.io(), asio::steady_timer::time_point::max());
    waiting_turns.push_back(turn);
    co_await turn->async_wait(kTuple);
  }
  serving = true;
  // The next connection's turn comes when this one ends, however it ends.
  struct PassTurn {
    State* state;
    ~PassTurn() {
      state->serving = false;
      // Entries are taken from the front, so connections are served in order of arrival. One whose
      // coroutine is gone has an expired weak pointer and is skipped, so the turn does not get
      // lost on it.
      while (!state->waiting_turns.empty()) {
        const auto next = state->waiting_turns.front().lock();
        state->waiting_turns.pop_front();
        if (next) {
          // Set here already, before the woken coroutine resumes. Otherwise a connection accepted
          // in between would find serving false and slip in beside it.
          state->serving = true;
          next->cancel();
          return;
        }
      }
    }
  } pass_turn{this};
  co_await serve(std::move(socket));
}

asio::awaitable<void> FakeVoiceService::State::serve(tcp::socket socket) {
  // Arguments of the awaited calls are named first: temporaries inside a co_await
  // expression do not outlive the caller's frame reliably with every compiler.
  if (!tls) {
    beast::tcp_stream plain(std::move(socket));
    co_await serve_websocket(std::move(plain), std::string());
    co_return;
  }
  ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  std::optional<std::string> server_name = co_await accept_tls(stream);
  // No server name object means that the handshake did not succeed; the connection ends before
  // anything is recorded or taken from the script.
  if (!server_name) co_return;
  co_await serve_websocket(std::move(stream), std::move(*server_name));
}

template <typename Stream>
asio::awaitable<void> FakeVoiceService::State::serve_websocket(Stream stream, std::string server_name) {
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> request;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, request, kTuple);
  if (read_ec) co_return;
  // The 30 seconds are meant for the upgrade request. Left in place, the deadline would also cut
  // off the long waits of the silent and stall answers.
  beast::get_lowest_layer(stream).expires_never();

  // Taken before the handshake is checked, so a connection that fails the check still uses up its
  // scripted answer.
  const VoiceAnswer answer_now = next_answer();
  std::size_t index = 0;
  {
    VoiceConnectionRecord record;
    record.target = std::string(request.target());
    record.server_name = std::move(server_name);
    // A server takes the absolute form ("GET https://host/path") as well as the origin form;
    // the record holds the origin form.
    auto parsed = boost::urls::parse_origin_form(request.target());
    if (!parsed) {
      parsed = boost::urls::parse_absolute_uri(request.target());
      if (parsed) {
        record.target = std::string(parsed->encoded_path());
        if (parsed->has_query()) record.target += "?" + std::string(parsed->encoded_query());
      }
    }
    if (parsed) {
      for (const auto& param : parsed->params()) record.query.emplace_back(param.key, param.value);
    }
    for (const auto& field : request) record.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    // The record is filled in first and the lock taken just for adding it. The index and the open
    // count are set under the same lock.
    std::lock_guard lock(mutex);
    records.push_back(std::move(record));
    index = records.size() - 1;
    ++open;
  }
  // Pairs with the ++open above on every way out, early returns included. Its destructor takes the
  // mutex itself, so the locks in this coroutine live in inner blocks that end before it runs.
  struct OpenGuard {
    State* state;
    ~OpenGuard() {
      std::lock_guard lock(state->mutex);
      --state->open;
    }
  } guard{this};

  // A failed check drops the connection without an HTTP answer; the reason is found in problems.
  if (!check_handshake(index, request)) co_return;
  // A refusal is delayed here, before the HTTP answer. For the other kinds the delay comes in
  // answer(), after the client's messages.
  if (answer_now.delay.count() > 0 && answer_now.kind == VoiceAnswer::Kind::refuse) {
    asio::steady_timer pause(server.io(), answer_now.delay);
    co_await pause.async_wait(kTuple);
  }
  if (answer_now.kind == VoiceAnswer::Kind::refuse) {
    bhttp::response<bhttp::string_body> refusal{static_cast<bhttp::status>(answer_now.status), request.version()};
    refusal.set(bhttp::field::date, answer_now.date.empty() ? rfc1123_now() : answer_now.date);
    refusal.set(bhttp::field::content_type, "text/plain");
    refusal.keep_alive(false);
    refusal.prepare_payload();
    {
      // Counted before the write, so a client that has seen the refusal already finds it in
      // refused().
      std::lock_guard lock(mutex);
      ++refused;
      records[index].refused = true;
    }
    co_await bhttp::async_write(stream, refusal, kTuple);
    co_return;
  }

  websocket::stream<Stream> ws(std::move(stream));
  // The upgrade request has already been read from the stream, so it is passed in; without it the
  // accept would wait for another one.
  auto [accept_ec] = co_await ws.async_accept(request, kTuple);
  if (accept_ec) co_return;
  co_await answer(ws, answer_now, index);
}

template <typename Ws>
asio::awaitable<void> FakeVoiceService::State::answer(Ws& ws, const VoiceAnswer& answer, std::size_t index) {
  beast::flat_buffer buffer;
  // A turn begins with exactly two text messages, first the configuration and then the SSML.
  std::string messages[2];
  for (auto& message : messages) {
    // async_read appends to the buffer, so without clearing it the second message would start with
    // the first.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) {
      problem(index, "connection ended before both request messages arrived: " + ec.message());
      co_return;
    }
    if (!ws.got_text()) {
      problem(index, "a request message arrived as a binary frame");
      co_return;
    }
    message = beast::buffers_to_string(buffer.data());
  }
  // Stored before the checks, so received() shows the raw messages even when they turn out to be
  // wrong.
  update(index, [&](VoiceConnectionRecord& record) {
    record.config_message = messages[0];
    record.ssml_message = messages[1];
  });
  // The order matters: SSML is not looked at after a bad configuration, and check_ssml is what
  // fills in record.text, which is read further down.
  if (!check_config(index, messages[0]) || !check_ssml(index, messages[1])) co_return;

  if (answer.delay.count() > 0) {
    asio::steady_timer pause(server.io(), answer.delay);
    co_await pause.async_wait(kTuple);
  }
  std::string text;
  update(index, [&](VoiceConnectionRecord& record) { text = record.text; });
  // check_ssml has confirmed that the message starts with this 12-character name and 32 hex
  // digits, so the cut is in range. The id is repeated in the frames of the answer.
  const std::string request_id = messages[1].substr(std::string("X-RequestId:").size(), 32);
  // With echo_bytes 9, the text "hello" becomes "hello....". The padding affects the echo and not
  // the recorded text.
  if (text.size() < answer.echo_bytes) text.resize(answer.echo_bytes, '.');
  const auto frames = answer.audio.empty() ? echo_frames(text) : answer.audio;
  const std::string audio_headers =
      "X-RequestId:" + request_id + "\r\nContent-Type:audio/mpeg\r\nX-StreamId:FAKESTREAM\r\nPath:audio\r\n";
  // An audio frame with headers and no data. It goes out before the first audio and after the
  // last, so the client must cope with empty audio frames.
  const std::string keep_alive = binary_frame("X-RequestId:" + request_id + "\r\nPath:audio\r\n", "");

  auto send = [&ws](const std::string& payload, bool binary) -> asio::awaitable<bool> {
    // Text and binary messages alternate on this stream, so the type is set anew before each
    // write.
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(payload), kTuple);
    co_return !ec;
  };

  // Reached after both messages were checked, so a silent answer still reports a faulty request.
  if (answer.kind == VoiceAnswer::Kind::silent) {
    buffer.clear();
    co_await ws.async_read(buffer, kTuple);  // until the client gives up
    co_return;
  }
  if (!co_await send(text_frame(request_id, "turn.start", R"({"context":{"serviceTag":"fake"}})"), false)) co_return;
  // no_audio skips everything between the start and the end of the turn: the client gets a
  // complete turn without a single binary frame.
  if (answer.kind != VoiceAnswer::Kind::no_audio) {
    if (!co_await send(text_frame(request_id, "response", R"({"context":{"serviceTag":"fake"}})"), false)) co_return;
    if (!co_await send(keep_alive, true)) co_return;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Tested before frame i is sent, so a count of 0 drops the connection before any audio data,
      // though turn.start and response have gone out.
      if (answer.kind == VoiceAnswer::Kind::break_off && i == answer.audio_before_break) {
        beast::get_lowest_layer(ws).socket().close();  // dropped, no closing handshake
        co_return;
      }
      if (answer.kind == VoiceAnswer::Kind::stall && i == answer.audio_before_break) {
        buffer.clear();
        co_await ws.async_read(buffer, kTuple);  // until the client gives up
        co_return;
      }
      if (!co_await send(binary_frame(audio_headers, frames[i]), true)) co_return;
      // Each audio frame is followed by a word boundary with a growing offset: 1000000 after the
      // first, 2000000 after the second.
      const std::string metadata = R"({"Metadata":[{"Type":"WordBoundary","Data":{"Offset":)" +
                                   std::to_string(1000000 * (i + 1)) + R"(,"text":{"Text":"w"}}}]})";
      if (!co_await send(text_frame(request_id, "audio.metadata", metadata), false)) co_return;
    }
    // A count equal to or above the number of frames does not match inside the loop. The drop then
    // comes here, after all the audio but before turn.end.
    if (answer.kind == VoiceAnswer::Kind::break_off) {
      beast::get_lowest_layer(ws).socket().close();
      co_return;
    }
    if (!co_await send(keep_alive, true)) co_return;
  }
  if (!co_await send(text_frame(request_id, "turn.end", R"({})"), false)) co_return;
  {
    std::lock_guard lock(mutex);
    // Reached once turn.end was written, so broken, stalled, silent and refused connections do not
    // count as completed turns.
    ++turns;
  }
  // The client closes once it has the whole turn.
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  // Turns on Beast's suggested server timeouts, so that the last read does not wait forever for a
  // peer that has stopped responding.
  ws.set_option(timeouts);
  buffer.clear();
  auto [ec, n] = co_await ws.async_read(buffer, kTuple);
  // An error is the expected outcome here, since a closing client ends the read with one. A read
  // that succeeds means that the client sent something more.
  if (!ec) problem(index, "a message arrived after turn.end");
}

bool FakeVoiceService::State::check_handshake(std::size_t index, const bhttp::request<bhttp::string_body>& request) {
  VoiceConnectionRecord record;
  {
    std::lock_guard lock(mutex);
    // Works on a copy, as problem() takes the mutex itself. The lookups by [] below may add empty
    // headers, and these stay out of the stored record.
    record = records[index];
  }
  // Faults are collected and not returned at the first one, so a single run shows everything that
  // is wrong with a handshake.
  std::vector<std::string> found;
  if (!websocket::is_upgrade(request)) found.push_back("not a WebSocket upgrade");
  // Without a question mark find gives npos, and the whole target is taken as the path.
  const auto path = record.target.substr(0, record.target.find('?'));
  if (path != options.path) found.push_back("path " + path);
  std::vector<std::string> names;
  for (const auto& entry : record.query) names.push_back(entry.first);
  const std::vector<std::string> expected_names = {"TrustedClientToken", "ConnectionId", "Sec-MS-GEC",
                                                   "Sec-MS-GEC-Version"};
  // Compares the names as a list, so a different order, a repeated parameter or an extra one also
  // fails.
  if (names != expected_names) found.push_back("query parameters " + record.target);
  if (record.query_value("TrustedClientToken") != options.client_token) found.push_back("client token");
  // For this and the next value the form is checked and not the content: 32 lower-case hex digits
  // here, 64 upper-case ones there.
  if (!fits_mask(record.query_value("ConnectionId"), std::string(32, 'x'))) found.push_back("ConnectionId");
  if (!fits_mask(record.query_value("Sec-MS-GEC"), std::string(64, 'X'))) found.push_back("Sec-MS-GEC");
  const auto version = record.query_value("Sec-MS-GEC-Version");
  const auto major = version_major(version);
  if (major.empty()) {
    found.push_back("Sec-MS-GEC-Version " + version);
  } else if (record.headers["user-agent"].find("Edg/" + major + ".0.0.0") == std::string::npos) {
    found.push_back("User-Agent " + record.headers["user-agent"]);
  }
  const std::map<std::string, std::string> fixed = {
      {"pragma", "no-cache"},
      {"cache-control", "no-cache"},
      {"origin", "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold"},
      {"accept-language", "en-US,en;q=0.9"}};
  for (const auto& [name, value] : fixed) {
    // A missing header reads as an empty string and so fails the comparison as well.
    if (record.headers[name] != value) found.push_back("header " + name + ": " + record.headers[name]);
  }
  // Expects "muid=", 32 upper-case hex digits and a closing semicolon, with no other cookie before
  // or after.
  if (!fits(record.headers["cookie"], {{"muid="}, {std::string(32, 'X'), true}, {";"}})) found.push_back("cookie " + record.headers["cookie"]);
  for (const auto& text : found) problem(index, "handshake: " + text);
  return found.empty();
}

bool FakeVoiceService::State::check_config(std::size_t index, const std::string& message) {
  // Starts with the line break that ends the timestamp line, so what stands before the match is
  // the X-Timestamp header alone.
  const std::string head = "\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n";
  const auto head_end = message.find(head);
  // The extra 2 in the size check makes sure that the closing line break is one of its own and not
  // the end of the header block.
  if (head_end == std::string::npos ||
      !fits(std::string_view(message).substr(0, head_end), {{"X-Timestamp:"}, {kDateMask, true}}) ||
      message.size() < head_end + head.size() + 2 || !message.ends_with("\r\n")) {
    problem(index, "configuration message: " + message);
    return false;
  }
  const auto body_start = head_end + head.size();
  // Drops the two bytes of the closing line break, which the condition above has confirmed.
  const std::string body_text = message.substr(body_start, message.size() - body_start - 2);
  const auto body = nlohmann::json::parse(body_text, nullptr, false);
  const nlohmann::json expected = nlohmann::json::parse(
      R"({"context":{"synthesis":{"audio":{"metadataoptions":{"sentenceBoundaryEnabled":"false",)"
      R"("wordBoundaryEnabled":"true"},"outputFormat":"audio-24khz-48kbitrate-mono-mp3"}}}})");
  // Compares parsed values, so spacing and key order do not matter, but the switches must be the
  // strings "true" and "false" and not JSON booleans.
  if (body != expected) {
    problem(index, "configuration body: " + body_text);
    return false;
  }
  return true;
}

bool FakeVoiceService::State::check_ssml(std::size_t index, const std::string& message) {
  const auto header_end = message.find("\r\n\r\n");
  // The header order is fixed as well, and the timestamp ends in a "Z", which the configuration
  // message does not have.
  if (header_end == std::string::npos ||
      !fits(std::string_view(message).substr(0, header_end),
            {{"X-RequestId:"}, {std::string(32, 'x'), true}, {"\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:"},
             {kDateMask, true}, {"Z\r\nPath:ssml"}})) {
    problem(index, "speech request headers: " + message.substr(0, header_end));
    return false;
  }
  const std::string ssml = message.substr(header_end + 4);
  std::size_t pos = 0;
  const std::string speak =
      "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>";
  if (ssml.compare(0, speak.size(), speak) != 0) {
    problem(index, "speech request body: " + ssml);
    return false;
  }
  pos = speak.size();
  // Each step starts where the one before stopped and is skipped after a failure, so testing
  // volume alone covers all four. The attributes must therefore come as pitch, rate, volume.
  auto voice = take_between(ssml, pos, "<voice name='", "'>");
  auto pitch = voice ? take_between(ssml, pos, "<prosody pitch='", "'") : std::nullopt;
  auto rate = pitch ? take_between(ssml, pos, " rate='", "'") : std::nullopt;
  auto volume = rate ? take_between(ssml, pos, " volume='", "'>") : std::nullopt;
  const std::string tail = "</prosody></voice></speak>";
  // The size check keeps the closing tags from overlapping what was already consumed, so the
  // length computed for the text cannot go below zero.
  if (!volume || ssml.size() < pos + tail.size() || ssml.compare(ssml.size() - tail.size(), tail.size(), tail) != 0) {
    problem(index, "speech request body: " + ssml);
    return false;
  }
  const std::string text = ssml.substr(pos, ssml.size() - tail.size() - pos);
  // Stored before the text itself is judged, so received() also shows a text that is then
  // reported. It is kept escaped, as it was sent.
  update(index, [&](VoiceConnectionRecord& record) {
    record.voice = *voice;
    record.pitch = *pitch;
    record.rate = *rate;
    record.volume = *volume;
    record.text = text;
  });
  if (auto trouble = text_problem(text)) {
    problem(index, "speech request text: " + *trouble);
    return false;
  }
  if (text.empty()) {
    problem(index, "speech request without text");
    return false;
  }
  return true;
}

FakeVoiceService::FakeVoiceService(FakeVoiceOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
  // The server belongs to State, so the handler holds a raw pointer; an owning one kept there
  // would form a cycle.
  state_->server.start([state = state_.get()](tcp::socket socket) {
    return state->options.one_connection_at_a_time ? state->serve_in_turn(std::move(socket))
                                                   : state->serve(std::move(socket));
  });
}

FakeVoiceService::~FakeVoiceService() = default;

std::uint16_t FakeVoiceService::port() const { return state_->server.port(); }

std::string FakeVoiceService::endpoint(const std::string& host) const {
  // Ends with the path and has no query; the parameters that check_handshake expects are for the
  // client to add.
  return std::string(state_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + state_->options.path;
}

void FakeVoiceService::script(std::initializer_list<VoiceAnswer> answers) {
  script(std::vector<VoiceAnswer>(answers));
}

void FakeVoiceService::script(std::vector<VoiceAnswer> answers) {
  std::lock_guard lock(state_->mutex);
  // Answers are added behind those still waiting, so repeated calls extend the script and do not
  // replace it.
  for (auto& answer : answers) state_->script.push_back(std::move(answer));
}

void FakeVoiceService::set_default_answer(VoiceAnswer answer) {
  std::lock_guard lock(state_->mutex);
  // Used when the script has run out, and looked up as a connection's request arrives, so a change
  // does not affect connections already being answered.
  state_->default_answer = std::move(answer);
}

int FakeVoiceService::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

int FakeVoiceService::refused() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

int FakeVoiceService::completed_turns() const {
  std::lock_guard lock(state_->mutex);
  return state_->turns;
}

int FakeVoiceService::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

std::vector<VoiceConnectionRecord> FakeVoiceService::received() const {
  std::lock_guard lock(state_->mutex);
  // A copy of the state at this moment: the message and voice fields of a record stay empty until
  // its connection has got that far.
  return state_->records;
}

std::vector<std::string> FakeVoiceService::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}

}  // namespace ostrelo::testing_support
