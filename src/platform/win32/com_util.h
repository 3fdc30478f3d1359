#pragma once
// win32 backend internals: COM on the calling thread, owned interface pointers and the
// application identity property of shell objects; never included outside src/platform/win32/.

#include <objbase.h>
#include <propsys.h>

#include <string>

namespace corvane::win32 {

// COM for the calling thread while the object lives.
class ComScope {
 public:
  ComScope()
      : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

  // A thread that runs COM in the other threading model (the window toolkit's may) can use
  // it as it is.
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

// Owns one reference to a COM interface.
template <class Interface>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  Interface* get() const { return p_; }
  Interface* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For the calls that hand out a new reference.
  void** out() {
    reset();
    return reinterpret_cast<void**>(&p_);
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  Interface* p_ = nullptr;
};

// The AppUserModel.ID property that groups windows and shortcuts of one program on the taskbar,
// and the window's relaunch properties: how the taskbar starts the program again, under which
// name and with which icon.
extern const PROPERTYKEY kAppUserModelIdKey;
extern const PROPERTYKEY kRelaunchCommandKey;
extern const PROPERTYKEY kRelaunchDisplayNameResourceKey;
extern const PROPERTYKEY kRelaunchIconResourceKey;

// Sets one text property (VT_LPWSTR) of the store, without committing; false when refused.
bool set_text_property(IPropertyStore* store, const PROPERTYKEY& key, const std::string& text);

// Sets the store's AppUserModel.ID and commits it; false when the store refuses.
bool write_app_user_model_id(IPropertyStore* store, const std::string& app_id);

}  // namespace corvane::win32
