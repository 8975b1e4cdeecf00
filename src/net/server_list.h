// The configured servers: on which local port to listen, where to relay, which
// protocol, and optional credentials. Stored as "ServersCount" and "Server%d"
// in the current schema's section.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_list.h"
#include "config/protocol.h"

// How the proxy talks to the real server (the client always talks plain text
// to the proxy, so the filters see every byte).
enum ServerSecurity : int32_t {
    kSecurityPlain = 0,     // plain text
    kSecurityTls = 1,       // TLS from the first byte (POP3S, SMTPS)
    kSecurityStartTls = 2,  // plain, upgraded with "STLS" / "STARTTLS" first
};

// How the proxy signs in to the real server. With a password, the stored user
// name and password (when both are set) replace the client's; with OAuth 2.0
// the proxy signs in with an access token it keeps for the account.
enum ServerAuth : int32_t {
    kAuthPassword = 0,
    kAuthOAuth2 = 1,
};

class CServerEntry {
  public:
    virtual ~CServerEntry() = default;

    // The name, or the host when the name is empty.
    std::string DisplayName() const;

    std::string m_strName;
    std::string m_strUser;
    std::string m_strPassword;
    std::string m_strHost;
    int32_t m_nLocalPort = 0;
    int32_t m_nServerPort = 0;
    int32_t m_nProtocol = PROTO_SMTP;
    int32_t m_nSecurity = kSecurityPlain;
    // Trusted for this server besides the system store (TLS modes only).
    std::string m_strTlsCaFile;
    std::string m_strTlsFingerprint;
    int32_t m_nAuthMethod = kAuthPassword;
    // OAuth 2.0 (kAuthOAuth2 only): the provider preset ("microsoft",
    // "google" or "custom"), the client id the user registered, a file
    // holding the client secret where the provider wants one, and the
    // endpoints and scope that replace the preset's (all of them for custom).
    std::string m_strOAuthProvider;
    std::string m_strOAuthClientId;
    std::string m_strOAuthSecretFile;
    std::string m_strOAuthAuthUrl;
    std::string m_strOAuthTokenUrl;
    std::string m_strOAuthDeviceUrl;
    std::string m_strOAuthScope;
};

// Fields joined by 0x87: local port, server port, protocol, host, name, then the
// user name and password scrambled with ReverseBits, then the security mode,
// the extra CA file and the pinned certificate fingerprint, then the sign-in
// method, the OAuth 2.0 provider, client id, client-secret file, authorization,
// token and device URLs and scope. Each optional field is written only when it
// or a later one has something to say (so a plain entry keeps its old five or
// seven fields, and a missing user name is written as empty fields); missing
// fields read as empty text or 0.
std::unique_ptr<CServerEntry> ParseServerEntry(std::string_view text);
std::string FormatServerEntry(const CServerEntry& entry);
// False when a field would not read back as it is (fields are not escaped, so a
// text holding the separator, or a credential that scrambles to it, is split).
bool IsStorable(const CServerEntry& entry);

class CServerList : public CProfileList {
  public:
    CServerList();

    void Clear() override;
    size_t GetCount() const override;
    void AddItemText(std::string_view text) override;
    std::vector<std::string> ItemTexts() const override;

    // Inserts after every entry with a lower or equal local port.
    CServerEntry* Add(std::unique_ptr<CServerEntry> entry);
    // Removes and destroys the entry at that position of the whole list.
    bool RemoveAt(int index);

    // The entry at `position` among those with local port `port`, or null.
    CServerEntry* Find(int32_t port, int32_t position) const;
    // First entry, in list order, whose display name equals `name` exactly.
    CServerEntry* FindByName(std::string_view name) const;
    // Position in the whole list, or -1.
    int IndexOf(const CServerEntry* entry) const;
    // Moves the option slot's default server on by one, back to 0 past the
    // end; the new index is not saved.
    CServerEntry* NextServer(int slot);
    // Resets a default-server index without an entry to 0; saves the options
    // when it did.
    void ValidateDefaults();

    // In list order: ascending local port, equal ports in the order added.
    const std::vector<CServerEntry*>& Entries() const { return m_view; }
    std::vector<CServerEntry*>::const_iterator begin() const { return m_view.begin(); }
    std::vector<CServerEntry*>::const_iterator end() const { return m_view.end(); }

  private:
    std::vector<std::unique_ptr<CServerEntry>> m_entries;
    std::vector<CServerEntry*> m_view;
};

// Null before the first load.
CServerList* GetServerList();
// Makes the list if needed, (re)loads it and validates the default servers.
CServerList& LoadServerList();
void DestroyServerList();
