#pragma once
// The launcher's icon in the desktop's notification area, with a popup menu of plain items.
// Menu clicks and the icon's mouse events arrive on two blocking queues; dropping the icon
// removes it from the notification area and closes both queues.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane {

// A first-in first-out queue that a receiver blocks on. Copies share one queue.
template <class Event>
class BlockingQueue {
 public:
  BlockingQueue() : shared_(std::make_shared<Shared>()) {}

  // Does nothing once the queue is closed.
  void push(Event event) const {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return;
      shared_->events.push_back(std::move(event));
    }
    shared_->arrived.notify_one();
  }
  // Waits for the next event; none once the queue is closed and empty.
  std::optional<Event> receive() const {
    std::unique_lock lock(shared_->mutex);
    shared_->arrived.wait(lock, [&] { return shared_->closed || !shared_->events.empty(); });
    if (shared_->events.empty()) return std::nullopt;
    Event event = std::move(shared_->events.front());
    shared_->events.pop_front();
    return event;
  }
  void close() const {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->arrived.notify_all();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Event> events;
    bool closed = false;
  };
  std::shared_ptr<Shared> shared_;
};

// A click on a menu item, by the item's identifier.
struct TrayMenuEvent {
  std::string id;
};

// A mouse event on the icon itself.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { None, Left, Right, Middle };
  Kind kind = Kind::Click;
  Button button = Button::None;
};

using TrayMenuQueue = BlockingQueue<TrayMenuEvent>;
using TrayIconQueue = BlockingQueue<TrayIconEvent>;

// The popup menu, top to bottom. Every item gets an identifier, unique in the process.
class TrayMenu {
 public:
  struct Entry {
    bool separator = false;
    std::string id;  // separators have one too, for the backends that number every entry
    std::string label;
  };
  // Appends an item and gives its identifier.
  std::string add_item(std::string label);
  void add_separator();
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct TrayIconOptions {
  int width = 32;
  int height = 32;
  std::vector<std::uint8_t> rgba;  // width * height * 4, rows top first
  std::string tooltip;
  TrayMenu menu;
  // Left and right clicks on the icon open the menu.
  bool menu_on_left_click = true;
  // Called from the tray's own thread whenever shown() may have changed.
  std::function<void()> on_presence_change;
};

class TrayIcon {
 public:
  struct Backend;
  explicit TrayIcon(std::unique_ptr<Backend> backend);
  TrayIcon(TrayIcon&&) noexcept;
  TrayIcon& operator=(TrayIcon&&) noexcept;
  ~TrayIcon();  // removes the icon and closes both queues

  // True while the icon is in the notification area, and while that is not yet known; false
  // once the desktop has refused it or its notification area went away.
  bool shown() const;

 private:
  std::unique_ptr<Backend> backend_;
};

// For the backends: an error unless the options' image is width x height RGBA pixels.
Result<void> check_tray_icon_image(const TrayIconOptions& options);

// Puts the icon into the notification area. The queues receive the icon's events until the
// icon is dropped. An error when the desktop offers no notification area to talk to.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options,
                                                   TrayMenuQueue menu_events,
                                                   TrayIconQueue icon_events);

}  // namespace corvane
