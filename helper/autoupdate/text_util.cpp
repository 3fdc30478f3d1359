/*
 * Writes a byte count as whole kilobytes, cut toward zero, so 1536 bytes give "1.0".
 */
#include "autoupdate/text_util.h"

namespace corvane::updates {

std::string format_kilobytes(long long bytes) {
  long long kb = bytes / 1024;
  bool negative = kb < 0;
  unsigned long long value =
      negative ? 0ULL - static_cast<unsigned long long>(kb) : static_cast<unsigned long long>(kb);
  std::string digits = std::to_string(value);
  std::string grouped;
  int n = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // Digits arrive from the right, a comma going in before the fourth and seventh: 1234567
    // becomes "1,234,567".
    if (n > 0 && n % 3 == 0) grouped.insert(grouped.begin(), ',');
    grouped.insert(grouped.begin(), *it);
    ++n;
  }
  return (negative ? "-" : "") + grouped + ".0";
}

}  // namespace corvane::updates
