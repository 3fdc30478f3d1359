/*
 * Starts a bus daemon and watcher as child processes, then reads from outside what a tray program
 * has published there. A test builds `SessionBus` first, since the programs it launches find the
 * bus through the environment, then opens a `BusClient` on `address()`. The `wait_for_*` helpers
 * poll the watcher's list until an item appears and return its bus name, which `read_tray_item`
 * turns into a plain `TrayItem`. List lookups treat a failed call as "nothing there yet" so that
 * polling can go on, while the item reader throws on the first failed reply. Strings and arrays
 * read from a reply are copied out before the reply is released.
 */
#pragma once
// A private desktop session bus for the tray tests (header-only; the test program links
// libsystemd):
//   SessionBus   a dbus-daemon of its own, DBUS_SESSION_BUS_ADDRESS set to it while it lives,
//                optionally with a notification area's watcher (Debian's
//                ayatana-indicator-application service, which runs headless)
//   BusClient    a connection to it for looking at what the launcher put there
//   TrayItem     what a registered tray item shows: tooltip, menu flag, pixmaps, menu layout

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace corvane::test {

inline constexpr const char* kWatcherProgram =
    "/usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service";
// Serves both as the bus name to wait for and as the interface name when reading the watcher's
// property.
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

class BusClient {
 public:
  explicit BusClient(const std::string& address) {
    // The order matters: the address must be set before the start, and the bus-client flag makes
    // sd-bus register with the daemon, which has to happen before calls are routed. The `||` chain
    // stops at the first failure.
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
      throw std::runtime_error("cannot connect to the test bus " + address);
  }
  ~BusClient() { sd_bus_flush_close_unref(bus_); }
  // The class owns one reference to the connection; a copy would release it twice.
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  // Lends the connection for direct sd-bus calls; it stays owned by this object and must not be
  // unreferenced or used after it.
  sd_bus* get() const { return bus_; }

  bool has_owner(const std::string& name) const {
    sd_bus_message* reply = nullptr;
    // An int, not a bool, because sd-bus writes a full int for type `b`. It stays 0 when the call
    // fails, so an unanswered question counts as "no owner".
    int has = 0;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                           name.c_str()) >= 0)
      sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    return has != 0;
  }

  // The items the watcher holds, as it names them ("bus name/object path" or "bus name").
  std::vector<std::string> registered_items() const {
    std::vector<std::string> items;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_get_property(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                            "RegisteredStatusNotifierItems", &error, &reply, "as") >= 0) {
      char** strv = nullptr;
      // `read_strv` hands over an allocated array of allocated strings, so each string is freed
      // after copying and then the array itself. A failed property read skips this block and
      // yields an empty list, the same as a watcher with no items.
      if (sd_bus_message_read_strv(reply, &strv) >= 0 && strv) {
        for (char** s = strv; *s; ++s) {
          items.emplace_back(*s);
          free(*s);
        }
        free(strv);
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return items;
  }

  // The match rules the bus holds for the connection that owns `name`, as the bus writes
  // them: what decides which signals wake that connection.
  std::vector<std::string> match_rules_of(const std::string& name) const {
    std::vector<std::string> rules;
    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    std::string unique;
    // Rules are listed under unique connection names, so the well-known name is resolved first.
    // `owner` points into the reply, hence the copy into `unique` before the reply is released.
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", nullptr, &reply, "s",
                           name.c_str()) >= 0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0 && owner)
      unique = owner;
    // The unref returns null, which leaves `reply` clean for the next call to fill.
    reply = sd_bus_message_unref(reply);
    // A name without an owner gives an empty list, whereas a bus that cannot list rules throws
    // below, so a test cannot mistake missing support for "no rules".
    if (unique.empty()) return rules;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules", nullptr, &reply,
                           "") < 0)
      throw std::runtime_error("the test bus does not list match rules");
    if (sd_bus_message_enter_container(reply, 'a', "{sas}") >= 0) {
      while (sd_bus_message_enter_container(reply, 'e', "sas") > 0) {
        const char* connection = nullptr;
        char** strv = nullptr;
        if (sd_bus_message_read(reply, "s", &connection) < 0 ||
            sd_bus_message_read_strv(reply, &strv) < 0)
          break;
        // Strings of other connections are freed here too; only the copying depends on the owner.
        // If `name` belongs to `:1.5`, the entries of `:1.4` are read and dropped.
        for (char** r = strv; r && *r; ++r) {
          if (unique == connection) rules.emplace_back(*r);
          free(*r);
        }
        free(strv);
        sd_bus_message_exit_container(reply);
      }
    }
    sd_bus_message_unref(reply);
    return rules;
  }

 private:
  sd_bus* bus_ = nullptr;
};

// `argb` holds the bytes as they came over the bus; their number is not checked against `width`
// and `height`.
struct TrayPixmap {
  int width = 0, height = 0;
  std::vector<std::uint8_t> argb;
};

struct TrayMenuNode {
  int id = 0;
  // Stays empty when the item sends no label or one that is not a string; the same goes for
  // `type`.
  std::string label;
  std::string type;  // "separator" or empty
};

struct TrayItem {
  std::string bus_name;
  std::string tooltip_title;
  bool item_is_menu = false;
  std::string menu_path;
  std::vector<TrayPixmap> pixmaps;
  std::vector<TrayMenuNode> menu;  // the root's children, in order

  // The id of the menu item with this label; -1 when there is none.
  int id_of(const std::string& label) const {
    // With duplicate labels the first in menu order wins.
    for (const auto& n : menu)
      if (n.label == label) return n.id;
    return -1;
  }
};

namespace detail {

// Only negative results throw. sd-bus returns 0 at the end of an array, and that passes.
inline void check(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string("bus reply: cannot read ") + what);
}

inline std::vector<TrayPixmap> read_pixmaps(sd_bus_message* m) {
  std::vector<TrayPixmap> out;
  check(sd_bus_message_enter_container(m, 'a', "(iiay)"), "pixmaps");
  // Entering returns 1 for each further struct and 0 at the end of the array, so an empty array
  // gives an empty vector.
  while (sd_bus_message_enter_container(m, 'r', "iiay") > 0) {
    TrayPixmap p;
    check(sd_bus_message_read(m, "ii", &p.width, &p.height), "pixmap size");
    const void* data = nullptr;
    size_t size = 0;
    check(sd_bus_message_read_array(m, 'y', &data, &size), "pixmap bytes");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // `data` points into the message, so the bytes are copied to outlive it.
    p.argb.assign(bytes, bytes + size);
    check(sd_bus_message_exit_container(m), "pixmap");
    out.push_back(std::move(p));
  }
  check(sd_bus_message_exit_container(m), "pixmaps");
  return out;
}

// Reads one layout node's a{sv}, keeping "label" and "type".
inline void read_node_properties(sd_bus_message* m, TrayMenuNode& node) {
  check(sd_bus_message_enter_container(m, 'a', "{sv}"), "properties");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    check(sd_bus_message_read(m, "s", &name), "property name");
    const std::string n = name;
    const char* contents = nullptr;
    check(sd_bus_message_peek_type(m, nullptr, &contents), "property type");
    // The type is checked before reading, so a `label` that is not a string is skipped instead of
    // failing. Either way the value must be consumed, since the dictionary entry can only be left
    // once it is fully read.
    if ((n == "label" || n == "type") && std::string(contents) == "s") {
      const char* value = nullptr;
      check(sd_bus_message_read(m, "v", "s", &value), "property value");
      (n == "label" ? node.label : node.type) = value;
    } else {
      check(sd_bus_message_skip(m, "v"), "property value");
    }
    check(sd_bus_message_exit_container(m), "property");
  }
  check(sd_bus_message_exit_container(m), "properties");
}

}  // namespace detail

// What the item on `bus_name` shows, read over the bus like a notification area would.
inline TrayItem read_tray_item(const BusClient& client, const std::string& bus_name) {
  TrayItem item;
  item.bus_name = bus_name;
  sd_bus* bus = client.get();
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const char* iface = "org.kde.StatusNotifierItem";
  const char* path = "/StatusNotifierItem";

  sd_bus_message* reply = nullptr;
  detail::check(sd_bus_get_property(bus, bus_name.c_str(), path, iface, "ToolTip", &error, &reply,
                                    "(sa(iiay)ss)"),
                "ToolTip");
  detail::check(sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss"), "ToolTip");
  const char *icon_name = nullptr, *title = nullptr, *text = nullptr;
  detail::check(sd_bus_message_read(reply, "s", &icon_name), "ToolTip icon");
  // The tooltip's pixmaps are not kept, but they lie between the icon name and the title, and
  // reading them moves the cursor on.
  detail::read_pixmaps(reply);
  detail::check(sd_bus_message_read(reply, "ss", &title, &text), "ToolTip texts");
  item.tooltip_title = title;
  reply = sd_bus_message_unref(reply);

  int is_menu = 0;
  detail::check(sd_bus_get_property_trivial(bus, bus_name.c_str(), path, iface, "ItemIsMenu",
                                            &error, 'b', &is_menu),
                "ItemIsMenu");
  item.item_is_menu = is_menu != 0;

  detail::check(
      sd_bus_get_property(bus, bus_name.c_str(), path, iface, "Menu", &error, &reply, "o"), "Menu");
  const char* menu_path = nullptr;
  detail::check(sd_bus_message_read(reply, "o", &menu_path), "Menu path");
  item.menu_path = menu_path;
  reply = sd_bus_message_unref(reply);

  detail::check(sd_bus_get_property(bus, bus_name.c_str(), path, iface, "IconPixmap", &error,
                                    &reply, "a(iiay)"),
                "IconPixmap");
  item.pixmaps = detail::read_pixmaps(reply);
  reply = sd_bus_message_unref(reply);

  // Asks for the layout from the root (0) with unlimited depth (-1); the last 0 is the element
  // count of the `as` argument, an empty list of property names.
  detail::check(
      sd_bus_call_method(bus, bus_name.c_str(), item.menu_path.c_str(), "com.canonical.dbusmenu",
                         "GetLayout", &error, &reply, "iias", 0, -1, 0),
      "GetLayout");
  std::uint32_t revision = 0;
  detail::check(sd_bus_message_read(reply, "u", &revision), "layout revision");
  detail::check(sd_bus_message_enter_container(reply, 'r', "ia{sv}av"), "layout root");
  // The root's id and properties are read only to reach the children behind them; `root` itself is
  // dropped.
  TrayMenuNode root;
  detail::check(sd_bus_message_read(reply, "i", &root.id), "root id");
  detail::read_node_properties(reply, root);
  detail::check(sd_bus_message_enter_container(reply, 'a', "v"), "children");
  // Each child is a struct wrapped in a variant, so two containers are entered and two are left,
  // innermost first.
  while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
    TrayMenuNode node;
    detail::check(sd_bus_message_enter_container(reply, 'r', "ia{sv}av"), "child");
    detail::check(sd_bus_message_read(reply, "i", &node.id), "child id");
    detail::read_node_properties(reply, node);
    // Submenus are stepped over, so `menu` stays one level deep.
    detail::check(sd_bus_message_skip(reply, "av"), "grandchildren");
    detail::check(sd_bus_message_exit_container(reply), "child");
    detail::check(sd_bus_message_exit_container(reply), "child variant");
    item.menu.push_back(std::move(node));
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return item;
}

// The bus name of the one item the watcher holds, once it holds exactly one.
inline std::optional<std::string> wait_for_single_item(const BusClient& client) {
  std::optional<std::string> name;
  wait_until([&] {
    const auto items = client.registered_items();
    if (items.size() != 1) return false;
    // Keeps what precedes the first slash: `:1.7/some/path` becomes `:1.7`. Without a slash `find`
    // gives `npos` and the whole entry is kept. `name` is set only on success, so an empty result
    // means the wait ran out.
    name = items[0].substr(0, items[0].find('/'));
    return true;
  });
  return name;
}

// The bus name of the item that process `pid` registered, once the watcher holds it.
inline std::optional<std::string> wait_for_item_of(const BusClient& client, pid_t pid) {
  std::optional<std::string> name;
  wait_until([&] {
    for (const auto& entry : client.registered_items()) {
      const std::string candidate = entry.substr(0, entry.find('/'));
      sd_bus_message* reply = nullptr;
      // Reset for each entry, so a failed lookup, such as for a connection that has just gone,
      // cannot match through the previous entry's pid.
      std::uint32_t owner = 0;
      if (sd_bus_call_method(client.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionUnixProcessID", nullptr, &reply,
                             "s", candidate.c_str()) >= 0)
        sd_bus_message_read(reply, "u", &owner);
      sd_bus_message_unref(reply);
      if (owner == static_cast<std::uint32_t>(pid)) {
        name = candidate;
        return true;
      }
    }
    return false;
  });
  return name;
}

class SessionBus {
 public:
  // `--nofork` keeps the spawned pid the daemon's own, so `end_child` reaches it, and
  // `--print-address=1` puts the address on the standard output, where the first line is read.
  explicit SessionBus(bool with_watcher = true)
      : address_(start_and_read_first_line({"/usr/bin/dbus-daemon", "--session", "--nofork",
                                            "--nopidfile", "--print-address=1"},
                                           "dbus-daemon", daemon_, true)) {
    // Must come before the watcher starts, because the watcher inherits this environment.
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
    if (with_watcher) start_watcher();
  }
  ~SessionBus() {
    // Reverse of the start: the watcher goes while its bus still runs, then the variable, and the
    // daemon last.
    stop_watcher();
    env_.reset();
    end_child(daemon_);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }

  // Starts the notification area's watcher and waits until it is on the bus.
  void start_watcher() {
    if (watcher_) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = kWatcherProgram;
    char* args[] = {program.data(), nullptr};
    const int rc = ::posix_spawn(&watcher_, args[0], &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the watcher");
    // Connects by address and waits for the name, so a program started after this returns finds a
    // watcher to register with.
    BusClient client(address_);
    if (!wait_until([&] { return client.has_owner(kWatcherName); }))
      throw std::runtime_error("the watcher did not come onto the bus");
  }
  void stop_watcher() { end_child(watcher_); }

 private:
  // Must stay declared before `address_`: members are initialised in this order, and the
  // initialiser of `address_` receives `daemon_` to fill in. Declared later, it would be set back
  // to 0 and the pid lost.
  pid_t daemon_ = 0;
  pid_t watcher_ = 0;
  std::string address_;
  std::optional<ScopedEnv> env_;
};

}  // namespace corvane::test
