#!/usr/bin/env bash
# Registers the given executable for the user as the handler of rivevader:// links: a desktop
# entry in the user's applications folder, made the default for the scheme. The desktop then
# starts the executable with the link as its argument, or hands the link to the running
# instance. Best effort: whatever fails here is reported and the caller carries on.
# Usage: register-scheme.sh /absolute/path/to/kiv-studio
set -uo pipefail

exe="${1:-}"
entry_name="com.velmora.studio.desktop"
scheme_type="x-scheme-handler/rivevader"

if [[ "$exe" != /* || ! -x "$exe" ]]; then
    echo "Not registering rivevader:// links: $exe is not an executable given by absolute path" >&2
    exit 1
fi
# The Exec line quotes the path; characters that would need escaping there are not supported.
if [[ "$exe" == *[\"\`\$\\%]* || "$exe" == *$'\n'* ]]; then
    echo "Not registering rivevader:// links: the path $exe holds characters a desktop entry cannot carry" >&2
    exit 1
fi

data_home="${XDG_DATA_HOME:-}"
# A relative XDG_DATA_HOME is invalid and ignored.
[[ "$data_home" == /* ]] || data_home="$HOME/.local/share"
apps="$data_home/applications"

if ! mkdir -p "$apps"; then
    echo "Not registering rivevader:// links: $apps cannot be created" >&2
    exit 1
fi

tmp="$(mktemp "$apps/.$entry_name.XXXXXX")" || exit 1
cat > "$tmp" <<EOF
[Desktop Entry]
Type=Application
Name=Velmora
Comment=Edit your store theme with AI coding agents
Exec="$exe" %u
Terminal=false
NoDisplay=true
MimeType=$scheme_type;
Categories=Development;
StartupNotify=true
EOF
chmod 0644 "$tmp"
if ! mv -f "$tmp" "$apps/$entry_name"; then
    rm -f "$tmp"
    echo "Not registering rivevader:// links: $apps/$entry_name cannot be written" >&2
    exit 1
fi

status=0
if command -v xdg-mime >/dev/null; then
    xdg-mime default "$entry_name" "$scheme_type" || status=1
fi
if command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$apps" || status=1
fi
exit "$status"
