/*
 * Checks one stored list item (a server, filter or auto-select entry) against how the server will
 * read it, and returns one phrase per problem. Each Check*Item splits the text into fields and
 * builds a "reads as" description from the same conversions the reader uses. It then looks for
 * separators an editor rewrote as UTF-8; when it finds them, that is the only problem reported,
 * because the split itself is wrong. Otherwise it checks numeric fields with IsPlainNumber,
 * range-checks the parsed values, and reports fields beyond the last one the reader uses.
 */
#include "config/item_check.h"

#include <charconv>
#include <cstdint>

#include "config/editor_encoding.h"
#include "session/ip_address.h"
#include "util/text.h"

namespace {

// Stored numbers the checks need; they are part of the profile's format.
constexpr int32_t kFilterFlagLog = 0x10;
constexpr int32_t kFilterKindExtract = 3;
// Kind 4 is rejected even though it lies within 0 to kFilterKindLast.
constexpr int32_t kFilterKindReserved = 4;
constexpr int32_t kFilterKindLast = 7;

// Keeps every field the reader yields, in order, so checks can address fields by position and
// count the surplus.
std::vector<std::string> SplitFields(std::string_view text) {
    std::vector<std::string> fields;
    CFieldReader reader(text, kFieldSeparator);
    std::string field;
    while (reader.NextField(field))
        fields.push_back(field);
    return fields;
}

// An index past the end gives the empty string, so a short item yields empty fields and no
// out-of-range access.
std::string Field(const std::vector<std::string>& fields, size_t index) {
    return index < fields.size() ? fields[index] : std::string();
}

// Escapes through Shown first, so a quoted value never puts raw control bytes or high bytes into a
// message.
std::string Quoted(std::string_view text) {
    return "'" + Shown(text) + "'";
}

// A number field: nothing when it reads as written; `required` fields are
// always written, so a missing one is a fault too.
void CheckNumberField(const std::vector<std::string>& fields, size_t index, std::string_view name,
                      bool required, std::vector<std::string>& problems) {
    // An absent optional field is not reported; an absent required one is.
    if (index >= fields.size()) {
        if (required)
            problems.push_back("has no " + std::string(name) + ": reads as 0");
        return;
    }
    const std::string& text = fields[index];
    // The message pairs the written text with the value TextToInt makes of it, so the user sees
    // what will actually be used.
    if (!IsPlainNumber(text)) {
        problems.push_back(std::string(name) + " " + Quoted(text) + " is not a number: reads as " +
                           IntToText(TextToInt(text)));
    }
}

void CheckExtraFields(const std::vector<std::string>& fields, size_t used,
                      std::vector<std::string>& problems) {
    // For example, 12 fields with used = 10 gives "has 12 fields: the last 2 are never read".
    if (fields.size() > used) {
        problems.push_back("has " + std::to_string(fields.size()) + " fields: the last " +
                           std::to_string(fields.size() - used) + " are never read");
    }
}

// Separators an editor saved as UTF-8: as C2 87 the byte 0x87 is still there,
// so the fields keep a stray C2 byte at their ends; as E2 80 A1 the item reads
// as one field. Either way the item is not what was written.
bool CheckSeparators(std::string_view text, std::string_view readsAs,
                     std::vector<std::string>& problems) {
    // The C2 87 form is tested first, so when both forms appear the message names C2 87. A true
    // result tells the caller to stop, since every field position after a bad separator is
    // unreliable.
    const bool latin1 = text.find(kSeparatorAsLatin1Utf8) != std::string_view::npos;
    if (!latin1 && text.find(kSeparatorAsCp1252Utf8) == std::string_view::npos)
        return false;
    problems.push_back(std::string("its field separators (the byte 0x87) were saved as UTF-8 (") +
                       (latin1 ? "C2 87" : "E2 80 A1") + ") by an editor, so it reads as " +
                       std::string(readsAs) + "; 'mavoctl check --repair' restores them");
    return true;
}

// Only the numbers a server item may hold get names; any other number, including 4, is printed as
// a number.
std::string ProtocolText(int32_t protocol) {
    switch (protocol) {
        case 0:
            return "smtp";
        case 1:
            return "pop3";
        case 3:
            return "relay";
        default:
            return IntToText(protocol);
    }
}

}  // namespace

// The first pass accepts only an optional sign followed by digits, so "", "-", " 5" and "0x10"
// fail. from_chars does not take a leading '+', hence it is stripped. It fails on values beyond 64
// bits, so those are rejected even when wide. Example: "+2147483648" passes both passes but
// exceeds INT32_MAX, so it is accepted only with wide.
bool IsPlainNumber(std::string_view text, bool wide) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    // Safe to call front(): digits was not empty, so text is not empty.
    if (text.front() == '+')
        text.remove_prefix(1);
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return false;
    return wide || (value >= INT32_MIN && value <= INT32_MAX);
}

// Bytes below 0x20 and from 0x7f up become lowercase \xNN; for example, the separator 0x87 shows
// as "\x87" and a tab as "\x09".
std::string Shown(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7e) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// Layout: 0 local port, 1 server port, 2 protocol, 3 host, 7 security; 10 fields are counted as
// read.
std::vector<std::string> CheckServerItem(std::string_view text) {
    std::vector<std::string> problems;
    const std::vector<std::string> fields = SplitFields(text);
    // Built before the separator check because that message needs it.
    const std::string readsAs = "local port " + IntToText(TextToInt(Field(fields, 0))) +
                                ", server port " + IntToText(TextToInt(Field(fields, 1))) +
                                ", protocol " + ProtocolText(TextToInt(Field(fields, 2))) +
                                ", host " + Quoted(Field(fields, 3));
    if (CheckSeparators(text, readsAs, problems))
        return problems;
    CheckNumberField(fields, 0, "local port", true, problems);
    CheckNumberField(fields, 1, "server port", true, problems);
    CheckNumberField(fields, 2, "protocol", true, problems);
    // Security is optional, so an absent one is not reported here. It is still range-checked
    // below, as whatever TextToInt reads from the empty field.
    CheckNumberField(fields, 7, "security", false, problems);
    const int32_t local = TextToInt(Field(fields, 0));
    const int32_t remote = TextToInt(Field(fields, 1));
    // The range is checked on the parsed value even when the text was not a plain number, so one
    // field can give two problems.
    if (local < 1 || local > 65535)
        problems.push_back("local port " + IntToText(local) + " is not a port (1 to 65535)");
    if (remote < 1 || remote > 65535)
        problems.push_back("server port " + IntToText(remote) + " is not a port (1 to 65535)");
    const int32_t protocol = TextToInt(Field(fields, 2));
    if (protocol != 0 && protocol != 1 && protocol != 3)
        problems.push_back("protocol " + IntToText(protocol) +
                           " is none of smtp (0), pop3 (1) and relay (3)");
    if (Field(fields, 3).empty())
        problems.push_back("has no host");
    const int32_t security = TextToInt(Field(fields, 7));
    if (security < 0 || security > 2)
        problems.push_back("security " + IntToText(security) +
                           " is none of plain (0), tls (1) and starttls (2)");
    // Fields 4 to 6, 8 and 9 are counted as used but are never quoted or checked here.
    CheckExtraFields(fields, 10, problems);
    return problems;
}

std::vector<std::string> CheckFilterItem(std::string_view text) {
    std::vector<std::string> problems;
    // An empty item is reported alone; no fields are split.
    if (text.empty()) {
        problems.push_back("is empty: no filter is read");
        return problems;
    }
    const std::vector<std::string> fields = SplitFields(text);
    const int32_t kind = TextToInt(Field(fields, 2));
    const std::string readsAs = "a filter of version " + IntToText(TextToInt(Field(fields, 0))) +
                                ", protocol " + ProtocolText(TextToInt(Field(fields, 1))) +
                                ", kind " + IntToText(kind) + " with no pattern";
    if (CheckSeparators(text, readsAs, problems))
        return problems;
    CheckNumberField(fields, 0, "version", true, problems);
    CheckNumberField(fields, 1, "protocol", true, problems);
    CheckNumberField(fields, 2, "kind", true, problems);
    CheckNumberField(fields, 5, "flags", true, problems);
    const int32_t version = TextToInt(Field(fields, 0));
    // A non-zero version ends the checks, since nothing else in the item matters.
    if (version != 0) {
        problems.push_back("version " + IntToText(version) + " is not 0: the filter is never read");
        return problems;
    }
    const int32_t protocol = TextToInt(Field(fields, 1));
    if (protocol != 0 && protocol != 1)
        problems.push_back("protocol " + IntToText(protocol) +
                           " is neither smtp (0) nor pop3 (1): the filter never applies");
    if (kind < 0 || kind > kFilterKindLast || kind == kFilterKindReserved)
        problems.push_back("kind " + IntToText(kind) + " is no filter kind");
    // Fields 0 to 5 are always read. The log flag adds a log-file field, and the extract kind adds
    // a marker and a cut flag after it. Example: flags 16 with kind 3 gives used 7, a cut flag at
    // index 8 and used 9, so a 10-field item has 1 unread field.
    size_t used = 6;
    if ((TextToInt(Field(fields, 5)) & kFilterFlagLog) != 0)
        ++used;  // the log file
    if (kind == kFilterKindExtract) {
        CheckNumberField(fields, used + 1, "cut flag", false, problems);
        used += 2;  // the marker and the cut flag
    }
    CheckExtraFields(fields, used, problems);
    return problems;
}

std::vector<std::string> CheckAutoSelectItem(std::string_view text) {
    std::vector<std::string> problems;
    const std::vector<std::string> fields = SplitFields(text);
    // Network and mask are parsed and printed back; a written text that differs from that form is
    // reported below with what it reads as.
    const std::string network = CIpAddress(Field(fields, 0)).ToString();
    const std::string mask = CIpAddress(Field(fields, 1)).ToString();
    if (CheckSeparators(text, "network " + network + ", mask " + mask + ", no server", problems))
        return problems;
    if (network != Field(fields, 0))
        problems.push_back("network " + Quoted(Field(fields, 0)) + " reads as " + network);
    if (mask != Field(fields, 1))
        problems.push_back("mask " + Quoted(Field(fields, 1)) + " reads as " + mask);
    if (Field(fields, 2).empty())
        problems.push_back("names no server");
    CheckExtraFields(fields, 3, problems);
    return problems;
}
