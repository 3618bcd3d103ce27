#!/bin/sh
# Puts the bridge into this user's application menu, pointing at the folder
# this script was unpacked with. Run it again after moving the folder.
set -eu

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
