# Sourced by the launcher benchmarks (not run on its own).
# launcher_program: $launcher, the launcher to measure (CORVANE_LAUNCHER, else the default
# build's), or the benchmark ends when it has not been built.
launcher_program() {
  launcher=${CORVANE_LAUNCHER:-build/src/corvane-launcher}
  [ -x "$launcher" ] || { echo "build the launcher first ($launcher is missing)" >&2; exit 2; }
}

# launcher_home: a fresh home for the launcher in $work (removed at exit), with the software
# OpenGL settings of a virtual display.
launcher_home() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export HOME=$work XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config
  export LIBGL_ALWAYS_SOFTWARE=1 GALLIUM_DRIVER=llvmpipe NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  mkdir -m 700 "$XDG_RUNTIME_DIR"
}

# Inside a private session bus: tray_items lists the items registered with the notification
# area's watcher; start_tray_watcher starts Debian's watcher (ended at exit) and waits for it.
tray_items() {
  gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
    RegisteredStatusNotifierItems 2>/dev/null
}
start_tray_watcher() {
  /usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service \
    >/dev/null 2>&1 &
  watcher_pid=$!
  trap "kill $watcher_pid 2>/dev/null" EXIT
  for _ in $(seq 50); do tray_items >/dev/null && break; sleep 0.1; done
}
