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
set(CORVANE_MANIFEST_PUBLIC_KEY "" CACHE STRING "Ed25519 public key (64 hex digits) that must have signed the backup manifest (empty: manifests are not signed; the demo build uses a key of its own)")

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
set(CORVANE_MANIFEST_PUBLIC_KEY_EFFECTIVE "${CORVANE_MANIFEST_PUBLIC_KEY}")
if(CORVANE_MANIFEST_PUBLIC_KEY STREQUAL "" AND CORVANE_DOWNLOAD_HOST STREQUAL "localhost:8443")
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
  string(SUBSTRING "${demo_public_hex}" 24 64 CORVANE_MANIFEST_PUBLIC_KEY_EFFECTIVE)
endif()
string(TOLOWER "${CORVANE_MANIFEST_PUBLIC_KEY_EFFECTIVE}" CORVANE_MANIFEST_PUBLIC_KEY_EFFECTIVE)
if(NOT CORVANE_MANIFEST_PUBLIC_KEY_EFFECTIVE STREQUAL "" AND
   NOT CORVANE_MANIFEST_PUBLIC_KEY_EFFECTIVE MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "CORVANE_MANIFEST_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${CORVANE_MANIFEST_PUBLIC_KEY_EFFECTIVE}" key_length)
if(NOT key_length EQUAL 0 AND NOT key_length EQUAL 64)
  message(FATAL_ERROR "CORVANE_MANIFEST_PUBLIC_KEY must be 64 hexadecimal digits")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.h.in ${CMAKE_BINARY_DIR}/generated/settings.h @ONLY)
