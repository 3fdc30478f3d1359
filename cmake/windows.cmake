# The Windows build (cmake/mingw-w64.cmake, scripts/windows-sysroot): the launcher, the update
# helper, the reference service and the demo client, and the tests that run under Wine.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
# The sysroot's libxml2 is a static library, whose declarations must not ask for a DLL.
target_compile_definitions(PkgConfig::LIBXML2 INTERFACE LIBXML_STATIC)

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# The launcher's libraries: the same ones as on Linux, cross-built into the sysroot, with curl
# on the system's TLS.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED CONFIG)
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(PkgConfig::LIBZIP INTERFACE ZLIB::ZLIB advapi32)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
target_link_libraries(PkgConfig::GLFW INTERFACE gdi32)

# The system libraries under the platform layer's win32 backend.
set(CORVANE_PLATFORM_SYSTEM_LIBRARIES shell32 advapi32 ole32 uuid ws2_32 user32 comdlg32 crypt32)
set(CORVANE_DESKTOP_SYSTEM_LIBRARIES user32 gdi32 shell32 ole32 uuid)

# Gives a Windows program its version block (cmake/version_resource.rc.in) and any further
# resource lines (an icon, a manifest), as one generated resource script.
function(corvane_version_resource target file_name description version)
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    list(LENGTH parts count)
  endwhile()
  list(JOIN parts "," CORVANE_RC_VERSION_COMMAS)
  list(JOIN parts "." CORVANE_RC_VERSION)
  set(CORVANE_RC_FILE_NAME "${file_name}")
  set(CORVANE_RC_DESCRIPTION "${description}")
  list(JOIN ARGN "\n" CORVANE_RC_EXTRA)
  set(output ${CMAKE_BINARY_DIR}/generated/resources/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version_resource.rc.in ${output} @ONLY)
  target_sources(${target} PRIVATE ${output})
endfunction()

enable_testing()
# Test programs run under Wine; the test run (scripts/windows-tests) gives it its prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-test-program)
find_package(GTest REQUIRED)
include(GoogleTest)

add_subdirectory(src)
add_subdirectory(helper)
add_subdirectory(demo-kit/client)
add_subdirectory(tests/windows)
