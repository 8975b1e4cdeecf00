// The SASL texts of signing in: what mail programs send is read back exactly,
// and what goes to real servers is the form their RFCs give.
#include "session/sasl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Lengths 0 to 3 cover each padding case, and the last text holds NUL and 0xff bytes. A trailing
// line end is accepted. "abc" is refused for not filling a group of four, and "*" because it lies
// outside the alphabet.
TEST(Sasl, Base64RoundTripsAndRefusesWhatIsNotBase64) {
    for (const std::string& text : {std::string(), std::string("a"), std::string("ab"),
                                    std::string("abc"), std::string("\0x\0y\xff", 5)}) {
        EXPECT_EQ(sasl::DecodeBase64(sasl::EncodeBase64(text)), text);
    }
    EXPECT_EQ(sasl::DecodeBase64("dGVzdA==\r\n"), "test");
    EXPECT_EQ(sasl::DecodeBase64("abc"), std::nullopt);
    EXPECT_EQ(sasl::DecodeBase64("a*c="), std::nullopt);
}

// The decoded text is authorization identity, NUL, user, NUL, password. The first part may be
// empty or set, and only the user is returned. An empty password is allowed, but an empty user or
// a missing separator is not. PlainResponse leaves the first part empty.
TEST(Sasl, PlainResponsesAreReadWithOrWithoutAnAuthorizationIdentity) {
    struct Case {
        std::string decoded;
        std::optional<std::string> user;
        std::string password;
    };
    const Case cases[] = {
        {std::string("\0bob\0s3cret", 11), "bob", "s3cret"},
        {std::string("admin\0bob\0pw", 12), "bob", "pw"},
        {std::string("\0bob\0", 5), "bob", ""},
        {std::string("\0\0pw", 4), std::nullopt, ""},
        {"no separators", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto got = sasl::ParsePlain(c.decoded);
        ASSERT_EQ(got.has_value(), c.user.has_value());
        if (got) {
            EXPECT_EQ(got->user, *c.user);
            EXPECT_EQ(got->password, c.password);
        }
    }
    EXPECT_EQ(sasl::DecodeBase64(sasl::PlainResponse("bob", "pw")), std::string("\0bob\0pw", 7));
}

// In OAUTHBEARER the user in the a= field has each comma written as =2C and each = as =3D.
TEST(Sasl, TokenResponsesHaveTheirMechanismsForm) {
    EXPECT_EQ(sasl::DecodeBase64(sasl::XOAuth2Response("a@b.example", "tok")),
              "user=a@b.example\x01"
              "auth=Bearer tok\x01\x01");
    EXPECT_EQ(sasl::DecodeBase64(sasl::OAuthBearerResponse("a,b=c@d", "tok")),
              "n,a=a=2Cb=3Dc@d,\x01"
              "auth=Bearer tok\x01\x01");
}

}  // namespace
