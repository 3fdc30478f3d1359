/*
 * Turns the environment variable's tokens, the command line and configuration files into one
 * ServiceOptions, or into the text of the first error. Settings from the command line and from
 * files both go through apply(), so they share names, checks and override rules. Sources are taken
 * in order: the variable first, then the arguments from left to right, with a configuration file
 * read in full at its place. A later plain value replaces an earlier one, while tokens add up.
 * What must be present is checked at the end, so it may come from any source.
 */
#include "service_options.h"

#include <charconv>
#include <fstream>

#include "base/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace corvane::updates {

namespace {

// The whole text must be a decimal number: from_chars skips no blanks and takes no sign for an
// unsigned value. "80x" fails because parsing stops at the x, "70000" parses but exceeds 65535,
// and "0" passes.
Result<std::uint16_t> parse_port(const std::string& name, std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return fail(name + ": not a port number: " + std::string(text));
  }
  return static_cast<std::uint16_t>(value);
}

// Tokens one per line; blank lines and the blanks around a token do not count. A source that
// holds none is refused: no tokens at all would let every token in.
Result<void> add_tokens(ServiceOptions& options, std::string_view text, const std::string& source) {
  // Counted first so that tokens from an earlier source cannot hide that this one holds none.
  std::size_t before = options.tokens.size();
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    if (!line.empty()) options.tokens.emplace_back(line);
    // Without a further newline the rest was the last line, and an empty view ends the loop.
    // "a\n\nb" adds a, skips the blank line, then adds b.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (options.tokens.size() == before) return fail(source + " holds no token");
  return {};
}

Result<void> read_token_file(ServiceOptions& options, const std::filesystem::path& file) {
  // A list of tokens is small; a larger file is not one.
  auto text = read_file_head(file, 1 << 20);
  if (!text) return fail("cannot read " + path_text(file) + ": " + text.error());
  return add_tokens(options, *text, path_text(file));
}

// Sets one option by its name without the leading dashes. "config" is not known here, so a
// configuration file that names another one fails with "unknown setting".
Result<void> apply(ServiceOptions& options, const std::string& name, const std::string& value) {
  if (name == "root") {
    options.root = path_from_text(value);
  } else if (name == "port" || name == "tls-port") {
    auto port = parse_port(name, value);
    if (!port) return fail(port.error());
    (name == "port" ? options.port : options.tls_port) = *port;
  } else if (name == "cert") {
    options.cert = path_from_text(value);
  } else if (name == "key") {
    options.key = path_from_text(value);
  } else if (name == "token") {
    options.tokens.push_back(value);
  } else if (name == "token-file") {
    return read_token_file(options, path_from_text(value));
  } else if (name == "bind") {
    options.bind = value;
  } else if (name == "connections-per-address" || name == "connections" || name == "request-timeout") {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Zero is refused, as are an empty value, "-5", "10s" and numbers too large for std::size_t.
    if (ec != std::errc() || end != value.data() + value.size() || n == 0) {
      return fail(name + ": not a positive number: " + value);
    }
    (name == "connections"       ? options.connections
     : name == "request-timeout" ? options.request_timeout_s
                                 : options.connections_per_address) = n;
  } else if (name == "proxy-protocol") {
    if (value != "v2" && value != "off") return fail(name + ": v2 or off, not " + value);
    options.proxy_protocol = value == "v2";
  } else if (name == "session-key-file") {
    options.session_key_file = path_from_text(value);
  } else {
    return fail("unknown setting: " + name);
  }
  return {};
}

// Stops at the first bad line and names file and line number in the error; settings from the lines
// before it are already in options.
Result<void> read_config_file(ServiceOptions& options, const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return fail("cannot read " + path_text(file));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Cuts at the first '#' wherever it stands, even inside a value: "bind = ::1 # local" leaves
    // "bind = ::1 ".
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::string_view text = trim(line);
    if (text.empty()) continue;
    // Splits at the first '=', so a value may contain more of them: "token = a=b" gives the value
    // "a=b".
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
      return fail(path_text(file) + ":" + std::to_string(number) + ": expected name = value");
    }
    auto applied = apply(options, std::string(trim(text.substr(0, eq))),
                         std::string(trim(text.substr(eq + 1))));
    if (!applied)
      return fail(path_text(file) + ":" + std::to_string(number) + ": " + applied.error());
  }
  return {};
}

}  // namespace

Result<ServiceOptions> parse_service_options(const std::vector<std::string>& arguments,
                                             const std::optional<std::string>& tokens_variable) {
  ServiceOptions options;
  // An unset variable is fine, but one that is set and holds just blanks is an error.
  if (tokens_variable) {
    if (auto added = add_tokens(options, *tokens_variable, kTokensVariable); !added) {
      return fail(added.error());
    }
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Parsing goes on after help, so a bad argument elsewhere is still reported instead of the
    // usage.
    if (a == "--help" || a == "-h") {
      options.help = true;
      continue;
    }
    if (!a.starts_with("--")) return fail("unexpected argument: " + a);
    std::string name = a.substr(2);
    std::string value;
    // Accepts "--port=80" and "--port 80". The second form takes the next argument whatever it
    // looks like, and ++i keeps the loop from reading it again as an option.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    } else {
      return fail(a + " needs a value");
    }
    auto applied =
        name == "config" ? read_config_file(options, path_from_text(value)) : apply(options, name, value);
    if (!applied) return fail(applied.error());
  }
  // Comes before the checks below so that --help works without --root and --port.
  if (options.help) return options;
  if (options.root.empty()) return fail("--root is required");
  // Tests whether a port was given, not its value, so 0 passes.
  if (!options.port) return fail("--port is required (0 picks a free port)");
  if (options.tls_port && (options.cert.empty() || options.key.empty())) {
    return fail("--tls-port needs --cert and --key");
  }
  return options;
}

}  // namespace corvane::updates
