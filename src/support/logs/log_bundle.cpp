#include "support/logs/log_bundle.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/text.h"
#include "install/client_config.h"
#include "platform/file_handles.h"
#include "platform/files.h"
#include "platform/system.h"
#include "support/logs/file_bytes.h"
#include "support/logs/zip_writer.h"
#include "text/xml.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::int64_t file_time_ticks(const fs::path& path) {
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  if (ec) return unix_epoch_file_time;
  auto since_unix = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return unix_epoch_file_time +
         std::chrono::duration_cast<std::chrono::nanoseconds>(since_unix).count() / 100;
}

// A candidate needs its size; a file whose size cannot be read is left out.
void add_candidate(std::vector<BundleCandidate>& out, const fs::path& path, std::string name) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return;
  out.push_back({path, std::move(name), file_time_ticks(path), size});
}

std::int64_t ticks_of(const FileStatus& status) {
  return unix_epoch_file_time + status.stamp.modified_ns / 100;
}

// A file that other users could have planted at its name is taken only as one of ours.
void add_own_candidate(std::vector<BundleCandidate>& out, const fs::path& path, std::string name) {
  auto file = open_own_file_for_reading(path);
  if (!file) return;
  auto status = file_status(*file);
  close_file(*file);
  if (!status) return;
  out.push_back({path, std::move(name), ticks_of(*status),
                 static_cast<std::uint64_t>(status->stamp.size), true});
}

// The whole of an open file.
Result<std::string> read_handle(FileHandle file) {
  std::string bytes;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    auto n = read_file_at(file, buffer, static_cast<std::int64_t>(bytes.size()));
    if (!n) return fail(n.error());
    if (*n == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

Result<std::string> read_candidate(const BundleCandidate& candidate) {
  if (!candidate.in_shared_folder) {
    auto bytes = read_file_bytes(candidate.source_path);
    if (!bytes) return fail(c_error_text(bytes.error()));
    return std::move(*bytes);
  }
  auto file = open_own_file_for_reading(candidate.source_path);
  if (!file) return fail(file.error());
  auto bytes = read_handle(*file);
  close_file(*file);
  return bytes;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool has_extension(const fs::path& path, std::string_view wanted) {
  std::string ext = path_text(path.extension());
  return ext.size() > 1 && iequals(std::string_view(ext).substr(1), wanted);
}

void collect_preferences(const fs::path& root, const fs::path& dir,
                         std::vector<BundleCandidate>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    std::error_code status_ec;
    // Links to folders are not followed, so a loop of links cannot trap the walk.
    if (fs::is_directory(it->symlink_status(status_ec))) {
      collect_preferences(root, path, out);
    } else if (is_regular(path) && has_extension(path, "xml")) {
      std::string relative = path_text(path.lexically_relative(root));
      std::replace(relative.begin(), relative.end(), '\\', '/');
      add_candidate(out, path, "preferences/" + relative);
    }
  }
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

// A start or empty-element tag as it stands in the file.
struct WrittenTag {
  std::string name;
  std::vector<XmlAttribute> attributes;  // values exactly as written between the quotes
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The start and empty-element tags of a document in order, read lexically. The XML walk
// resolves references and normalises white space in attribute values; the configured
// hosts are reported as written, so their values come from here.
std::vector<WrittenTag> written_tags(std::string_view text) {
  std::vector<WrittenTag> tags;
  std::size_t at = 0;
  auto skip_past = [&](std::string_view end) {
    const std::size_t found = text.find(end, at);
    at = found == std::string_view::npos ? text.size() : found + end.size();
  };
  auto skip_spaces = [&] {
    while (at < text.size() && is_xml_space(text[at])) ++at;
  };
  auto name_char = [&](bool attribute) {
    const char c = text[at];
    return !is_xml_space(c) && c != '/' && c != '>' && !(attribute && c == '=');
  };
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--")) {
      at += 4;
      skip_past("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      at += 9;
      skip_past("]]>");
    } else if (rest.starts_with("<?")) {
      at += 2;
      skip_past("?>");
    } else if (rest.starts_with("<!")) {
      at = xml_declaration_end(text, at);
    } else if (rest.starts_with("</")) {
      at += 2;
      skip_past(">");
    } else {
      WrittenTag tag;
      for (++at; at < text.size() && name_char(false); ++at) tag.name += text[at];
      for (;;) {
        skip_spaces();
        if (at >= text.size() || !name_char(true)) break;
        XmlAttribute attribute;
        for (; at < text.size() && name_char(true); ++at) attribute.name += text[at];
        skip_spaces();
        if (at >= text.size() || text[at] != '=') break;
        ++at;
        skip_spaces();
        if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) break;
        const std::size_t end = text.find(text[at], at + 1);
        if (end == std::string_view::npos) break;
        attribute.value = std::string(text.substr(at + 1, end - at - 1));
        tag.attributes.push_back(std::move(attribute));
        at = end + 1;
      }
      tags.push_back(std::move(tag));
    }
  }
  return tags;
}

// The written form of a tag the walk delivered, when the two readings agree on it.
const std::vector<XmlAttribute>& written_attributes(const XmlEvent& tag,
                                                    const WrittenTag* written) {
  if (!written || written->name != tag.name || written->attributes.size() != tag.attributes.size())
    return tag.attributes;
  for (std::size_t i = 0; i < tag.attributes.size(); ++i)
    if (written->attributes[i].name != tag.attributes[i].name) return tag.attributes;
  return written->attributes;
}

}  // namespace

std::vector<BundleCandidate> collect_bundle_candidates(const fs::path& install_dir,
                                                       bool include_preferences,
                                                       const BundleEnvironment& env) {
  std::vector<BundleCandidate> out;

  std::error_code ec;
  fs::directory_iterator it(install_dir, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      if (!is_regular(path)) continue;
      if (!has_extension(path, "log") && !has_extension(path, "queue")) continue;
      std::string file_name = path_text(path.filename());
      // Not Unicode: the text does not name the file again.
      if (path_from_text(file_name) != path.filename()) file_name = "unknown.log";
      add_candidate(out, path, "logs/" + file_name);
    }
  }

  add_own_candidate(out, env.temp_dir / "Corvane_Crash.log", "logs/temp_Corvane_Crash.log");

  if (include_preferences && env.app_data_dir) {
    fs::path root = *env.app_data_dir / "Corvane";
    if (fs::is_directory(root, ec)) collect_preferences(root, root, out);
  }

  std::stable_sort(out.begin(), out.end(), [](const BundleCandidate& a, const BundleCandidate& b) {
    return a.modified > b.modified;
  });
  return out;
}

std::string bundle_archive_name(const std::optional<std::string>& computer_name,
                                std::int64_t unix_seconds) {
  std::string machine;
  if (computer_name) {
    for (char32_t c : utf8_to_utf32(*computer_name)) {
      bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                  (c >= U'0' && c <= U'9') || c == U'-';
      machine += keep ? static_cast<char>(c) : '_';
    }
  }
  if (machine.empty()) machine = "machine";
  return "Corvane_Logs_" + machine + "_" + std::to_string(std::max<std::int64_t>(unix_seconds, 0)) +
         ".zip";
}

std::vector<std::string> configured_hosts(const fs::path& config_file) {
  auto bytes = read_file_head(config_file, kMaxClientConfigBytes);
  if (!bytes || !is_valid_utf8(*bytes)) return {};

  const std::vector<WrittenTag> written = written_tags(*bytes);
  std::size_t index = 0;
  std::vector<std::string> hosts;
  walk_tags(*bytes, [&](const XmlEvent& tag) {
    const WrittenTag* as_written = index < written.size() ? &written[index] : nullptr;
    ++index;
    if (tag.name != "host") return true;
    std::string address, port;
    for (const auto& attribute : written_attributes(tag, as_written)) {
      if (iequals(attribute.name, "address"))
        address = attribute.value;
      else if (iequals(attribute.name, "port"))
        port = attribute.value;
    }
    if (!address.empty()) hosts.push_back(port.empty() ? address : address + ":" + port);
    return true;
  });
  return hosts;
}

std::string system_info_text(const SystemSummary& s) {
  std::string text;
  auto line = [&](std::string_view l) {
    text += l;
    text += "\r\n";
  };
  auto flag = [](bool b) { return b ? "true" : "false"; };
  bool ready = s.dotnet.found && s.dotnet.service_pack != 0;

  line("Corvane Error Log Bundle");
  line("========================");
  line("Machine Name: " + s.computer_name.value_or("unknown"));
  line("Windows User: " + s.user_name.value_or("unknown"));
  line("Install Dir: " + s.install_dir);
  line("Launcher Version: 2026.12.17.3");
  line(std::string(".NET Framework Ready: ") + flag(ready) + " (installed=" + flag(s.dotnet.found) +
       ", SP=" + std::to_string(s.dotnet.service_pack) + ")");
  if (!s.hosts.empty()) {
    std::string joined;
    for (const auto& host : s.hosts) joined += (joined.empty() ? "" : ", ") + host;
    line("Configured Hosts: " + joined);
  }
  line(std::string("Include Preferences: ") + (s.include_preferences ? "Yes" : "No"));
  line("User Name: " + trimmed(s.form_user_name));
  line("User Email: " + trimmed(s.form_user_email));
  line("Files Included: " + std::to_string(s.files_included));
  line("Files Skipped: " + std::to_string(s.skipped.size()));
  line("");
  line("Issue Description:");
  std::string description = trimmed(s.description);
  line(description.empty() ? "(none)" : description);
  if (!s.skipped.empty()) {
    line("");
    line("Skipped Files (size cap or read error):");
    for (const auto& skipped : s.skipped) line(skipped);
  }
  return text;
}

Result<LogBundle> bundle_logs(const fs::path& install_dir, std::string_view user_name,
                              std::string_view user_email, std::string_view description,
                              bool include_preferences, const BundleEnvironment& env) {
  std::vector<BundleCandidate> candidates =
      collect_bundle_candidates(install_dir, include_preferences, env);

  fs::path archive_path = env.temp_dir / bundle_archive_name(env.computer_name, env.unix_seconds);
  std::error_code ec;
  fs::remove(archive_path, ec);
  auto writer = zip_create(archive_path);
  if (!writer) return fail("Failed creating ZIP archive: " + writer.error());

  SystemSummary summary;
  std::uint64_t estimate = 0;
  for (const auto& candidate : candidates) {
    if (candidate.size > bundle_file_cap || estimate >= bundle_total_cap) {
      summary.skipped.push_back(candidate.archive_name + " (" + std::to_string(candidate.size) +
                                " bytes)");
      continue;
    }
    auto bytes = read_candidate(candidate);
    if (!bytes) {
      summary.skipped.push_back(candidate.archive_name + " (read error: " + bytes.error() + ")");
      continue;
    }
    std::uint64_t read = bytes->size();
    if (!zip_add_entry(*writer, candidate.archive_name, std::move(*bytes))) {
      summary.skipped.push_back(candidate.archive_name + " (zip write error)");
      continue;
    }
    ++summary.files_included;
    estimate += std::max<std::uint64_t>(read / 3, 256);
  }

  summary.computer_name = env.computer_name;
  summary.user_name = env.user_name;
  summary.install_dir = path_text(install_dir);
  summary.dotnet = env.dotnet;
  summary.hosts = configured_hosts(install_dir / "Corvane.exe.config");
  summary.include_preferences = include_preferences;
  summary.form_user_name = std::string(user_name);
  summary.form_user_email = std::string(user_email);
  summary.description = std::string(description);
  std::string info = system_info_text(summary);
  if (auto added = zip_add_entry(*writer, "system_info.txt", std::move(info)); !added)
    return fail("Failed writing system_info.txt: " + added.error());

  if (auto finished = zip_finish(*writer); !finished)
    return fail("Failed finalizing ZIP archive: " + finished.error());

  LogBundle bundle;
  bundle.archive_path = archive_path;
  bundle.files_included = summary.files_included;
  bundle.files_skipped = static_cast<unsigned>(summary.skipped.size());
  auto size = fs::file_size(archive_path, ec);
  bundle.archive_size = ec ? 0 : size;
  return bundle;
}

}  // namespace corvane
