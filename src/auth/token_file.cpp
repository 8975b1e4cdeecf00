/*
 * Reads and writes the JSON token file, one record per account name with its provider data, scrypt
 * parameters and sealed tokens, and seals or opens those tokens under a key. Load parses the whole
 * file into a map and sets a TokenFileState; Find, Put and Remove change only that map, and Save
 * writes it all back, refusing to overwrite a file Load rejected unless replace is set. The sealed
 * data is bound to the account name, user and client id, so a record that is moved or edited no
 * longer opens.
 */
#include "auth/token_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/registry.h"

namespace mavo::auth {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kFormat = "mavo-oauth-tokens";
constexpr int kVersion = 1;
constexpr std::string_view kFileName = "oauth-tokens.json";

bool TextField(const Json& json, const char* key, std::string& out) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string())
        return false;
    out = it->get<std::string>();
    return true;
}

bool NumberField(const Json& json, const char* key, int64_t& out) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer())
        return false;
    out = it->get<int64_t>();
    return true;
}

// A field that decodes to zero bytes is refused like a missing one.
bool Base64Field(const Json& json, const char* key, std::string& out) {
    std::string text;
    return TextField(json, key, text) && Base64Decode(text, out) && !out.empty();
}

bool ReadAccount(const Json& json, TokenAccount& account) {
    if (!json.is_object())
        return false;
    auto kdf = json.find("kdf");
    if (kdf == json.end() || !kdf->is_object())
        return false;
    std::string kdfName;
    int64_t n = 0;
    int64_t r = 0;
    int64_t p = 0;
    // Only loose bounds here; DeriveKey applies KdfParamsAcceptable before any key is made, so too
    // high a cost is refused there.
    if (!TextField(*kdf, "name", kdfName) || kdfName != "scrypt" || !NumberField(*kdf, "n", n) ||
        !NumberField(*kdf, "r", r) || !NumberField(*kdf, "p", p) || n <= 0 || r <= 0 || p <= 0 ||
        r > 1024 || p > 1024 || !Base64Field(*kdf, "salt", account.kdf.salt)) {
        return false;
    }
    account.kdf.n = static_cast<uint64_t>(n);
    account.kdf.r = static_cast<uint32_t>(r);
    account.kdf.p = static_cast<uint32_t>(p);
    // Every field must be present with the right JSON type; one missing field fails the record.
    return TextField(json, "user", account.user) && TextField(json, "provider", account.provider) &&
           TextField(json, "client_id", account.clientId) &&
           TextField(json, "token_url", account.tokenUrl) &&
           Base64Field(json, "nonce", account.sealed.nonce) &&
           Base64Field(json, "sealed", account.sealed.data) &&
           NumberField(json, "access_expires", account.accessExpires) &&
           NumberField(json, "signed_in", account.signedIn) &&
           NumberField(json, "last_refresh", account.lastRefresh) &&
           TextField(json, "last_result", account.lastResult);
}

Json WriteAccount(const TokenAccount& account) {
    return Json{
        {"user", account.user},
        {"provider", account.provider},
        {"client_id", account.clientId},
        {"token_url", account.tokenUrl},
        {"kdf",
         {{"name", "scrypt"},
          {"n", account.kdf.n},
          {"r", account.kdf.r},
          {"p", account.kdf.p},
          {"salt", Base64Encode(account.kdf.salt)}}},
        {"nonce", Base64Encode(account.sealed.nonce)},
        {"sealed", Base64Encode(account.sealed.data)},
        {"access_expires", account.accessExpires},
        {"signed_in", account.signedIn},
        {"last_refresh", account.lastRefresh},
        {"last_result", account.lastResult},
    };
}

// Joins the format name, the account name, the user and the client id with newlines, e.g. N, U and
// C give "mavo-oauth-tokens\nN\nU\nC"; a sealed value opens only under the same three.
std::string AssociatedData(std::string_view name, const TokenAccount& account) {
    std::string data(kFormat);
    for (std::string_view part :
         {name, std::string_view(account.user), std::string_view(account.clientId)}) {
        data += '\n';
        data += part;
    }
    return data;
}

}  // namespace

CTokenFile::CTokenFile(std::string path) : m_strPath(std::move(path)) {}

std::string CTokenFile::DefaultPath() {
    // The file sits in the registry file's folder; without a registry path the path is empty, and
    // Load reports that it has no place.
    const std::string registry = platform::RegistryPath();
    if (registry.empty())
        return std::string();
    return (std::filesystem::path(registry).parent_path() / kFileName).string();
}

TokenFileState CTokenFile::Load() {
    m_accounts.clear();
    m_stamp.reset();
    m_strProblem.clear();
    auto fail = [this](TokenFileState state, const std::string& why) {
        m_accounts.clear();
        m_state = state;
        m_strProblem = "the token file " + m_strPath + " " + why;
        return state;
    };
    if (m_strPath.empty())
        return fail(TokenFileState::kUnreadable, "has no place (set HOME or MAVO_REGISTRY)");
    CSecret contents;
    platform::FileStamp stamp;
    // Read into a CSecret's buffer, so the file text is wiped when contents goes out of scope.
    switch (platform::ReadWholeFile(m_strPath, contents.Buffer(), &stamp)) {
        case platform::ReadStatus::kMissing:
            // A missing file is not an error: Save may create it, and there is no problem text.
            m_state = TokenFileState::kMissing;
            return m_state;
        case platform::ReadStatus::kError:
            return fail(TokenFileState::kUnreadable, "cannot be read");
        case platform::ReadStatus::kOk:
            break;
    }
    m_stamp = stamp;
    struct stat st {};
    // A file whose owner is not the effective user is refused as foreign.
    if (::stat(m_strPath.c_str(), &st) == 0 && st.st_uid != ::geteuid())
        return fail(TokenFileState::kForeign, "belongs to another user");
    // Parsed without exceptions: invalid JSON gives a discarded value instead of throwing.
    Json json = Json::parse(contents.View().begin(), contents.View().end(), nullptr, false);
    if (json.is_discarded())
        return fail(TokenFileState::kDamaged, "is damaged (not valid JSON; cut short?)");
    std::string format;
    if (!json.is_object() || !TextField(json, "format", format) || format != kFormat)
        return fail(TokenFileState::kForeign, "is not a token file of this program");
    int64_t version = 0;
    if (!NumberField(json, "version", version) || version < 1)
        return fail(TokenFileState::kDamaged, "is damaged (no valid version)");
    // A newer version is kept apart from damage, and Save leaves it alone unless replace is set.
    if (version > kVersion)
        return fail(TokenFileState::kNewer, "was written by a newer version of this program");
    auto accounts = json.find("accounts");
    if (accounts == json.end() || !accounts->is_object())
        return fail(TokenFileState::kDamaged, "is damaged (no account list)");
    for (const auto& [name, value] : accounts->items()) {
        TokenAccount account;
        // One bad record fails the whole load, and fail clears the records already read.
        if (!ReadAccount(value, account))
            return fail(TokenFileState::kDamaged, "is damaged (the entry of '" + name + "')");
        m_accounts.emplace(name, std::move(account));
    }
    m_state = TokenFileState::kOk;
    return m_state;
}

const TokenAccount* CTokenFile::Find(const std::string& name) const {
    auto it = m_accounts.find(name);
    return it == m_accounts.end() ? nullptr : &it->second;
}

TokenAccount* CTokenFile::Find(const std::string& name) {
    auto it = m_accounts.find(name);
    return it == m_accounts.end() ? nullptr : &it->second;
}

void CTokenFile::Put(const std::string& name, TokenAccount account) {
    m_accounts[name] = std::move(account);
}

bool CTokenFile::Remove(const std::string& name) {
    return m_accounts.erase(name) != 0;
}

bool CTokenFile::Save(std::string& problem, bool replace) {
    // Without replace, only a file that loaded cleanly or is missing is overwritten, so a damaged,
    // foreign or newer file stays as it is.
    if (m_state != TokenFileState::kOk && m_state != TokenFileState::kMissing && !replace) {
        problem = m_strProblem + "; it is left as it is";
        return false;
    }
    Json accounts = Json::object();
    for (const auto& [name, account] : m_accounts)
        accounts[name] = WriteAccount(account);
    const Json json = {{"format", kFormat}, {"version", kVersion}, {"accounts", accounts}};
    std::string text;
    try {
        // dump throws on strings that are not valid UTF-8; that case becomes a problem text
        // instead.
        text = json.dump(2) + "\n";
    } catch (const Json::exception&) {
        problem = "an account name or address is not UTF-8 text and cannot be stored";
        return false;
    }
    if (!platform::MakeParentFolders(m_strPath)) {
        problem = "cannot make the folder of " + m_strPath;
        return false;
    }
    // An older file keeps its mode through the replacement: make it private
    // first, so no moment exists where the new contents are readable.
    ::chmod(m_strPath.c_str(), 0600);
    if (!platform::ReplaceFile(m_strPath, text, 0600)) {
        problem = "cannot write " + m_strPath;
        return false;
    }
    m_state = TokenFileState::kOk;
    m_strProblem.clear();
    // Stamped again after writing, since the replacement changed the file.
    m_stamp = platform::StatFile(m_strPath);
    return true;
}

KdfParams NewKdfParams() {
    KdfParams params;
    // Default costs with a fresh 16-byte salt; if the generator fails the salt is empty, and
    // KdfParamsAcceptable refuses it.
    params.salt = RandomBytes(16);
    return params;
}

bool SealTokens(const CSecret& key, std::string_view name, const Tokens& tokens,
                TokenAccount& account) {
    CSecret plain;
    std::string& text = plain.Buffer();
    // Reserved up front so the appends never reallocate and leave copies of the tokens in freed
    // memory; the text is refresh token, newline, access token.
    text.reserve(tokens.refresh.Size() + tokens.access.Size() + 1);
    text.append(tokens.refresh.View());
    text += '\n';
    text.append(tokens.access.View());
    return Seal(key, plain.View(), AssociatedData(name, account), account.sealed);
}

bool OpenTokens(const CSecret& key, std::string_view name, const TokenAccount& account,
                Tokens& tokens) {
    CSecret plain;
    if (!Open(key, account.sealed, AssociatedData(name, account), plain))
        return false;
    // Split at the first newline: the refresh token before it, the access token after.
    const size_t split = plain.View().find('\n');
    if (split == std::string_view::npos)
        return false;
    tokens.refresh.Assign(plain.View().substr(0, split));
    tokens.access.Assign(plain.View().substr(split + 1));
    return true;
}

}  // namespace mavo::auth
