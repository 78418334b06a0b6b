/*
 * Fills a WireRequest in one of two ways: read_whole_plain_request cuts a complete request out of
 * a buffer line by line, while RequestReader copies in what Beast's parser hands to its callbacks.
 * Both clear the request first and store header fields through add_field, which packs names and
 * values into one string and remembers offsets. The plain path gives up at the first thing outside
 * its narrow form, possibly with the request half filled, so its contents count only when a result
 * is returned.
 */
#include "http/request_reader.hpp"

#include <array>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace ostrelo::http {
namespace {

using namespace std::string_view_literals;

// Evaluated at compile time, which leaves one table lookup per byte when a request is read.
constexpr std::array<bool, 256> byte_table(bool (*member)(unsigned char)) {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = member(static_cast<unsigned char>(c));
  return table;
}

// Narrower than the names HTTP allows: one with an underscore, such as x_id, is left to Beast's
// parser.
constexpr auto kNameBytes = byte_table([](unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
});
constexpr auto kTargetBytes = byte_table([](unsigned char c) { return c > 0x20 && c < 0x7F; });
constexpr auto kValueBytes = byte_table([](unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; });

// True for empty text, so callers refuse an empty target, name or value themselves.
bool all_of(std::string_view text, const std::array<bool, 256>& table) {
  for (const char c : text) {
    if (!table[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The request line without its CRLF: method, target and version, one space apart.
bool read_request_line(std::string_view line, WireRequest& request) {
  // For "GET /a HTTP/1.1" the first space is at 3; once four bytes are dropped the next is at 2,
  // and the rest must be exactly the version. A doubled space gives an empty target or a version
  // that does not match, and both are refused.
  const auto method_end = line.find(' ');
  if (method_end == std::string_view::npos || method_end == 0) return false;
  const std::string_view method = line.substr(0, method_end);
  request.verb = bhttp::string_to_verb(method);
  if (request.verb == bhttp::verb::unknown) return false;
  line.remove_prefix(method_end + 1);
  const auto target_end = line.find(' ');
  if (target_end == std::string_view::npos || target_end == 0) return false;
  const std::string_view target = line.substr(0, target_end);
  if (!all_of(target, kTargetBytes)) return false;
  const std::string_view version = line.substr(target_end + 1);
  if (version == "HTTP/1.1"sv) {
    request.version = 11;
  } else if (version == "HTTP/1.0"sv) {
    request.version = 10;
  } else {
    return false;
  }
  request.method.assign(method);
  request.target.assign(target);
  return true;
}

// What the fields that decide the framing said.
struct FramingFields {
  std::optional<std::uint64_t> content_length;
  // Set by the first Connection field, so that a second one is refused even if it says the same.
  bool connection_seen = false;
  bool close = false;
  bool keep_alive = false;
};

bool read_content_length(std::string_view value, FramingFields& framing) {
  // Eighteen digits stay below 10^18, well within 64 bits, so the sum below cannot overflow. A
  // second Content-Length is refused even when it repeats the first.
  if (framing.content_length || value.empty() || value.size() > 18) return false;
  std::uint64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  framing.content_length = length;
  return true;
}

bool read_connection(std::string_view value, FramingFields& framing) {
  if (framing.connection_seen) return false;
  framing.connection_seen = true;
  framing.close = boost::beast::iequals(value, "close"sv);
  framing.keep_alive = boost::beast::iequals(value, "keep-alive"sv);
  // The whole value must be one of the two words; a list such as "keep-alive, TE" is left to the
  // parser.
  return framing.close || framing.keep_alive;
}

// One field line without its CRLF.
bool read_field_line(std::string_view line, WireRequest& request, FramingFields& framing) {
  // The name runs up to the first colon, so later colons, as in "Host: a:80", belong to the value.
  // A blank before the colon stays in the name and fails the name table.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  // A value of blanks alone is empty by now. One that ends in a blank is refused rather than
  // trimmed, so what is stored needs no further trimming.
  if (value.empty() || is_blank(value.back())) return false;
  if (!all_of(name, kNameBytes) || !all_of(value, kValueBytes)) return false;
  const bhttp::field known = bhttp::string_to_field(name);
  switch (known) {
    case bhttp::field::content_length:
      if (!read_content_length(value, framing)) return false;
      break;
    case bhttp::field::connection:
      if (!read_connection(value, framing)) return false;
      break;
    // These fields can change how the body is delimited or which protocol follows, which the plain
    // path does not handle.
    case bhttp::field::transfer_encoding:
    case bhttp::field::upgrade:
    case bhttp::field::proxy_connection: return false;
    default: break;
  }
  request.add_field(known, name, value);
  return true;
}

}  // namespace

void WireRequest::clear() {
  verb = bhttp::verb::unknown;
  method.clear();
  target.clear();
  version = 11;
  body.clear();
  // Cleared together with bytes_, because the entries are offsets into it.
  fields_.clear();
  bytes_.clear();
}

// Offsets are kept instead of views because bytes_ may move as it grows. For the same reason,
// views given out by the find methods end with the next add_field or clear. With bytes_ empty,
// Host and a.b give name_at 0, name_size 4, value_at 4 and value_size 3.
void WireRequest::add_field(bhttp::field known, std::string_view name, std::string_view value) {
  // The parser's header limit keeps the offsets far below 4 GiB.
  const auto offset = [this] { return static_cast<std::uint32_t>(bytes_.size()); };
  Field entry{known, offset(), static_cast<std::uint32_t>(name.size()), 0, static_cast<std::uint32_t>(value.size())};
  bytes_.append(name);
  // Taken after the name is appended, since the value starts where the name ends.
  entry.value_at = offset();
  bytes_.append(value);
  fields_.push_back(entry);
}

std::optional<std::string_view> WireRequest::find(bhttp::field known) const {
  for (const Field& field : fields_) {
    if (field.known == known) return value_of(field);
  }
  return std::nullopt;
}

std::optional<std::string_view> WireRequest::find(std::string_view name) const {
  const bhttp::field known = bhttp::string_to_field(name);
  // A name Beast knows is looked up by its enum value alone; the text comparison below is for
  // names stored as unknown.
  if (known != bhttp::field::unknown) return find(known);
  for (const Field& field : fields_) {
    if (field.known == bhttp::field::unknown && boost::beast::iequals(name_of(field), name)) return value_of(field);
  }
  return std::nullopt;
}

std::vector<std::string_view> WireRequest::find_all(bhttp::field known) const {
  std::vector<std::string_view> values;
  for (const Field& field : fields_) {
    if (field.known == known) values.push_back(value_of(field));
  }
  return values;
}

std::vector<std::pair<std::string_view, std::string_view>> WireRequest::all_fields() const {
  std::vector<std::pair<std::string_view, std::string_view>> all;
  for (const Field& field : fields_) all.emplace_back(name_of(field), value_of(field));
  return all;
}

RequestReader::RequestReader(WireRequest& request) : request_(request) { request_.clear(); }

// The texts are copied because the parser's views are not kept beyond the call. An error left in
// ec by this or another callback would stop the parse.
void RequestReader::on_request_impl(bhttp::verb method, boost::beast::string_view method_text,
                                    boost::beast::string_view target, int version, boost::beast::error_code& ec) {
  request_.verb = method;
  request_.method.assign(method_text.data(), method_text.size());
  request_.target.assign(target.data(), target.size());
  request_.version = version;
  ec = {};
}

void RequestReader::on_field_impl(bhttp::field known, boost::beast::string_view name,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  request_.add_field(known, name, value);
  ec = {};
}

void RequestReader::on_header_impl(boost::beast::error_code& ec) { ec = {}; }

// Without a stated length, as for a chunked body, nothing is reserved and the body grows as data
// comes in.
void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      boost::beast::error_code& ec) {
  // A stated length is within the body limit by now: the parser refuses a larger one.
  if (content_length) request_.body.reserve(static_cast<std::size_t>(*content_length));
  ec = {};
}

std::size_t RequestReader::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
  request_.body.append(body.data(), body.size());
  ec = {};
  // The count tells the parser how much was consumed; here it is all that was offered.
  return body.size();
}

void RequestReader::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                                         boost::beast::error_code& ec) {
  // Cleared before the hook runs, so that an error the hook sets reaches the parser.
  ec = {};
  if (chunk_hook_) chunk_hook_(size, std::string_view(extensions.data(), extensions.size()), ec);
}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code& ec) {
  // Chunks are appended to the same string, so a chunked body ends up joined, without its chunk
  // headers.
  return on_body_impl(body, ec);
}

void RequestReader::on_finish_impl(boost::beast::error_code& ec) { ec = {}; }

std::optional<WholeRequest> read_whole_plain_request(std::string_view bytes, std::size_t header_limit,
                                                     std::uint64_t body_limit, WireRequest& request) {
  request.clear();
  const auto head_end = bytes.find("\r\n\r\n"sv);
  if (head_end == std::string_view::npos) return std::nullopt;
  const std::size_t head_size = head_end + 4;
  if (head_size > header_limit) return std::nullopt;
  // The final blank line is left out but the last line keeps its CRLF, so next_line finds one as
  // long as lines is not empty. For "GET / HTTP/1.1", "Host: a" and the blank line, head_end is
  // 23, head_size 27 and lines holds 25 bytes.
  std::string_view lines = bytes.substr(0, head_end + 2);  // each line with its CRLF
  const auto next_line = [&lines] {
    const auto end = lines.find("\r\n"sv);
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end + 2);
    return line;
  };
  if (!read_request_line(next_line(), request)) return std::nullopt;
  FramingFields framing;
  while (!lines.empty()) {
    if (!read_field_line(next_line(), request, framing)) return std::nullopt;
  }
  // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes it unless told to keep it.
  WholeRequest whole{head_size, framing.content_length,
                     request.version == 11 ? !framing.close : framing.keep_alive};
  if (framing.content_length) {
    const std::uint64_t length = *framing.content_length;
    // Comparing with the bytes left avoids adding a large length to head_size, and the subtraction
    // cannot wrap because the head lies inside bytes. With 127 bytes and a head of 27, a length of
    // 100 passes and 101 does not. A length equal to body_limit is also left to the parser.
    if (length >= body_limit || length > bytes.size() - head_size) return std::nullopt;
    request.body.assign(bytes.substr(head_size, static_cast<std::size_t>(length)));
    whole.size += static_cast<std::size_t>(length);
  }
  // Bytes beyond whole.size are not looked at; without a Content-Length the size is that of the
  // head and the body stays empty.
  return whole;
}

}  // namespace ostrelo::http
