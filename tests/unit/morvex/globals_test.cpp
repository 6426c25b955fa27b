// Start-up globals: the registered messages in their order, one number per name, and the version.
#include "morvex/globals.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win/ui/Messages.h"
#include "win/ui/OsVersion.h"
#include "win/ui/RegisteredMessages.h"

namespace {

// Plain data: it must still hold the path when the exit-time removal runs.
char testRoot[64];
bool ownsRoot = false;

std::string TestRoot() { return testRoot; }

// The messages are registered before main, so the temporary root has to exist before the program's
// own static objects are built: this runs ahead of them. A process this one starts again (a death
// test) shares its root, which only the first one removes.
__attribute__((constructor(101))) void UseTemporaryRoot() {
  if (const char* inherited = getenv("HALVEK_GLOBALS_TEST_ROOT"); inherited != nullptr) {
    std::snprintf(testRoot, sizeof testRoot, "%s", inherited);
    return;
  }
  char pattern[] = "/tmp/halvek-globals-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  std::memcpy(testRoot, pattern, sizeof pattern);
  ownsRoot = true;
  setenv("HALVEK_ROOT", pattern, 1);
  setenv("HALVEK_GLOBALS_TEST_ROOT", pattern, 1);
}

__attribute__((destructor(101))) void RemoveTemporaryRoot() {
  std::error_code ec;
  if (ownsRoot) std::filesystem::remove_all(testRoot, ec);
}

TEST(Globals, MessagesAreRegisteredInTheirOrderUnderTheirNames) {
  ASSERT_FALSE(TestRoot().empty());
  struct Entry {
    const char* name;
    win::UINT id;  // 0: registered, not kept
  };
  const std::vector<Entry> table = {
      {"Zentavo.Viewer.FileTransferSendPacketMessage", g_msgFileTransferSendPacket},
      {"Orvane.PasteFiles", g_msgPasteFiles},
      {"Orvane.ShowPointerMessage", g_msgShowPointer},
      {"Orvane.Update.DrawRect", g_msgUpdateDrawRect},
      {"Orvane.Update.CopyRect", g_msgUpdateCopyRect},
      {"Orvane.Update.Mouse", g_msgUpdateMouse},
      {"Orvane.Keypressed", g_msgKeypressed},
      {"Morvex.Properties.User.Show", 0},
      {"Morvex.Properties.Default.Show", g_msgPropertiesDefaultShow},
      {"Morvex.AboutBox.Show", g_msgAboutBoxShow},
      {"Morvex.ServiceHelper.Message", g_msgServiceHelper},
      {"Morvex.AddClient.Message", g_msgAddClient},
      {"Morvex.RemoveClients.Message", 0},
  };
  // The table of the fresh root was filled by the start-up registrations alone, in this order.
  std::ifstream file(std::filesystem::path(TestRoot()) / "sessions" / "window-messages");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(lines[i], table[i].name);
    const win::UINT number = win::RegisterWindowMessage(table[i].name);
    EXPECT_EQ(number, win::kFirstRegisteredMessage + i) << table[i].name;
    if (table[i].id != 0) {
      EXPECT_EQ(table[i].id, number) << table[i].name;
    }
  }
}

TEST(Globals, TheVersionIsTheNtFamilyAsTheSystemReportsIt) {
  win::OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(win::GetVersionExA(&info));
  EXPECT_TRUE(IsWinNT());
  EXPECT_FALSE(IsWin9x());
  EXPECT_GE(GetOsMajorVersion(), 6u);
  EXPECT_EQ(GetOsMajorVersion(), info.dwMajorVersion);
  EXPECT_EQ(GetOsMinorVersion(), info.dwMinorVersion);
}

}  // namespace
