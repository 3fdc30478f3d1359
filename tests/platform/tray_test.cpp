// The tray icon against a real session bus and a real notification area's watcher.
#include "platform/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/session_bus.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Every pixel different, channels told apart: a swapped byte order shows.
TrayIconOptions sample_options() {
  TrayIconOptions o;
  o.width = 32;
  o.height = 32;
  // Red repeats after 256 pixels, but green holds the higher bits of i, so all 1024 pixels differ.
  // Pixel 300 is red 44, green 75, blue 211, alpha 180.
  for (int i = 0; i < 32 * 32; ++i) {
    o.rgba.push_back(static_cast<std::uint8_t>(i));
    o.rgba.push_back(static_cast<std::uint8_t>(i >> 2));
    o.rgba.push_back(static_cast<std::uint8_t>(255 - (i & 255)));
    o.rgba.push_back(static_cast<std::uint8_t>(i % 7 * 30));
  }
  o.tooltip = "Corvane Launcher";
  o.menu.add_item("First");
  o.menu.add_separator();
  o.menu.add_item("Second & last");
  return o;
}

// Calls a method of the item the way a notification area does, through another client.
void call(const std::string& name, const char* path, const char* iface, const char* method,
          std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "gdbus", "call", "--session", "-d", name, "-o", path, "-m", std::string(iface) + "." + method,
      "--"};
  // The arguments follow the "--", so one that starts with a dash is not read as an option of
  // gdbus.
  argv.insert(argv.end(), args.begin(), args.end());
  const auto out = test::run_program(argv);
  ASSERT_EQ(out.exit_code, 0) << out.err;
}

void click(const std::string& name, int id) {
  // The arguments are the entry's number, the event's name, its data as a variant in GVariant text
  // form, and a timestamp.
  call(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
       {std::to_string(id), "clicked", "<int32 0>", "0"});
}

TEST(TrayIcon, RegistersWithTheWatcherAndShowsItsTooltipImageAndMenu) {
  test::SessionBus bus;
  test::BusClient client(bus.address());
  TrayIconOptions options = sample_options();
  // The options are moved into the icon below, so the pixels and entries to compare with are
  // copied first.
  const std::vector<std::uint8_t> rgba = options.rgba;
  const auto entries = options.menu.entries();
  TrayMenuQueue menu_events;
  TrayIconQueue icon_events;
  auto icon = create_tray_icon(std::move(options), menu_events, icon_events);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_TRUE((*icon)->shown());

  const auto name = test::wait_for_single_item(client);
  ASSERT_TRUE(name) << "the watcher holds no item";
  const test::TrayItem item = test::read_tray_item(client, *name);
  EXPECT_EQ(item.tooltip_title, "Corvane Launcher");
  EXPECT_TRUE(item.item_is_menu);
  ASSERT_EQ(item.pixmaps.size(), 1u);
  EXPECT_EQ(item.pixmaps[0].width, 32);
  EXPECT_EQ(item.pixmaps[0].height, 32);
  // The image goes in as RGBA and is expected on the bus as ARGB: pixel 300 goes in as 44, 75,
  // 211, 180 and comes out as 180, 44, 75, 211.
  std::vector<std::uint8_t> argb;
  for (std::size_t i = 0; i < rgba.size(); i += 4)
    argb.insert(argb.end(), {rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]});
  EXPECT_EQ(item.pixmaps[0].argb, argb);

  ASSERT_EQ(item.menu.size(), 3u);
  EXPECT_EQ(item.menu[0].label, "First");
  EXPECT_EQ(item.menu[1].type, "separator");
  EXPECT_EQ(item.menu[2].label, "Second & last");
  // The bus carries identifiers as numbers while the menu's entries hold them as text, so the two
  // are compared as text.
  EXPECT_EQ(std::to_string(item.menu[0].id), entries[0].id);
  EXPECT_EQ(std::to_string(item.menu[2].id), entries[2].id);

  // Clicks on the items arrive by identifier; a click on the separator does not.
  click(*name, item.menu[1].id);
  click(*name, item.menu[2].id);
  click(*name, item.menu[0].id);
  // The separator was clicked first, so an event from it would be received here in place of the
  // last entry's. Clicking the entries in reverse also shows that events follow the clicks and not
  // the menu's order.
  EXPECT_EQ(menu_events.receive()->id, entries[2].id);
  EXPECT_EQ(menu_events.receive()->id, entries[0].id);

  // The icon's own mouse events.
  using Event = TrayIconEvent;
  call(*name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", {"5", "7"});
  call(*name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", {"5", "7"});
  call(*name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate", {"5", "7"});
  // Listed in the order of the calls above: Activate arrives as a left double click, ContextMenu
  // as a right click and SecondaryActivate as a middle click.
  const std::pair<Event::Kind, Event::Button> expected[] = {
      {Event::Kind::DoubleClick, Event::Button::Left},
      {Event::Kind::Click, Event::Button::Right},
      {Event::Kind::Click, Event::Button::Middle},
  };
  for (const auto& [kind, button] : expected) {
    auto e = icon_events.receive();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, kind);
    EXPECT_EQ(e->button, button);
  }

  // Dropping the icon takes it off the bus and closes both queues.
  icon->reset();
  // The bus and the watcher notice the departure in their own time, so both are polled rather than
  // checked once.
  EXPECT_TRUE(test::wait_until([&] { return !client.has_owner(*name); }));
  EXPECT_TRUE(test::wait_until([&] { return client.registered_items().empty(); }));
  EXPECT_FALSE(menu_events.receive());
  EXPECT_FALSE(icon_events.receive());
}

TEST(TrayIcon, WithoutAWatcherItIsNotShownUntilOneComes) {
  test::SessionBus bus(/*with_watcher=*/false);
  test::BusClient client(bus.address());
  // The callback refers to the counter and the mutex, so both are declared before the icon and
  // outlive it.
  int changes = 0;
  std::mutex mutex;
  TrayIconOptions options = sample_options();
  options.on_presence_change = [&] {
    std::lock_guard lock(mutex);
    ++changes;
  };
  auto icon = create_tray_icon(std::move(options), {}, {});
  // A missing watcher is no error: the icon is created and waits, and only shown() tells the
  // difference.
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_TRUE(test::wait_until([&] { return !(*icon)->shown(); }));

  bus.start_watcher();
  EXPECT_TRUE(test::wait_until([&] { return (*icon)->shown(); }));
  EXPECT_TRUE(test::wait_for_single_item(client));

  // The notification area goes away, and the icon with it.
  bus.stop_watcher();
  EXPECT_TRUE(test::wait_until([&] { return !(*icon)->shown(); }));
  // Declared after the icon, this lock is released before the icon is destroyed, so a callback
  // during destruction would not block on it.
  std::lock_guard lock(mutex);
  // Hidden, shown and hidden again make three changes; further notifications are allowed.
  EXPECT_GE(changes, 3);
}

// The icon's connection asks the bus only for the watcher's comings and goings, so other
// programs joining and leaving the bus do not wake it.
TEST(TrayIcon, ListensOnlyForTheWatchersName) {
  test::SessionBus bus;
  test::BusClient client(bus.address());
  auto icon = create_tray_icon(sample_options(), {}, {});
  ASSERT_TRUE(icon) << icon.error();
  const auto name = test::wait_for_single_item(client);
  ASSERT_TRUE(name) << "the watcher holds no item";
  // The match is exact, so a second rule would fail it too. The arg0 part is what narrows the
  // signal to one name's owner.
  EXPECT_THAT(client.match_rules_of(*name),
              ElementsAre("type='signal',interface='org.freedesktop.DBus',"
                          "member='NameOwnerChanged',path='/org/freedesktop/DBus',"
                          "sender='org.freedesktop.DBus',arg0='org.kde.StatusNotifierWatcher'"));
}

TEST(TrayIcon, NoSessionBusOrABadImageIsAnError) {
  test::TempDir dir;
  {
    // The address names a socket that does not exist, so connecting fails with an operating system
    // error. The block restores the variable before the next bus starts.
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "nobody").string());
    auto icon = create_tray_icon(sample_options(), {}, {});
    ASSERT_FALSE(icon);
    EXPECT_NE(icon.error().find("(os error "), std::string::npos) << icon.error();
  }
  test::SessionBus bus;
  TrayIconOptions wrong = sample_options();
  // One byte short of 32 * 32 * 4 = 4096. A bus is running by now, so the image is what makes
  // creation fail.
  wrong.rgba.pop_back();
  EXPECT_FALSE(create_tray_icon(std::move(wrong), {}, {}));
}

TEST(TrayMenu, IdentifiersAreUniqueAcrossMenus) {
  TrayMenu a, b;
  const std::string a1 = a.add_item("x");
  a.add_separator();
  const std::string b1 = b.add_item("x");
  EXPECT_NE(a1, b1);
  // Separators take an identifier from the same supply as items.
  EXPECT_NE(a.entries()[1].id, b1);
  EXPECT_THAT(a.entries().size(), 2u);
}

TEST(BlockingQueue, DeliversInOrderToAWaitingReceiverAndReportsTheClose) {
  BlockingQueue<int> q;
  std::vector<int> got;
  // The thread holds its own copy of the queue, yet receives what is pushed through the original:
  // copies share one queue. Everything else is captured by reference, so the thread must be joined
  // before the test ends.
  std::thread receiver([&, q] {
    while (auto v = q.receive()) got.push_back(*v);
  });
  q.push(1);
  q.push(2);
  // Closing does not discard what is already queued: 1 and 2 still arrive, and only then does
  // receive() come back empty and end the loop.
  q.close();
  q.push(3);  // after the close: dropped
  // The join also makes it sound to read the vector, which the thread filled without a lock.
  receiver.join();
  EXPECT_THAT(got, ElementsAre(1, 2));
}

}  // namespace
}  // namespace corvane
