#!/usr/bin/env bash
# Runs a command against a private Secret Service: its own session bus and a gnome-keyring whose
# login collection is created and unlocked with a throwaway password (an empty one creates no login
# collection), under a temporary HOME that is removed afterwards. The password is exported as
# QUORVEL_TEST_KEYRING_PASSWORD so that tests can unlock the collection again.
# Usage: tests/with_secret_service.sh COMMAND [ARGS...]
set -euo pipefail
home=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 0700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/.local/share" \
  XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
  QUORVEL_TEST_KEYRING_PASSWORD="throwaway-$$"
dbus-run-session -- bash -c '
  echo -n "$QUORVEL_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"
' bash "$@"
