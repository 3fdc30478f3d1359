// posix backend: the tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu on
// the session bus, through sd-bus. May use POSIX, Linux and libsystemd headers.
#include "platform/tray.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

namespace corvane {

namespace {

// Shows an icon with a menu in the desktop's notification area by offering two objects on the
// session bus, which the desktop queries and calls. create_tray_icon fills a Backend, connects,
// queues the name request and starts a thread; from then on run drives the bus and thereby calls
// the handlers. Once the name request is answered, the item registers with the watcher, whose
// reply decides presence. Clicks travel from the handlers into menu_events and icon_events. The
// options stay unchanged while the thread runs, so the handlers read them without a lock.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The menu protocol reserves id 0 for the root, so no entry may use it.
constexpr std::int32_t kRootId = 0;

// Pending lasts until the watcher has answered or the attempt has failed.
enum class Presence { Pending, Shown, Absent };

}  // namespace

// Handlers get this object's address as userdata, so it must stay in one place; TrayIcon holds it
// by pointer and can itself be moved.
struct TrayIcon::Backend {
  // entry_by_id hands out pointers into this menu, so its entries must not change once the thread
  // runs.
  TrayIconOptions options;
  TrayMenuQueue menu_events;
  TrayIconQueue icon_events;
  // Starts as the requested name and becomes the connection's unique name if the request is
  // refused; the watcher is told this one.
  std::string bus_name;
  // The protocol's form of the image: ARGB32 in network byte order.
  std::vector<std::uint8_t> argb;

  sd_bus* bus = nullptr;
  // An eventfd that run polls next to the bus, so that the destructor can end a wait that has no
  // timeout.
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<Presence> presence{Presence::Pending};
  std::thread thread;

  // The order matters: stopping is set before the wake-up so that the woken loop sees it, and the
  // thread is joined before the bus, wake_fd and the queues it uses are closed. The checks cover a
  // Backend that create_tray_icon drops half set up, without a thread, bus or wake_fd.
  ~Backend() {
    stopping = true;
    if (wake_fd >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    }
    if (thread.joinable()) thread.join();
    if (bus) sd_bus_flush_close_unref(bus);
    if (wake_fd >= 0) ::close(wake_fd);
    menu_events.close();
    icon_events.close();
  }

  void set_presence(Presence p) {
    // exchange keeps a repeated state silent: Shown after Shown calls nothing. The callback runs
    // on the bus thread, which the destructor joins, so it must not destroy the icon.
    if (presence.exchange(p) != p && options.on_presence_change) options.on_presence_change();
  }

  // Compares texts: 7 finds an entry whose id is "7" but not "07". The root has no entry and gives
  // null like an unknown id, so callers that accept the root test kRootId themselves.
  const TrayMenu::Entry* entry_by_id(std::int32_t id) const {
    const std::string text = std::to_string(id);
    for (const auto& e : options.menu.entries())
      if (e.id == text) return &e;
    return nullptr;
  }

  void run();
  void register_with_watcher();
};

namespace {

TrayIcon::Backend& backend_of(void* userdata) { return *static_cast<TrayIcon::Backend*>(userdata); }

// Appends a string property value as a variant.
int append_variant_string(sd_bus_message* m, const char* value) {
  return sd_bus_message_append(m, "v", "s", value);
}

bool wanted(const std::vector<std::string>& names, std::string_view name) {
  // An empty list asks for all properties, as the menu protocol has it.
  if (names.empty()) return true;
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// The status comes back through r: when it is negative, the message could not be read and the list
// may be incomplete. The message must stand at the array, and a successful call leaves it just
// behind.
std::vector<std::string> read_strings(sd_bus_message* m, int* r) {
  std::vector<std::string> out;
  *r = sd_bus_message_enter_container(m, 'a', "s");
  if (*r < 0) return out;
  const char* s = nullptr;
  while ((*r = sd_bus_message_read(m, "s", &s)) > 0) out.emplace_back(s);
  if (*r < 0) return out;
  *r = sd_bus_message_exit_container(m);
  return out;
}

// The a{sv} of one menu entry (or of the root for none).
int append_entry_properties(sd_bus_message* m, const TrayMenu::Entry* entry,
                            const std::vector<std::string>& names) {
  // A failure returns with containers still open, so the caller must drop the message rather than
  // send it.
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  auto prop_string = [&](const char* name, const char* value) {
    // An unwanted property writes nothing and counts as success, so the calls after it go on.
    if (!wanted(names, name)) return 0;
    int q = sd_bus_message_open_container(m, 'e', "sv");
    if (q >= 0) q = sd_bus_message_append(m, "s", name);
    if (q >= 0) q = append_variant_string(m, value);
    if (q >= 0) q = sd_bus_message_close_container(m);
    return q;
  };
  auto prop_bool = [&](const char* name, bool value) {
    if (!wanted(names, name)) return 0;
    int q = sd_bus_message_open_container(m, 'e', "sv");
    if (q >= 0) q = sd_bus_message_append(m, "s", name);
    // sd-bus takes a boolean from the variable arguments as an int.
    if (q >= 0) q = sd_bus_message_append(m, "v", "b", static_cast<int>(value));
    if (q >= 0) q = sd_bus_message_close_container(m);
    return q;
  };
  if (!entry) {
    r = prop_string("children-display", "submenu");
  } else if (entry->separator) {
    r = prop_string("type", "separator");
    if (r >= 0) r = prop_bool("visible", true);
  } else {
    r = prop_string("label", entry->label.c_str());
    if (r >= 0) r = prop_bool("enabled", true);
    if (r >= 0) r = prop_bool("visible", true);
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// Ids must be numeric text, those of separators too: std::stoi throws on text without a leading
// number, and only plain decimal such as "12" is found again by entry_by_id.
int entry_number(const TrayMenu::Entry& e) { return std::stoi(e.id); }

// One (ia{sv}av) layout node; the root carries every entry as its children.
int append_layout_node(sd_bus_message* m, const TrayIcon::Backend& b, const TrayMenu::Entry* entry,
                       bool with_children, const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", entry ? entry_number(*entry) : kRootId);
  if (r >= 0) r = append_entry_properties(m, entry, names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  // Entries have no children, so the recursion ends one level down. A menu with entries 1 and 2
  // becomes node 0 whose array holds nodes 1 and 2, each with an empty array.
  if (r >= 0 && !entry && with_children) {
    for (const auto& child : b.options.menu.entries()) {
      r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = append_layout_node(m, b, &child, false, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r < 0) break;
    }
  }
  // The first close ends the array of children, the second the node itself.
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Returns the negative errno that belongs to the error; a handler passes it on and sd-bus answers
// the caller with the error.
int unknown_id(sd_bus_error* error) {
  return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no menu entry has this id");
}

// --- com.canonical.dbusmenu ---

int menu_get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& b = backend_of(userdata);
  std::int32_t parent = 0, depth = 0;
  // Arguments have to be read in the order of the signature: parent, depth, then the property
  // names.
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r < 0) return r;
  std::vector<std::string> names = read_strings(m, &r);
  if (r < 0) return r;
  const TrayMenu::Entry* entry = nullptr;
  // entry stays null for the root, which is how append_layout_node and append_entry_properties
  // recognise it.
  if (parent != kRootId && !(entry = b.entry_by_id(parent))) return unknown_id(error);

  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  // The revision is constant because the menu is fixed for the icon's lifetime.
  if (r >= 0) r = sd_bus_message_append(reply, "u", 1u);
  // A depth of 0 asks for the node alone; 1 and -1 (no limit) give the same answer in a menu of
  // one level.
  if (r >= 0) r = append_layout_node(reply, b, entry, depth != 0, names);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  // Sending takes a reference of its own, so this one is dropped on success and failure alike; a
  // null reply is accepted.
  sd_bus_message_unref(reply);
  return r;
}

int menu_get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& b = backend_of(userdata);
  int r = sd_bus_message_enter_container(m, 'a', "i");
  if (r < 0) return r;
  std::vector<std::int32_t> ids;
  std::int32_t id = 0;
  while ((r = sd_bus_message_read(m, "i", &id)) > 0) ids.push_back(id);
  if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
  std::vector<std::string> names = read_strings(m, &r);
  if (r < 0) return r;
  // No ids means all entries; the root is not added then.
  if (ids.empty())
    for (const auto& e : b.options.menu.entries()) ids.push_back(entry_number(e));

  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (std::int32_t each : ids) {
    if (r < 0) break;
    const TrayMenu::Entry* entry = b.entry_by_id(each);
    // Unknown ids are left out instead of failing the whole request: with entries 1 and 2, asking
    // for 0, 2 and 9 returns 0 and 2.
    if (each != kRootId && !entry) continue;
    r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", each);
    if (r >= 0) r = append_entry_properties(reply, entry, names);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Knows the same properties of an entry as append_entry_properties writes, so a change there
// belongs here too. A separator has just type and visible.
int menu_get_property(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& b = backend_of(userdata);
  std::int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  const TrayMenu::Entry* entry = b.entry_by_id(id);
  if (!entry) return unknown_id(error);
  const std::string_view n = name;
  if (n == "label" && !entry->separator)
    return sd_bus_reply_method_return(m, "v", "s", entry->label.c_str());
  if (n == "type" && entry->separator) return sd_bus_reply_method_return(m, "v", "s", "separator");
  if (n == "enabled" && !entry->separator) return sd_bus_reply_method_return(m, "v", "b", 1);
  if (n == "visible") return sd_bus_reply_method_return(m, "v", "b", 1);
  return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "the menu entry has no such property");
}

// A click on an item becomes a menu event; every other event of the menu is of no interest.
void menu_event_arrived(TrayIcon::Backend& b, std::int32_t id, std::string_view event) {
  if (event != "clicked") return;
  const TrayMenu::Entry* entry = b.entry_by_id(id);
  // The root has no entry and a separator does nothing, so clicks on either are dropped.
  if (entry && !entry->separator) b.menu_events.push({entry->id});
}

int menu_event(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto& b = backend_of(userdata);
  std::int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  // The root is a valid target, so an event on it is acknowledged although it has no effect.
  if (id != kRootId && !b.entry_by_id(id)) return unknown_id(error);
  menu_event_arrived(b, id, event);
  return sd_bus_reply_method_return(m, "");
}

// Unknown ids do not stop the group: with entry 2 but no 99, clicks on both queue one menu event
// and are answered with the list [99].
int menu_event_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& b = backend_of(userdata);
  std::vector<std::int32_t> errors;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    std::int32_t id = 0;
    const char* event = nullptr;
    if ((r = sd_bus_message_read(m, "is", &id, &event)) < 0) return r;
    // event points into the message, so the text is copied before reading moves on.
    const std::string name = event;
    // A struct can be left only when all its fields were read or skipped, and the next one entered
    // only after that.
    if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if (id != kRootId && !b.entry_by_id(id))
      errors.push_back(id);
    else
      menu_event_arrived(b, id, name);
  }
  if (r < 0) return r;
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  // The size is in bytes: two ids give 8.
  if (r >= 0)
    r = sd_bus_message_append_array(reply, 'i', errors.data(),
                                    errors.size() * sizeof(std::int32_t));
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// False tells the host that it need not fetch the layout again before opening the menu.
int menu_about_to_show(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "b", 0);
}

int menu_about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
  // The zeros are element counts, so both arrays in the reply are empty.
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 3u);
}

// Serves the vtables of both objects and tells the properties apart by name. An unknown name
// yields an empty string, so a new property routed here needs its own branch.
int get_string_constant(sd_bus*, const char*, const char*, const char* property,
                        sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& b = backend_of(userdata);
  const std::string_view p = property;
  const char* value = "";
  if (p == "TextDirection")
    value = "ltr";
  else if (p == "Status")
    value = "normal";  // the menu's own; the item's is "Active" below
  else if (p == "Category")
    value = "ApplicationStatus";
  else if (p == "Id")
    value = "corvane-launcher";
  else if (p == "Title")
    value = b.options.tooltip.c_str();
  return sd_bus_message_append(reply, "s", value);
}

int get_empty_strings(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
  return sd_bus_message_append(reply, "as", 0);
}

// sd-bus keeps a pointer to the table, so it must outlive the connection. Each signature has to
// agree with what its handler reads and appends. The unprivileged flag admits callers without
// special rights.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menu_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menu_get_group_properties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", menu_get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menu_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menu_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menu_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menu_about_to_show_group,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Version", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", get_string_constant, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_string_constant, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", get_empty_strings, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// --- org.kde.StatusNotifierItem ---

int append_pixmaps(sd_bus_message* m, const TrayIcon::Backend& b) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  // Without image data the array is closed empty, which is still a valid value; otherwise it holds
  // one image.
  if (r >= 0 && !b.argb.empty()) {
    r = sd_bus_message_open_container(m, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(m, "ii", b.options.width, b.options.height);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', b.argb.data(), b.argb.size());
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int get_item_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                    sd_bus_error*) {
  // Active asks the host to show the item rather than hide it.
  return sd_bus_message_append(reply, "s", "Active");
}

int get_icon_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                    void* userdata, sd_bus_error*) {
  return append_pixmaps(reply, backend_of(userdata));
}

int get_no_pixmaps(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                   sd_bus_error*) {
  return sd_bus_message_append(reply, "a(iiay)", 0);
}

int get_tool_tip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                 void* userdata, sd_bus_error*) {
  auto& b = backend_of(userdata);
  // The fields are icon name, images, title and text; the tooltip goes in as the title, while name
  // and text stay empty.
  int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_append(reply, "s", "");
  if (r >= 0) r = append_pixmaps(reply, b);
  if (r >= 0) r = sd_bus_message_append(reply, "ss", b.options.tooltip.c_str(), "");
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// True tells the host to prefer opening the menu over calling Activate on a plain click.
int get_item_is_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                     void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "b",
                               static_cast<int>(backend_of(userdata).options.menu_on_left_click));
}

int get_menu_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                  sd_bus_error*) {
  // Must be the path under which create_tray_icon adds kMenuVtable.
  return sd_bus_message_append(reply, "o", kMenuPath);
}

int get_window_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                  sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

int get_empty_string(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "");
}

// Shared by the click methods: the pointer position is read from the message and dropped, and the
// event is queued before the empty reply goes out.
int item_click(sd_bus_message* m, void* userdata, TrayIconEvent event) {
  std::int32_t x = 0, y = 0;
  int r = sd_bus_message_read(m, "ii", &x, &y);
  if (r < 0) return r;
  backend_of(userdata).icon_events.push(event);
  return sd_bus_reply_method_return(m, "");
}

// Hosts report a double-click (and, for items that are no menu, a single click) as Activate.
int item_activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return item_click(m, userdata, {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left});
}

int item_secondary_activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return item_click(m, userdata, {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle});
}

int item_context_menu(sd_bus_message* m, void* userdata, sd_bus_error*) {
  return item_click(m, userdata, {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right});
}

// Scrolling is acknowledged so that the host gets no error, but it queues no event.
int item_scroll(sd_bus_message* m, void*, sd_bus_error*) {
  std::int32_t delta = 0;
  const char* orientation = nullptr;
  int r = sd_bus_message_read(m, "is", &delta, &orientation);
  if (r < 0) return r;
  return sd_bus_reply_method_return(m, "");
}

// IconName is empty so that hosts turn to IconPixmap. The overlay and attention properties are
// empty because the item has neither look.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", get_string_constant, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", get_string_constant, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", get_string_constant, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_item_status, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", get_window_id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", get_empty_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", get_icon_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", get_empty_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", get_no_pixmaps, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", get_empty_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", get_no_pixmaps, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", get_empty_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_tool_tip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", get_item_is_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", get_menu_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", item_context_menu, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", item_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", item_secondary_activate,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", item_scroll, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// An error reply of whatever kind counts as absent, including the bus's own when nobody owns the
// watcher's name. A watcher that starts later is caught by on_watcher_owner_changed.
int on_registered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& b = backend_of(userdata);
  b.set_presence(sd_bus_message_is_method_error(reply, nullptr) ? Presence::Absent
                                                                : Presence::Shown);
  return 0;
}

// Only the watcher's own name: without arg0 the bus would wake the icon's thread whenever
// any program on the desktop joined or left it.
constexpr const char* kWatcherOwnerRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.kde.StatusNotifierWatcher'";

// A notification area that starts (or restarts) later gets the icon then; one that goes
// away takes the icon with it.
int on_watcher_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& b = backend_of(userdata);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (std::string_view(name) != kWatcherName) return 0;
  // An empty new owner means the name was given up. A change from "" to ":1.42" registers the
  // icon, one from ":1.42" to "" makes it absent, and a direct handover to another owner registers
  // again.
  if (new_owner && *new_owner)
    b.register_with_watcher();
  else
    b.set_presence(Presence::Absent);
  return 0;
}

// Registration waits for this reply, so that the watcher is told a name only after the bus has
// decided on it.
int on_name_acquired(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& b = backend_of(userdata);
  // Without its name the item can still register under the connection's own name.
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(b.bus, &unique) >= 0 && unique) b.bus_name = unique;
  }
  b.register_with_watcher();
  return 0;
}

}  // namespace

// Does not wait: on_registered gets the outcome later, on the same thread. A negative result means
// that no reply will come, so the icon is marked absent here. The watcher's name doubles as its
// interface name.
void TrayIcon::Backend::register_with_watcher() {
  if (sd_bus_call_method_async(bus, nullptr, kWatcherName, kWatcherPath, kWatcherName,
                               "RegisterStatusNotifierItem", on_registered, this, "s",
                               bus_name.c_str()) < 0)
    set_presence(Presence::Absent);
}

// Alternates between letting sd-bus work and sleeping in poll, until stopping is set or the
// connection fails.
void TrayIcon::Backend::run() {
  while (!stopping) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;  // the bus went away
    // Something was handled and more may be queued inside sd-bus, where poll cannot see it, so
    // sd-bus is asked again before any wait.
    if (r > 0) continue;

    pollfd fds[2] = {};
    fds[0].fd = sd_bus_get_fd(bus);
    // What to wait for changes with the bus's state, such as output still pending, so it is asked
    // for in each round.
    r = sd_bus_get_events(bus);
    if (fds[0].fd < 0 || r < 0) break;
    fds[0].events = static_cast<short>(r);
    fds[1].fd = wake_fd;
    // The eventfd is not read back: stopping is already set when it becomes readable, so the loop
    // ends instead of spinning.
    fds[1].events = POLLIN;
    std::uint64_t until = 0;
    int timeout_ms = -1;
    // sd-bus gives an absolute monotonic time in microseconds; UINT64_MAX stands for none and
    // leaves -1, a wait without limit.
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                   static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
      // Rounded up: 1500 microseconds left give (1500 + 999) / 1000 = 2 ms. Rounding down would
      // wake too early and go round again with nothing due.
      timeout_ms = until <= now_us ? 0 : static_cast<int>((until - now_us + 999) / 1000);
    }
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) break;
  }
  // Only a loop that ended by itself reports the loss; one ended by the destructor makes no
  // callback here.
  if (!stopping) set_presence(Presence::Absent);
}

TrayIcon::TrayIcon(std::unique_ptr<Backend> backend) : backend_(std::move(backend)) {}
// Defaulted here, where Backend is complete, as unique_ptr needs that to delete it.
TrayIcon::TrayIcon(TrayIcon&&) noexcept = default;
// The replaced icon's Backend is destroyed, which stops and joins its thread.
TrayIcon& TrayIcon::operator=(TrayIcon&&) noexcept = default;
TrayIcon::~TrayIcon() = default;

// A pending icon counts as shown, a moved-from one does not.
bool TrayIcon::shown() const { return backend_ && backend_->presence.load() != Presence::Absent; }

// On failure, Backend's destructor releases what was set up so far. Success means that the thread
// runs; whether the icon appears is known later, through presence.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options,
                                                   TrayMenuQueue menu_events,
                                                   TrayIconQueue icon_events) {
  if (auto image = check_tray_icon_image(options); !image) return fail(image.error());

  auto b = std::make_unique<TrayIcon::Backend>();
  b->options = std::move(options);
  b->menu_events = std::move(menu_events);
  b->icon_events = std::move(icon_events);
  const std::size_t pixels = b->options.rgba.size() / 4;
  b->argb.resize(pixels * 4);
  // Moves alpha to the front: the RGBA pixel 10, 20, 30, 255 becomes 255, 10, 20, 30.
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &b->options.rgba[i * 4];
    std::uint8_t* q = &b->argb[i * 4];
    q[0] = p[3];
    q[1] = p[0];
    q[2] = p[1];
    q[3] = p[2];
  }

  // Only the connection is made here; the name, the objects and the registration are the
  // bus thread's, so nothing waits for the bus on the caller's thread.
  int r = sd_bus_open_user(&b->bus);
  // sd-bus returns negative errno values, hence -r for the text.
  if (r < 0) {
    b->bus = nullptr;
    return fail(std::string("The desktop session bus is not available: ") + std::strerror(-r) +
                " (os error " + std::to_string(-r) + ")");
  }
  // The serial keeps several icons of one process apart: process 4321 asks for a name ending in
  // -4321-1, then -4321-2.
  static std::atomic<unsigned> serial{0};
  b->bus_name =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);

  // b is moved into the TrayIcon at the end, but the Backend's address stays the same, so this
  // pointer remains valid for the handlers and the thread.
  TrayIcon::Backend* self = b.get();
  // The objects and the match are set up before the name is requested, so that the item can answer
  // queries and notice a starting watcher from the outset.
  r = sd_bus_add_object_vtable(b->bus, nullptr, kItemPath, kItemInterface, kItemVtable, self);
  if (r >= 0)
    r = sd_bus_add_object_vtable(b->bus, nullptr, kMenuPath, kMenuInterface, kMenuVtable, self);
  if (r >= 0)
    r = sd_bus_add_match_async(b->bus, nullptr, kWatcherOwnerRule, on_watcher_owner_changed,
                               nullptr, self);
  if (r >= 0)
    r = sd_bus_request_name_async(b->bus, nullptr, b->bus_name.c_str(), 0, on_name_acquired, self);
  if (r < 0)
    return fail(std::string("The tray icon could not be offered on the session bus: ") +
                std::strerror(-r) + " (os error " + std::to_string(-r) + ")");

  // Must exist before the thread starts, as run polls it. It is nonblocking so that the
  // destructor's write cannot hang.
  b->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (b->wake_fd < 0) return fail("The tray icon's thread could not be woken.");
  // std::thread reports failure by throwing, which is turned into a Result here. Once it has
  // started, the bus is that thread's alone until the join.
  try {
    b->thread = std::thread([self] { self->run(); });
  } catch (const std::system_error&) {
    return fail("The tray icon's thread could not start.");
  }
  return std::make_unique<TrayIcon>(std::move(b));
}

}  // namespace corvane
