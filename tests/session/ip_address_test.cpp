#include "session/ip_address.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

TEST(IpAddress, ReadsDottedText) {
    struct Case {
        std::string text, address;
    };
    // Each number keeps only its low 8 bits: 300 is 256 + 44, so it prints as 44, and -1 prints as
    // 255. Leading zeros do not make a number octal.
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.20"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        // Low 8 bits of each number.
        {"10.1.2.300", "10.1.2.44"},
        {"256.0.0.1", "0.0.0.1"},
        {"-1.0.0.1", "255.0.0.1"},
        {"+10.+1.+2.+3", "10.1.2.3"},
        // Leading white space before each number is skipped.
        {" 10. 1.\t2.\n3", "10.1.2.3"},
        // Text after the fourth number is ignored.
        {"10.1.2.3 and a word", "10.1.2.3"},
        {"10.1.2.3.4", "10.1.2.3"},
        {"10.1.2.3x", "10.1.2.3"},
        {"010.001.002.003", "10.1.2.3"},
        // Fewer than four numbers.
        {"10.1.2", "0.0.0.0"},
        {"10.1.2.", "0.0.0.0"},
        {"", "0.0.0.0"},
        {"localhost", "0.0.0.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CIpAddress(c.text).ToString(), c.address) << c.text;
}

TEST(IpAddress, HostileTextGivesZeroOrLowBytes) {
    struct Case {
        std::string text, address;
    };
    // Text with a NUL is read only up to it, so a NUL before the fourth number gives zero.
    // 4294967296 is 2^32, whose low byte is 0. An overflowing number still gives a byte, 255 here.
    // A sign, or the space before a dot, must touch the digits, or the address is zero.
    const Case cases[] = {
        {"10.1\0.2.3"s, "0.0.0.0"},
        {"\0"s
         "10.1.2.3",
         "0.0.0.0"},
        {"10.1.2.3\0garbage"s, "10.1.2.3"},
        {"99999999999999999999999.1.2.3", "255.1.2.3"},
        {"1.2.3.4294967296", "1.2.3.0"},
        {"1.2.3.-2147483649", "1.2.3.255"},
        {"- 1.2.3.4", "0.0.0.0"},
        {"--1.2.3.4", "0.0.0.0"},
        {"+", "0.0.0.0"},
        {"1 .2.3.4", "0.0.0.0"},
        {"1..2.3", "0.0.0.0"},
        {"....", "0.0.0.0"},
        {"\x87\xff\x80.1.2.3", "0.0.0.0"},
        {std::string(100000, '9'), "0.0.0.0"},
        {std::string(100000, '.'), "0.0.0.0"},
        {"1.2.3." + std::string(100000, '7'), "1.2.3.113"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CIpAddress(c.text).ToString(), c.address) << c.text;
}

TEST(IpAddress, FromIntegersKeepsLowBytes) {
    EXPECT_EQ(CIpAddress(256, -1, 511, 7).ToString(), "0.255.255.7");
    EXPECT_EQ(CIpAddress(1, 2, 3, 4), CIpAddress("1.2.3.4"));
    EXPECT_FALSE(CIpAddress(1, 2, 3, 4) == CIpAddress(1, 2, 3, 5));
}

TEST(IpAddress, NetworkComparisonUnderMask) {
    struct Case {
        std::string a, b, mask;
        bool same;
    };
    const Case cases[] = {
        {"192.168.1.20", "192.168.1.99", "255.255.255.0", true},
        {"192.168.1.20", "192.168.1.99", "255.255.255.255", false},
        {"192.168.1.20", "10.0.0.1", "0.0.0.0", true},
        {"192.168.1.20", "192.168.2.20", "255.255.255.0", false},
        {"10.1.2.3", "10.1.2.3", "255.255.255.255", true},
        {"10.1.130.3", "10.1.200.3", "255.255.128.0", true},
    };
    for (const Case& c : cases) {
        CIpAddress a(c.a), b(c.b), mask(c.mask);
        EXPECT_EQ(a.IsSameNetwork(b, mask), c.same) << c.a << " " << c.b << " " << c.mask;
        EXPECT_EQ(b.IsSameNetwork(a, mask), c.same);
    }
    EXPECT_EQ(CIpAddress("192.168.1.20").Mask(CIpAddress("255.255.0.0")).ToString(), "192.168.0.0");
}

TEST(IpAddress, LocalAddressOutOfRangeIndexIsZero) {
    EXPECT_EQ(GetLocalAddress(-1).ToString(), "0.0.0.0");
    EXPECT_EQ(GetLocalAddress(1000000).ToString(), "0.0.0.0");
    // Whatever the host resolves to, the default is the first address.
    EXPECT_EQ(CIpAddress(), GetLocalAddress(0));
}
