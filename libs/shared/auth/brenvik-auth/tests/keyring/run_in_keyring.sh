#!/bin/sh
# Runs a test program against a real gnome-keyring-daemon in a private D-Bus
# session: a fresh home in a temporary folder (set before the bus starts, since
# services the bus starts take the bus's environment), a login keyring created
# and unlocked with a throw-away password, and the program started once the
# daemon owns its bus name. Nothing outside the temporary folder is touched.
set -u
program="$1"
shift
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ov-keyring-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home/.local/share" "$scratch/home/.cache" "$scratch/home/.config" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CACHE_HOME="$scratch/home/.cache"
export XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_RUNTIME_DIR="$scratch/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- sh -c '
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  gdbus wait --session --timeout 5 org.freedesktop.secrets || exit 1
  exec "$@"' keyring "$program" "$@"
