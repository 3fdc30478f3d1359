#include "app/app_id.h"

#include <cstdint>
#include <system_error>
#include <string_view>

#include "platform/system.h"
#include "base/text.h"

namespace corvane {

namespace {

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

// \\?\C:/Games/Corvane/ and c:\games\corvane are both hashed as c:\games\corvane.
std::string app_user_model_id(const std::filesystem::path& install_dir) {
  std::string text(trim(path_text(install_dir)));
  constexpr std::string_view long_prefix = "\\\\?\\";
  if (text.starts_with(long_prefix)) text.erase(0, long_prefix.size());
  for (char& c : text)
    if (c == '/') c = '\\';
  while (!text.empty() && text.back() == '\\') text.pop_back();
  text = ascii_lower(text);

  static constexpr char digits[] = "0123456789abcdef";
  std::uint64_t hash = fnv1a_64(text);
  std::string hex(16, '0');
  // Filled from the right, lowest four bits first, so leading zeros stay.
  for (int i = 15; i >= 0; --i, hash >>= 4) hex[static_cast<std::size_t>(i)] = digits[hash & 0xf];
  return "KESTA.Corvane." + hex;
}

WindowIdentity window_identity(const std::filesystem::path& install_dir, const std::string& title) {
  WindowIdentity identity;
  identity.app_id = app_user_model_id(install_dir);
  const std::filesystem::path program = install_dir / "Corvane.exe";
  std::error_code ec;
  if (std::filesystem::exists(program, ec)) {
    const std::string path = path_text(program);
    identity.relaunch = WindowIdentity::Relaunch{"\"" + path + "\"", title, path + ",0"};
  }
  return identity;
}

}  // namespace corvane
