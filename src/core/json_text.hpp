// The one writer of JSON text: compact answers, file text and native-message text.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace ostrelo::json_text {

// Shortest text that reads back as the same double; integral values end in ".0";
// exponent form (1e-05, 1e+16) when the decimal exponent is below -4 or at least 16.
std::string number_text(double value);

// A text as a JSON string literal, non-ASCII written as itself.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// HTTP answers: no white space between tokens, non-ASCII written as itself.
std::string dump_compact(const Json& value);

struct FileTextOptions {
  std::string_view line_break = "\n";
  bool ascii_only = false;  // \u escapes, surrogate pairs beyond U+FFFF
};

// Files: two-space indentation, one member or element per line, ": " after names.
std::string dump_file(const Json& value, const FileTextOptions& options = {});

// One line with ", " and ": " separators, ASCII only: {"status": "started"}.
std::string dump_spaced(const Json& value);

}  // namespace ostrelo::json_text
