# Shared steps of ./setup-and-run and ./run-tests. Sourced, not run.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

install_packages() {
    local missing=()
    while read -r pkg; do
        [[ -z "$pkg" || "$pkg" == \#* ]] && continue
        # Some nodejs builds carry npm themselves and conflict with the Debian package.
        [[ "$pkg" == npm ]] && command -v npm >/dev/null && continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done < "$REPO/scripts/packages.txt"
    [[ ${#missing[@]} -eq 0 ]] && return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "Missing packages. Install them with:"
        echo "  sudo apt-get install -y ${missing[*]}"
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

install_node_modules() {
    if [[ -f "$REPO/resources/package-lock.json" ]]; then
        if [[ ! -d "$REPO/resources/node_modules" || "$REPO/resources/package-lock.json" -nt "$REPO/resources/node_modules" ]]; then
            (cd "$REPO/resources" && npm ci --no-audit --no-fund --loglevel=error)
            touch "$REPO/resources/node_modules"
        fi
    fi
}

build() {
    local dir="$1"; shift
    cmake -S "$REPO" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)"
}
