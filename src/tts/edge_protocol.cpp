#include "tts/edge_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/unicode.hpp"

namespace ostrelo::tts::edge {
namespace {

using namespace std::chrono;

// Seconds from 1601-01-01 (the Windows file time epoch) to 1970-01-01.
constexpr std::int64_t kWindowsEpochOffset = 11'644'473'600;
constexpr std::int64_t kTokenPeriodSeconds = 300;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank_byte(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank_byte(text.back())) text.remove_suffix(1);
  return text;
}

std::array<std::uint8_t, 16> random_bytes() {
  const std::string random = digest::random_bytes(16);
  std::array<std::uint8_t, 16> bytes{};
  std::copy(random.begin(), random.end(), bytes.begin());
  return bytes;
}

std::string percent_encode(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// The browser major version in a client version: "1-143.0.3650.75" gives "143".
std::optional<std::string> browser_major(std::string_view version) {
  if (version.starts_with("1-")) version.remove_prefix(2);
  const auto digits = std::find_if_not(version.begin(), version.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  if (digits == version.begin() || (digits != version.end() && *digits != '.')) return std::nullopt;
  return std::string(version.begin(), digits);
}

std::optional<int> parse_number(std::string_view text, std::size_t digits) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.size() != digits || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "Name:value" lines separated by CR LF; empty lines are ignored.
std::vector<std::pair<std::string, std::string>> parse_header_lines(std::string_view block) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (!block.empty()) {
    const auto end = block.find("\r\n");
    const auto line = block.substr(0, end);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                           std::string(trim_blanks(line.substr(colon + 1))));
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 2);
  }
  return headers;
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where to cut a part that has no blank within the limit: at the limit, moved back to
// the start of a UTF-8 sequence and out of an unfinished entity.
std::size_t forced_cut(std::string_view text, std::size_t limit) {
  std::size_t cut = limit;
  while (cut > 0 && is_utf8_continuation(text[cut])) --cut;
  const auto amp = text.substr(0, cut).rfind('&');
  if (amp != std::string_view::npos && text.substr(amp, cut - amp).find(';') == std::string_view::npos) {
    cut = amp;
  }
  if (cut > 0) return cut;
  // A limit smaller than one character or entity: take that one whole.
  if (text.front() == '&') {
    const auto semicolon = text.find(';');
    return semicolon == std::string_view::npos ? text.size() : semicolon + 1;
  }
  cut = 1;
  while (cut < text.size() && is_utf8_continuation(text[cut])) ++cut;
  return cut;
}

}  // namespace

// ---- Handshake ----------------------------------------------------------------------

std::string gec_token(Clock::time_point now, seconds skew, std::string_view client_token) {
  std::int64_t ticks = floor<seconds>(now.time_since_epoch()).count() + skew.count() +
                       kWindowsEpochOffset;
  ticks -= ticks % kTokenPeriodSeconds;
  ticks *= kTicksPerSecond;
  return unicode::ascii_upper(digest::sha256_hex(std::to_string(ticks) + std::string(client_token)));
}

std::string user_agent(std::string_view client_version) {
  const auto major = browser_major(client_version).value_or(*browser_major(kDefaultClientVersion));
  return fmt::format(
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/{0}.0.0.0 Safari/537.36 Edg/{0}.0.0.0",
      major);
}

std::string uuid_hex(std::array<std::uint8_t, 16> random) {
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);  // version 4
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return digest::to_hex(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
}

std::string new_request_id() { return uuid_hex(random_bytes()); }

std::string new_muid() { return unicode::ascii_upper(digest::to_hex(digest::random_bytes(16))); }

std::optional<Endpoint> parse_endpoint(std::string_view address) {
  const auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  Endpoint endpoint;
  if (url.scheme_id() == boost::urls::scheme::wss) {
    endpoint.tls = true;
  } else if (url.scheme_id() == boost::urls::scheme::ws) {
    endpoint.tls = false;
  } else {
    return std::nullopt;
  }
  if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo()) return std::nullopt;
  endpoint.host = url.host_address();
  const std::uint16_t own_port = endpoint.tls ? 443 : 80;
  if (url.has_port()) {
    if (url.port_number() == 0) return std::nullopt;
    endpoint.port = url.port_number();
  } else {
    endpoint.port = own_port;
  }
  endpoint.host_header = std::string(url.encoded_host_and_port());
  if (url.has_port() && endpoint.port == own_port) endpoint.host_header = std::string(url.encoded_host());
  endpoint.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) endpoint.target += "?" + std::string(url.encoded_query());
  return endpoint;
}

std::string handshake_target(const Endpoint& endpoint, std::string_view client_token,
                             std::string_view connection_id, std::string_view gec,
                             std::string_view client_version) {
  std::string target = endpoint.target;
  target += target.find('?') == std::string::npos ? '?' : '&';
  target += "TrustedClientToken=" + percent_encode(client_token);
  target += "&ConnectionId=" + percent_encode(connection_id);
  target += "&Sec-MS-GEC=" + percent_encode(gec);
  target += "&Sec-MS-GEC-Version=" + percent_encode(client_version);
  return target;
}

std::vector<std::pair<std::string, std::string>> handshake_headers(std::string_view client_version,
                                                                   std::string_view muid) {
  return {
      {"Pragma", "no-cache"},
      {"Cache-Control", "no-cache"},
      {"Origin", std::string(kOrigin)},
      {"User-Agent", user_agent(client_version)},
      {"Accept-Language", std::string(kAcceptLanguage)},
      {"Cookie", "muid=" + std::string(muid) + ";"},
  };
}

std::optional<Clock::time_point> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  text = trim_blanks(text);
  if (const auto comma = text.find(','); comma != std::string_view::npos) {
    const auto weekday = text.substr(0, comma);
    if (std::find(kWeekdays.begin(), kWeekdays.end(), weekday) == kWeekdays.end()) return std::nullopt;
    text = trim_blanks(text.substr(comma + 1));
  }
  const auto fields = split_on(text, ' ');
  if (fields.size() != 5 || fields[4] != "GMT") return std::nullopt;
  const auto month = std::find(kMonths.begin(), kMonths.end(), fields[1]);
  const auto clock = split_on(fields[3], ':');
  if (month == kMonths.end() || clock.size() != 3) return std::nullopt;
  const auto day = parse_number(fields[0], 2);
  const auto year = parse_number(fields[2], 4);
  const auto hour = parse_number(clock[0], 2);
  const auto minute = parse_number(clock[1], 2);
  const auto second = parse_number(clock[2], 2);
  if (!day || !year || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const year_month_day date{year_month_day{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
                                           std::chrono::day(static_cast<unsigned>(*day))}};
  if (!date.ok()) return std::nullopt;
  return Clock::time_point(sys_days(date)) + hours(*hour) + minutes(*minute) + seconds(*second);
}

// ---- Messages sent --------------------------------------------------------------------

std::string timestamp_text(Clock::time_point now) {
  const auto day_start = floor<days>(now);
  const year_month_day date(day_start);
  const hh_mm_ss clock(floor<seconds>(now - day_start));
  return fmt::format("{} {} {:02} {:04} {:02}:{:02}:{:02} GMT+0000 (Coordinated Universal Time)",
                     kWeekdays[weekday(day_start).c_encoding()],
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<unsigned>(date.day()), static_cast<int>(date.year()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::string long_voice_name(std::string_view voice) {
  const auto lower_end = std::find_if_not(voice.begin(), voice.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  const auto lang = std::string_view(voice.begin(), lower_end);
  if (lang.size() < 2 || lower_end == voice.end() || *lower_end != '-') return std::string(voice);
  const auto after_lang = voice.substr(lang.size() + 1);
  const auto upper_end = std::find_if_not(after_lang.begin(), after_lang.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  std::string region(after_lang.begin(), upper_end);
  if (region.size() < 2 || upper_end == after_lang.end() || *upper_end != '-') return std::string(voice);
  std::string_view name = after_lang.substr(region.size() + 1);
  if (!name.ends_with("Neural") || name.size() <= std::string_view("Neural").size()) return std::string(voice);
  if (const auto dash = name.find('-'); dash != std::string_view::npos) {
    region += "-" + std::string(name.substr(0, dash));
    name.remove_prefix(dash + 1);
  }
  return fmt::format("Microsoft Server Speech Text to Speech Voice ({}-{}, {})", lang, region, name);
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += ' ';
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> split_escaped_text(std::string_view escaped, std::size_t limit) {
  std::vector<std::string> parts;
  std::string_view rest = trim_blanks(escaped);
  while (!rest.empty()) {
    if (rest.size() <= limit) {
      parts.emplace_back(rest);
      break;
    }
    std::size_t cut = rest.substr(0, limit + 1).find_last_of(" \t\n\r");
    if (cut == std::string_view::npos) cut = forced_cut(rest, limit);
    const auto part = trim_blanks(rest.substr(0, cut));
    if (!part.empty()) parts.emplace_back(part);
    rest = trim_blanks(rest.substr(cut));
  }
  return parts;
}

std::string config_message(Clock::time_point now) {
  return fmt::format(
      "X-Timestamp:{}\r\n"
      "Content-Type:application/json; charset=utf-8\r\n"
      "Path:speech.config\r\n\r\n"
      R"({{"context":{{"synthesis":{{"audio":{{"metadataoptions":{{)"
      R"("sentenceBoundaryEnabled":"false","wordBoundaryEnabled":"true"}},)"
      R"("outputFormat":"{}"}}}}}}}})"
      "\r\n",
      timestamp_text(now), kOutputFormat);
}

std::string ssml_message(std::string_view request_id, Clock::time_point now,
                         const VoiceRequest& request, std::string_view escaped_part) {
  return fmt::format(
      "X-RequestId:{}\r\n"
      "Content-Type:application/ssml+xml\r\n"
      "X-Timestamp:{}Z\r\n"
      "Path:ssml\r\n\r\n"
      "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
      "<voice name='{}'><prosody pitch='{}' rate='{}' volume='{}'>{}</prosody></voice></speak>",
      request_id, timestamp_text(now), escape_xml(long_voice_name(request.voice)),
      escape_xml(request.pitch), escape_xml(request.rate), escape_xml(request.volume), escaped_part);
}

// ---- Frames received ------------------------------------------------------------------

std::optional<std::string_view> Frame::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (unicode::equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Frame parse_text_frame(std::string_view payload) {
  Frame frame;
  const auto end = payload.find("\r\n\r\n");
  frame.headers = parse_header_lines(payload.substr(0, end));
  if (end != std::string_view::npos) frame.body = std::string(payload.substr(end + 4));
  return frame;
}

Frame parse_binary_frame(std::string_view payload) {
  if (payload.size() < 2) throw ProtocolError("binary frame too short for its header length");
  const std::size_t header_length = (static_cast<std::size_t>(static_cast<unsigned char>(payload[0])) << 8) |
                                    static_cast<unsigned char>(payload[1]);
  if (header_length > payload.size() - 2) {
    throw ProtocolError(fmt::format("binary frame header of {} bytes in a frame of {} bytes",
                                    header_length, payload.size()));
  }
  Frame frame;
  frame.headers = parse_header_lines(payload.substr(2, header_length));
  frame.body = std::string(payload.substr(2 + header_length));
  return frame;
}

FrameEvent interpret_frame(bool binary, std::string_view payload) {
  FrameEvent event;
  if (!binary) {
    auto frame = parse_text_frame(payload);
    const auto path = frame.header("Path").value_or("");
    if (path == "turn.end") {
      event.kind = FrameEvent::Kind::turn_end;
    } else if (path == "audio.metadata") {
      event.kind = FrameEvent::Kind::chunk;
      event.chunk = VoiceChunk{"metadata", std::move(frame.body)};
    }
    return event;
  }
  auto frame = parse_binary_frame(payload);
  const auto path = frame.header("Path");
  if (path != "audio") {
    throw ProtocolError(fmt::format("unexpected binary frame (Path:{})", path.value_or("")));
  }
  const auto type = frame.header("Content-Type");
  if (!type) {
    if (!frame.body.empty()) throw ProtocolError("audio frame without Content-Type");
    return event;  // keep-alive
  }
  if (*type != "audio/mpeg") throw ProtocolError(fmt::format("audio frame of type {}", *type));
  if (frame.body.empty()) return event;
  event.kind = FrameEvent::Kind::chunk;
  event.chunk = VoiceChunk{"audio", std::move(frame.body)};
  return event;
}

}  // namespace ostrelo::tts::edge
