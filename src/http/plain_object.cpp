/*
 * Reads a flat JSON object in one forward pass and turns its values into owned strings or Json on
 * request. read_plain_object runs a Reader whose steps share one position that moves on as text is
 * recognised; the first thing that does not fit fails the whole read. Strings are kept as raw
 * views with a flag where escapes remain, so undoing them waits for PlainValue::string or to_json.
 * Members are appended without clearing, so the object must come in empty, and a failed read can
 * leave some behind.
 */
#include "http/plain_object.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "core/unicode.hpp"

namespace ostrelo::http {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that stand for themselves inside a string: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  // 0x7F passes too, since JSON forbids only the raw bytes below 0x20; bytes from 0x80 stay false
  // and go to the UTF-8 check.
  for (unsigned byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
  return plain;
}();

bool is_simple_escape(char c) {
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
         c == 't';
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool object(PlainObject& result) {
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (!take('}')) {
      do {
        // Checked before emplace_back because the vector cannot grow: a 17th member ends the read.
        if (result.members.size() == PlainObject::kMaxMembers) return false;
        PlainMember& member = result.members.emplace_back();
        skip_space();
        bool escaped;
        // Names with escapes are refused, so find can compare the raw bytes. A trailing comma
        // fails here as well, for want of a quote.
        if (!string(member.name, escaped) || escaped) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
        if (!value(member.value)) return false;
        skip_space();
      } while (take(','));
      if (!take('}')) return false;
    }
    skip_space();
    return pos_ == text_.size();
  }

 private:
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool take_word(std::string_view word) {
    // What follows the word is not checked here: for truex the word is taken, then object() finds
    // neither a comma nor a brace.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  void skip_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
  }

  // The contents of a string; only the short escapes are taken.
  bool string(std::string_view& contents, bool& escaped) {
    // pos_ moves past the string only once the closing quote is found. For a\"b the view keeps all
    // four bytes and escaped is set.
    if (!take('"')) return false;
    escaped = false;
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    const std::size_t start = pos_;
    std::size_t pos = pos_;
    while (pos < size) {
      const auto c = static_cast<unsigned char>(data[pos]);
      if (kPlainStringBytes[c]) {
        ++pos;
      } else if (c == '"') {
        contents = text_.substr(start, pos - start);
        pos_ = pos + 1;
        return true;
      } else if (c == '\\') {
        // Skipping both bytes keeps \" from ending the string; the length check covers a text cut
        // off after a backslash.
        if (pos + 1 >= size || !is_simple_escape(data[pos + 1])) return false;
        escaped = true;
        pos += 2;
      } else if (c < 0x20) {
        return false;
      } else if (!unicode::take_well_formed(text_, pos)) {
        return false;
      }
    }
    return false;
  }

  bool value(PlainValue& out) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') {
      out.kind = PlainValue::Kind::string;
      return string(out.text, out.escaped);
    }
    if (take_word("true")) {
      out.kind = PlainValue::Kind::boolean;
      out.truth = true;
      return true;
    }
    if (take_word("false")) {
      out.kind = PlainValue::Kind::boolean;
      return true;
    }
    if (take_word("null")) {
      out.kind = PlainValue::Kind::null;
      return true;
    }
    // Also reached by { and [, which number() refuses for want of a digit.
    return number(out);
  }

  // A number as the general reader gives it: an integer without sign as unsigned, with
  // a sign as signed, one with a fraction or an exponent as a double. Numbers beyond
  // their type's range are left to the general reader.
  bool number(PlainValue& out) {
    const std::size_t start = pos_;
    const bool negative = take('-');
    if (take('0')) {
      if (pos_ < text_.size() && is_digit(text_[pos_])) return false;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (take('.')) {
      integral = false;
      if (!digits()) return false;
    }
    if (take('e') || take('E')) {
      integral = false;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    // The shape is checked by hand first because from_chars takes forms JSON forbids, such as 01,
    // or 1. with no digit after the point.
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!integral) {
      out.kind = PlainValue::Kind::floating;
      return parsed(first, last, out.floating_value);
    }
    if (negative) {
      out.kind = PlainValue::Kind::signed_integer;
      return parsed(first, last, out.signed_value);
    }
    out.kind = PlainValue::Kind::unsigned_integer;
    return parsed(first, last, out.unsigned_value);
  }

  template <typename Number>
  static bool parsed(const char* first, const char* last, Number& value) {
    // A number out of range gives an error code: 18446744073709551615 still fits the unsigned
    // type, one more fails the read.
    const auto [end, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && end == last;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // The Reader lets no backslash through without a short escape after it, so ++i stays inside
    // the text.
    switch (text[++i]) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: out.push_back(text[i]); break;  // '"', '\\' and '/' stand for themselves
    }
  }
  return out;
}

}  // namespace

std::string PlainValue::string() const { return escaped ? unescaped(text) : std::string(text); }

Json PlainValue::to_json() const {
  switch (kind) {
    case Kind::string: return Json(string());
    case Kind::null: return Json(nullptr);
    case Kind::boolean: return Json(truth);
    case Kind::signed_integer: return Json(signed_value);
    case Kind::unsigned_integer: return Json(unsigned_value);
    case Kind::floating: return Json(floating_value);
  }
  return Json(nullptr);
}

// The result points into members, so it holds as long as the object is neither moved nor changed.
const PlainMember* PlainObject::find(std::string_view name) const {
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    if (member->name == name) return &*member;
  }
  return nullptr;
}

bool read_plain_object(std::string_view text, PlainObject& object) { return Reader(text).object(object); }

}  // namespace ostrelo::http
