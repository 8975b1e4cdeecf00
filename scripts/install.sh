#!/usr/bin/env bash
# What `make install` installs, from a build folder, every file under PREFIX
# (and below DESTDIR when a package is staged): the two programs, the man
# pages, the bash completion, the systemd user unit pointed at the installed
# server, and the README. With --uninstall the same files are removed.
#
#   PREFIX=/usr/local DESTDIR= scripts/install.sh [--uninstall] [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
uninstall=0
if [ "${1:-}" = --uninstall ]; then
    uninstall=1
    shift
fi
build="${1:-$root/build}"
PREFIX="${PREFIX:-/usr/local}"
BINDIR="${BINDIR:-$PREFIX/bin}"
MANDIR="${MANDIR:-$PREFIX/share/man}"
# systemd looks for user units below /usr/local/lib and /usr/lib as well.
UNITDIR="${UNITDIR:-$PREFIX/lib/systemd/user}"
COMPLETIONDIR="${COMPLETIONDIR:-$PREFIX/share/bash-completion/completions}"
DOCDIR="${DOCDIR:-$PREFIX/share/doc/mavo}"
DESTDIR="${DESTDIR:-}"

# target file, then source (empty for the unit, which is made from the template)
files=(
    "$BINDIR/rozediz" "$build/rozediz"
    "$BINDIR/mavoctl" "$build/mavoctl"
    "$MANDIR/man8/rozediz.8" "$root/man/rozediz.8"
    "$MANDIR/man1/mavoctl.1" "$root/man/mavoctl.1"
    "$MANDIR/man5/mavo.5" "$root/man/mavo.5"
    "$COMPLETIONDIR/mavoctl" "$root/packaging/mavoctl.bash-completion"
    "$UNITDIR/rozediz.service" ""
    "$DOCDIR/README.md" "$root/README.md"
)

if [ "$uninstall" -eq 1 ]; then
    for ((i = 0; i < ${#files[@]}; i += 2)); do
        rm -f "$DESTDIR${files[i]}"
    done
    rmdir "$DESTDIR$DOCDIR" 2>/dev/null || true
    exit 0
fi

for program in "$build/rozediz" "$build/mavoctl"; do
    [ -x "$program" ] || { echo "missing $program: run 'make' first" >&2; exit 1; }
done
for ((i = 0; i < ${#files[@]}; i += 2)); do
    target="$DESTDIR${files[i]}"
    source="${files[i + 1]}"
    install -d "$(dirname "$target")"
    case "$target" in
        */rozediz.service)
            sed "s|^ExecStart=[^ ]*rozediz|ExecStart=$BINDIR/rozediz|" \
                "$root/packaging/rozediz.service" > "$target"
            chmod 0644 "$target" ;;
        "$DESTDIR$BINDIR"/*) install -m 0755 "$source" "$target" ;;
        *) install -m 0644 "$source" "$target" ;;
    esac
    echo "$target"
done
