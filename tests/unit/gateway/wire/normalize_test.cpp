// Partner IDs, MAC addresses and fingerprint pins in their canonical forms.
#include <gtest/gtest.h>

#include "gateway/internal/wire/normalize.h"

namespace wire {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(Normalize, PartnerIDs) {
  const std::vector<Case> cases = {
      {"123456789", "123456789"},
      {"# 123 456 789", "123456789"},
      {"  #123 456 789\t\n", "123456789"},
      {"\xC2\xA0" "42" "\xE3\x80\x80", "42"},  // Unicode white space at the ends
      {"#0000", "0000"},
      {"000000000000", "000000000000"},   // 12 digits
      {"1234567890123", ""},              // 13 digits
      {"123 456 789 0123", ""},           // 13 once blanks are gone
      {"", ""},
      {"#", ""},
      {"  #  ", ""},
      {"##12", ""},                       // only one '#' is dropped
      {"12a", ""},
      {"12#3", ""},
      {"12\t34", ""},                     // a tab inside is not a blank
      {"+12", ""},
      {"-12", ""},
      {"\xD9\xA3", ""},                   // Arabic-Indic digit three
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeID(c.in), c.want) << "input: " << c.in;
}

TEST(Normalize, MACAddresses) {
  const std::vector<Case> cases = {
      {"00-1a-2b-3c-4d-5e", "00:1A:2B:3C:4D:5E"},
      {"00:1a:2b:3c:4d:5e", "00:1A:2B:3C:4D:5E"},
      {"00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E"},
      {" 001a.2b3c.4d5e\n", "00:1A:2B:3C:4D:5E"},
      {"FF-ff-Ff-fF-00-09", "FF:FF:FF:FF:00:09"},
      {"00:1a:2b:3c:4d:5e:6f:70", ""},                // EUI-64
      {"001a.2b3c.4d5e.6f70", ""},                    // EUI-64, dotted
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", ""},  // 20-byte form
      {"00:1a-2b:3c:4d:5e", ""},                      // mixed separators
      {"00:1a:2b:3c:4d:5", ""},
      {"00:1a:2b:3c:4d:5e:", ""},
      {"0:1a:2b:3c:4d:5e0", ""},
      {"00:1g:2b:3c:4d:5e", ""},
      {"00 1a 2b 3c 4d 5e", ""},
      {"001a2b3c4d5e", ""},
      {"001a.2b3c-4d5e", ""},
      {"+01a.2b3c.4d5e", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeMAC(c.in), c.want) << "input: " << c.in;
}

TEST(Normalize, FingerprintsAndTrimming) {
  const std::string plain = "ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01";
  EXPECT_EQ(NormalizeFingerprint(plain), plain);
  EXPECT_EQ(NormalizeFingerprint("AB:01:CD:23:EF:45:AB:01:CD:23:EF:45:AB:01:CD:23:EF:45:AB:01:CD:23:EF:45:AB:01:CD:23:EF:45:AB:01"), plain);
  EXPECT_EQ(NormalizeFingerprint("AB-01-CD-23-EF-45-AB-01-CD-23-EF-45-AB-01-CD-23-EF-45-AB-01-CD-23-EF-45-AB-01-CD-23-EF-45-AB-01"), plain);
  EXPECT_EQ(NormalizeFingerprint(" Ab01 cd23-EF45:"), "ab01cd23ef45");
  EXPECT_EQ(NormalizeFingerprint("\tzz"), "\tzz");  // only ':', ' ' and '-' go

  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\xE2\x80\xA9\xC2\x85"), "x y");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace wire
