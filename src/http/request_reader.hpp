// A request as the server reads it off the wire, and the two readers that fill it: one
// for the usual request that has arrived whole and plain, and Beast's parser, with its
// limits and checks, for every other. The request they fill is the connection's own and
// is reused from request to request, so that reading one allocates nothing once its
// buffers have grown (only a body is handed on).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/message.hpp"

namespace ostrelo::http {

namespace bhttp = boost::beast::http;

class WireRequest final : public HeaderSource {
 public:
  bhttp::verb verb = bhttp::verb::unknown;
  std::string method;  // as received
  std::string target;
  int version = 11;    // 10 or 11
  std::string body;

  // Forgets the previous request and keeps the room it took.
  void clear();
  void add_field(bhttp::field known, std::string_view name, std::string_view value);

  // The first field of that name; names compare without case.
  std::optional<std::string_view> find(bhttp::field known) const;
  std::optional<std::string_view> find(std::string_view name) const override;
  // Every field of that name, in order.
  std::vector<std::string_view> find_all(bhttp::field known) const;
  // Every field, name and value, in order.
  std::vector<std::pair<std::string_view, std::string_view>> all_fields() const;

 private:
  struct Field {
    bhttp::field known;  // field::unknown for a name Beast does not know
    std::uint32_t name_at, name_size, value_at, value_size;
  };
  std::string_view name_of(const Field& field) const { return {bytes_.data() + field.name_at, field.name_size}; }
  std::string_view value_of(const Field& field) const { return {bytes_.data() + field.value_at, field.value_size}; }

  std::vector<Field> fields_;
  std::string bytes_;  // names and values of the fields, one after the other
};

// Reads one request into a WireRequest, which it clears first. One reader per request,
// as Beast's parsers are.
class RequestReader final : public bhttp::basic_parser<true> {
 public:
  // Told the size and extensions of each chunk of a chunked body; may set an error.
  using ChunkHook = std::function<void(std::uint64_t size, std::string_view extensions, boost::beast::error_code&)>;

  explicit RequestReader(WireRequest& request);

  void on_chunk_header(ChunkHook hook) { chunk_hook_ = std::move(hook); }

 private:
  void on_request_impl(bhttp::verb method, boost::beast::string_view method_text, boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field known, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions, boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  WireRequest& request_;
  ChunkHook chunk_hook_;
};

// What reading a whole request at once found.
struct WholeRequest {
  std::size_t size = 0;  // bytes of the head and the body
  std::optional<std::uint64_t> content_length;
  bool keep_alive = false;
};

// Reads a request that lies whole in `bytes`, head and body, and keeps to the plain form
// that nearly every client sends, straight into `request` without Beast's parser. It takes
// only what Beast's parser takes, and gives what that parser gives: a known method; a
// target of visible ASCII; HTTP/1.1 or HTTP/1.0; field names of letters, digits and '-';
// values of printable ASCII without blanks at their end; at most one Content-Length, of
// digits; at most one Connection, "close" or "keep-alive"; no Transfer-Encoding, Upgrade or
// Proxy-Connection; within both limits. Nothing for anything else: RequestReader then
// reads it (and accepts or refuses it) as before, and `request` holds nothing to rely on.
std::optional<WholeRequest> read_whole_plain_request(std::string_view bytes, std::size_t header_limit,
                                                     std::uint64_t body_limit, WireRequest& request);

}  // namespace ostrelo::http
