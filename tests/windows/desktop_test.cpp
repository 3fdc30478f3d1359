// The win32 desktop services against the real system (Wine on a private X server here): windows
// of another process, the clipboard, the file dialogs and the error box, the tray icon and its
// menu, installed fonts, the identity stamped on shortcuts, and what the backend hands the
// system for the identity of the process and its window and for the foreground.
#include <windows.h>

#include <objbase.h>
#include <propsys.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "app/startup.h"
#include "platform/child_modes.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/fonts.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/shortcuts.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "platform/win32/identity_calls.h"
#include "platform/win32/tray_window.h"
#include "platform/window.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Written out here on purpose, not taken from the backend: a wrong key there must show.
// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5
const PROPERTYKEY kAppUserModelId = {
    {0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};

std::wstring wide(const std::string& utf8) {
  // The first call only measures. The length is given explicitly, so no terminator is counted and
  // n is exactly the number of UTF-16 units the string needs.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Keeps titles, files, registry values and event names apart from those of other runs on the same
// system.
std::string random_suffix() { return std::to_string(std::random_device{}()); }

// Asks again until `done` holds; false when it still does not after a minute, so a fault
// fails the test instead of hanging the run.
bool eventually(const std::function<bool()>& done) {
  // The steady clock keeps the limit right when the system time is changed. The limit is looked at
  // only after a failed try, so the condition is asked at least once.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Keeps COM initialised on the current thread for one scope. Declare it before the first COM call;
// interfaces must be released before it goes, since its destructor ends COM for the thread.
struct ComThread {
  ComThread() { ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~ComThread() { ::CoUninitialize(); }
};

// A visible captioned window of its own size and title, until the window is closed.
const test::RegisterChildMode window_mode("window", [](const std::vector<std::string>& args) {
  const std::wstring title = wide(args.at(0));
  WNDCLASSW cls{};
  // WM_CLOSE falls through to the default procedure, which destroys the window. The WM_DESTROY
  // that follows posts the quit message that ends the loop below, and the process then exits with
  // 0.
  cls.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
    if (m == WM_DESTROY) ::PostQuitMessage(0);
    return ::DefWindowProcW(w, m, wp, lp);
  };
  cls.hInstance = ::GetModuleHandleW(nullptr);
  cls.lpszClassName = L"CorvaneTestWindow";
  ::RegisterClassW(&cls);
  // The size 321 x 123 is what the parent test expects to read back, so the two must be changed
  // together.
  HWND window = ::CreateWindowExW(0, cls.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 40, 50,
                                  321, 123, nullptr, nullptr, cls.hInstance, nullptr);
  if (!window) return 1;
  ::ShowWindow(window, SW_SHOWNORMAL);
  ::UpdateWindow(window);
  // Printed only once the window is shown, because the parent waits for this line before it looks
  // for the window. The flush matters: output into a pipe is buffered and would otherwise stay
  // here while the loop runs.
  std::printf("ready\n");
  std::fflush(stdout);
  // GetMessageW gives 0 for the quit message and -1 for an error; the loop ends on both.
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
  return 0;
});

// Gives the first visible window of the process. Hidden ones are passed over, as a process may own
// helper windows that are never shown.
std::optional<WindowInfo> listed_window_of(std::uint32_t pid) {
  for (const WindowInfo& info : list_top_level_windows())
    if (info.pid == pid && info.visible) return info;
  return std::nullopt;
}

TEST(Win32Window, AnotherProcessWindowIsListedWithItsDetailsAndActivated) {
  const std::string title = "Corvane Fenster – Ω 😀 " + random_suffix();
  ChildOptions options;
  options.program = *own_executable_path();
  options.arguments = {"window", title};
  options.capture_stdout = true;
  auto child = start_child(options);
  ASSERT_TRUE(child) << child.error().message;
  std::string line;
  ASSERT_TRUE(child->read_line(line));
  ASSERT_EQ(line, "ready");

  // A window of the test's own is brought to the front first, so that the activation below has
  // something to rise above.
  HWND own = ::CreateWindowExW(0, L"STATIC", L"Corvane own", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(own);
  ::ShowWindow(own, SW_SHOWNORMAL);
  ::SetForegroundWindow(own);

  std::optional<WindowInfo> found;
  // The assignment inside the condition keeps the details from the successful try, so the checks
  // below look at that same listing.
  ASSERT_TRUE(eventually([&] { return (found = listed_window_of(child->pid())).has_value(); }));
  EXPECT_EQ(found->title, title);
  EXPECT_TRUE(found->has_caption);
  EXPECT_EQ(found->width, 321);
  EXPECT_EQ(found->height, 123);

  // Minimised, it is still listed as shown, and activation brings it back.
  HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(found->id));
  ::ShowWindow(window, SW_MINIMIZE);
  // The window belongs to another process, so the test polls for its new state instead of taking
  // it as reached when ShowWindow returns.
  ASSERT_TRUE(eventually([&] { return ::IsIconic(window) != FALSE; }));
  ASSERT_TRUE(listed_window_of(child->pid()));
  wait_for_input_idle(child->pid(), 10000);
  activate_window(found->id);
  // Both conditions are asked in one try, so the window must be restored and in the foreground at
  // the same time.
  EXPECT_TRUE(eventually([&] { return !::IsIconic(window) && ::GetForegroundWindow() == window; }));
  // Raised above the test's own window, it comes after it: the list starts at the bottom.
  const auto windows = list_top_level_windows();
  auto position = [&](HWND w) {
    return std::find_if(windows.begin(), windows.end(), [&](const WindowInfo& info) {
      return info.id == reinterpret_cast<std::uintptr_t>(w);
    });
  };
  ASSERT_NE(position(own), windows.end());
  EXPECT_GT(position(window), position(own));

  // Windows that are not top-level, or not windows, are no trouble.
  activate_window(0);
  wait_for_input_idle(0, 0);

  ::DestroyWindow(own);
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  // The posted WM_CLOSE ends the child's message loop, so its exit code 0 shows that the window
  // was closed in the normal way and the child was not ended by force.
  EXPECT_EQ(child->wait(), 0u);
  EXPECT_FALSE(listed_window_of(child->pid()));
}

// A window whose thread waits without taking messages, as the launcher's own window thread does
// between frames (or a client that hangs): a listing must not wait for that thread, and still
// gives the window's title. Asked for one process's windows, it gives only those.
TEST(Win32Window, AWindowWhoseThreadTakesNoMessagesHoldsNoListingUp) {
  const std::string title = "Corvane beschäftigt – Ω " + random_suffix();
  // A manual-reset event, unset at first: the owner thread stays blocked on it until the listing
  // has finished or run out of time.
  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(release);
  std::promise<HWND> made;
  // A window belongs to the thread that creates it, and messages sent to it from other threads
  // wait for that thread. It therefore has to be created on the thread that is about to block.
  std::thread owner([&] {
    HWND w = ::CreateWindowExW(0, L"STATIC", wide(title).c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 240,
                               120, nullptr, nullptr, nullptr, nullptr);
    if (w) ::ShowWindow(w, SW_SHOWNORMAL);
    // Set even when creation failed, so that the main thread does not wait for ever on the future;
    // the null handle is checked after the threads have ended.
    made.set_value(w);
    ::WaitForSingleObject(release, INFINITE);  // takes no sent message meanwhile
    if (w) ::DestroyWindow(w);
  });
  const HWND window = made.get_future().get();
  std::vector<WindowInfo> all, own, nobodys;
  std::atomic<bool> listed{false};
  // The listing runs on its own thread, so a listing that blocks shows up as a timeout here and
  // does not hang the test.
  std::thread lister([&] {
    all = list_top_level_windows();
    own = list_top_level_windows(current_process_id());
    nobodys = list_top_level_windows(0xFFFFFFF0u);
    listed = true;
  });
  // The result is only noted here. The event is set and both threads are joined before the first
  // assertion, because an assertion that fails returns at once, and destroying a thread that is
  // still joinable ends the program. The joins also make it right to read the three lists without
  // a lock.
  const bool in_time = eventually([&] { return listed.load(); });
  ::SetEvent(release);
  lister.join();
  owner.join();
  ::CloseHandle(release);
  ASSERT_TRUE(window);
  ASSERT_TRUE(in_time) << "the listing waited for the window's thread";
  const auto id = static_cast<NativeWindow>(reinterpret_cast<std::uintptr_t>(window));
  // None means the window is not in the list, which is a different result from a window listed
  // with an empty title.
  auto listed_title = [&](const std::vector<WindowInfo>& list) -> std::optional<std::string> {
    for (const WindowInfo& info : list)
      if (info.id == id) return info.title;
    return std::nullopt;
  };
  EXPECT_EQ(listed_title(all), title);
  EXPECT_EQ(listed_title(own), title);
  EXPECT_TRUE(std::all_of(own.begin(), own.end(),
                          [](const WindowInfo& w) { return w.pid == current_process_id(); }));
  // Strictly fewer: the full listing must also hold at least one window of another process, which
  // shows that the process number really filters.
  EXPECT_LT(own.size(), all.size());
  EXPECT_TRUE(nobodys.empty());
}

TEST(Win32Window, TheLaunchersWindowTakesTheIdentity) {
  HWND window = ::CreateWindowExW(0, L"STATIC", L"Corvane identity", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                                  100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(window);
  ::ShowWindow(window, SW_SHOWNORMAL);
  const auto native = static_cast<NativeWindow>(reinterpret_cast<std::uintptr_t>(window));
  const std::string app_id = "KESTA.Corvane.Ünïcode." + random_suffix();

  set_process_identity(app_id);
  set_window_identity(native, WindowIdentity{app_id, WindowIdentity::Relaunch{"\"C:\\x\\Corvane.exe\"",
                                                                              "Corvane", "C:\\x\\Corvane.exe,0"}});
  // Wine takes the identity but does not give it back; Windows does (what the backend passes
  // is recorded below).
  PWSTR process_id = nullptr;
  // The results are only kept here and judged after the store is released and the window
  // destroyed, so a skip leaves neither behind.
  const HRESULT asked = ::GetCurrentProcessExplicitAppUserModelID(&process_id);
  ComThread com;
  IPropertyStore* store = nullptr;
  ASSERT_TRUE(SUCCEEDED(
      ::SHGetPropertyStoreForWindow(window, IID_IPropertyStore, reinterpret_cast<void**>(&store))));
  PROPVARIANT value;
  PropVariantInit(&value);
  const HRESULT read = store->GetValue(kAppUserModelId, &value);
  store->Release();
  ::DestroyWindow(window);
  // Skips only when both questions are unimplemented. If one of them is answered, the assertions
  // below apply to both.
  if (asked == E_NOTIMPL && read == E_NOTIMPL)
    GTEST_SKIP() << "the system keeps the identity to itself";
  ASSERT_TRUE(SUCCEEDED(asked));
  EXPECT_EQ(std::wstring(process_id), wide(app_id));
  ::CoTaskMemFree(process_id);
  ASSERT_TRUE(SUCCEEDED(read));
  ASSERT_EQ(value.vt, VT_LPWSTR);
  EXPECT_EQ(std::wstring(value.pwszVal), wide(app_id));
  ::PropVariantClear(&value);
}

// What the backend hands the system for the identity and the foreground, recorded: the
// system cannot be asked for most of it afterwards.
struct IdentityRecord {
  std::vector<std::wstring> process_ids;
  std::vector<DWORD> foreground_grants;
  // Filled only while `activation` is set, so it can be shorter than foreground_grants.
  std::vector<bool> activation_signalled_at_grant;  // whether the event was set by then
  HANDLE activation = nullptr;                      // looked at when the grant comes
  std::vector<HWND> stores_asked;
  std::vector<std::string> store_calls;  // "set <pid> <text>", "commit", "release"
};
// The recorders are plain function pointers and can capture nothing, so they reach the current
// record through this pointer. It is null while no RecordedIdentityCalls exists.
IdentityRecord* g_record = nullptr;

std::string narrow(const wchar_t* text) {
  // The length -1 makes the count include the terminator. "Café" is 5 bytes in UTF-8, so n is 6
  // and the string gets 5; the second call puts the terminator where the string keeps its own. A
  // failure gives n = 0 and an empty result.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// A property store that writes down what it is given. COM objects end by Release, never by a
// destructor called through the interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class RecordingStore final : public IPropertyStore {
 public:
  // Knows only the two interfaces it implements. As COM requires, a successful answer adds a
  // reference that the caller must release.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IPropertyStore) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // Does not delete the object at zero, since the store is a member of RecordedIdentityCalls and
  // lives as long as that does. The call is written down so that a test can see it comes after the
  // commit.
  ULONG STDMETHODCALLTYPE Release() override {
    g_record->store_calls.push_back("release");
    return --references_;
  }
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_INVALIDARG; }
  // Succeeds with an empty value, as a store does for a property that has not been set.
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY, PROPVARIANT* value) override {
    PropVariantInit(value);
    return S_OK;
  }
  // Turns the value into text at once, because the caller may clear it after the call. A wrong
  // format or value type is spelled out in the entry, so it shows in a failed comparison instead
  // of passing unseen.
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override {
    const bool ours = key.fmtid == kAppUserModelId.fmtid;
    g_record->store_calls.push_back(
        std::string(ours ? "set " : "set (other format) ") + std::to_string(key.pid) + " " +
        (value.vt == VT_LPWSTR ? narrow(value.pwszVal) : "(not VT_LPWSTR)"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Commit() override {
    g_record->store_calls.push_back("commit");
    return S_OK;
  }
  // The count starts at 0 and not at 1, so 0 after a call means the backend released each
  // reference it was given.
  ULONG references() const { return references_; }

 private:
  ULONG references_ = 0;
};
#pragma GCC diagnostic pop

// Puts recorders in the backend's place for the life of the object.
class RecordedIdentityCalls {
 public:
  // The real table is saved before it is replaced, as members are initialised ahead of the
  // constructor's body. Two of these objects must not overlap: the destructor of one clears the
  // pointers the other still needs.
  RecordedIdentityCalls() : saved_(win32::identity_calls()) {
    g_record = &record;
    g_store = &store;
    win32::identity_calls() = {
        [](PCWSTR id) -> HRESULT {
          g_record->process_ids.emplace_back(id);
          return S_OK;
        },
        [](HWND window, REFIID iid, void** out) -> HRESULT {
          g_record->stores_asked.push_back(window);
          // QueryInterface raises the count, so the backend owes one Release for each store it is
          // handed.
          return iid == IID_IPropertyStore ? g_store->QueryInterface(iid, out) : E_NOINTERFACE;
        },
        [](DWORD process) -> BOOL {
          // The wait with a timeout of 0 only samples the event. Taken inside the grant, it tells
          // whether the first instance had already been woken at that moment.
          g_record->foreground_grants.push_back(process);
          if (g_record->activation)
            g_record->activation_signalled_at_grant.push_back(
                ::WaitForSingleObject(g_record->activation, 0) == WAIT_OBJECT_0);
          return TRUE;
        }};
  }
  ~RecordedIdentityCalls() {
    // The real calls go back in before the pointers are cleared, so that no recorder is left in
    // the table with a null record behind it.
    win32::identity_calls() = saved_;
    g_record = nullptr;
    g_store = nullptr;
  }

  IdentityRecord record;
  RecordingStore store;

 private:
  static inline RecordingStore* g_store = nullptr;
  win32::IdentityCalls saved_;
};

TEST(Win32Identity, TheWindowsPropertyStoreGetsTheIdentityAndTheRelaunchTexts) {
  RecordedIdentityCalls calls;
  // Not a real window. The recorder answers in the system's place, so the handle is only passed
  // along and compared.
  const HWND window = reinterpret_cast<HWND>(std::uintptr_t{0x1234});
  const auto native = static_cast<NativeWindow>(reinterpret_cast<std::uintptr_t>(window));
  const std::string program = "C:\\Zoë's Ünal Corvane\\Corvane.exe";
  set_window_identity(native, WindowIdentity{"KESTA.Corvane.0123456789abcdef",
                                             WindowIdentity::Relaunch{"\"" + program + "\"",
                                                                      "Corvane (Café)",
                                                                      program + ",0"}});
  EXPECT_EQ(calls.record.stores_asked, (std::vector<HWND>{window}));
  // The order is part of the check: the identity (5), the relaunch command (2), the display name
  // (4) and the icon (3) are all set before the one commit, and the store is released last.
  EXPECT_EQ(calls.record.store_calls,
            (std::vector<std::string>{"set 5 KESTA.Corvane.0123456789abcdef",
                                      "set 2 \"" + program + "\"", "set 4 Corvane (Café)",
                                      "set 3 " + program + ",0", "commit", "release"}));
  EXPECT_EQ(calls.store.references(), 0u);

  // Without "Corvane.exe" the window's store is left alone; the process's identity stands.
  calls.record.stores_asked.clear();
  calls.record.store_calls.clear();
  // A missing Relaunch is the case meant here: the backend must not even ask for the window's
  // store.
  set_window_identity(native, WindowIdentity{"KESTA.Corvane.0123456789abcdef", std::nullopt});
  EXPECT_TRUE(calls.record.stores_asked.empty());
  EXPECT_TRUE(calls.record.store_calls.empty());
}

TEST(Win32Identity, TheProcessTakesTheIdentityAndASecondStartHandsOnTheForeground) {
  RecordedIdentityCalls calls;
  set_process_identity("KESTA.Corvane.Ünïcode");
  EXPECT_EQ(calls.record.process_ids, (std::vector<std::wstring>{wide("KESTA.Corvane.Ünïcode")}));

  // The second start grants the foreground to any process before it wakes the first one.
  const std::string app_id = "KESTA.Corvane.foreground" + random_suffix();
  // This object plays the first instance. It must exist before the signal, since signalling looks
  // for an instance that is already running.
  auto activation = create_activation_event(app_id);
  ASSERT_TRUE(activation);
  const std::wstring event_name = L"Local\\" + wide(app_id) + L".Activate";
  // Opened by its full name, which also pins how the name is built from the identity. SYNCHRONIZE
  // is enough to wait on the event.
  calls.record.activation = ::OpenEventW(SYNCHRONIZE, FALSE, event_name.c_str());
  ASSERT_NE(calls.record.activation, nullptr);
  EXPECT_TRUE(signal_running_instance(app_id));
  ::CloseHandle(calls.record.activation);
  EXPECT_EQ(calls.record.foreground_grants, (std::vector<DWORD>{ASFW_ANY}));
  // The single false says the event was not yet set when the foreground was granted. With the
  // order reversed, the first instance could wake and try to come forward before it had the right
  // to. take_pending then shows that the signal did follow.
  EXPECT_EQ(calls.record.activation_signalled_at_grant, (std::vector<bool>{false}));
  EXPECT_TRUE(activation->take_pending());
}

// Puts `text` on the clipboard as Unicode text; none: an empty clipboard.
void set_clipboard(const std::optional<std::wstring>& text) {
  // Only one window at a time can have the clipboard open, so opening is tried again while another
  // program holds it.
  ASSERT_TRUE(eventually([] { return ::OpenClipboard(nullptr) != FALSE; }));
  ::EmptyClipboard();
  if (text) {
    // The size counts the terminator, which CF_UNICODETEXT requires: with 2-byte characters, a
    // text of 5 takes 12 bytes.
    const std::size_t bytes = (text->size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    std::memcpy(::GlobalLock(memory), text->c_str(), bytes);
    ::GlobalUnlock(memory);
    // Once SetClipboardData succeeds the system owns the memory, so it is not freed here.
    ASSERT_TRUE(::SetClipboardData(CF_UNICODETEXT, memory));
  }
  ::CloseClipboard();
}

TEST(Win32Clipboard, ReadsTheUnicodeTextAsUtf8) {
  struct Case {
    std::optional<std::wstring> put;
    std::optional<std::string> read;
  };
  // The cases cover text outside ASCII, a line break kept as CR LF, a character that needs two
  // UTF-16 units, and an empty text as against no text at all, which must read as none.
  const Case cases[] = {
      {L"gtcp://host:4902 {0f8fad5b-d9cb-469f-a165-70867728950e}",
       "gtcp://host:4902 {0f8fad5b-d9cb-469f-a165-70867728950e}"},
      {L"Grüße – 日本\r\n\U0001F600 zweite Zeile", "Grüße – 日本\r\n😀 zweite Zeile"},
      {L"", ""},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    set_clipboard(c.put);
    EXPECT_EQ(read_clipboard_text(), c.read) << (c.read ? *c.read : "(none)");
  }
}

// --- dialogs ---

// The dialog box of this process with the caption; none while there is none.
HWND dialog_window(const std::wstring& caption) {
  // Each search goes on after the window found last, so dialogs of other processes, hidden ones
  // and those with other captions are passed over. #32770 is the system's window class for dialog
  // boxes.
  for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, L"#32770", nullptr));) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    wchar_t text[256] = {};
    ::GetWindowTextW(w, text, 256);
    if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(w) && caption == text) return w;
  }
  return nullptr;
}

// Gives null when no such dialog has come up within the limit of eventually, so callers must check
// the handle.
HWND wait_for_dialog(const std::wstring& caption) {
  HWND found = nullptr;
  eventually([&] { return (found = dialog_window(caption)) != nullptr; });
  return found;
}

// Sends the dialog what its button sends when clicked. The message is posted, not sent, so the
// test does not wait while the dialog's thread handles it.
void press_button(HWND dialog, int id) {
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

TEST(Win32Dialogs, TheSaveDialogGivesTheChosenNameWithItsExtensionOrNothingWhenCancelled) {
  const fs::path folder = temp_directory();
  const std::string tag = random_suffix();
  struct Case {
    std::string proposed;
    int button;
    std::optional<fs::path> chosen;
  };
  // The second name has no extension and must gain ".zip" from the filter; the first has it
  // already and must not get it twice.
  const Case cases[] = {
      {path_text(folder / ("Corvane_Logs " + tag + ".zip")), IDOK,
       folder / ("Corvane_Logs " + tag + ".zip")},
      {path_text(folder / ("Ünïcode " + tag)), IDOK, folder / ("Ünïcode " + tag + ".zip")},
      {path_text(folder / ("Corvane_Logs " + tag + ".zip")), IDCANCEL, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string title = "Save Logs " + tag;
    std::optional<fs::path> chosen;
    // The dialog call returns only when the dialog is closed, so it runs on a thread of its own
    // while the test finds the box and presses a button. `chosen` is read only after the join, and
    // the handle is asserted after it too, so no failure leaves the thread running.
    std::thread dialog([&] {
      chosen = save_file_dialog(title, c.proposed, {"ZIP Archive", "*.zip"});
    });
    HWND box = wait_for_dialog(wide(title));
    if (box) press_button(box, c.button);
    dialog.join();
    ASSERT_TRUE(box) << c.proposed;
    EXPECT_EQ(chosen, c.chosen) << c.proposed;
  }

  const std::string title = "Open Config " + tag;
  // Starts with a path in it, so that the empty result at the end can only come from the cancelled
  // dialog.
  std::optional<fs::path> opened = fs::path("unchanged");
  std::thread dialog([&] { opened = open_file_dialog(title, {"Corvane Config", "*.config"}); });
  HWND box = wait_for_dialog(wide(title));
  if (box) press_button(box, IDCANCEL);
  dialog.join();
  ASSERT_TRUE(box);
  EXPECT_FALSE(opened);
}

TEST(Win32Dialogs, TheErrorBoxShowsItsCaptionAndText) {
  const std::string caption = "Corvane Launcher – " + random_suffix();
  const std::string text = "Corvane Launcher failed to start:\n\nKein Grafikgerät ☂";
  std::thread box_thread([&] { show_error_box(caption, text); });
  HWND box = wait_for_dialog(wide(caption));
  // Copied out while the box is still open, because its controls are gone once the button has
  // closed it.
  wchar_t shown[512] = {};
  if (box) {
    // The box's text control has the number 0xFFFF.
    ::GetDlgItemTextW(box, 0xFFFF, shown, 512);
    press_button(box, IDOK);
  }
  box_thread.join();
  ASSERT_TRUE(box);
  EXPECT_EQ(std::wstring(shown), wide(text));
}

// --- the tray icon ---

struct TrayFixture {
  TrayMenuQueue menu_events;
  TrayIconQueue icon_events;
  std::mutex mutex;
  std::condition_variable changed;
  int presence_changes = 0;
  // Declared after the queues, the mutex and the condition variable, so it is destroyed before
  // them. The icon's callback uses the last two, and they must outlive it.
  std::unique_ptr<TrayIcon> icon;
  std::string first, second, third;

  explicit TrayFixture(bool menu_on_left_click) {
    TrayIconOptions options;
    options.width = 16;
    options.height = 16;
    // Four bytes a pixel: 16 x 16 x 4 = 1024, the size that fits the stated width and height.
    options.rgba.assign(16 * 16 * 4, 0x80);
    options.tooltip = "Corvane Launcher";
    // add_item returns the identifier of the new entry. The tests compare it with the one that
    // arrives when the entry is chosen.
    first = options.menu.add_item("Show Startup Screen");
    options.menu.add_separator();
    second = options.menu.add_item("Save & Exit");
    third = options.menu.add_item("Ünïcode ☂");
    options.menu_on_left_click = menu_on_left_click;
    options.on_presence_change = [this] {
      std::lock_guard lock(mutex);
      ++presence_changes;
      changed.notify_all();
    };
    auto made = create_tray_icon(std::move(options), menu_events, icon_events);
    // A constructor has no result to hand back, so a failure is thrown and fails the test that is
    // building the fixture.
    if (!made) throw std::runtime_error(made.error());
    icon = std::move(*made);
  }

  void wait_for_presence_change() {
    std::unique_lock lock(mutex);
    // The count is checked under the lock, so a change reported before the wait began is not
    // missed.
    changed.wait(lock, [&] { return presence_changes > 0; });
  }

  // The tray's hidden window, as the notification area knows it.
  HWND window() const {
    // The class name alone is not enough: another process may have a tray window of the same
    // class, so the owner is compared as well.
    for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, win32::kTrayWindowClass, nullptr));) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(w, &pid);
      if (pid == ::GetCurrentProcessId()) return w;
    }
    return nullptr;
  }

  // What the notification area sends for a mouse event on the icon.
  void mouse(UINT message, WPARAM icon_number = 1) const {
    ::PostMessageW(window(), win32::kTrayCallbackMessage, icon_number, message);
  }
};

// The popup menu of this process while it is open; none when it is not.
HWND menu_window() {
  // #32768 is the system's window class for popup menus. They are top-level windows, so they are
  // searched for like the dialogs above.
  for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, L"#32768", nullptr));) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    if (pid == ::GetCurrentProcessId() && ::IsWindowVisible(w)) return w;
  }
  return nullptr;
}

HWND wait_for_menu() {
  HWND found = nullptr;
  eventually([&] { return (found = menu_window()) != nullptr; });
  return found;
}

struct MenuLine {
  bool separator;
  std::wstring text;
  bool operator==(const MenuLine&) const = default;
};

std::vector<MenuLine> menu_lines(HWND menu_window) {
  std::vector<MenuLine> lines;
  // A popup's window answers MN_GETHMENU with the handle of the menu it shows. With no handle the
  // loop does not run and the list stays empty.
  auto menu = reinterpret_cast<HMENU>(::SendMessageW(menu_window, MN_GETHMENU, 0, 0));
  for (int i = 0; menu && i < ::GetMenuItemCount(menu); ++i) {
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    // The type is asked for on its own, since separators carry no text that would tell them apart.
    item.fMask = MIIM_FTYPE;
    ::GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &item);
    wchar_t text[256] = {};
    ::GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
    lines.push_back({(item.fType & MFT_SEPARATOR) != 0, text});
  }
  return lines;
}

// The last value of WM_KEYUP sets the bits that say the key was down and is now released, along
// with a repeat count of 1.
void press(HWND window, UINT key) {
  ::PostMessageW(window, WM_KEYDOWN, key, 1);
  ::PostMessageW(window, WM_KEYUP, key, 0xC0000001);
}

TEST(Win32Tray, IsShownAndMouseEventsOfItsIconReachTheQueue) {
  TrayFixture tray(false);
  tray.wait_for_presence_change();
  EXPECT_TRUE(tray.icon->shown());
  ASSERT_TRUE(tray.window());

  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  // Another icon's number is not this icon's; the release that ends a double-click is part of
  // it; left clicks open no menu here.
  tray.mouse(WM_LBUTTONUP, 2);
  // Eight messages make six events. The button going down gives none by itself, and the release
  // after WM_LBUTTONDBLCLK is swallowed. The last left release comes after a double-click of the
  // right button, so it still counts as a click.
  for (UINT message : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP,
                       WM_MBUTTONUP, WM_RBUTTONDBLCLK, WM_LBUTTONUP})
    tray.mouse(message);
  const std::pair<Kind, Button> expected[] = {
      {Kind::Move, Button::None},         {Kind::Click, Button::Left},
      {Kind::DoubleClick, Button::Left},  {Kind::Click, Button::Middle},
      {Kind::DoubleClick, Button::Right}, {Kind::Click, Button::Left},
  };
  for (const auto& [kind, button] : expected) {
    // Waits for the next event. Had the message for icon 2 been let through, a left click would
    // arrive here first, ahead of the move.
    auto event = tray.icon_events.receive();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, kind);
    EXPECT_EQ(event->button, button);
  }

  // Dropping the icon closes both queues.
  tray.icon.reset();
  // A closed queue gives nothing instead of waiting. This also shows that no event beyond the six
  // expected was left over, and that no menu choice was made.
  EXPECT_FALSE(tray.icon_events.receive());
  EXPECT_FALSE(tray.menu_events.receive());
}

TEST(Win32Tray, ClicksOpenTheMenuWithItsEntriesAndTheChoiceArrivesByIdentifier) {
  TrayFixture tray(true);
  tray.wait_for_presence_change();
  ASSERT_TRUE(tray.window());

  // A left click opens the menu once a double-click can no longer follow.
  tray.mouse(WM_LBUTTONDOWN);
  tray.mouse(WM_LBUTTONUP);
  auto click = tray.icon_events.receive();
  ASSERT_TRUE(click);
  EXPECT_EQ(click->button, TrayIconEvent::Button::Left);
  HWND menu = wait_for_menu();
  ASSERT_TRUE(menu);
  // A single & in a Windows menu underlines the next letter, so the entry "Save & Exit" must reach
  // the menu as "Save && Exit".
  const std::vector<MenuLine> expected = {{false, L"Show Startup Screen"},
                                          {true, L""},
                                          {false, L"Save && Exit"},
                                          {false, L"Ünïcode ☂"}};
  EXPECT_EQ(menu_lines(menu), expected);
  // Down past the separator to the second item.
  press(menu, VK_DOWN);
  // The first press selects the first entry, and the second skips the separator and lands on "Save
  // & Exit", which Return then chooses.
  press(menu, VK_DOWN);
  press(menu, VK_RETURN);
  auto chosen = tray.menu_events.receive();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->id, tray.second);

  // A right click opens it at once; leaving it chooses nothing.
  ASSERT_TRUE(eventually([] { return menu_window() == nullptr; }));
  // Sent only after the first menu has gone, so that the menu found next is surely the new one.
  tray.mouse(WM_RBUTTONUP);
  click = tray.icon_events.receive();
  ASSERT_TRUE(click);
  EXPECT_EQ(click->button, TrayIconEvent::Button::Right);
  menu = wait_for_menu();
  ASSERT_TRUE(menu);
  press(menu, VK_ESCAPE);
  ASSERT_TRUE(eventually([] { return menu_window() == nullptr; }));

  // Open once more and drop the icon meanwhile: the menu goes with it.
  tray.mouse(WM_RBUTTONUP);
  // Takes the click out of the queue, so that the last check below finds the queue closed and
  // empty.
  ASSERT_TRUE(tray.icon_events.receive());
  ASSERT_TRUE(wait_for_menu());
  tray.icon.reset();
  // Nothing is waiting here either, which shows that neither Escape nor dropping the icon was
  // reported as a choice.
  EXPECT_FALSE(tray.menu_events.receive());
  EXPECT_FALSE(tray.icon_events.receive());
}

TEST(Win32Tray, ARestartedNotificationAreaGetsTheIconAgain) {
  TrayFixture tray(true);
  tray.wait_for_presence_change();
  HWND window = tray.window();
  ASSERT_TRUE(window);
  // The area knows an icon by its window and number, and NIM_MODIFY works only on an icon it has.
  // The call therefore serves as a probe: it succeeds here, fails after the deletion, and succeeds
  // again once the icon has been put back.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_MODIFY, &data));
  // The area forgets the icon, as a restarted one has, and announces itself.
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &data));
  ::PostMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  // The posted announcement is handled on the window's own thread, so the icon's return is polled
  // for.
  EXPECT_TRUE(eventually([&] { return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE; }));
  EXPECT_TRUE(tray.icon->shown());
}

TEST(Win32Tray, AnImageOfTheWrongSizeIsRefused) {
  TrayIconOptions options;
  options.width = 16;
  options.height = 16;
  // One row short: 960 bytes where 16 x 16 pixels need 1024.
  options.rgba.assign(16 * 15 * 4, 0);
  TrayMenuQueue menu_events;
  TrayIconQueue icon_events;
  EXPECT_FALSE(create_tray_icon(std::move(options), menu_events, icon_events));
}

// --- fonts ---

struct FontValue {
  HKEY hive;
  std::wstring name;
  std::wstring file;
};

// Undoes the font entries and files a test has made. The destructor also runs when an assertion
// ends the test early, so nothing stays behind in the registry or the fonts folder.
struct RegisteredFonts {
  std::vector<FontValue> values;
  std::vector<fs::path> files;
  static constexpr const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";

  void add(HKEY hive, const std::string& name, const fs::path& file) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(hive, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Stored as given: a bare file name stays bare, and a full path stays full. The size passed
    // with it counts the terminator, as REG_SZ data should.
    const std::wstring value = file.native();
    ::RegSetValueExW(key, wide(name).c_str(), 0, REG_SZ,
                     reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    values.push_back({hive, wide(name), value});
  }
  ~RegisteredFonts() {
    for (const FontValue& v : values) ::RegDeleteKeyValueW(v.hive, kKey, v.name.c_str());
    // With an error code, a file that is already gone or still in use does not throw out of the
    // destructor.
    std::error_code ec;
    for (const fs::path& f : files) fs::remove(f, ec);
  }
};

fs::path fonts_folder() {
  wchar_t path[MAX_PATH] = {};
  ::SHGetFolderPathW(nullptr, CSIDL_FONTS, nullptr, SHGFP_TYPE_CURRENT, path);
  return path;
}

TEST(Win32Fonts, FindsExactlyTheRegisteredFamilyInTheUsersAndTheSystemsList) {
  const std::string tag = random_suffix();
  const fs::path folder = fonts_folder();
  ASSERT_FALSE(folder.empty());
  RegisteredFonts fonts;
  // Each file is noted for removal as soon as it is written. The content does not matter, because
  // the lookup is tested on names and on whether the file exists.
  auto make_file = [&](const fs::path& path) {
    std::ofstream(path, std::ios::binary) << "not really a font";
    fonts.files.push_back(path);
    return path;
  };
  const fs::path system_file = make_file(folder / ("corvane-system-" + tag + ".ttf"));
  const fs::path user_file = make_file(temp_directory() / ("corvane-user-" + tag + ".ttf"));
  const fs::path pair_file = make_file(folder / ("corvane-pair-" + tag + ".ttc"));
  const std::string system = "Corvane System " + tag, user = "Corvane User " + tag;
  const std::string bold_only = "Corvane Bold " + tag, missing = "Corvane Missing " + tag;
  const std::string pair = "Corvane Pair " + tag;
  // A bare file name is meant relative to the fonts folder, while the entries for user_file below
  // hold a full path. Both forms must be found.
  fonts.add(HKEY_LOCAL_MACHINE, system + " (TrueType)", system_file.filename());
  // The bold face of the same family points to a different file, so a lookup that took the wrong
  // face would return user_file and fail the comparison.
  fonts.add(HKEY_LOCAL_MACHINE, system + " Bold (TrueType)", user_file);
  fonts.add(HKEY_CURRENT_USER, user + " (TrueType)", user_file);
  fonts.add(HKEY_LOCAL_MACHINE, bold_only + " Bold (TrueType)", system_file.filename());
  fonts.add(HKEY_LOCAL_MACHINE, missing + " (TrueType)", "corvane-nowhere-" + tag + ".ttf");
  // A collection lists its families in one value, joined by " & ". Only the first is expected to
  // be found, as the second would need a different face from the same file.
  fonts.add(HKEY_LOCAL_MACHINE, pair + " & " + pair + " Math (TrueType)", pair_file.filename());

  struct Case {
    std::vector<std::string> families;
    std::optional<fs::path> file;
  };
  const Case cases[] = {
      {{system}, system_file},
      {{user}, user_file},
      {{"CORVANE user " + tag}, user_file},  // ASCII case ignored
      {{"Corvane System"}, std::nullopt},    // only the start of a family
      {{bold_only}, std::nullopt},           // only a bold face
      {{missing, user}, user_file},          // a listed file that is not there
      {{pair}, pair_file},
      {{pair + " Math"}, std::nullopt},  // not the collection's first face
      {{"Corvane Nowhere " + tag}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<fs::path> found;
    // The families are passed as a braced list, whose length is fixed when the code is compiled,
    // so one and two names need separate calls.
    if (c.families.size() == 1)
      found = find_font_family({c.families[0]});
    else
      found = find_font_family({c.families[0], c.families[1]});
    ASSERT_EQ(found.has_value(), c.file.has_value()) << c.families[0];
    if (found) {
      // Compares the files themselves and not the spelling of the paths, which may differ in case
      // or in short and long names.
      EXPECT_TRUE(fs::equivalent(*found, *c.file)) << c.families[0];
    }
  }
}

// --- shortcuts ---

fs::path shell_folder(int csidl) {
  wchar_t path[MAX_PATH] = {};
  ::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
  return path;
}

// A .lnk as the creation text makes it: a target and a working directory.
void make_link(const fs::path& file, const fs::path& target) {
  // COM must already be initialised on the calling thread; the test does that with ComThread.
  IShellLinkW* link = nullptr;
  ASSERT_TRUE(SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IShellLinkW, reinterpret_cast<void**>(&link))));
  link->SetPath(target.c_str());
  link->SetWorkingDirectory(target.parent_path().c_str());
  IPersistFile* persist = nullptr;
  ASSERT_TRUE(
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))));
  fs::create_directories(file.parent_path());
  EXPECT_TRUE(SUCCEEDED(persist->Save(file.c_str(), TRUE)));
  persist->Release();
  link->Release();
}

struct LinkRead {
  std::wstring target;
  // Stays E_FAIL when reading stops before the property is asked for, so that case is not mistaken
  // for a system that keeps no properties.
  HRESULT app_id_read = E_FAIL;
  std::optional<std::wstring> app_id;
};

LinkRead read_link(const fs::path& file) {
  LinkRead read;
  IShellLinkW* link = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
    return read;
  IPersistFile* persist = nullptr;
  IPropertyStore* store = nullptr;
  // The file is loaded only if the first query succeeded, so `persist` is not used while null. The
  // link's other interfaces show the file's content only after the load.
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) &&
      SUCCEEDED(persist->Load(file.c_str(), STGM_READ))) {
    wchar_t target[MAX_PATH] = {};
    link->GetPath(target, MAX_PATH, nullptr, 0);
    read.target = target;
    if (SUCCEEDED(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store)))) {
      PROPVARIANT value;
      PropVariantInit(&value);
      read.app_id_read = store->GetValue(kAppUserModelId, &value);
      // The text is copied into the result before the value that owns it is cleared.
      if (SUCCEEDED(read.app_id_read) && value.vt == VT_LPWSTR) read.app_id = value.pwszVal;
      ::PropVariantClear(&value);
      store->Release();
    }
  }
  // May still be null when the query for it failed, unlike `link`, which is known to exist here.
  if (persist) persist->Release();
  link->Release();
  return read;
}

TEST(Win32Shortcuts, TheMadeShortcutsAreStampedWithTheIdentity) {
  ComThread com;
  const std::string tag = random_suffix();
  ShortcutSet set;
  set.name = "Corvane Test " + tag;
  set.group = "KESTA Test " + tag;
  set.target = *own_executable_path();
  set.working_dir = set.target.parent_path();
  set.app_id = "KESTA.Corvane." + tag;
  // The shortcuts are made below as the creation text makes them; this text does nothing, so
  // the test does not depend on the system's PowerShell.
  set.creation_script = "exit 0";
  const fs::path desktop_link = shell_folder(CSIDL_DESKTOPDIRECTORY) / (set.name + ".lnk");
  const fs::path menu_link = shell_folder(CSIDL_PROGRAMS) / set.group / (set.name + ".lnk");
  // Both links must exist before create_shortcuts runs, because the script in this set makes none
  // and there would be nothing to stamp.
  for (const fs::path& link : {desktop_link, menu_link}) make_link(link, set.target);

  // Run on the thread that has COM initialised, after the links are saved and their interfaces
  // released.
  create_shortcuts(set);
  std::vector<LinkRead> reads;
  for (const fs::path& link : {desktop_link, menu_link}) {
    reads.push_back(read_link(link));
    EXPECT_TRUE(fs::equivalent(reads.back().target, set.target)) << link;
  }
  // The links are removed before the skip and the last checks, so neither outcome leaves them on
  // the desktop or in the menu. The group folder can go as a whole, as its name carries this run's
  // tag.
  std::error_code ec;
  fs::remove(desktop_link, ec);
  fs::remove_all(menu_link.parent_path(), ec);
  // Wine's shell links keep no properties; those of Windows do.
  if (reads[0].app_id_read == E_NOTIMPL)
    GTEST_SKIP() << "the system's shell links keep no identity";
  for (const LinkRead& read : reads) EXPECT_EQ(read.app_id, wide(set.app_id));
}

}  // namespace
}  // namespace corvane
