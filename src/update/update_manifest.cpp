#include "update/update_manifest.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

namespace corvane {
namespace {

using json = nlohmann::json;

// Checks the document against the manifest's shape while it is read, so that a member given
// twice is seen (a DOM parse would keep only one of them).
class ManifestReader final : public nlohmann::json_sax<json> {
 public:
  UpdateManifest manifest;
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("a negative number"); }
  bool number_unsigned(number_unsigned_t v) override {
    if (skip_ > 0) return true;
    // Both the level and the key must match: a "size" directly in the manifest object is an
    // unknown member and is ignored.
    if (level_ == Level::Entry && key_ == "size") {
      entry_.size = v;
      return true;
    }
    return scalar("a number");
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar("a number with a fraction or exponent");
  }
  bool binary(binary_t&) override { return scalar("binary data"); }
  bool string(string_t& v) override {
    if (skip_ > 0) return true;
    std::string* target = nullptr;
    if (level_ == Level::Manifest && key_ == "version") target = &manifest.version;
    if (level_ == Level::Manifest && key_ == "base_url") target = &manifest.base_url;
    // Handled apart from the other strings because the field is an optional; any text is accepted
    // here, even one that names no time.
    if (level_ == Level::Manifest && key_ == "expires") {
      manifest.expires = std::move(v);
      return true;
    }
    if (level_ == Level::Entry && key_ == "path") target = &entry_.path;
    if (level_ == Level::Entry && key_ == "sha256") target = &entry_.sha256;
    if (!target) return scalar("a string");
    *target = std::move(v);
    return true;
  }

  bool start_object(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    // An object is expected in two places only: as the whole document and as an element of
    // "files". Elsewhere container() decides between refusing and skipping it.
    switch (level_) {
      case Level::Root:
        level_ = Level::Manifest;
        return true;
      case Level::Files:
        level_ = Level::Entry;
        entry_ = {};
        // The keys seen are kept per entry; left over from the entry before, they would make every
        // second "path" look like a repeat.
        entry_keys_.clear();
        return true;
      default:
        return container("object");
    }
  }
  bool end_object() override {
    // Closes an ignored object. For "x": {"a": [1]} skip_ goes 1, 2, 1, 0, and at 0 the members
    // count again.
    if (skip_ > 0) return --skip_, true;
    if (level_ == Level::Entry) {
      for (const char* required : {"path", "sha256", "size"}) {
        if (!entry_keys_.contains(required)) return fail_with(missing(required, entry_name()));
      }
      // The entry joins the list only when complete, so until then files.size() is its own index,
      // which entry_name() relies on.
      manifest.files.push_back(std::move(entry_));
      level_ = Level::Files;
      return true;
    }
    for (const char* required : {"version", "base_url", "files"}) {
      if (!manifest_keys_.contains(required)) return fail_with(missing(required, "the manifest"));
    }
    level_ = Level::Done;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0) return ++skip_, true;
    if (level_ == Level::Manifest && key_ == "files") {
      level_ = Level::Files;
      return true;
    }
    return container("array");
  }
  bool end_array() override {
    if (skip_ > 0) return --skip_, true;
    // With nothing being skipped, only the "files" array can be closing, since any other array is
    // refused or skipped in container(). An empty array is accepted and gives no files.
    level_ = Level::Manifest;
    return true;
  }
  bool key(string_t& k) override {
    // Keys inside an ignored value are neither stored nor checked for repeats, so key_ still names
    // the ignored member when its value ends.
    if (skip_ > 0) return true;
    std::set<std::string>& seen = level_ == Level::Entry ? entry_keys_ : manifest_keys_;
    // The set takes a copy, which leaves k whole for the message and for the move into key_.
    // Unknown members are recorded too, so a repeated one also fails.
    if (!seen.insert(k).second) {
      return fail_with("member \"" + k + "\" is given twice in " +
                       (level_ == Level::Entry ? entry_name() : std::string("the manifest")));
    }
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The library's messages start with an identifier in brackets; the rest reads well.
    std::string_view what = e.what();
    if (const auto end = what.find("] "); what.starts_with("[") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  enum class Level { Root, Manifest, Files, Entry, Done };

  // The members whose type is enforced. "expires" is left out on purpose: a value of the wrong
  // type then reaches note_malformed_expiry() instead of failing the manifest.
  static bool known(Level level, std::string_view key) {
    if (level == Level::Manifest) return key == "version" || key == "base_url" || key == "files";
    return key == "path" || key == "sha256" || key == "size";
  }
  static const char* wanted(Level level, std::string_view key) {
    if (level == Level::Manifest && key == "files") return "an array";
    if (level == Level::Entry && key == "size") return "an unsigned integer";
    return "a string";
  }

  std::string entry_name() const { return "files[" + std::to_string(manifest.files.size()) + "]"; }
  std::string missing(const char* member, const std::string& where) const {
    return "member \"" + std::string(member) + "\" is missing in " + where;
  }
  bool fail_with(std::string message) {
    error = std::move(message);
    return false;
  }
  bool wrong_type(const char* what) {
    const std::string where = level_ == Level::Entry ? entry_name() : std::string("the manifest");
    return fail_with("member \"" + key_ + "\" of " + where + " must be " + wanted(level_, key_) +
                     ", not " + what);
  }
  // A scalar is fine only as the value of a member that is not ours.
  bool scalar(const char* what) {
    if (skip_ > 0) return true;
    // The level is tested before the key, because at the root and directly inside "files" a value
    // has no key of its own and key_ would be empty or stale.
    if (level_ == Level::Root) return fail_with("the manifest must be a JSON object");
    if (level_ == Level::Files) return fail_with(entry_name() + " must be an object, not " + what);
    if (known(level_, key_)) return wrong_type(what);
    note_malformed_expiry();
    return true;
  }
  bool container(const char* what) {
    if (level_ == Level::Root) return fail_with("the manifest must be a JSON object");
    // Says "an array" outright: an object at this level is taken by start_object() and never gets
    // here.
    if (level_ == Level::Files) return fail_with(entry_name() + " must be an object, not an array");
    if (known(level_, key_))
      return wrong_type(what == std::string_view("object") ? "an object" : "an array");
    note_malformed_expiry();
    // Counts the container just opened; its own closing event brings this back to 0.
    skip_ = 1;
    return true;
  }

  // "expires" is no member of the manifest's shape: of another type it is not refused here,
  // only kept as no time, for the readers that care about it.
  void note_malformed_expiry() {
    // Empty text rather than no value, so that a malformed expiry can be told from an absent one.
    if (level_ == Level::Manifest && key_ == "expires") manifest.expires = std::string();
  }

  Level level_ = Level::Root;
  int skip_ = 0;  // depth inside a value that is ignored
  std::string key_;
  ManifestFile entry_;
  std::set<std::string> manifest_keys_, entry_keys_;
};

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  ManifestReader reader;
  // The last argument makes the parse strict: anything but white space after the closing brace is
  // an error.
  const bool ok = json::sax_parse(text, &reader, json::input_format_t::json, true);
  if (!ok || !reader.error.empty()) {
    return fail(reader.error.empty() ? std::string("the manifest is not valid JSON")
                                     : reader.error);
  }
  return std::move(reader.manifest);
}

std::string path_escape_reason(std::string_view path) {
  // A control character has no place in a file name: a NUL would end the name early, so the
  // file fetched and the file written would differ. In the message they are shown escaped.
  const bool has_control = std::any_of(path.begin(), path.end(), [](char c) {
    // Without the cast, bytes above 0x7F would be negative where char is signed, and UTF-8 names
    // would count as control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  std::string shown;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      static constexpr char hex[] = "0123456789abcdef";
      shown += "\\u00";
      shown += hex[b >> 4];
      shown += hex[b & 0x0F];
    } else {
      shown += c;
    }
  }
  const std::string quoted = "\"" + shown + "\"";
  if (has_control) return "the file path " + quoted + " contains a control character";
  if (path.empty()) return "the file path " + quoted + " is empty";
  if (path.front() == '/' || path.front() == '\\') {
    return "the file path " + quoted + " is absolute";
  }
  if (path.size() >= 2 && path[1] == ':') return "the file path " + quoted + " names a drive";
  std::size_t start = 0;
  // Looks at each part between separators of either kind. In "a\..\b" the parts start at 0, 2 and
  // 5, and the second is refused. Only a whole part counts, so "a..b" passes, while "a/../b" is
  // refused although it would end up inside.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    if (path.substr(start, end - start) == "..") {
      return "the file path " + quoted + " leaves the installation directory";
    }
    start = end + 1;
  }
  return {};
}

std::optional<std::chrono::sys_seconds> parse_utc_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction] then Z or +00:00, the two ways of writing UTC itself.
  if (text.ends_with("+00:00")) {
    text.remove_suffix(6);
  } else if (text.ends_with('Z')) {
    text.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // A fraction of a second does not change which second it is.
  const std::string_view fraction = text.substr(19);
  if (!fraction.empty()) {
    if (fraction.size() < 2 || fraction.front() != '.') return std::nullopt;
    for (char c : fraction.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{*year},
                            std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // In seconds: a count of nanoseconds, the system clock's own unit, ends in the year 2262.
  return sys_seconds(sys_days(date)) + hours(*hour) + minutes(*minute) + seconds(*second);
}

std::string format_utc_time(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

Result<std::string> with_manifest_expiry(std::string_view json, std::string_view expires) {
  try {
    auto document = nlohmann::ordered_json::parse(json);
    if (!document.is_object()) return fail("the manifest must be a JSON object");
    document["expires"] = std::string(expires);
    return document.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

std::string manifest_file_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  // The trimming above leaves exactly one slash at the joint: "base//" and "/bin\x.dll" give
  // "base/bin/x.dll".
  std::string url = std::string(base_url) + "/";
  for (char c : path) url += c == '\\' ? '/' : c;
  return url;
}

}  // namespace corvane
