// win32 backend: COM helpers shared by the backend's shell calls. May use Windows headers.
#include "platform/win32/com_util.h"

#include <cwchar>

#include "platform/win32/win32_util.h"

namespace corvane::win32 {

// {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5
const PROPERTYKEY kAppUserModelIdKey = {
    {0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};

bool write_app_user_model_id(IPropertyStore* store, const std::string& app_id) {
  if (!store) return false;
  const std::wstring id = widen(app_id);
  PROPVARIANT value;
  PropVariantInit(&value);
  // The store copies the value; the string is ours to free, which PropVariantClear does.
  const std::size_t bytes = (id.size() + 1) * sizeof(wchar_t);
  auto* text = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
  if (!text) return false;
  std::wmemcpy(text, id.c_str(), id.size() + 1);
  value.vt = VT_LPWSTR;
  value.pwszVal = text;
  const bool ok =
      SUCCEEDED(store->SetValue(kAppUserModelIdKey, value)) && SUCCEEDED(store->Commit());
  ::PropVariantClear(&value);
  return ok;
}

}  // namespace corvane::win32
