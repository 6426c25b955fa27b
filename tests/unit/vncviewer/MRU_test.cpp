// Recent hosts: order, case, the 26-entry limit, tidying of a damaged key, and portable mode.
#include "vncviewer/MRU.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/vncviewer/UserFolders.h"
#include "win/core/LastError.h"
#include "win/sys/RegKey.h"

namespace {

std::vector<std::string> Items(const MRU& mru) {
  std::vector<std::string> items;
  for (int i = 0; i < mru.ItemCount(); ++i) items.push_back(mru.GetItem(i));
  return items;
}

// The key's value names other than the index, and the index.
std::vector<std::string> ValueNames() {
  win::RegKey key;
  std::vector<std::string> names;
  if (key.Open(win::HKEY_CURRENT_USER, MRU::kKeyPath) != win::ERROR_SUCCESS) return names;
  for (win::DWORD i = 0; i < 100; ++i) {
    char name[64];
    win::DWORD len = sizeof name;
    if (win::RegEnumValue(key.Get(), i, name, &len, nullptr, nullptr, nullptr) != win::ERROR_SUCCESS) break;
    names.emplace_back(name, len);
  }
  return names;
}

std::string Index() {
  win::RegKey key;
  std::string index = "<none>";
  if (key.Open(win::HKEY_CURRENT_USER, MRU::kKeyPath) == win::ERROR_SUCCESS) key.QueryString("index", index);
  return index;
}

class RecentHosts : public ::testing::Test {
 protected:
  viewertest::UserFolders folders_;
};

TEST_F(RecentHosts, NewestFirstEachTextOnceWithoutRegardToCase) {
  {
    MRU mru;
    mru.AddItem("alpha.example");
    mru.AddItem("10.0.0.2:5901");
    mru.AddItem("123 456 789");
    mru.AddItem("ALPHA.example");  // the same partner: moves to the front, keeps its first spelling
    mru.AddItem("");               // never stored
    EXPECT_EQ(Items(mru), (std::vector<std::string>{"alpha.example", "123 456 789", "10.0.0.2:5901"}));
    EXPECT_EQ(Index(), "ACB");
  }
  MRU again;  // read back at the next start
  EXPECT_EQ(Items(again), (std::vector<std::string>{"alpha.example", "123 456 789", "10.0.0.2:5901"}));
  char small[5];
  EXPECT_EQ(again.GetItem(0, small, sizeof small), 4);
  EXPECT_STREQ(small, "alph");
  EXPECT_EQ(again.GetItem(3, small, sizeof small), 0);
  EXPECT_EQ(again.GetItem(-1, small, sizeof small), 0);
}

TEST_F(RecentHosts, TheTwentySeventhTextDropsTheOldestAndItsValue) {
  MRU mru;
  for (int i = 0; i < 26; ++i) mru.AddItem("host" + std::to_string(i));
  ASSERT_EQ(mru.ItemCount(), 26);
  EXPECT_EQ(mru.GetItem(25), "host0");
  EXPECT_EQ(ValueNames().size(), 27u);  // A to Z and the index

  mru.AddItem("host26");
  ASSERT_EQ(mru.ItemCount(), 26);
  EXPECT_EQ(mru.GetItem(0), "host26");
  EXPECT_EQ(mru.GetItem(25), "host1");
  const std::vector<std::string> names = ValueNames();
  EXPECT_EQ(names.size(), 27u);
  // host0 lived under A; the new text took the character after Z, and A is gone.
  EXPECT_EQ(std::count(names.begin(), names.end(), "A"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "["), 1);
  EXPECT_EQ(Index().substr(0, 2), "[Z");

  // A 28th takes the letter freed by the oldest.
  mru.AddItem("host27");
  EXPECT_EQ(Index().front(), 'A');
  EXPECT_EQ(mru.GetItem(25), "host2");
}

TEST_F(RecentHosts, StartTidiesADamagedKey) {
  {
    win::RegKey key;
    ASSERT_EQ(key.Create(win::HKEY_CURRENT_USER, MRU::kKeyPath), win::ERROR_SUCCESS);
    key.SetString("A", "first");
    key.SetString("B", "second");
    key.SetString("C", "not in the index");
    key.SetString("DD", "long name");
    key.SetDword("E", 7);  // in the index, but not text
    key.SetString("index", "BABE");
  }
  MRU mru;
  EXPECT_EQ(Items(mru), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(Index(), "BA");
  std::vector<std::string> names = ValueNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "E", "index"}));
}

TEST_F(RecentHosts, AnUnreadableIndexStartsEmpty) {
  {
    win::RegKey key;
    ASSERT_EQ(key.Create(win::HKEY_CURRENT_USER, MRU::kKeyPath), win::ERROR_SUCCESS);
    key.SetString("A", "kept out");
    key.SetString("index", std::string(40, 'A'));  // beyond 28 bytes
  }
  MRU mru;
  EXPECT_EQ(mru.ItemCount(), 0);
  EXPECT_EQ(Index(), "");
  EXPECT_EQ(ValueNames(), (std::vector<std::string>{"index"}));
}

TEST_F(RecentHosts, PortableModeKeepsTheListInMemoryOnly) {
  {
    MRU mru(true);
    for (int i = 0; i < 30; ++i) mru.AddItem("p" + std::to_string(i));
    mru.AddItem("p5");    // exact comparison: p5 was dropped, so it comes back new
    mru.AddItem("P29");   // another case is another text here
    ASSERT_EQ(mru.ItemCount(), 26);
    EXPECT_EQ(mru.GetItem(0), "P29");
    EXPECT_EQ(mru.GetItem(1), "p5");
    EXPECT_EQ(mru.GetItem(2), "p29");
    EXPECT_EQ(mru.GetItem(25), "p6");
    char cut[3];
    EXPECT_EQ(mru.GetItem(0, cut, sizeof cut), 2);
    EXPECT_STREQ(cut, "P2");
  }
  EXPECT_EQ(Index(), "<none>");
  EXPECT_EQ(MRU(true).ItemCount(), 0);
}

}  // namespace
