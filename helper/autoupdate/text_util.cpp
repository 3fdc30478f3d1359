#include "autoupdate/text_util.h"

#include "base/text.h"

namespace corvane::updates {

std::string ascii_lower(std::string_view text) { return corvane::ascii_lower(text); }

bool iequals_ascii(std::string_view a, std::string_view b) { return corvane::iequals(a, b); }

std::string_view trim_blanks(std::string_view text) { return corvane::trim(text); }

std::string format_kilobytes(long long bytes) {
  long long kb = bytes / 1024;
  bool negative = kb < 0;
  unsigned long long value =
      negative ? 0ULL - static_cast<unsigned long long>(kb) : static_cast<unsigned long long>(kb);
  std::string digits = std::to_string(value);
  std::string grouped;
  int n = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (n > 0 && n % 3 == 0) grouped.insert(grouped.begin(), ',');
    grouped.insert(grouped.begin(), *it);
    ++n;
  }
  return (negative ? "-" : "") + grouped + ".0";
}

}  // namespace corvane::updates
