/*
 * Maps the words of mavoctl's command line to the numbers stored in the profile and back, through
 * four fixed tables of name and number pairs. Parsing goes through Lookup, which scans a table in
 * order and throws a usage error naming every accepted word when a word is unknown. Printing scans
 * the same tables the other way and falls back to decimal digits for a number without a name. Flag
 * sets are comma-separated words ORed together, and print back as names with any unnamed bits as
 * one hex number.
 */
#include "tools/names.h"

#include <array>
#include <cstdio>
#include <utility>

#include "filter/filter_list.h"
#include "net/server_list.h"
#include "tools/args.h"

namespace {

using NamedNumber = std::pair<std::string_view, int32_t>;

// The order of each table is the order of the names in error messages and, for kFlags, in
// FilterFlagNames output.
constexpr std::array<NamedNumber, 4> kProtocols{
    {{"smtp", PROTO_SMTP}, {"pop3", PROTO_POP3}, {"relay", PROTO_RELAY}, {"imap", PROTO_IMAP}}};

constexpr std::array<NamedNumber, 3> kSecurity{
    {{"plain", kSecurityPlain}, {"tls", kSecurityTls}, {"starttls", kSecurityStartTls}}};

constexpr std::array<NamedNumber, 7> kKinds{{{"add", FK_ADD_HEADER},
                                             {"set", FK_SET_VALUE},
                                             {"delete", FK_DELETE_HEADER},
                                             {"extract", FK_EXTRACT_TAG},
                                             {"command", FK_REWRITE_COMMAND},
                                             {"rename", FK_RENAME_HEADER},
                                             {"keep", FK_KEEP_HEADER}}};

constexpr std::array<NamedNumber, 7> kFlags{{{"substring", FF_SUBSTRING},
                                             {"ignore-case", FF_IGNORE_CASE},
                                             {"value-from-file", FF_VALUE_FROM_FILE},
                                             {"keep-open", FF_KEEP_OPEN},
                                             {"log", FF_LOG},
                                             {"log-after", FF_LOG_AFTER},
                                             {"disabled", FF_DISABLED}}};

// Joins the names with ", " in table order, e.g. "plain, tls, starttls" for kSecurity; the number
// of each pair is unused here.
template <size_t N>
std::string NameList(const std::array<NamedNumber, N>& table) {
    std::string out;
    for (const auto& [name, number] : table) {
        out += (out.empty() ? "" : ", ") + std::string(name);
    }
    return out;
}

// The comparison is exact and case-sensitive, so "SMTP" or " smtp" is unknown and throws with the
// list of accepted names.
template <size_t N>
int32_t Lookup(const std::array<NamedNumber, N>& table, std::string_view name,
               std::string_view what) {
    for (const auto& [known, number] : table) {
        if (known == name) {
            return number;
        }
    }
    throw CUsageError("unknown " + std::string(what) + " '" + std::string(name) +
                      "' (one of: " + NameList(table) + ")");
}

}  // namespace

int32_t ParseServerProtocol(std::string_view name) {
    return Lookup(kProtocols, name, "protocol");
}

// Looking the word up first gives the usual unknown-word error; known protocols other than smtp
// and pop3 are then refused, imap with its own hint.
int32_t ParseFilterProtocol(std::string_view name) {
    int32_t protocol = Lookup(kProtocols, name, "protocol");
    if (protocol == PROTO_IMAP) {
        throw CUsageError("IMAP sessions use the pop3 filters: use --protocol pop3");
    }
    if (protocol != PROTO_SMTP && protocol != PROTO_POP3) {
        throw CUsageError("filters apply to smtp or pop3 only, not '" + std::string(name) + "'");
    }
    return protocol;
}

// Returns the first name whose number matches; a number missing from the table, say 7, comes back
// as "7".
std::string ProtocolName(int32_t protocol) {
    for (const auto& [name, number] : kProtocols) {
        if (number == protocol) {
            return std::string(name);
        }
    }
    return std::to_string(protocol);
}

int32_t ParseServerSecurity(std::string_view name) {
    return Lookup(kSecurity, name, "security");
}

std::string SecurityName(int32_t security) {
    for (const auto& [name, number] : kSecurity) {
        if (number == security) {
            return std::string(name);
        }
    }
    return std::to_string(security);
}

int32_t ParseFilterKind(std::string_view name) {
    return Lookup(kKinds, name, "filter kind");
}

std::string FilterKindName(int32_t kind) {
    for (const auto& [name, number] : kKinds) {
        if (number == kind) {
            return std::string(name);
        }
    }
    return std::to_string(kind);
}

// Example: "substring,log" gives FF_SUBSTRING | FF_LOG. A trailing comma ends the loop harmlessly,
// but an empty piece as in "log,,substring" or ",log" is looked up as '' and throws. "none" means
// 0 only when alone; "none,log" is an unknown flag. A repeated name ORs the same bit twice.
int32_t ParseFilterFlags(std::string_view names) {
    int32_t flags = 0;
    if (names.empty() || names == "none") {
        return 0;
    }
    while (!names.empty()) {
        size_t comma = names.find(',');
        std::string_view name = names.substr(0, comma);
        flags |= Lookup(kFlags, name, "filter flag");
        names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
    return flags;
}

// Each named bit set in flags is listed in table order and cleared from rest; flags of 0 give the
// empty text, which ParseFilterFlags reads back as 0.
std::string FilterFlagNames(int32_t flags) {
    std::string out;
    int32_t rest = flags;
    for (const auto& [name, bit] : kFlags) {
        if ((flags & bit) != 0) {
            out += (out.empty() ? "" : ",") + std::string(name);
            rest &= ~bit;
        }
    }
    if (rest != 0) {
        // 16 bytes hold "0x", at most eight hex digits of a 32-bit value and the terminator.
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(rest));
        out += (out.empty() ? "" : ",") + std::string(buf);
    }
    return out;
}
