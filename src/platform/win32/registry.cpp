// win32 backend: the registry of the current user and of the machine, with the Reg* calls.
// May use Windows headers.
#include "platform/registry.h"

#include "platform/win32/win32_util.h"

#include "platform/system.h"

namespace corvane {

namespace {

using win32::narrow;
using win32::widen;

// Creates, reads, writes, lists and deletes registry keys and values under the current user's or
// the machine's root. Each call takes UTF-8 style narrow text, widens it for the Reg* functions
// and opens the key anew, so no key stays open between calls. Writing and deleting report the
// system's error text, while reading gives an empty result for whatever goes wrong.
HKEY root_of(Hive hive) { return hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// The Reg* functions return their error code instead of setting the last error, so the status
// itself is turned into text.
Result<void> checked(LSTATUS status) {
  if (status != ERROR_SUCCESS) return fail(system_error_text(static_cast<int>(status)));
  return {};
}

// Owns an open key.
struct Key {
  // Filled in directly by the open and create calls; null means there is nothing to close. Copying
  // is disabled because two owners would close the same key twice.
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h) ::RegCloseKey(h);
  }
};

LSTATUS open_key(Hive hive, std::string_view key, REGSAM access, Key& out) {
  return ::RegOpenKeyExW(root_of(hive), widen(key).c_str(), 0, access, &out.h);
}

}  // namespace

// Missing parent keys are created as well, and a key that already exists counts as success.
Result<void> reg_create_key(Hive hive, std::string_view key) {
  Key k;
  return checked(::RegCreateKeyExW(root_of(hive), widen(key).c_str(), 0, nullptr, 0, KEY_WRITE,
                                   nullptr, &k.h, nullptr));
}

// Creates the key when it is missing, so reg_create_key need not come first. Text is stored as
// REG_SZ and a number as REG_DWORD.
Result<void> reg_set_value(Hive hive, std::string_view key, std::string_view name,
                           const RegValue& value) {
  Key k;
  if (auto made = checked(::RegCreateKeyExW(root_of(hive), widen(key).c_str(), 0, nullptr, 0,
                                            KEY_SET_VALUE, nullptr, &k.h, nullptr));
      !made)
    return made;
  std::wstring value_name = widen(name);
  if (const auto* text = std::get_if<std::string>(&value)) {
    // For "ab" the size passed is (2 + 1) * 2 = 6 bytes.
    std::wstring wide = widen(*text);
    // The stored size counts the terminating NUL.
    return checked(::RegSetValueExW(k.h, value_name.c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(wide.c_str()),
                                    static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))));
  }
  DWORD number = std::get<std::uint32_t>(value);
  return checked(::RegSetValueExW(k.h, value_name.c_str(), 0, REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&number), sizeof number));
}

std::optional<RegValue> reg_query_value(Hive hive, std::string_view key, std::string_view name) {
  Key k;
  if (open_key(hive, key, KEY_QUERY_VALUE, k) != ERROR_SUCCESS) return std::nullopt;
  std::wstring value_name = widen(name);
  DWORD type = 0, size = 0;
  if (::RegQueryValueExW(k.h, value_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  if (type == REG_DWORD || type == REG_DWORD_BIG_ENDIAN) {
    const DWORD asked = type;
    unsigned char bytes[4] = {};
    size = sizeof bytes;
    if (::RegQueryValueExW(k.h, value_name.c_str(), nullptr, &type, bytes, &size) != ERROR_SUCCESS ||
        type != asked || size != sizeof bytes)
      return std::nullopt;
    if (type == REG_DWORD_BIG_ENDIAN) std::swap(bytes[0], bytes[3]), std::swap(bytes[1], bytes[2]);
    return RegValue{std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
                    (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24)};
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // The value can change between the two calls: read again while it grows.
  std::wstring text;
  for (LSTATUS status = ERROR_MORE_DATA; status == ERROR_MORE_DATA;) {
    text.assign(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = ::RegQueryValueExW(k.h, value_name.c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(text.data()), &size);
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return std::nullopt;
  }
  // A stored value need not end in a NUL, and may end in several.
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return RegValue{narrow(text)};
}

// False also when the key exists but may not be opened for reading.
bool reg_key_exists(Hive hive, std::string_view key) {
  Key k;
  return open_key(hive, key, KEY_READ, k) == ERROR_SUCCESS;
}

std::vector<std::string> reg_subkeys(Hive hive, std::string_view key) {
  std::vector<std::string> names;
  Key k;
  if (open_key(hive, key, KEY_ENUMERATE_SUB_KEYS, k) != ERROR_SUCCESS) return names;
  wchar_t name[256];  // key names are at most 255 characters
  for (DWORD i = 0;; ++i) {
    // Reset in each round, because the call replaces the capacity with the length of the name, not
    // counting its NUL.
    DWORD length = 256;
    // Running out of subkeys is the normal way to end here; another error also ends the loop and
    // keeps the names found so far.
    if (::RegEnumKeyExW(k.h, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.push_back(narrow(std::wstring_view(name, length)));
  }
  return names;
}

// Opens the key without creating it, so a missing key or value is reported as a failure.
Result<void> reg_delete_value(Hive hive, std::string_view key, std::string_view name) {
  Key k;
  if (auto opened = checked(open_key(hive, key, KEY_SET_VALUE, k)); !opened) return opened;
  return checked(::RegDeleteValueW(k.h, widen(name).c_str()));
}

Result<void> reg_delete_tree(Hive hive, std::string_view key) {
  // With a subkey named, RegDeleteTreeW removes that key too, not only what lies below it.
  return checked(::RegDeleteTreeW(root_of(hive), widen(key).c_str()));
}

}  // namespace corvane
