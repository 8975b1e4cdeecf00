// The words mavoctl uses for the numbers stored in the profile: protocols,
// filter kinds and filter flags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Server entries: smtp 0, pop3 1, relay 3.
int32_t ParseServerProtocol(std::string_view name);
// Filters: smtp 0, pop3 1.
int32_t ParseFilterProtocol(std::string_view name);
// The name of a stored protocol number; numbers without a name print as digits.
std::string ProtocolName(int32_t protocol);

// How the proxy talks to a real server: plain 0, tls 1, starttls 2.
int32_t ParseServerSecurity(std::string_view name);
std::string SecurityName(int32_t security);

// add, set, delete, extract, command, rename, keep.
int32_t ParseFilterKind(std::string_view name);
std::string FilterKindName(int32_t kind);

// A comma-separated list of flag names (substring, ignore-case, ...); the empty
// text or "none" is 0.
int32_t ParseFilterFlags(std::string_view names);
// Flag names joined by commas; bits without a name are added as one hex number.
std::string FilterFlagNames(int32_t flags);
