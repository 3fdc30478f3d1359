#pragma once
// win32 backend internals: the system calls that give the process and its window their
// identity and hand on the foreground. The backend makes them through these pointers so that
// its tests can record what it passes (the system does not tell it back); never included
// outside src/platform/win32/ and the backend's tests.

#include <windows.h>

namespace corvane::win32 {

struct IdentityCalls {
  HRESULT(WINAPI* set_process_app_id)(PCWSTR id);
  HRESULT(WINAPI* property_store_for_window)(HWND window, REFIID iid, void** store);
  BOOL(WINAPI* allow_set_foreground)(DWORD process);
};

// The calls in use; the system's own unless a test put others in.
IdentityCalls& identity_calls();

}  // namespace corvane::win32
