/*
 * Tests the on-disk token store and the sealing helpers it relies on. Each test builds a
 * CTokenFile in a TestFolder and fills it either with accounts whose tokens are really sealed
 * under a key derived from kPassword (WriteSignedIn) or with filler accounts (Account). The tests
 * check that the file is written with mode 0600 and holds no token text, and that sealed tokens
 * open only with the right password, entry name, user and unaltered bytes. They also check that a
 * damaged, foreign or newer file is reported and left untouched unless Save is told to replace it.
 * The rest covers the default path and the key-derivation and base64 helpers.
 */
#include "auth/token_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "auth/auth_server.h"
#include "auth/sealed_box.h"

using namespace mavo::auth;

namespace {

// Reads the whole file in binary mode, so tests can compare bytes exactly.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // trunc replaces any earlier content; the temporary stream is flushed and closed at the end of
    // the statement.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A well-formed account whose sealed nonce and data are random bytes rather than tokens sealed
// under a key. It serves where only the file's structure matters.
TokenAccount Account(const std::string& user) {
    TokenAccount account;
    account.user = user;
    account.provider = "custom";
    account.clientId = "client-1";
    account.tokenUrl = "https://auth.example/token";
    account.kdf = NewKdfParams();
    account.accessExpires = 1700000000;
    account.signedIn = 1690000000;
    account.lastResult = "ok";
    account.sealed.nonce = RandomBytes(12);
    account.sealed.data = RandomBytes(40);
    return account;
}

const char kRefresh[] = "rt-VerySecretRefreshToken-1234567890";
const char kAccess[] = "at-SecretAccessToken-0987654321";
const char kPassword[] = "local pass phrase";

// A file with one signed-in account "Mail", sealed under kPassword.
void WriteSignedIn(CTokenFile& file) {
    TokenAccount account = Account("alice@example.org");
    CSecret key;
    // The key comes from kPassword and the account's own KDF parameters, which is how OpenTokens
    // is later able to reopen the tokens.
    ASSERT_TRUE(DeriveKey(kPassword, account.kdf, key));
    Tokens tokens;
    tokens.refresh.Assign(kRefresh);
    tokens.access.Assign(kAccess);
    ASSERT_TRUE(SealTokens(key, "Mail", tokens, account));
    file.Put("Mail", std::move(account));
    std::string problem;
    ASSERT_TRUE(file.Save(problem)) << problem;
}

}  // namespace

// A saved file has mode 0600 and contains neither the tokens, the password, pieces of them, nor
// the start of the refresh token's base64. A reload opens the sealed tokens with the right key.
// Widened permissions are narrowed again by the next Save.
TEST(TokenFile, PrivateAndWithoutSecretsInClear) {
    TestFolder folder;
    const std::string path = folder.File("tokens.json");
    CTokenFile file(path);
    ASSERT_EQ(file.Load(), TokenFileState::kMissing);
    WriteSignedIn(file);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The 0777 mask keeps only the permission bits, dropping the file-type bits of st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = ReadBytes(path);
    for (const std::string secret : {kRefresh, kAccess, kPassword, "VerySecret", "SecretAccess"})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    // Nor base64 of them, as a lazy encoding would leave.
    EXPECT_EQ(bytes.find(Base64Encode(kRefresh).substr(0, 20)), std::string::npos);

    CTokenFile again(path);
    ASSERT_EQ(again.Load(), TokenFileState::kOk) << again.Problem();
    const TokenAccount* account = again.Find("Mail");
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->user, "alice@example.org");
    EXPECT_EQ(account->accessExpires, 1700000000);
    CSecret key;
    ASSERT_TRUE(DeriveKey(kPassword, account->kdf, key));
    Tokens tokens;
    ASSERT_TRUE(OpenTokens(key, "Mail", *account, tokens));
    EXPECT_EQ(tokens.refresh.View(), kRefresh);
    EXPECT_EQ(tokens.access.View(), kAccess);

    // A file made readable by others is made private again on the next write.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    std::string problem;
    ASSERT_TRUE(again.Save(problem)) << problem;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A password that differs only in the case of its last letter does not open the tokens and leaves
// them empty. The right key fails too when the entry name or the user differs, or when one bit of
// the sealed data is flipped.
TEST(TokenFile, WrongPasswordOrMovedTokensDoNotOpen) {
    TestFolder folder;
    CTokenFile file(folder.File("tokens.json"));
    WriteSignedIn(file);
    const TokenAccount& account = *file.Find("Mail");
    Tokens tokens;
    CSecret wrong;
    ASSERT_TRUE(DeriveKey("local pass phrasE", account.kdf, wrong));
    EXPECT_FALSE(OpenTokens(wrong, "Mail", account, tokens));
    EXPECT_TRUE(tokens.refresh.Empty());

    CSecret key;
    ASSERT_TRUE(DeriveKey(kPassword, account.kdf, key));
    // The same sealed value under another name, or for another address.
    EXPECT_FALSE(OpenTokens(key, "Other", account, tokens));
    TokenAccount moved = account;
    moved.user = "mallory@example.org";
    EXPECT_FALSE(OpenTokens(key, "Mail", moved, tokens));
    // One changed byte of the sealed value.
    TokenAccount changed = account;
    // XOR with 1 flips the lowest bit of the fourth byte of the sealed data.
    changed.sealed.data[3] ^= 1;
    EXPECT_FALSE(OpenTokens(key, "Mail", changed, tokens));
}

// Each case writes raw bytes, then checks the state Load reports, a problem that names the path
// and the cause, and an empty account list. Save must refuse with "left as it is" and leave the
// bytes exactly as written. Only Save with its second argument set to true replaces the file.
TEST(TokenFile, FilesThatAreNotOursAreRefusedAndKept) {
    TestFolder folder;
    const std::string path = folder.File("tokens.json");
    {
        CTokenFile file(path);
        WriteSignedIn(file);
    }
    const std::string good = ReadBytes(path);
    std::string badSalt = good;
    // 9 is the length of `"salt": "`, so the first four characters of the salt value become '!',
    // which is outside the base64 alphabet.
    badSalt.replace(badSalt.find("\"salt\": \"") + 9, 4, "!!!!");
    struct Case {
        const char* what;
        std::string bytes;
        TokenFileState state;
        std::string problemPart;
    };
    const std::vector<Case> cases = {
        {"cut in half", good.substr(0, good.size() / 2), TokenFileState::kDamaged, "damaged"},
        {"empty", "", TokenFileState::kDamaged, "damaged"},
        {"binary", std::string("\x00\xff\x13garbage", 10), TokenFileState::kDamaged, "damaged"},
        {"another program's JSON", R"({"accounts":{}})", TokenFileState::kForeign,
         "not a token file"},
        {"an INI profile", "[Common]\nEnabled=1\n", TokenFileState::kDamaged, "damaged"},
        {"a newer version", R"({"format":"mavo-oauth-tokens","version":9,"accounts":{}})",
         TokenFileState::kNewer, "newer version"},
        {"an account without its fields",
         R"({"format":"mavo-oauth-tokens","version":1,"accounts":{"Mail":{"user":"a"}}})",
         TokenFileState::kDamaged, "'Mail'"},
        {"a salt that is not base64", badSalt, TokenFileState::kDamaged, "'Mail'"},
    };
    for (const Case& c : cases) {
        WriteBytes(path, c.bytes);
        CTokenFile file(path);
        EXPECT_EQ(file.Load(), c.state) << c.what;
        EXPECT_NE(file.Problem().find(path), std::string::npos) << c.what;
        EXPECT_NE(file.Problem().find(c.problemPart), std::string::npos)
            << c.what << ": " << file.Problem();
        EXPECT_TRUE(file.Accounts().empty()) << c.what;
        file.Put("New", Account("bob@example.org"));
        std::string problem;
        EXPECT_FALSE(file.Save(problem)) << c.what;
        EXPECT_NE(problem.find("left as it is"), std::string::npos) << c.what;
        EXPECT_EQ(ReadBytes(path), c.bytes) << c.what;
    }
    // With the user's consent the file is replaced.
    CTokenFile file(path);
    // The file still holds the bytes of the last case, the bad salt, so it loads as damaged before
    // the forced Save.
    EXPECT_EQ(file.Load(), TokenFileState::kDamaged);
    file.Put("New", Account("bob@example.org"));
    std::string problem;
    ASSERT_TRUE(file.Save(problem, true)) << problem;
    CTokenFile reread(path);
    EXPECT_EQ(reread.Load(), TokenFileState::kOk);
    EXPECT_NE(reread.Find("New"), nullptr);
}

// With MAVO_REGISTRY set, the token file sits in the same folder as that file. Without it, the
// path is built under XDG_CONFIG_HOME.
TEST(TokenFile, LivesBesideTheRegistryFile) {
    TestFolder folder;
    ::setenv("MAVO_REGISTRY", folder.File("conf/registry.ini").c_str(), 1);
    EXPECT_EQ(CTokenFile::DefaultPath(), folder.File("conf/oauth-tokens.json"));
    ::unsetenv("MAVO_REGISTRY");
    ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(CTokenFile::DefaultPath(), "/xdg/mavo/oauth-tokens.json");
}

// The parameters NewKdfParams produces are acceptable. Each listed pair of values makes DeriveKey
// fail and leaves the key empty.
TEST(SealedBox, KeyDerivationCostsAreBounded) {
    KdfParams params = NewKdfParams();
    EXPECT_TRUE(KdfParamsAcceptable(params));
    CSecret key;
    const std::vector<std::pair<uint64_t, uint32_t>> refused = {
        {1u << 30, 8}, {3000, 8}, {1u << 20, 32}, {0, 8}};
    for (const auto& [n, r] : refused) {
        params.n = n;
        params.r = r;
        EXPECT_FALSE(DeriveKey("pw", params, key)) << n << " " << r;
        EXPECT_TRUE(key.Empty());
    }
}

// The standard alphabet with padding round-trips bytes that include NUL and 0xff. Decoding refuses
// missing padding, characters after the padding, too much padding, non-zero leftover bits and
// characters outside the alphabet.
TEST(SealedBox, Base64ReadsOnlyItsCanonicalForm) {
    std::string bytes;
    const std::string raw("ab\x00\xff", 4);
    EXPECT_EQ(Base64Encode(raw), "YWIA/w==");
    EXPECT_TRUE(Base64Decode("YWIA/w==", bytes));
    EXPECT_EQ(bytes, raw);
    // "YWIA/x==" differs from the valid form only in bits that the last byte does not use: 'x' is
    // 49, whose low four bits are 1 rather than 0.
    for (const char* bad : {"YWIA/w=", "YWIA/w=x", "Y===", "YWIA/x==", "****"})
        EXPECT_FALSE(Base64Decode(bad, bytes)) << bad;
    // 0xfb 0xff splits into the 6-bit values 62, 63 and 60, written as '-', '_' and '8' in the URL
    // alphabet, with no padding.
    EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
}
