// Address and netmask texts, prefix lengths and the same-subnet test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "korr/error.h"
#include "korr/network.h"

namespace {

TEST(NetAddressTest, UnicastAddressTable) {
  struct Case {
    const char *text;
    int valid;
  } cases[] = {
      {"10.0.0.1", 1},  {"223.255.255.254", 1}, {"127.0.0.1", 0}, {"0.1.2.3", 0},
      {"224.0.0.1", 0}, {"10.0.0.256", 0},      {"10.0.0", 0},    {"10.0.0.", 0},
      {"10..0.1", 0},   {"10.0.0.1x", 0},       {"", 0},          {"0x0a.0.0.1", 1},
      {"010.1.1.1", 1}, {"1.2.3.4.5", 0},       {"10.0.0.1 ", 0},
  };
  // By the table, 127.x, 0.x and 224.x are refused along with malformed texts, including one with
  // a trailing space. Hex parts and leading-zero parts are accepted.
  for (const Case &c : cases) {
    EXPECT_EQ(BlKLIBIsIpAddr(c.text), c.valid) << c.text;
    if (!c.valid) {
      // Every refused text must record KLIBC_ERR_BAD_IPV4.
      EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_IPV4) << c.text;
    }
  }
  EXPECT_EQ(BlKLIBIsIpAddr(nullptr), 0);
}

TEST(NetAddressTest, PartsAreReadInAutomaticBase) {
  unsigned parts[4] = {};
  // Each part is read in automatic base, so "010" is 8 and "0x10" is 16. The return is the number
  // of parts read.
  EXPECT_EQ(KORRNetSepIP("010.1.1.1", parts), 4);
  EXPECT_EQ(parts[0], 8u);
  EXPECT_EQ(KORRNetSepIP("0x10.0.0.1", parts), 4);
  EXPECT_EQ(parts[0], 16u);
  // Ending right after the third "." gives three parts without an error.
  KLIBCErrSet(0);
  // The code was cleared just before, so the check below proves that "1.2.3." records nothing.
  EXPECT_EQ(KORRNetSepIP("1.2.3.", parts), 3);
  EXPECT_EQ(KLIBCErrGet(), 0);
  // "1.2..3" stops after one part and "1.2.3" after two, each recording KLIBC_ERR_BAD_IPV4. Five
  // parts give a count of 3.
  EXPECT_EQ(KORRNetSepIP("1.2..3", parts), 1);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_IPV4);
  EXPECT_EQ(KORRNetSepIP("1.2.3", parts), 2);
  EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_IPV4);
  EXPECT_EQ(KORRNetSepIP("1.2.3.4.5", parts), 3);
  // Only the first 31 characters are read.
  std::string longText = "1.2.3." + std::string(40, '4');
  // The text is 46 characters long. Only the first 31 are read, so the last part is cut short but
  // four parts still come back.
  EXPECT_EQ(KORRNetSepIP(longText.c_str(), parts), 4);
}

TEST(NetAddressTest, MaskTable) {
  struct Case {
    const char *text;
    int prefix;             // of KORRNetCalMask
    const char *canonical;  // after BlKLIBIsIpMask, nullptr when refused
  } cases[] = {
      {"255.255.255.0", 24, "255.255.255.0"},
      {"255.255.255.000", 24, "255.255.255.0"},
      {"0xff.0xff.0xfe.0", 23, "255.255.254.0"},
      {"255.255.255.254", 31, "255.255.255.254"},
      {"255.255.255.255", 32, "255.255.255.255"},
      {"128.0.0.0", 1, "128.0.0.0"},
      {"255.0.255.0", 0, nullptr},
      {"255.255.255.1", 0, nullptr},
      {"0.0.0.0", 0, nullptr},
      {"256.0.0.0", 0, nullptr},
      {"255.255.0", -1, nullptr},
  };
  // A prefix of -1 marks a text that does not split into four parts, so only the mask check runs
  // for it.
  for (const Case &c : cases) {
    unsigned parts[4] = {};
    if (c.prefix >= 0) {
      ASSERT_EQ(KORRNetSepIP(c.text, parts), 4) << c.text;
      EXPECT_EQ(KORRNetCalMask(parts), c.prefix) << c.text;
    }
    char buffer[32];
    std::strcpy(buffer, c.text);
    // An accepted mask is rewritten in place in decimal, so "000" becomes "0" and "0xfe" becomes
    // "254". A refused mask is left untouched.
    EXPECT_EQ(BlKLIBIsIpMask(buffer), c.canonical != nullptr ? 1 : 0) << c.text;
    EXPECT_STREQ(buffer, c.canonical != nullptr ? c.canonical : c.text);
  }
  // All zeros is no mask, but no error either.
  KLIBCErrSet(0);
  const unsigned zeros[4] = {0, 0, 0, 0};
  // All zeros gives prefix 0 and records no error, even though BlKLIBIsIpMask refuses 0.0.0.0.
  EXPECT_EQ(KORRNetCalMask(zeros), 0);
  EXPECT_EQ(KLIBCErrGet(), 0);
}

TEST(NetAddressTest, SameSubnetTable) {
  struct Case {
    const char *a1, *a2, *mask;
    int same;
  } cases[] = {
      {"192.168.1.10", "192.168.1.200", "255.255.255.0", 1},
      {"192.168.1.10", "192.168.2.10", "255.255.255.0", 0},
      {"192.168.1.10", "192.168.1.11", "255.255.255.254", 1},
      {"192.168.1.10", "192.168.1.12", "255.255.255.254", 0},
      {"192.168.1.10", "192.168.1.11", "255.255.255.255", 0},
      {"192.168.1.10", "192.168.1.10", "255.255.255.255", 1},
      {"10.0.0.1", "10.200.0.1", "0.0.0.0", 1},
      {"2001:db8::1", "2001:db8::ffff", "ffff:ffff:ffff:ffff::", 1},
      {"2001:db8::1", "2001:db9::1", "ffff:ffff:ffff:ffff::", 0},
      {"192.168.1.10", "2001:db8::1", "255.255.255.0", 0},
      {"192.168.1.10", "192.168.1.11", "ffff::", 0},
      {"host", "192.168.1.11", "255.255.255.0", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(KORRNetIsSameSubnet(c.a1, c.a2, c.mask), c.same) << c.a1 << " " << c.a2;
  // A null address gives 0.
  EXPECT_EQ(KORRNetIsSameSubnet(nullptr, "1.2.3.4", "255.0.0.0"), 0);
}

}  // namespace
