#!/usr/bin/env bash
# scripts/install on a home of its own: the program copied into its version folder with the link
# "current" on it, the desktop entry that starts it through the link with the URL it is handed and
# takes the sign-in URL scheme, made that scheme's default handler; a second install leaves the same
# one entry and link.
#   install_test.sh <scripts/install> <preset> <scratch folder>
set -euo pipefail
script=$1
preset=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
export HOME="$work" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION
root=$(cd "$(dirname "$script")/.." && pwd)
scheme=x-scheme-handler/com.halvenmoor.quorvel.macos.auth
entry="$XDG_DATA_HOME/applications/com.halvenmoor.quorvel.macos.desktop"

check() {
  grep -qx 'Type=Application' "$entry"
  grep -qx "Exec=\"$XDG_DATA_HOME/quorvel/current/bin/quorvel\" %u" "$entry"
  [ "$(readlink "$XDG_DATA_HOME/quorvel/current")" = versions/1.0.4 ]
  cmp -s "$XDG_DATA_HOME/quorvel/current/bin/quorvel" "$root/build/$preset/app/quorvel"
  grep -qx "MimeType=$scheme;" "$entry"
  [ "$(xdg-mime query default "$scheme")" = com.halvenmoor.quorvel.macos.desktop ]
}
bash "$script" "$preset" >/dev/null
check
bash "$script" "$preset" >/dev/null
check
[ "$(find "$XDG_DATA_HOME/applications" -name '*.desktop' | wc -l)" -eq 1 ]
echo "install_test: ok"
