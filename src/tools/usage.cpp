#include "tools/commands.h"

CArgs ParseArgs(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    return CArgs(std::move(words),
                 {"answer",     "count",         "flags",           "host",     "kind",
                  "local-port", "log-file",      "marker",          "mask",     "name",
                  "network",    "password-file", "pattern",         "port",     "position",
                  "profile",    "protocol",      "schema",          "security", "server",
                  "timeout",    "tls-ca-file",   "tls-fingerprint", "user",     "value"});
}

void PrintUsage(std::ostream& out) {
    out << R"(usage: mavoctl COMMAND [ARGUMENTS] [OPTIONS]

Control a running server (exit status 3 when none runs):
  status [--json]            state, default SMTP and POP3 server, "Enabled" word
  start | stop               open / close the listening ports
  reload                     re-read all settings
  quit                       end the server
  state N                    0 stop, 1 run, 2 run without filtering, 3 quit
  default smtp|pop3 INDEX    default server of the slot (position among the
                             servers on that slot's default port)
  enabled N                  the "Enabled" word (0-2) of the running server
  toggle pop-cycle|auto-select
  watch [--json] [--answer yes|no] [--count N] [--timeout SECONDS]
                             print status records and messages as they come;
                             answers the stop question on the terminal

Settings (the current schema unless --schema NAME; a running server is asked
to reload after a change unless --no-reload):
  init [--profile PATH] [--force]
  server list [--json]
  server add --local-port N --protocol smtp|pop3|imap|relay --host HOST [--port N]
             [--name NAME] [--user USER [--password-file FILE]]
             (without --password-file the password is asked on the terminal)
             [--security plain|tls|starttls] [--tls-ca-file FILE]
             [--tls-fingerprint SHA256]
             (how the proxy talks to the real server: tls from the first
             byte, or starttls (POP3 STLS, SMTP and IMAP STARTTLS); the mail
             client always talks plain text to the proxy; the default port
             follows the mode: 995/465/993 for tls, 110/587/143 for
             starttls. IMAP sessions use the pop3 filters. The server's
             certificate is checked against the system's CAs and the host
             name; --tls-ca-file trusts one more CA file, --tls-fingerprint
             accepts exactly the certificate with that SHA-256 fingerprint,
             for self-signed servers)
  server remove INDEX
  filter list [--json]
  filter add --protocol smtp|pop3 --kind KIND --pattern PATTERN [--value TEXT]
             [--flags FLAG,...] [--log-file FILE] [--marker TEXT] [--cut]
             [--position INDEX]
      KIND: add, set, delete, extract, command, rename, keep
      FLAG: substring, ignore-case, value-from-file, keep-open, log,
            log-after, disabled
      PATTERN: a header name (the command word for command filters);
            ^ in front and $ at the end anchor a substring match
  filter remove INDEX
  filter move FROM TO
  filter test --protocol smtp|pop3 FILE
                             print FILE as the filters would leave it
  schema list [--json] | schema add|use|remove NAME
  autoselect list [--json]
  autoselect add --network ADDRESS --mask MASK --server NAME
  autoselect remove ADDRESS
  option get [NAME] [--json] | option set NAME VALUE
  stats [--json] [--reset]

Files: the registry is $MAVO_REGISTRY or ~/.config/mavo/registry.ini; the
server's control socket lives in $MAVO_RUNTIME_DIR (default
$XDG_RUNTIME_DIR/mavo-UID).
)";
}
