/*
 * Keeps the configured server entries in two parallel vectors: m_entries owns them and m_view
 * exposes raw pointers in the same order, sorted by local port. Add and RemoveAt always change
 * both at the same index. ParseServerEntry and FormatServerEntry convert an entry to and from one
 * separator-joined text, and IsStorable checks that the round trip keeps every field. Find,
 * NextServer and ValidateDefaults treat the options' default-server values as positions among
 * entries sharing one local port. LoadServerList creates the global list, loads it and then checks
 * those defaults.
 */
#include "net/server_list.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "config/options.h"
#include "util/text.h"

namespace {

std::unique_ptr<CServerList> g_serverList;

// Compares every field that Format writes; IsStorable uses it to detect a lossy round trip.
bool SameEntry(const CServerEntry& a, const CServerEntry& b) {
    return a.m_strName == b.m_strName && a.m_strUser == b.m_strUser &&
           a.m_strPassword == b.m_strPassword && a.m_strHost == b.m_strHost &&
           a.m_nLocalPort == b.m_nLocalPort && a.m_nServerPort == b.m_nServerPort &&
           a.m_nProtocol == b.m_nProtocol && a.m_nSecurity == b.m_nSecurity &&
           a.m_strTlsCaFile == b.m_strTlsCaFile && a.m_strTlsFingerprint == b.m_strTlsFingerprint &&
           a.m_nAuthMethod == b.m_nAuthMethod && a.m_strOAuthProvider == b.m_strOAuthProvider &&
           a.m_strOAuthClientId == b.m_strOAuthClientId &&
           a.m_strOAuthSecretFile == b.m_strOAuthSecretFile &&
           a.m_strOAuthAuthUrl == b.m_strOAuthAuthUrl &&
           a.m_strOAuthTokenUrl == b.m_strOAuthTokenUrl &&
           a.m_strOAuthDeviceUrl == b.m_strOAuthDeviceUrl && a.m_strOAuthScope == b.m_strOAuthScope;
}

// The OAuth 2.0 text fields in their stored order.
template <typename Entry>
auto OAuthFields(Entry& e) {
    // The pointer order is the order Parse reads and Format writes. Being a template, it yields
    // const pointers for Format's const entry.
    return std::vector{&e.m_strOAuthProvider, &e.m_strOAuthClientId, &e.m_strOAuthSecretFile,
                       &e.m_strOAuthAuthUrl,  &e.m_strOAuthTokenUrl, &e.m_strOAuthDeviceUrl,
                       &e.m_strOAuthScope};
}

}  // namespace

std::string CServerEntry::DisplayName() const {
    return m_strName.empty() ? m_strHost : m_strName;
}

std::unique_ptr<CServerEntry> ParseServerEntry(std::string_view text) {
    auto entry = std::make_unique<CServerEntry>();
    CFieldReader reader(text, kFieldSeparator);
    entry->m_nLocalPort = TextToInt(reader.NextField());
    entry->m_nServerPort = TextToInt(reader.NextField());
    entry->m_nProtocol = TextToInt(reader.NextField());
    entry->m_strHost = reader.NextField();
    entry->m_strName = reader.NextField();
    // Format applies the same ReverseBits to both credentials.
    entry->m_strUser = ReverseBits(reader.NextField());
    entry->m_strPassword = ReverseBits(reader.NextField());
    entry->m_nSecurity = TextToInt(reader.NextField());
    entry->m_strTlsCaFile = reader.NextField();
    entry->m_strTlsFingerprint = reader.NextField();
    entry->m_nAuthMethod = TextToInt(reader.NextField());
    for (std::string* field : OAuthFields(*entry))
        *field = reader.NextField();
    return entry;
}

std::string FormatServerEntry(const CServerEntry& entry) {
    CFieldWriter writer("", kFieldSeparator);
    writer.Append(entry.m_nLocalPort)
        .Append(entry.m_nServerPort)
        .Append(entry.m_nProtocol)
        .Append(entry.m_strHost)
        .Append(entry.m_strName);
    // A plain entry keeps the form older versions wrote and read: the fields
    // after the last one that has something to say are left out.
    const std::vector<const std::string*> oauth = OAuthFields(entry);
    size_t oauthCount = oauth.size();
    while (oauthCount > 0 && oauth[oauthCount - 1]->empty())
        --oauthCount;
    // Each flag forces every earlier optional field. Example: TLS security with no CA file, no
    // fingerprint, password sign-in and no OAuth gives only security true, so the output is port,
    // port, protocol, host, name, "", "", 1.
    const bool authMethod = oauthCount > 0 || entry.m_nAuthMethod != kAuthPassword;
    const bool fingerprint = authMethod || !entry.m_strTlsFingerprint.empty();
    const bool caFile = fingerprint || !entry.m_strTlsCaFile.empty();
    const bool security = caFile || entry.m_nSecurity != kSecurityPlain;
    if (!entry.m_strUser.empty()) {
        writer.Append(ReverseBits(entry.m_strUser)).Append(ReverseBits(entry.m_strPassword));
    } else if (security) {
        // Empty placeholders keep the security field at its fixed position when there is no user
        // name.
        writer.Append("").Append("");
    }
    if (security)
        writer.Append(entry.m_nSecurity);
    if (caFile)
        writer.Append(entry.m_strTlsCaFile);
    if (fingerprint)
        writer.Append(entry.m_strTlsFingerprint);
    if (authMethod)
        writer.Append(entry.m_nAuthMethod);
    for (size_t i = 0; i < oauthCount; ++i)
        writer.Append(*oauth[i]);
    return writer.Take();
}

bool IsStorable(const CServerEntry& entry) {
    // Parse accepts any integer, so out-of-range modes are rejected here.
    if (entry.m_nSecurity < kSecurityPlain || entry.m_nSecurity > kSecurityStartTls)
        return false;
    if (entry.m_nAuthMethod != kAuthPassword && entry.m_nAuthMethod != kAuthOAuth2)
        return false;
    // The round trip catches text that contains the separator or scrambles into it.
    return SameEntry(*ParseServerEntry(FormatServerEntry(entry)), entry);
}

// These are the key pattern and the count key under which CProfileList stores the items.
CServerList::CServerList() : CProfileList("Server%d", "ServersCount") {}

void CServerList::Clear() {
    m_view.clear();
    m_entries.clear();
}

size_t CServerList::GetCount() const {
    return m_entries.size();
}

void CServerList::AddItemText(std::string_view text) {
    Add(ParseServerEntry(text));
}

std::vector<std::string> CServerList::ItemTexts() const {
    std::vector<std::string> texts;
    texts.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        texts.push_back(FormatServerEntry(*entry));
    return texts;
}

CServerEntry* CServerList::Add(std::unique_ptr<CServerEntry> entry) {
    if (!entry)
        return nullptr;
    const int32_t port = entry->m_nLocalPort;
    // upper_bound gives the slot after every entry with an equal or lower port. Example: adding
    // port 110 to 25, 110, 110 gives offset 3. Reusing that offset keeps m_view parallel to
    // m_entries.
    auto at = std::upper_bound(m_entries.begin(), m_entries.end(), port,
                               [](int32_t value, const std::unique_ptr<CServerEntry>& e) {
                                   return value < e->m_nLocalPort;
                               });
    const auto offset = at - m_entries.begin();
    CServerEntry* added = entry.get();
    m_entries.insert(at, std::move(entry));
    m_view.insert(m_view.begin() + offset, added);
    return added;
}

bool CServerList::RemoveAt(int index) {
    if (index < 0 || static_cast<size_t>(index) >= m_entries.size())
        return false;
    // The same index in both vectors, since they are parallel.
    m_view.erase(m_view.begin() + index);
    m_entries.erase(m_entries.begin() + index);
    return true;
}

// The position counts only entries on that port. Example: in 25, 110, 110, Find(110, 1) returns
// the third entry.
CServerEntry* CServerList::Find(int32_t port, int32_t position) const {
    if (position < 0)
        return nullptr;
    int32_t seen = 0;
    for (CServerEntry* entry : m_view) {
        if (entry->m_nLocalPort != port)
            continue;
        if (seen == position)
            return entry;
        ++seen;
    }
    return nullptr;
}

CServerEntry* CServerList::FindByName(std::string_view name) const {
    for (CServerEntry* entry : m_view) {
        if (entry->DisplayName() == name)
            return entry;
    }
    return nullptr;
}

int CServerList::IndexOf(const CServerEntry* entry) const {
    for (size_t i = 0; i < m_view.size(); ++i) {
        if (m_view[i] == entry)
            return static_cast<int>(i);
    }
    return -1;
}

CServerEntry* CServerList::NextServer(int slot) {
    if (slot != 0 && slot != 1)
        return nullptr;
    COptions& options = GetOptions();
    int32_t& index = options.m_nDefaultServer[slot];
    const int32_t port = options.m_nDefaultPort[slot];
    // At INT32_MAX the increment would overflow, so it skips straight to 0. Example: with two
    // entries on the port, index 1 becomes 2, Find fails and it wraps to 0. The result is null
    // only when no entry uses that port.
    if (index < std::numeric_limits<int32_t>::max()) {
        ++index;
        if (CServerEntry* entry = Find(port, index))
            return entry;
    }
    index = 0;
    return Find(port, 0);
}

void CServerList::ValidateDefaults() {
    COptions& options = GetOptions();
    bool reset = false;
    for (int slot = 0; slot < 2; ++slot) {
        // A negative or too-large index also fails Find and is reset.
        if (Find(options.m_nDefaultPort[slot], options.m_nDefaultServer[slot]) == nullptr) {
            options.m_nDefaultServer[slot] = 0;
            reset = true;
        }
    }
    // Options are written only when something changed.
    if (reset)
        SaveOptions();
}

CServerList* GetServerList() {
    return g_serverList.get();
}

CServerList& LoadServerList() {
    // The existing object is reused, so a pointer from GetServerList keeps naming the same list
    // across reloads.
    if (!g_serverList)
        g_serverList = std::make_unique<CServerList>();
    g_serverList->Load();
    g_serverList->ValidateDefaults();
    return *g_serverList;
}

void DestroyServerList() {
    g_serverList.reset();
}
