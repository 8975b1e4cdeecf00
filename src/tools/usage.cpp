/*
 * Turns the command line into CArgs and prints the help text. ParseArgs drops the program name and
 * passes the rest to ParseWords, which also serves callers that already hold a list of words.
 * ParseWords gives CArgs a fixed list of option names. PrintUsage writes a single text covering
 * every command, option and file location. Nothing links that text to the parser or to the
 * commands, so a change to an option, a default or a file lookup has to be repeated in it by hand.
 */
#include "tools/commands.h"

CArgs ParseArgs(int argc, char** argv) {
    // argv[0] is skipped, so argc 1 gives an empty list. argc must be at least 1, or the range
    // would run backwards.
    return ParseWords(std::vector<std::string>(argv + 1, argv + argc));
}

CArgs ParseWords(std::vector<std::string> words) {
    // The name list matches the options read as values. port, idle-timeout and schema are read
    // with Value and are listed here, while no-browser and no-reload are read with Flag and are
    // not. Going by that pattern, a new option that takes a value belongs in this list and a flag
    // does not. The names are not in alphabetical order throughout (auth comes after value), so
    // search the whole list before adding one.
    return CArgs(
        std::move(words),
        {"answer",        "count",    "flags",  "host",     "idle-timeout", "kind",
         "local-port",    "log-file", "marker", "mask",     "name",         "network",
         "password-file", "pattern",  "port",   "position", "profile",      "protocol",
         "schema",        "security", "server", "timeout",  "tls-ca-file",  "tls-fingerprint",
         "user",          "value",    "auth",   "provider", "client-id",    "scope",
         "auth-url",      "token-url", "device-url", "client-secret-file",
         "local-password-file"});
}

// Writes to whatever stream it is given and never flushes it, so the caller picks the destination
// and decides when the text appears.
void PrintUsage(std::ostream& out) {
    // As a raw string literal, quotes, $ and backslashes need no escaping, and every line prints
    // exactly as written, leading spaces included. A close parenthesis followed by a double quote
    // inside the text would end the literal early. The ui entry's "10 minutes" is RunUiCommand's
    // default idle timeout of 600 seconds, so the two change together. The closing paragraph on
    // files describes lookups made in code, and the text has to follow them.
    out << R"(usage: mavoctl COMMAND [ARGUMENTS] [OPTIONS]
       mavoctl help | --help | --version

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
  ui [--port N] [--no-browser] [--idle-timeout SECONDS]
                             a page in the web browser to watch and drive the
                             server and edit the settings: served on
                             127.0.0.1 and ::1 only, to whoever has the
                             address printed (it holds a secret of this run);
                             ends on Ctrl-C or 10 minutes after the page
                             was closed

Settings (the current schema unless --schema NAME; a running server is asked
to reload after a change unless --no-reload):
  init [--profile PATH] [--force]
  check [--repair]           list every line of the registry and the profile
                             that does not read back as written (exit 1 when
                             there is one); --repair undoes an editor's UTF-8
                             conversion of the profile, keeping a .bak copy
  server list [--json | --names]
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
             [--auth password|oauth2 --provider microsoft|google|custom
              --client-id ID [--client-secret-file FILE] [--auth-url URL]
              [--token-url URL] [--device-url URL] [--scope SCOPE]]
             (oauth2: the proxy signs in to the real server with a token of
             the account --user; the mail program logs in to the proxy with
             the local password chosen at 'oauth login'. custom needs
             --token-url and --auth-url or --device-url; the URLs and scope
             also replace those of a preset)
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
  filter edit INDEX --protocol ... (the options of filter add but --position)
  filter enable INDEX | filter disable INDEX
  filter remove INDEX
  filter move FROM TO
  filter test --protocol smtp|pop3 FILE
                             print FILE (- for standard input) as the
                             filters would leave it
  schema list [--json | --names] | schema add|use|remove NAME
  autoselect list [--json]
  autoselect add --network ADDRESS --mask MASK --server NAME
  autoselect remove ADDRESS
  option get [NAME] [--json] | option set NAME VALUE
                             without NAME: every option with its meaning
  stats [--json] [--reset]

OAuth 2.0 sign-in of a server entry added with --auth oauth2 (NAME is the
entry's name):
  oauth login NAME [--device] [--no-browser] [--local-password-file FILE]
             [--timeout SECONDS] [--force]
             sign in in a browser (a loopback address receives the answer);
             --device: enter a code on any device instead; --no-browser:
             paste the address the browser was sent to. The local password
             is asked on the terminal unless given in a file; --force
             replaces a token file that cannot be read (kept as .old)
  oauth status [NAME] [--json]
  oauth logout NAME           forget the tokens


A change that a running server fails to apply (a port it cannot open) makes
mavoctl exit with 1 after saying why.

Files: the registry is $MAVO_REGISTRY or ~/.config/mavo/registry.ini; the
OAuth 2.0 tokens are in oauth-tokens.json beside it, and the running server
names its control socket in rozediz.run there too. The socket
lives in $MAVO_RUNTIME_DIR, else $XDG_RUNTIME_DIR/mavo-UID, /run/user/UID/mavo-UID
or /tmp/mavo-UID. See mavoctl(1) and mavo(5).
)";
}
