// win32 backend: COM helpers shared by the backend's shell calls. May use Windows headers.
#include "platform/win32/com_util.h"

#include <cwchar>

#include "platform/win32/win32_util.h"

namespace corvane::win32 {

namespace {

// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, the AppUserModel properties' format id.
constexpr GUID kAppUserModelFormat = {
    0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}};

}  // namespace

const PROPERTYKEY kAppUserModelIdKey = {kAppUserModelFormat, 5};
const PROPERTYKEY kRelaunchCommandKey = {kAppUserModelFormat, 2};
const PROPERTYKEY kRelaunchDisplayNameResourceKey = {kAppUserModelFormat, 4};
const PROPERTYKEY kRelaunchIconResourceKey = {kAppUserModelFormat, 3};

bool set_text_property(IPropertyStore* store, const PROPERTYKEY& key, const std::string& text) {
  if (!store) return false;
  const std::wstring wide = widen(text);
  PROPVARIANT value;
  PropVariantInit(&value);
  // The store copies the value; the string is ours to free, which PropVariantClear does.
  const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
  if (!copy) return false;
  std::wmemcpy(copy, wide.c_str(), wide.size() + 1);
  value.vt = VT_LPWSTR;
  value.pwszVal = copy;
  const bool ok = SUCCEEDED(store->SetValue(key, value));
  ::PropVariantClear(&value);
  return ok;
}

bool write_app_user_model_id(IPropertyStore* store, const std::string& app_id) {
  return set_text_property(store, kAppUserModelIdKey, app_id) && SUCCEEDED(store->Commit());
}

}  // namespace corvane::win32
