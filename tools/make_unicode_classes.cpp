// Writes the character classes that the service takes from the Unicode character
// database, as sorted tables of code point ranges, from the ICU that the build machine
// has. The service itself links no ICU: it reads the tables this tool wrote, which are
// kept with the sources (src/core/unicode_classes.inc), so that every platform's build,
// the Windows cross-build included, gets the same classes.
//
//   make_unicode_classes OUTPUT_FILE
//
// Classes:
//   letters   general categories Lu, Ll, Lt, Lm, Lo
//   numeric   numeric type decimal, digit or numeric
// The output is written to a temporary file and renamed over OUTPUT_FILE.
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr UChar32 kLastCodePoint = 0x10FFFF;

struct Range {
  UChar32 first;
  UChar32 last;
};

bool is_letter(UChar32 cp) {
  switch (u_charType(cp)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool is_numeric(UChar32 cp) {
  switch (u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE)) {
    case U_NT_DECIMAL:
    case U_NT_DIGIT:
    case U_NT_NUMERIC:
      return true;
    default:
      return false;
  }
}

template <typename Test>
std::vector<Range> ranges_of(Test test) {
  std::vector<Range> ranges;
  for (UChar32 cp = 0; cp <= kLastCodePoint; ++cp) {
    if (!test(cp)) continue;
    if (!ranges.empty() && ranges.back().last == cp - 1) {
      ranges.back().last = cp;
    } else {
      ranges.push_back({cp, cp});
    }
  }
  return ranges;
}

std::string hex(UChar32 cp) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(cp));
  return text;
}

void write_table(std::ostream& out, const char* name, const char* comment, const std::vector<Range>& ranges) {
  out << "// " << comment << ": " << ranges.size() << " ranges.\n";
  out << "inline constexpr CodePointRange " << name << "[] = {\n";
  constexpr int kPerLine = 4;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i % kPerLine == 0) out << "   ";
    out << " {" << hex(ranges[i].first) << ", " << hex(ranges[i].last) << "},";
    if (i % kPerLine == kPerLine - 1 || i + 1 == ranges.size()) out << "\n";
  }
  out << "};\n";
}

std::string version_text(const UVersionInfo version) {
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_unicode_classes OUTPUT_FILE\n";
    return 2;
  }
  const std::filesystem::path target = argv[1];
  UVersionInfo icu_version;
  UVersionInfo unicode_version;
  u_getVersion(icu_version);
  u_getUnicodeVersion(unicode_version);

  const std::filesystem::path temporary = target.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "// Character classes of the Unicode character database, version " << version_text(unicode_version)
        << ",\n// written by tools/make_unicode_classes.cpp from ICU " << version_text(icu_version)
        << ". Do not edit: run the tool again.\n"
        << "// Each table holds inclusive ranges of code points, sorted and apart.\n\n";
    write_table(out, "kLetterRanges", "General categories Lu, Ll, Lt, Lm, Lo", ranges_of(is_letter));
    out << "\n";
    write_table(out, "kNumericRanges", "Numeric type decimal, digit or numeric", ranges_of(is_numeric));
    out.close();
    if (!out) {
      std::cerr << "cannot write " << temporary << "\n";
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    std::cerr << "cannot rename " << temporary << " to " << target << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
