#!/bin/sh
# Puts the bridge into this user's application menu, pointing at the folder
# this script was unpacked with. Run it again after moving the folder.
#
# To start the bridge with the operator's session as well, one of:
#   --service    a systemd user service (watched, restarted when it fails),
#                enabled for the graphical session
#   --autostart  an XDG autostart entry, for desktops without a
#                graphical-session target
#   --start      whichever of the two this desktop supports
# Never asks anything: safe from scripts.
set -eu

start=
for arg in "$@"; do
    case $arg in
        --service | --autostart | --start) start=${arg#--} ;;
        -h | --help) sed -n '2,13p' "$0"; exit 0 ;;
        *) echo "register-desktop-entry: unknown option $arg" >&2; exit 2 ;;
    esac
done

# Everything goes into the running user's own folders: root's, under sudo.
if [ "$(id -u)" = 0 ]; then
    echo "register-desktop-entry: warning: running as root, so the entry goes into root's folders" >&2
    echo "  (${HOME:-/root}), not the operator's; run it as the user who works at the desktop, without sudo." >&2
fi

here=$(cd "$(dirname "$0")" && pwd -P)
prefix=$(cd "$here/../.." && pwd -P)
name=ombrixYaskawaInterface
exe=$prefix/bin/$name
icon=$prefix/share/icons/hicolor/48x48/apps/$name.png
entry=$prefix/share/applications/$name.desktop
menu=${XDG_DATA_HOME:-$HOME/.local/share}/applications

if [ ! -x "$exe" ] || [ ! -f "$entry" ]; then
    echo "register-desktop-entry: $exe or $entry is missing" >&2
    exit 1
fi
case $prefix in
    *"
"*) echo "register-desktop-entry: a menu entry cannot name a path with a line break" >&2; exit 1 ;;
esac

# Exec: the path in double quotes, " ` $ \ escaped inside them; the file
# format then doubles every backslash once more, and % would start a field code.
exec_q=$(printf '%s' "$exe" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
icon_q=$(printf '%s' "$icon" | sed -e 's/\\/\\\\/g')

mkdir -p "$menu"
tmp=$(mktemp "$menu/.$name.XXXXXX")
while IFS= read -r line; do
    case $line in
        Exec=*) printf 'Exec="%s"\n' "$exec_q" ;;
        Icon=*) printf 'Icon=%s\n' "$icon_q" ;;
        *) printf '%s\n' "$line" ;;
    esac
done <"$entry" >"$tmp"
chmod 644 "$tmp"
mv "$tmp" "$menu/$name.desktop"
echo "Menu entry written: $menu/$name.desktop"

config=${XDG_CONFIG_HOME:-$HOME/.config}
unit_dir=$config/systemd/user
autostart=$config/autostart/$name.desktop

# A user manager with a graphical-session target to tie the service to;
# without one, why not, in no_target.
no_target=
session_target() {
    if ! command -v systemctl >/dev/null 2>&1; then
        no_target="there is no systemctl on this system"
    elif ! systemctl --user show -p LoadState --value graphical-session.target >/dev/null 2>&1; then
        no_target="no systemd user manager answers for this user (systemctl --user fails)"
    elif ! systemctl --user show -p LoadState --value graphical-session.target 2>/dev/null | grep -qx loaded; then
        no_target="this desktop's user manager has no graphical-session.target to start the service with"
    else
        return 0
    fi
    return 1
}

if [ "$start" = start ]; then
    if session_target; then
        start=service
        echo "Starting with the session as a user service: graphical-session.target is there, and the service is watched and restarted when it fails."
    else
        start=autostart
        echo "Starting with the session by an autostart entry, not the service: $no_target."
    fi
fi

case $start in
    service)
        # ExecStart: in double quotes, \ and " escaped, % doubled; a $ stays
        # (systemd expands variables in arguments, not in the program's path).
        exec_u=$(printf '%s' "$exe" | sed -e 's/[\\"]/\\&/g' -e 's/%/%%/g')
        mkdir -p "$unit_dir"
        tmp=$(mktemp "$unit_dir/.$name.XXXXXX")
        while IFS= read -r line; do
            case $line in
                ExecStart=*) printf 'ExecStart="%s"\n' "$exec_u" ;;
                *) printf '%s\n' "$line" ;;
            esac
        done <"$prefix/share/systemd/user/$name.service" >"$tmp"
        chmod 644 "$tmp"
        mv "$tmp" "$unit_dir/$name.service"
        echo "User service written: $unit_dir/$name.service"
        # Started one way only: the autostart entry goes.
        rm -f "$autostart"
        if session_target; then
            systemctl --user daemon-reload
            systemctl --user enable "$name.service"
            echo "Enabled: starts with the next graphical session (now: systemctl --user start $name)"
        else
            echo "No graphical-session target here: enable it later with systemctl --user enable $name," >&2
            echo "or use --autostart instead." >&2
        fi
        ;;
    autostart)
        mkdir -p "$config/autostart"
        cp "$menu/$name.desktop" "$autostart.tmp"
        mv "$autostart.tmp" "$autostart"
        if command -v systemctl >/dev/null 2>&1 && [ -f "$unit_dir/$name.service" ]; then
            systemctl --user disable "$name.service" 2>/dev/null || true
        fi
        echo "Autostart entry written: $autostart (no watchdog: a hung bridge is not restarted)"
        ;;
    *)
        echo "To start it with the session: $0 --start"
        ;;
esac
