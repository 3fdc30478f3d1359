# The Windows build (cmake/mingw-w64.cmake, scripts/windows-sysroot): the platform layer, the
# update helper and the reference service, and the tests that run under Wine.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
# The sysroot's libxml2 is a static library, whose declarations must not ask for a DLL.
target_compile_definitions(PkgConfig::LIBXML2 INTERFACE LIBXML_STATIC)

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

enable_testing()
# Test programs run under Wine; the test run (scripts/windows-tests) gives it its prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
find_package(GTest REQUIRED)
include(GoogleTest)

add_subdirectory(src)
add_subdirectory(helper)
add_subdirectory(tests/windows)
