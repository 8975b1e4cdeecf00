#!/usr/bin/env bash
# `make deb-check` (root, after `make deb`): lintian finds no error in the
# package; dpkg -i installs it; the installed programs, man pages, completion
# and unit work; dpkg -r removes every file it installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-deb}"
version=$(sed -n 's/^project(mavo VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb="$build/mavo_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "no $deb: run 'make deb' first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "installing the package needs root" >&2; exit 1; }
if dpkg-query -W -f='${Status}' mavo 2>/dev/null | grep -q "install ok installed"; then
    echo "a mavo package is installed here already; this check would remove it" >&2
    exit 1
fi

fail() { echo "deb-check: $*" >&2; exit 1; }
scratch=$(mktemp -d)
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill -9 "$server_pid" 2>/dev/null || true
    dpkg -r mavo >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "== lintian"
lintian --fail-on error "$deb"

echo "== dpkg -i"
dpkg -i "$deb"
dpkg-query -L mavo > "$scratch/files"
[ "$(/usr/bin/rozediz --version)" = "rozediz $version" ] || fail "rozediz --version"
[ "$(/usr/bin/mavoctl --version)" = "mavoctl $version" ] || fail "mavoctl --version"
grep -q '^ExecStart=/usr/bin/rozediz$' /usr/lib/systemd/user/rozediz.service || fail "unit"
# Slim images tell dpkg to leave man pages out (path-exclude); the pages are
# then rendered from the package itself.
dpkg-deb -x "$deb" "$scratch/unpacked"
for page in man8/rozediz.8 man1/mavoctl.1 man5/mavo.5; do
    if ! grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
        [ -f "/usr/share/man/$page.gz" ] || fail "/usr/share/man/$page.gz is not installed"
    fi
    file="$scratch/unpacked/usr/share/man/$page.gz"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $page: $warnings"
    LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$file" 2>/dev/null | grep -q '^NAME' ||
        fail "man $page renders no NAME section"
done
offered=$(bash -c 'source /usr/share/bash-completion/completions/mavoctl
    COMP_WORDS=(mavoctl se); COMP_CWORD=1; _mavoctl; echo "${COMPREPLY[*]}"')
[ "$offered" = server ] || fail "completion offered '$offered'"

echo "== the installed programs"
export HOME="$scratch" MAVO_REGISTRY="$scratch/registry.ini" MAVO_RUNTIME_DIR="$scratch/run"
unset XDG_CONFIG_HOME XDG_RUNTIME_DIR
mavoctl init >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mavoctl server add --local-port "$port" --protocol relay --host 127.0.0.1 --port 9 >/dev/null
rozediz -c 2> "$scratch/console" &
server_pid=$!
for _ in $(seq 50); do
    mavoctl status >/dev/null 2>&1 && break
    sleep 0.1
done
mavoctl status | grep -q "^listening *$port" || fail "status: $(mavoctl status 2>&1)"
mavoctl quit >/dev/null
wait "$server_pid" || fail "rozediz ended with $?"
server_pid=""
grep -q "listening on port $port" "$scratch/console" || fail "console: $(cat "$scratch/console")"

echo "== dpkg -r"
dpkg -r mavo
while read -r path; do
    [ -f "$path" ] && fail "dpkg -r left $path"
done < "$scratch/files"
echo "deb-check: all good"
