// The desktop name: the address list's text form and its limits.
#include "morvex/vsocketAddresses.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

struct ListCase {
  const char* name;
  std::vector<std::uint32_t> addresses;
  std::string text;
};

TEST(LocalAddressList, TextFormAndLimits) {
  // 50 addresses of 15 characters: 15 of them with their separators fill 15 + 14 × 17 = 253.
  std::vector<std::uint32_t> many(50, 0xC0A8FFFE);  // 192.168.255.254
  std::string fifteen = "192.168.255.254";
  for (int i = 1; i < 15; ++i) fifteen += ", 192.168.255.254";
  const ListCase cases[] = {
      {"none", {}, ""},
      {"one", {0xC0000202}, "192.0.2.2"},
      {"two", {0x0A000001, 0xAC10FE07}, "10.0.0.1, 172.16.254.7"},
      {"whole addresses within 255", many, fifteen},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatAddressList(c.addresses), c.text);
  }
  EXPECT_EQ(fifteen.size(), 253u);
  // The machine's own list has the same form.
  const std::string own = GetLocalAddressList();
  EXPECT_LE(own.size(), 255u);
  EXPECT_TRUE(std::regex_match(own, std::regex(R"((\d{1,3}(\.\d{1,3}){3})(, \d{1,3}(\.\d{1,3}){3})*)"))) << own;
}

}  // namespace
