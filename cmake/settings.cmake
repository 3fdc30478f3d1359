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

# The demo runtime package ships in demo-kit/env, so its digest is known here.
set(CORVANE_DEMO_DOTNET_PACKAGE "${CMAKE_SOURCE_DIR}/demo-kit/env/netfx11sp1.msi")
if(CORVANE_DOTNET_SHA256 STREQUAL "" AND EXISTS "${CORVANE_DEMO_DOTNET_PACKAGE}")
  file(SHA256 "${CORVANE_DEMO_DOTNET_PACKAGE}" CORVANE_DOTNET_SHA256_EFFECTIVE)
else()
  set(CORVANE_DOTNET_SHA256_EFFECTIVE "${CORVANE_DOTNET_SHA256}")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.h.in ${CMAKE_BINARY_DIR}/generated/settings.h @ONLY)
