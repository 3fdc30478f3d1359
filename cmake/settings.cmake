# Deployment values, fixed per build. The defaults form the demo build, with every
# host on this machine; a deployment overrides them with -D options.
set(CORVANE_DOWNLOAD_HOST "localhost:8443" CACHE STRING "Download server host (manifest and runtime package)")
set(CORVANE_DOTNET_SHA256 "" CACHE STRING "SHA-256 of the runtime package, lower-case hex (empty: the demo package's digest)")
set(CORVANE_DEMO_SERVICE_HOST "localhost" CACHE STRING "Host of the demo update service")
set(CORVANE_DEMO_TOKEN "vexa" CACHE STRING "Installation token of the demo service")
set(CORVANE_DASHBOARD_PRIMARY_HOST "localhost" CACHE STRING "Primary dashboard server host")
set(CORVANE_DASHBOARD_SECONDARY_HOST "127.0.0.1" CACHE STRING "Secondary dashboard server host")
set(CORVANE_DASHBOARD_PORT "4902" CACHE STRING "Port of the dashboard servers")
set(CORVANE_PORTAL_HOST "localhost:8443" CACHE STRING "Web portal host")
set(CORVANE_WEBMAIL_HOST "localhost:8443" CACHE STRING "Webmail host")
set(CORVANE_GUIDE_HOST "localhost:8443" CACHE STRING "User guide host")
set(CORVANE_NEWS_FEED_PRIMARY "https://localhost:8443/feed" CACHE STRING "Primary news feed URL")
set(CORVANE_NEWS_FEED_FALLBACK "http://localhost:59152/" CACHE STRING "Fallback news feed URL")
set(CORVANE_SUPPORT_MAILBOX "support@localhost" CACHE STRING "Support mailbox receiving log bundles")
set(CORVANE_MAIL_RELAY "localhost" CACHE STRING "SMTP relay host (port 587, STARTTLS)")
set(CORVANE_EMAIL_BUILD_TAG "demo" CACHE STRING "Build tag shown in support e-mails")
set(CORVANE_COPYRIGHT "© 2026 KESTA, Inc." CACHE STRING "Copyright line of the window")
set(CORVANE_MANIFEST_PUBLIC_KEY "" CACHE STRING "Ed25519 public keys (64 hex digits each; two, separated by a comma, while moving to a new key) of which one must have signed the backup manifest (empty: the demo build uses a key of its own; any other build stops unless CORVANE_ALLOW_UNSIGNED_MANIFEST is ON)")
option(CORVANE_ALLOW_UNSIGNED_MANIFEST "Build a launcher that takes the backup manifest unsigned" OFF)

# The demo runtime package ships in demo-kit/env, so its digest is known here.
set(CORVANE_DEMO_DOTNET_PACKAGE "${CMAKE_SOURCE_DIR}/demo-kit/env/netfx11sp1.msi")
if(CORVANE_DOTNET_SHA256 STREQUAL "" AND EXISTS "${CORVANE_DEMO_DOTNET_PACKAGE}")
  file(SHA256 "${CORVANE_DEMO_DOTNET_PACKAGE}" CORVANE_DOTNET_SHA256_EFFECTIVE)
else()
  set(CORVANE_DOTNET_SHA256_EFFECTIVE "${CORVANE_DOTNET_SHA256}")
endif()

# The demo build (download host left on this machine) signs its manifest with a key of its
# own, made once per build directory; the demo environment signs with the private half.
# (The Windows build shares the Linux build's key, so one demo environment serves both.)
set(CORVANE_DEMO_MANIFEST_KEY "${CMAKE_BINARY_DIR}/generated/demo-manifest-key.pem" CACHE FILEPATH
  "Private key of the demo build's manifest signature (made when missing)")
set(CORVANE_DEMO_DOWNLOAD_HOST "localhost:8443")
string(REGEX REPLACE "[ \t\r\n,;]+" ";" manifest_keys "${CORVANE_MANIFEST_PUBLIC_KEY}")
list(FILTER manifest_keys EXCLUDE REGEX "^$")
if(manifest_keys STREQUAL "" AND CORVANE_DOWNLOAD_HOST STREQUAL CORVANE_DEMO_DOWNLOAD_HOST)
  find_program(CORVANE_OPENSSL_PROGRAM openssl REQUIRED)
  if(NOT EXISTS "${CORVANE_DEMO_MANIFEST_KEY}")
    get_filename_component(key_dir "${CORVANE_DEMO_MANIFEST_KEY}" DIRECTORY)
    file(MAKE_DIRECTORY "${key_dir}")
    execute_process(COMMAND ${CORVANE_OPENSSL_PROGRAM} genpkey -algorithm ed25519
                            -out "${CORVANE_DEMO_MANIFEST_KEY}"
                    RESULT_VARIABLE key_made OUTPUT_QUIET ERROR_QUIET)
    if(NOT key_made EQUAL 0)
      message(FATAL_ERROR "openssl could not make the demo manifest key")
    endif()
  endif()
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated")
  set(demo_public_der "${CMAKE_BINARY_DIR}/generated/demo-manifest-key.pub.der")
  execute_process(COMMAND ${CORVANE_OPENSSL_PROGRAM} pkey -in "${CORVANE_DEMO_MANIFEST_KEY}"
                          -pubout -outform DER -out "${demo_public_der}"
                  RESULT_VARIABLE key_read OUTPUT_QUIET ERROR_QUIET)
  if(NOT key_read EQUAL 0)
    message(FATAL_ERROR "openssl could not read the demo manifest key ${CORVANE_DEMO_MANIFEST_KEY}")
  endif()
  # An Ed25519 public key in DER: a fixed 12-byte header, then the 32 bytes of the key.
  file(READ "${demo_public_der}" demo_public_hex HEX)
  string(SUBSTRING "${demo_public_hex}" 0 24 demo_public_header)
  if(NOT demo_public_header STREQUAL "302a300506032b6570032100")
    message(FATAL_ERROR "${CORVANE_DEMO_MANIFEST_KEY} is not an Ed25519 key")
  endif()
  string(SUBSTRING "${demo_public_hex}" 24 64 manifest_keys)
endif()
list(LENGTH manifest_keys key_count)
if(key_count GREATER 2)
  message(FATAL_ERROR "CORVANE_MANIFEST_PUBLIC_KEY takes at most two keys (the current one and "
                      "the next), not ${key_count}")
endif()
set(checked_keys "")
foreach(key IN LISTS manifest_keys)
  string(TOLOWER "${key}" key)
  if(NOT key MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "CORVANE_MANIFEST_PUBLIC_KEY must be 64 hexadecimal digits per key, "
                        "not \"${key}\"")
  endif()
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 64)
    message(FATAL_ERROR "CORVANE_MANIFEST_PUBLIC_KEY must be 64 hexadecimal digits per key, "
                        "not ${key_length}")
  endif()
  list(APPEND checked_keys "${key}")
endforeach()
# A deployment's launcher that takes unsigned manifests does whatever the download server, or
# whoever stands between it and the user, says: that is only built when asked for by name.
if(checked_keys STREQUAL "" AND NOT CORVANE_ALLOW_UNSIGNED_MANIFEST)
  message(FATAL_ERROR
    "CORVANE_DOWNLOAD_HOST is ${CORVANE_DOWNLOAD_HOST}, but no CORVANE_MANIFEST_PUBLIC_KEY is "
    "given: such a launcher would take any manifest the download server hands out. Make a key "
    "and give its public half (see \"Settings\" in the README), or configure with "
    "-DCORVANE_ALLOW_UNSIGNED_MANIFEST=ON to build one that takes unsigned manifests on purpose.")
endif()
list(JOIN checked_keys "," CORVANE_MANIFEST_PUBLIC_KEYS_EFFECTIVE)

configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.h.in ${CMAKE_BINARY_DIR}/generated/settings.h @ONLY)
