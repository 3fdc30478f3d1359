// posix backend: the registry as one .reg text file per hive under the user's config folder.
// May use POSIX and Linux headers.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/text.h"
#include "base/utf16.h"
#include "platform/posix/posix_util.h"
#include "platform/system.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// serialize puts this line first. parse_document ignores it like any other text outside a section,
// so a file without it still loads.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// kind says which one of text, number and raw holds the data; the other two keep their defaults.
// Raw lets value types that decode cannot turn into a RegValue survive a rewrite of the file.
struct Entry {
  enum class Kind { Text, Number, Raw };
  std::string name;  // "" is the key's default value
  Kind kind = Kind::Text;
  std::string text;        // Text
  std::uint32_t number{};  // Number
  std::string raw;         // Raw: the right-hand side as written ("hex(7):..."), kept as it was
};

// Empty parts stand for the hive's own root key, which can hold values like any other.
struct Key {
  std::vector<std::string> parts;  // below the hive, original case
  std::vector<Entry> values;
};

// The keys of one hive. ensure_key keeps two rules: no two keys have parts that are equal ignoring
// case, and each key's ancestors are in the list too. Deletions take a key together with its
// descendants, so the second rule still holds afterwards.
struct Document {
  std::vector<Key> keys;
};

// Three-way comparison for sorting: "ab" against "ABC" matches over two characters and gives -1
// because it is shorter. Comparing as unsigned char keeps UTF-8 bytes above 0x7F after ASCII even
// where plain char is signed.
int icompare(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    auto y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool parts_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!iequals(a[i], b[i])) return false;
  return true;
}

// True when `prefix` names `parts` or one of its ancestors.
bool is_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& parts) {
  if (prefix.size() > parts.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (!iequals(prefix[i], parts[i])) return false;
  return true;
}

std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> parts;
  while (!key.empty()) {
    auto slash = key.find('\\');
    auto part = key.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    key.remove_prefix(slash + 1);
  }
  return parts;
}

std::string_view hive_name(Hive hive) {
  return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// Reading accepts the short root names as well as the long ones; hive_name supplies only the long
// form for writing.
bool names_hive(std::string_view root, Hive hive) {
  if (hive == Hive::CurrentUser) return iequals(root, "HKEY_CURRENT_USER") || iequals(root, "HKCU");
  return iequals(root, "HKEY_LOCAL_MACHINE") || iequals(root, "HKLM");
}

// The result points into doc.keys, so adding or erasing keys can invalidate it. Only an exact path
// matches here, whereas key_exists also accepts an ancestor of a stored key.
Key* find_key(Document& doc, const std::vector<std::string>& parts) {
  for (auto& k : doc.keys)
    if (parts_equal(k.parts, parts)) return &k;
  return nullptr;
}

// Creates the key and every missing ancestor, as the registry does.
Key& ensure_key(Document& doc, const std::vector<std::string>& parts) {
  // n stops short of the full path, so this covers ancestors only, from the root at n = 0
  // downwards. For {A, B} it adds {} and {A} when they are missing; {A, B} itself is handled after
  // the loop.
  for (std::size_t n = 0; n < parts.size(); ++n) {
    std::vector<std::string> ancestor(parts.begin(), parts.begin() + static_cast<long>(n));
    if (!find_key(doc, ancestor)) doc.keys.push_back(Key{ancestor, {}});
  }
  if (Key* k = find_key(doc, parts)) return *k;
  // Adding a key can move the whole vector, so the returned reference holds only until the next
  // key is added or erased.
  doc.keys.push_back(Key{parts, {}});
  return doc.keys.back();
}

bool key_exists(const Document& doc, const std::vector<std::string>& parts) {
  // A hive's root exists even when its file is missing or holds no keys.
  if (parts.empty()) return true;
  return std::any_of(doc.keys.begin(), doc.keys.end(),
                     [&](const Key& k) { return is_prefix(parts, k.parts); });
}

Entry* find_value(Key& key, std::string_view name) {
  for (auto& v : key.values)
    if (iequals(v.name, name)) return &v;
  return nullptr;
}

// A REG_SZ's UTF-16LE bytes end at its first NUL code unit.
std::string_view up_to_nul_unit(std::string_view bytes) {
  // Stepping by two looks only at whole code units: in 41 00 00 42 the two middle zeros belong to
  // different units and do not end the text. The i + 1 bound keeps an odd last byte from being
  // read as half of a pair.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    if (bytes[i] == '\0' && bytes[i + 1] == '\0') return bytes.substr(0, i);
  return bytes;
}

// ---- parsing: lenient, as a person might write the file by hand

// Only blanks and the CR of a CR LF line end: the rest of the line is the file's text.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A quoted .reg string starting at s[0] == '"'; \\ and \" are escapes. Advances s past it.
std::optional<std::string> parse_quoted(std::string_view& s) {
  std::string out;
  std::size_t i = 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // A backslash before any other character stands for itself, so a handwritten "C:\dir" reads
    // the same as "C:\\dir".
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out.push_back(s[++i]);
    } else if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    } else {
      out.push_back(c);
    }
  }
  // There was no closing quote. s has not been advanced, and both callers drop the line.
  return std::nullopt;
}

// Reads one or two hex digits per byte, so "1,ff" gives 01 ff. Empty items are skipped and an
// empty list gives no bytes, but a longer run such as "123" or any foreign character rejects the
// whole list.
std::optional<std::vector<unsigned char>> parse_hex_bytes(std::string_view list) {
  std::vector<unsigned char> bytes;
  std::string digits;
  for (char c : list) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\\') {
      if (!digits.empty()) {
        if (digits.size() > 2) return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(std::stoul(digits, nullptr, 16)));
        digits.clear();
      }
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  // The last byte usually has no separator after it, so it is still pending when the loop ends.
  if (!digits.empty()) {
    if (digits.size() > 2) return std::nullopt;
    bytes.push_back(static_cast<unsigned char>(std::stoul(digits, nullptr, 16)));
  }
  return bytes;
}

// Applies one value line to key. The line must not be empty, since its first character is read at
// once. Malformed lines are dropped without an error, and so are values with a null key, meaning
// those outside a section of this hive.
void parse_value_line(std::string_view line, Key* key) {
  std::string name;
  if (line.front() == '@') {
    line.remove_prefix(1);
  } else {
    auto quoted = parse_quoted(line);
    if (!quoted) return;
    name = std::move(*quoted);
  }
  line = trim_blanks(line);
  if (line.empty() || line.front() != '=') return;
  line = trim_blanks(line.substr(1));
  if (!key || line.empty()) return;

  Entry entry;
  entry.name = name;
  if (line.front() == '"') {
    auto text = parse_quoted(line);
    if (!text) return;
    entry.kind = Entry::Kind::Text;
    entry.text = std::move(*text);
  } else if (istarts_with(line, "dword:")) {
    std::string_view digits = trim_blanks(line.substr(6));
    // Checking first that there are one to eight hex digits means std::stoul cannot throw or
    // accept a sign, and the result fits 32 bits. "dword:1f" gives 31.
    if (digits.empty() || digits.size() > 8 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return;
    entry.kind = Entry::Kind::Number;
    entry.number = static_cast<std::uint32_t>(std::stoul(std::string(digits), nullptr, 16));
  } else if (line == "-") {
    auto& vs = key->values;
    vs.erase(
        std::remove_if(vs.begin(), vs.end(), [&](const Entry& e) { return iequals(e.name, name); }),
        vs.end());
    return;
  } else if (istarts_with(line, "hex")) {
    entry.kind = Entry::Kind::Raw;
    // Blanks and the backslashes left over from joined lines are removed, so a long value is
    // written back as one line. The bytes are not checked here; decode does that when the value is
    // queried.
    for (char c : line)
      if (c != ' ' && c != '\t' && c != '\\') entry.raw.push_back(c);
  } else {
    return;
  }
  // When a name is repeated the last line wins, including its spelling of the name, but the value
  // keeps its first position.
  if (Entry* existing = find_value(*key, name)) {
    *existing = std::move(entry);
  } else {
    key->values.push_back(std::move(entry));
  }
}

Document parse_document(std::string_view bytes, Hive hive) {
  // After a UTF-16 conversion bytes is a view into this string, so it must outlive the loop that
  // splits the lines.
  std::string utf8;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    utf8 = utf16le_to_utf8(bytes.substr(2));
    bytes = utf8;
  } else if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  }

  // Joins the continuation lines of long hex values ("...,00,\" then "  00,...").
  std::vector<std::string> lines;
  bool continues = false;
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view line = trim_blanks(bytes.substr(0, nl));
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    if (continues && !lines.empty())
      lines.back().append(line);
    else
      lines.emplace_back(line);
    // The "=hex" test looks at the joined line, because a middle piece of a long value holds only
    // bytes. Without that test, a stray line ending in a backslash would swallow the one after it.
    continues = line.ends_with('\\') && lines.back().find("=hex") != std::string::npos;
  }

  Document doc;
  Key* current = nullptr;
  std::size_t current_index = 0;
  for (const auto& line_text : lines) {
    std::string_view line = line_text;
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      current = nullptr;
      // Searching from the right lets a key name contain a closing bracket itself.
      auto close = line.rfind(']');
      if (close == std::string_view::npos || close < 1) continue;
      std::string_view path = line.substr(1, close - 1);
      bool remove = !path.empty() && path.front() == '-';
      if (remove) path.remove_prefix(1);
      auto parts = split_key(path);
      // A section of another hive is skipped. current is already null at this point, so the values
      // below that section are skipped with it.
      if (parts.empty() || !names_hive(parts.front(), hive)) continue;
      parts.erase(parts.begin());
      // A path starting with a minus sign, as in [-HKEY_CURRENT_USER\A], removes A and everything
      // below it read so far. Sections further down can create them again.
      if (remove) {
        auto& ks = doc.keys;
        ks.erase(std::remove_if(ks.begin(), ks.end(),
                                [&](const Key& k) { return is_prefix(parts, k.parts); }),
                 ks.end());
        continue;
      }
      Key& k = ensure_key(doc, parts);
      current_index = static_cast<std::size_t>(&k - doc.keys.data());
      current = &k;
      continue;
    }
    if (line.front() == '@' || line.front() == '"') {
      parse_value_line(line, current ? &doc.keys[current_index] : nullptr);
    }
    // Anything else (the header, stray text) is ignored.
  }
  return doc;
}

// ---- writing

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Two lower-case digits per byte, separated by commas, in the form parse_hex_bytes reads. The cast
// matters where char is signed: byte ff would otherwise be widened to a negative int and print as
// ffffffff.
std::string hex_list(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
    if (i) out.push_back(',');
    out += buf;
  }
  return out;
}

std::string serialize(Document doc, Hive hive) {
  // Sorting puts parents before their children and makes the output independent of the order in
  // which keys were added. Values are not sorted and keep their order within the key.
  std::sort(doc.keys.begin(), doc.keys.end(), [](const Key& a, const Key& b) {
    std::size_t n = std::min(a.parts.size(), b.parts.size());
    for (std::size_t i = 0; i < n; ++i)
      if (int c = icompare(a.parts[i], b.parts[i]); c != 0) return c < 0;
    return a.parts.size() < b.parts.size();
  });
  std::string out(kHeader);
  out += "\n\n";
  for (const auto& key : doc.keys) {
    out += "[";
    out += hive_name(hive);
    for (const auto& p : key.parts) out += "\\" + p;
    out += "]\n";
    for (const auto& v : key.values) {
      out += v.name.empty() ? std::string("@") : quote(v.name);
      out += "=";
      switch (v.kind) {
        case Entry::Kind::Text:
          // A line break inside a quoted string would end the line and let the rest of the
          // text read as further keys and values; such text is stored as UTF-16 bytes.
          if (v.text.find_first_of("\r\n") != std::string::npos) {
            // The two zero bytes are the terminating NUL code unit. The text "a", line feed, "b"
            // becomes 61,00,0a,00,62,00,00,00. On the next load it is a Raw entry, which decode
            // turns back into text.
            out += "hex(1):" + hex_list(utf8_to_utf16le(v.text) + std::string(2, '\0'));
          } else {
            out += quote(v.text);
          }
          break;
        case Entry::Kind::Number: {
          char buf[16];
          // Eight digits are always written, so 31 becomes dword:0000001f. That is 14 characters
          // and a NUL, which fits the buffer.
          std::snprintf(buf, sizeof buf, "dword:%08x", v.number);
          out += buf;
          break;
        }
        case Entry::Kind::Raw:
          out += v.raw;
          break;
      }
      out += "\n";
    }
    out += "\n";
  }
  return out;
}

// Absent for Raw data with a malformed byte list or of a type not handled below, such as hex(7).
// Such a value cannot be queried, yet it stays in the file.
std::optional<RegValue> decode(const Entry& e) {
  switch (e.kind) {
    case Entry::Kind::Text:
      return RegValue(e.text);
    case Entry::Kind::Number:
      return RegValue(e.number);
    case Entry::Kind::Raw:
      break;
  }
  auto colon = e.raw.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string type = e.raw.substr(0, colon);
  auto bytes = parse_hex_bytes(std::string_view(e.raw).substr(colon + 1));
  if (!bytes) return std::nullopt;
  if (iequals(type, "hex(1)")) {
    return RegValue(utf16le_to_utf8(up_to_nul_unit(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))));
  }
  // hex(4) has its lowest byte first and hex(5) its highest: 01,00,00,00 in the first and
  // 00,00,00,01 in the second both give 1. Widening each byte before the shift keeps a top byte of
  // 80 or more out of the sign bit of an int.
  if (bytes->size() == 4 && iequals(type, "hex(4)"))
    return RegValue(std::uint32_t{(*bytes)[0]} | (std::uint32_t{(*bytes)[1]} << 8) |
                    (std::uint32_t{(*bytes)[2]} << 16) | (std::uint32_t{(*bytes)[3]} << 24));
  if (bytes->size() == 4 && iequals(type, "hex(5)"))
    return RegValue(std::uint32_t{(*bytes)[3]} | (std::uint32_t{(*bytes)[2]} << 8) |
                    (std::uint32_t{(*bytes)[1]} << 16) | (std::uint32_t{(*bytes)[0]} << 24));
  return std::nullopt;
}

// ---- the files

fs::path store_dir() { return posix::config_home() / "corvane" / "registry"; }

fs::path store_file(Hive hive) { return store_dir() / (std::string(hive_name(hive)) + ".reg"); }

// The whole file; absent when it does not exist; an error when it exists but cannot be read.
Result<std::optional<std::string>> read_store(const fs::path& file) {
  posix::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(last_system_error_text());
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_system_error_text());
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

// Used by the read-only calls. It takes no lock and relies on modify replacing the file in one
// rename. A missing file and an unreadable one both give an empty document, so the queries then
// find nothing.
Document load(Hive hive) {
  auto text = read_store(store_file(hive));
  if (!text || !*text) return {};
  return parse_document(**text, hive);
}

// write may accept only part of the data, so the loop continues with what is left, and it retries
// when a signal interrupts the call.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_system_error_text());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Read, change and rewrite the hive's file while holding the lock file beside it, so that
// two processes writing at once never lose each other's changes. The new text goes to a
// temporary file that replaces the old one in a single rename: a reader sees the old or
// the new file, never half of one.
Result<void> modify(Hive hive, const std::function<Result<void>(Document&)>& change) {
  fs::path dir = store_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(system_error_text(ec.value()));
  fs::path file = store_file(hive);
  fs::path lock_path = file;
  // The lock needs a file of its own. The rename below puts a new file under the hive's name, so a
  // lock on the hive file would stay with the old one and a second writer could lock the new one
  // at the same time.
  lock_path += ".lock";
  posix::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return fail(last_system_error_text());
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(last_system_error_text());

  auto old_text = read_store(file);
  // Unlike load, this stops on a read error. Going on with an empty document would replace the
  // existing file with one that lacks its keys.
  if (!old_text) return fail(old_text.error());
  Document doc = *old_text ? parse_document(**old_text, hive) : Document{};
  // A failing change returns before anything is written, so the delete calls can report ENOENT and
  // leave the file as it was.
  if (auto r = change(doc); !r) return r;
  std::string text = serialize(std::move(doc), hive);
  // Unchanged text needs no write. The comparison is with the file's exact bytes, so a handwritten
  // file with comments or another layout is rewritten in the standard form even if the change did
  // nothing.
  if (*old_text && **old_text == text) return {};

  // The temporary file sits in the same folder because rename cannot cross file systems. mkostemp
  // replaces the Xs in place, so temp afterwards holds the real name for the rename and the
  // cleanup.
  std::string temp = file.string() + ".XXXXXX";
  posix::Fd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return fail(last_system_error_text());
  // The error text arrives as an argument, so it has been built from errno before unlink can
  // overwrite it.
  auto cleanup = [&](std::string error) {
    ::unlink(temp.c_str());
    return fail(std::move(error));
  };
  if (auto r = write_all(out.get(), text); !r) return cleanup(r.error());
  // mkostemp creates the file for its owner only, hence the mode change. The data is flushed
  // before the rename so that a crash cannot leave the hive's name on a file whose contents never
  // reached the disk.
  if (::fchmod(out.get(), 0644) != 0 || ::fsync(out.get()) != 0)
    return cleanup(last_system_error_text());
  out.reset();
  if (::rename(temp.c_str(), file.c_str()) != 0) return cleanup(last_system_error_text());
  posix::Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Flushing the folder makes the rename itself durable. The new file is already in place by then,
  // so a failure here is not reported.
  if (dir_fd) ::fsync(dir_fd.get());
  return {};
}

// Line breaks in names would break the file's line structure.
bool valid_name(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

Result<void> reg_create_key(Hive hive, std::string_view key) {
  // A line break in the key would end its section line early and let the rest be read as separate
  // lines.
  if (!valid_name(key)) return fail(system_error_text(EINVAL));
  auto parts = split_key(key);
  return modify(hive, [&](Document& doc) -> Result<void> {
    ensure_key(doc, parts);
    return {};
  });
}

Result<void> reg_set_value(Hive hive, std::string_view key, std::string_view name,
                           const RegValue& value) {
  if (!valid_name(key) || !valid_name(name)) return fail(system_error_text(EINVAL));
  auto parts = split_key(key);
  return modify(hive, [&](Document& doc) -> Result<void> {
    // Missing keys are created on the way, so a value can be set without calling reg_create_key
    // first. An empty key sets the value on the hive's root.
    Key& k = ensure_key(doc, parts);
    Entry entry;
    entry.name = std::string(name);
    if (const auto* text = std::get_if<std::string>(&value)) {
      entry.kind = Entry::Kind::Text;
      entry.text = *text;
    } else {
      entry.kind = Entry::Kind::Number;
      entry.number = std::get<std::uint32_t>(value);
    }
    if (Entry* existing = find_value(k, name)) {
      // Setting "PATH" where "Path" is stored replaces the kind and data but leaves the name as
      // "Path".
      entry.name = existing->name;  // the registry keeps the name as first written
      *existing = std::move(entry);
    } else {
      k.values.push_back(std::move(entry));
    }
    return {};
  });
}

// Absent covers a missing key, a missing value and data that decode cannot represent; the caller
// cannot tell these apart.
std::optional<RegValue> reg_query_value(Hive hive, std::string_view key, std::string_view name) {
  Document doc = load(hive);
  Key* k = find_key(doc, split_key(key));
  if (!k) return std::nullopt;
  Entry* e = find_value(*k, name);
  if (!e) return std::nullopt;
  return decode(*e);
}

bool reg_key_exists(Hive hive, std::string_view key) {
  return key_exists(load(hive), split_key(key));
}

// Lists direct children only, each once. With A\B, A\b\C and A\D stored, asking for A gives B and
// D. A missing key gives an empty list, just like a key without children.
std::vector<std::string> reg_subkeys(Hive hive, std::string_view key) {
  Document doc = load(hive);
  auto parts = split_key(key);
  std::vector<std::string> names;
  for (const auto& k : doc.keys) {
    if (k.parts.size() <= parts.size() || !is_prefix(parts, k.parts)) continue;
    // The size check above guarantees that this component exists. Deeper descendants yield the
    // same child name again, which the search below filters out.
    const std::string& child = k.parts[parts.size()];
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& n) { return iequals(n, child); }))
      names.push_back(child);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return icompare(a, b) < 0; });
  return names;
}

Result<void> reg_delete_value(Hive hive, std::string_view key, std::string_view name) {
  auto parts = split_key(key);
  return modify(hive, [&](Document& doc) -> Result<void> {
    Key* k = find_key(doc, parts);
    Entry* e = k ? find_value(*k, name) : nullptr;
    if (!e) return fail(system_error_text(ENOENT));
    // e points into the values vector, so its distance from the start is the index to erase.
    k->values.erase(k->values.begin() + (e - k->values.data()));
    return {};
  });
}

Result<void> reg_delete_tree(Hive hive, std::string_view key) {
  auto parts = split_key(key);
  return modify(hive, [&](Document& doc) -> Result<void> {
    // An empty key always passes this test and is a prefix of every path, so it clears the hive
    // and leaves a file with only the header.
    if (!key_exists(doc, parts)) return fail(system_error_text(ENOENT));
    auto& ks = doc.keys;
    ks.erase(std::remove_if(ks.begin(), ks.end(),
                            [&](const Key& k) { return is_prefix(parts, k.parts); }),
             ks.end());
    return {};
  });
}

}  // namespace corvane
