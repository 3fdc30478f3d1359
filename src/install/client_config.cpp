#include "install/client_config.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include "platform/system.h"
#include "settings.h"
#include "platform/files.h"
#include "base/text.h"
#include "text/xml.h"

namespace corvane {
namespace {

// The reason for a failed read is dropped here, as the callers only ask whether there is anything
// to scan.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  auto bytes = read_file_head(path, kMaxClientConfigBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Makes text fit for a double-quoted attribute value; an apostrophe may stay as it is there. Each
// input character is looked at once, so the ampersand of an entity just written is not escaped
// again.
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Why a value cannot go into the file so that every reader gets it back as written, or
// nothing. XML has no way to write most control characters at all (the file would not be
// read), and readers of the format turn a tab or line end inside a value into a blank.
std::optional<std::string> unwritable_value(std::string_view what, std::string_view value) {
  const std::string cannot = "The " + std::string(what) + " cannot be written to the configuration file: ";
  if (!is_valid_utf8(value)) return cannot + "it is not valid UTF-8 text.";
  for (char32_t c : utf8_to_utf32(value)) {
    if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return cannot + "it holds the control character " + code + ".";
    }
  }
  return std::nullopt;
}

// The `add` tag's key and value; a repeated attribute overrides the earlier one.
std::pair<std::string, std::string> add_key_value(const XmlEvent& tag) {
  // A missing attribute leaves its half empty, so a tag without a key matches none of the names
  // the callers look for.
  std::pair<std::string, std::string> kv;
  for (const XmlAttribute& a : tag.attributes) {
    const std::string name = ascii_lower(a.name);
    if (name == "key") kv.first = a.value;
    if (name == "value") kv.second = a.value;
  }
  return kv;
}

// The host entry line's three values, or nothing when host or port is empty.
struct HostEntry {
  std::string protocol, host, port;
};
std::optional<HostEntry> host_entry_of(std::string_view url) {
  HostEntry e;
  std::string_view rest = url;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    e.protocol = std::string(url.substr(0, sep));
    rest = url.substr(sep + 3);
  } else {
    e.protocol = "gtcp";
  }
  const std::string_view host_port = rest.substr(0, rest.find('/'));
  if (const auto colon = host_port.find(':'); colon != std::string_view::npos) {
    e.host = std::string(host_port.substr(0, colon));
    e.port = std::string(host_port.substr(colon + 1));
  } else {
    e.host = std::string(host_port);
    e.port = "50100";
  }
  if (e.host.empty() || e.port.empty()) return std::nullopt;
  return e;
}

}  // namespace

ServiceKeys scan_update_keys(const std::filesystem::path& config_path) {
  const std::optional<std::string> bytes = read_bytes(config_path);
  if (!bytes) return {};
  std::string settings_url, token, host_url;
  walk_plain_tags(*bytes, [&](const XmlEvent& tag) {
    const std::string name = ascii_lower(tag.name);
    if (name == "add") {
      const auto [key, value] = add_key_value(tag);
      const std::string_view trimmed = trim(value);
      if (iequals(key, "AutoUpdateURL") && !trimmed.empty()) {
        settings_url = trimmed;
      } else if (iequals(key, "AutoUpdateToken") && !trimmed.empty()) {
        token = trimmed;
      }
    } else if (name == "host" && host_url.empty()) {
      std::string protocol = "gtcp", address, port;
      for (const XmlAttribute& a : tag.attributes) {
        const std::string attr = ascii_lower(a.name);
        const std::string_view value = trim(a.value);
        if (attr == "protocol" && !value.empty()) protocol = value;
        if (attr == "address") address = value;
        if (attr == "port") port = value;
      }
      if (!address.empty() && !port.empty()) {
        host_url = protocol + "://" + address + ":" + port + "/AutoUpdate.rem";
      }
    }
    return true;
  });
  return {settings_url.empty() ? host_url : settings_url, token};
}

std::optional<ServiceKeys> read_update_keys(const std::filesystem::path& config_path) {
  ServiceKeys keys = scan_update_keys(config_path);
  if (keys.url.empty() || keys.token.empty()) return std::nullopt;
  return keys;
}

ServiceKeys demo_service_keys() {
  return {std::string("gtcp://") + settings::demo_service_host + ":4902/AutoUpdate.rem",
          settings::demo_token};
}

// The address is compared ignoring ASCII case, the token exactly. Because whole URLs are compared
// as text, an address stored without the port is not recognized. A configuration that lacks
// AutoUpdateURL can still match through its host entry.
bool is_demo_install(const std::filesystem::path& install_dir) {
  const std::optional<ServiceKeys> keys = read_update_keys(install_dir / kClientConfigName);
  if (!keys) return false;
  const ServiceKeys demo = demo_service_keys();
  return iequals(keys->url, demo.url) && keys->token == demo.token;
}

std::string display_title(const std::filesystem::path& install_dir) {
  const std::optional<std::string> bytes = read_bytes(install_dir / kClientConfigName);
  std::string customer;
  if (bytes) {
    walk_plain_tags(*bytes, [&](const XmlEvent& tag) {
      if (ascii_lower(tag.name) != "add") return true;
      const auto [key, value] = add_key_value(tag);
      if (!iequals(key, "customerIdentifier") || is_blank(value)) return true;
      customer = trim(value);
      return false;
    });
  }
  return customer.empty() ? std::string("Corvane") : "Corvane (" + customer + ")";
}

std::string normalize_update_url(std::string_view text) {
  std::string url(trim(text));
  if (url.empty()) return url;
  if (url.find("://") == std::string::npos) url = "gtcp://" + url;
  if (iends_with(url, ".rem")) return url;
  url += url.back() == '/' ? "AutoUpdate.rem" : "/AutoUpdate.rem";
  return url;
}

// For a blank address the URL is empty and host_entry_of yields nothing, so the `hosts` element is
// written without an entry and the file stays well-formed. Reading such a file back with
// scan_update_keys gives an empty address.
std::string client_config_text(std::string_view address, std::string_view token) {
  const std::string url = normalize_update_url(address);
  std::string host_line;
  if (const std::optional<HostEntry> e = host_entry_of(url)) {
    host_line = "<host address=\"" + escape_xml(e->host) + "\" protocol=\"" +
                escape_xml(e->protocol) + "\" port=\"" + escape_xml(e->port) + "\" />";
  }
  std::string t;
  t += "<configuration>\n";
  t += "    <configSections>\n";
  for (const char* section :
       {"kesta.corvane.remoting", "kesta.corvane.configuration", "kesta.corvane.serviceevents",
        "kesta.dynamicassemblies", "kesta.corvane.servicedirectory"}) {
    t += std::string("        <section name=\"") + section +
         "\" type=\"System.Configuration.IgnoreSectionHandler\" />\n";
  }
  t += "    </configSections>\n";
  t += "    <startup>\n";
  t += "        <supportedRuntime version=\"v1.1.4322\" />\n";
  t += "    </startup>\n";
  t += "    <appSettings>\n";
  t += "        <add key=\"applicationName\" value=\"Corvane (Win32)\" />\n";
  t += "        <add key=\"customerIdentifier\" value=\"KESTA\" />\n";
  t += "        <add key=\"AutoUpdateURL\" value=\"" + escape_xml(url) + "\" />\n";
  // Trimmed just as scan_update_keys trims it, so the token read back equals the one written here.
  t += "        <add key=\"AutoUpdateToken\" value=\"" + escape_xml(trim(token)) + "\" />\n";
  // The feed address is a build setting; escaped as well so that any URL keeps the file
  // well-formed.
  t += "        <add key=\"StartupNewsRssUrl\" value=\"" + escape_xml(settings::news_feed_primary) +
       "\" />\n";
  t += "    </appSettings>\n";
  t += "    <system.runtime.remoting>\n";
  t += "        <application>\n";
  t += "            <channels>\n";
  t += "                <channel type=\"Tavrin.GenuineChannels.GenuineTcp.GenuineTcpChannel, "
       "GenuineChannels\"\n";
  t += "                    NoSizeChecking=\"true\"\n";
  t += "                    Compression=\"true\"\n";
  t += "                    SecuritySessionForPersistentConnections=\"/Sessions/SES/Default\"\n";
  t += "                    SecuritySessionForNamedConnections=\"/Sessions/SES/Default\"\n";
  t += "                    SecuritySessionForInvocationConnections=\"/Sessions/SES/Default\"\n";
  t += "                    SecuritySessionForOneWayConnections=\"/Sessions/SES/Default\" />\n";
  t += "            </channels>\n";
  t += "        </application>\n";
  t += "    </system.runtime.remoting>\n";
  t += "    <kesta.corvane.configuration />\n";
  t += "    <kesta.corvane.servicedirectory>\n";
  t += "        <defaults flags=\"None\" />\n";
  t += "        <listings />\n";
  t += "        <hosts>\n";
  t += "            " + host_line + "\n";
  t += "        </hosts>\n";
  t += "    </kesta.corvane.servicedirectory>\n";
  t += "    <kesta.dynamicassemblies>\n";
  t += "        <LoadAssemblies><Client /></LoadAssemblies>\n";
  t += "    </kesta.dynamicassemblies>\n";
  t += "    <runtime>\n";
  t += "        <assemblyBinding xmlns=\"urn:schemas-microsoft-com:asm.v1\">\n";
  t += "            <dependentAssembly>\n";
  t += "                <assemblyIdentity name=\"ICSharpCode.SharpZipLib\" "
       "publicKeyToken=\"1b03e6acf1164f73\" culture=\"neutral\" />\n";
  t += "                <bindingRedirect oldVersion=\"0.0.0.0-0.86.0.518\" "
       "newVersion=\"0.86.0.518\" />\n";
  t += "            </dependentAssembly>\n";
  t += "        </assemblyBinding>\n";
  t += "    </runtime>\n";
  t += "</configuration>\n";
  return t;
}

Result<void> write_client_config(const std::filesystem::path& install_dir, std::string_view address,
                                 std::string_view token) {
  // Refused before anything is touched, so the configuration in place stays as it is.
  if (auto problem = unwritable_value("Internet Address", normalize_update_url(address)))
    return fail(*problem);
  if (auto problem = unwritable_value("Installation Token", trim(token))) return fail(*problem);
  std::error_code ec;
  std::filesystem::create_directories(install_dir, ec);
  if (ec) {
    return fail("Failed to create directory " + path_text(install_dir) + ": " +
                error_code_text(ec));
  }
  grant_users_modify_rights(install_dir);
  const std::filesystem::path config = install_dir / kClientConfigName;
  // The file holds the installation's token, and every account that runs or updates the
  // installation reads it.
  if (auto written = write_file_replacing(config, client_config_text(address, token),
                                          FileAccess::InstallationShared);
      !written) {
    return fail("Failed writing " + path_text(config) + ": " + written.error());
  }
  // 1970-01-01 00:00:00 UTC; the client's own reader relies on that time. Best effort.
  (void)set_last_write_time(config, std::chrono::system_clock::from_time_t(0));
  return {};
}

}  // namespace corvane
