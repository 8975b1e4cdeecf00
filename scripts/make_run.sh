#!/usr/bin/env bash
# `make run`: the server in console mode on a throw-away setup under demo/,
# relaying to a small bundled mail server on loopback, with a few example
# filters. Everything it writes stays under demo/ (git-ignored).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
demo="$root/demo"
mavoctl="$build/mavoctl"
rozediz="$build/rozediz"

for program in "$mavoctl" "$rozediz"; do
    [ -x "$program" ] || { echo "missing $program: run 'make' first" >&2; exit 1; }
done

# A fresh demo each time: no stale registry, profile or sockets.
rm -rf "$demo"
mkdir -p "$demo/run" "$demo/sent"
chmod 700 "$demo/run"
export MAVO_REGISTRY="$demo/registry.ini"
export MAVO_RUNTIME_DIR="$demo/run"

mail_pid=""
cleanup() {
    if [ -n "$mail_pid" ]; then
        kill "$mail_pid" 2>/dev/null || true
        wait "$mail_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

python3 "$root/scripts/demo_mail_server.py" --store "$demo/sent" --ports-file "$demo/ports" &
mail_pid=$!
for _ in $(seq 50); do
    [ -f "$demo/ports" ] && break
    kill -0 "$mail_pid" 2>/dev/null || { echo "the demo mail server did not start" >&2; exit 1; }
    sleep 0.1
done
[ -f "$demo/ports" ] || { echo "the demo mail server did not start in time" >&2; exit 1; }
real_pop3=$(sed -n 's/^pop3=//p' "$demo/ports")
real_smtp=$(sed -n 's/^smtp=//p' "$demo/ports")

# Two free loopback ports for Mavo to listen on, chosen by the kernel.
read -r pop3 smtp < <(python3 - <<'PY'
import socket
held = []
for _ in range(2):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(*(s.getsockname()[1] for s in held))
PY
)

ctl() { "$mavoctl" "$@" --no-reload >/dev/null; }
"$mavoctl" init --profile "$demo/mavo.ini" >/dev/null
ctl option set DefaultPort0 "$smtp"
ctl option set DefaultPort1 "$pop3"
ctl server add --name demo-pop3 --local-port "$pop3" --protocol pop3 --host 127.0.0.1 --port "$real_pop3"
ctl server add --name demo-smtp --local-port "$smtp" --protocol smtp --host 127.0.0.1 --port "$real_smtp"
ctl filter add --protocol pop3 --kind delete --pattern x-spam --flags substring,ignore-case
ctl filter add --protocol pop3 --kind extract --pattern Subject --value X-Project: --marker '#' --cut
ctl filter add --protocol pop3 --kind add --pattern X-Filtered-By --value Mavo
ctl filter add --protocol smtp --kind delete --pattern User-Agent

printf '%s\r\n' "From: you@example.org" "To: friend@example.org" "Subject: Hello from Mavo" \
    "User-Agent: SecretMailer 1.0" "" "The User-Agent header was removed on the way." \
    > "$demo/outgoing.eml"

cat <<EOT

Mavo demo: listening on 127.0.0.1:$pop3 (POP3) and 127.0.0.1:$smtp (SMTP),
relaying to a demo mail server on ports $real_pop3 and $real_smtp.

Filters in use:
  POP3: delete X-Spam* headers, move the #X-Project: ...# tag out of the
        subject, add X-Filtered-By: Mavo
  SMTP: delete User-Agent

Try it from another terminal (message 2 is spam, 3 carries a tag):
  curl -s pop3://demo:demo@127.0.0.1:$pop3/2
  curl -s smtp://127.0.0.1:$smtp --mail-from you@example.org --mail-rcpt friend@example.org --upload-file $demo/outgoing.eml && cat $demo/sent/sent-1.eml

Drive it with mavoctl:
  export MAVO_REGISTRY=$MAVO_REGISTRY MAVO_RUNTIME_DIR=$MAVO_RUNTIME_DIR
  $mavoctl status
  $mavoctl filter list

Stop with Ctrl-C.

EOT

# Not exec: the trap must stop the demo mail server when the server ends.
status=0
"$rozediz" -c || status=$?
exit "$status"
