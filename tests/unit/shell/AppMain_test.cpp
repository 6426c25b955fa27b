// The application main's own pieces: the ini switches, the instance lock, the screen saver on the
// virtual desktop, the installation mode's seam and the rule for ending Strovin.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "morvex/ProcessMode.h"
#include "shell/AppMain.h"
#include "shell/AppMainParts.h"
#include "shell/CommandLine.h"
#include "shell/vncProperties.h"
#include "morvex/vncServer.h"
#include "rfb/vncauth.h"
#include "win/core/LastError.h"
#include "win/display/Screen.h"
#include "win/display/SystemParameters.h"
#include "win/display/VirtualDesktop.h"
#include "win/sys/NamedMutex.h"
#include "win/sys/RegKey.h"

namespace {

// Points HALVEK_ROOT at a new empty directory for one scope. It must exist before the code under
// test looks for its files or settings, and tests that loop over cases with stored settings make a
// new one per round so that nothing carries over.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/halvek-appmain-XXXXXX";
    // mkdtemp fills in the X characters in the array itself and returns it, hence the local array
    // and not a literal.
    path_ = ::mkdtemp(tmpl);
    ::setenv("HALVEK_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    // The overload with an error code does not throw, which matters because an exception leaving a
    // destructor ends the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    ::unsetenv("HALVEK_ROOT");
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(AppMainIni, TheSettingsSectionGivesTheTwoSwitches) {
  struct Case {
    const char* text;  // null: no file
    bool noSave, noCaptureBlt;
  };
  // Section and key names match in either case, blanks round '=' and CRLF line ends are accepted,
  // and a number other than 0 switches on, -1 included.
  const Case cases[] = {
      {nullptr, false, false},
      {"[Settings]\nnosave=1\n", true, false},
      {"[settings]\r\nNoSave = 2\r\nDisableCaptureBlt=1\r\n", true, true},
      {"[Settings]\nnosave=0\nDisableCaptureBlt=0\n", false, false},
      {"[Settings]\nnosave=-1\n", true, false},
      {"[Settings]\nnosave=yes\n", false, false},  // not a number: 0
      {"[Other]\nnosave=1\n[Settings]\nDisableCaptureBlt=1\n", false, true},
      {"nosave=1\n", false, false},  // outside any section
      {"[Settings]\n; nosave=1\n", false, false},
  };
  TempRoot root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "no file");
    const std::string path = root.File("Orvane.ini");
    // All cases use one path, so the last case's file has to go first or the case without a file
    // would read it.
    std::filesystem::remove(path);
    if (c.text) std::ofstream(path, std::ios::binary) << c.text;
    const IniSwitches s = ReadIniSwitches(path);
    EXPECT_EQ(s.noSave, c.noSave);
    EXPECT_EQ(s.disableCaptureBlt, c.noCaptureBlt);
  }
}

// The second argument forces no-save although the switch itself is false, and the capture switch
// passes through unchanged. The second call also puts both process-wide settings back for later
// tests.
TEST(AppMainIni, LumaroModeIsAlwaysNoSave) {
  ApplyIniSwitches(IniSwitches{false, true}, true);
  EXPECT_TRUE(IsNoSaveMode());
  EXPECT_TRUE(IsCaptureBltDisabled());
  ApplyIniSwitches(IniSwitches{false, false}, false);
  EXPECT_FALSE(IsNoSaveMode());
  EXPECT_FALSE(IsCaptureBltDisabled());
}

// A named mutex exists as long as someone holds a handle to it. The test creates the same name
// itself at each stage: ERROR_ALREADY_EXISTS means the lock is still held, ERROR_SUCCESS that the
// last handle was gone.
TEST(AppMainInstanceLock, OnlyTheFirstInstanceHoldsTheMutex) {
  TempRoot root;
  ASSERT_TRUE(CreateInstanceLock());
  win::DWORD error = 0;
  {
    // Create still gives a handle when the name exists, and only error tells the difference. The
    // inner scope closes that handle, which would otherwise keep the name alive past
    // CloseInstanceLock.
    std::unique_ptr<win::NamedMutex> other = win::NamedMutex::Create(kInstanceMutexName, false, error);
    EXPECT_EQ(error, win::ERROR_ALREADY_EXISTS);
  }
  CloseInstanceLock();
  {
    std::unique_ptr<win::NamedMutex> other = win::NamedMutex::Create(kInstanceMutexName, false, error);
    EXPECT_EQ(error, win::ERROR_SUCCESS) << "the mutex outlived CloseInstanceLock";
    // While another holds it this process is not first, and keeps no handle of its own.
    EXPECT_FALSE(CreateInstanceLock());
  }
  // Succeeds only if the refused CreateInstanceLock above kept no handle, since the other holder
  // was closed with its scope.
  std::unique_ptr<win::NamedMutex> after = win::NamedMutex::Create(kInstanceMutexName, false, error);
  EXPECT_EQ(error, win::ERROR_SUCCESS) << "a later instance kept the mutex alive";
}

// Reads the setting back from the system and not from the code under test, so it shows what
// SuspendScreenSaver really changed.
bool SaverActive() {
  win::BOOL active = win::FALSE;
  EXPECT_TRUE(win::SystemParametersInfo(win::SPI_GETSCREENSAVEACTIVE, 0, &active, 0));
  return active != win::FALSE;
}

TEST(AppMainScreenSaver, OnlyALockingSaverIsSwitchedOffOnTheVirtualDesktop) {
  win::UseScreen(std::make_shared<win::VirtualDesktop>());
  struct Case {
    const char* secure;  // ScreenSaverIsSecure; null: no value
    bool service;
    bool switchedOff;
  };
  // The saver is switched off unless the process is a service or the value is "0"; a missing value
  // counts as a locking saver.
  for (const Case c : {Case{"1", false, true}, Case{"0", false, false}, Case{nullptr, false, true},
                       Case{"1", true, false}}) {
    SCOPED_TRACE(std::string(c.secure ? c.secure : "no value") + (c.service ? " service" : ""));
    TempRoot root;
    if (c.secure) {
      win::RegKey desktop;
      ASSERT_EQ(desktop.Create(win::HKEY_CURRENT_USER, "Control Panel\\Desktop"), win::ERROR_SUCCESS);
      ASSERT_EQ(desktop.SetString("ScreenSaverIsSecure", c.secure), win::ERROR_SUCCESS);
    }
    // A process-wide setting, so it is put back at the end of the round.
    SetServiceProcess(c.service);
    ASSERT_TRUE(SaverActive());
    EXPECT_EQ(SuspendScreenSaver(), c.switchedOff);
    EXPECT_EQ(SaverActive(), !c.switchedOff);
    // Called in the cases where nothing was suspended too: there it must leave the active saver as
    // it is.
    RestoreScreenSaver();
    EXPECT_TRUE(SaverActive());
    SetServiceProcess(false);
  }
  // An inactive saver is left alone.
  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETSCREENSAVEACTIVE, win::FALSE, nullptr, 0));
  // False tells that nothing was changed. The saver is then switched on by hand, because there is
  // nothing to restore.
  EXPECT_FALSE(SuspendScreenSaver());
  ASSERT_TRUE(win::SystemParametersInfo(win::SPI_SETSCREENSAVEACTIVE, win::TRUE, nullptr, 0));
  win::UseScreen(nullptr);
}

// Records the start modes it is asked for, so the test can check the calls, their number included.
class StartModeHost : public vncServerOnlyHost {
 public:
  void SetStartMode(int mode) override { modes.push_back(mode); }
  std::vector<int> modes;
};

// Without a password, or with an empty one, the installation must change nothing, even if the
// service was asked for. With one, service "1" asks for start mode 2, and "0" or no service option
// for mode 1.
TEST(AppMainInstallation, APasswordIsNeededForUnattendedAccess) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> options;
    const char* password;  // stored enciphered, null: nothing stored
    int startMode;         // 0: left as it is
  };
  const Case cases[] = {
      {{{"service", "1"}, {"password", "secret12"}}, "secret12", 2},
      {{{"password", "pw"}}, "pw", 1},
      {{{"service", "0"}, {"password", "longer password"}}, "longer password", 1},
      {{{"service", "1"}}, nullptr, 0},
      {{{"service", "1"}, {"password", ""}}, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password ? c.password : "no password");
    TempRoot root;
    {
      win::RegKey key;  // no listener in this test
      ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kSettingsKey), win::ERROR_SUCCESS);
      // Must be stored before Init reads the settings, so that the server opens no listening port.
      key.SetDword("IncomingConnections", 0);
    }
    vncServer server;
    StartModeHost host;
    server.SetHost(&host);
    vncProperties properties;
    properties.Init(&server);
    // Drops what Init may have asked for, leaving only the calls made by ApplyInstallation.
    host.modes.clear();
    const std::array<std::uint8_t, rfb::StoredPasswordSize> before = server.GetStoredPassword();
    OptionMap options;
    for (const auto& [k, v] : c.options) options.Set(k, v);
    ApplyInstallation(properties, &options);
    // Starts as the password the server had after Init, so the cases without a password check that
    // it was left alone.
    std::array<std::uint8_t, rfb::StoredPasswordSize> expected = before;
    if (c.password) rfb::EncryptStoredPassword(c.password, expected.data());
    EXPECT_EQ(server.GetStoredPassword(), expected);
    EXPECT_NE(server.GetStoredPassword(), (std::array<std::uint8_t, rfb::StoredPasswordSize>{}));
    EXPECT_EQ(host.modes, c.startMode ? std::vector<int>{c.startMode} : std::vector<int>{});
    EXPECT_EQ(server.TrayIconVisible(), c.password != nullptr);
    // Stored for the next start: host mode (no shortcut or service was made here) and the password.
    vncProperties next;
    // A second vncProperties reads the settings afresh, which shows that they were stored and not
    // just changed in the first object.
    next.Init(&server);
    EXPECT_EQ(next.Machine().startMode, c.password ? 3 : 0);
    if (c.password) {
      std::array<std::uint8_t, rfb::StoredPasswordSize> stored{};
      rfb::EncryptStoredPassword(c.password, stored.data());
      EXPECT_EQ(next.Machine().password, stored);
    }
    // host is declared after server and so destroyed before it. Without this the server would keep
    // a pointer to a destroyed host.
    server.SetHost(nullptr);
  }
  TempRoot root;
  vncServer server;
  vncProperties properties;
  // No option map at all: neither the tray icon nor the stored settings may change.
  ApplyInstallation(properties, nullptr);
  EXPECT_FALSE(server.TrayIconVisible());
  win::RegKey key;
  EXPECT_NE(key.Open(win::HKEY_LOCAL_MACHINE, kSettingsKey), win::ERROR_SUCCESS) << "nothing stored";
}

TEST(AppMainShutDown, OnlyTheInstanceThatStartedStrovinTellsItToQuit) {
  // Goes through all eight combinations, one bit for each condition. Only bits 3, gateway and
  // started without a partner, gives true.
  for (int bits = 0; bits < 8; ++bits) {
    const bool gateway = bits & 1, started = bits & 2, partner = bits & 4;
    SCOPED_TRACE(bits);
    EXPECT_EQ(ShouldTellStrovinToQuit(gateway, started, partner), gateway && started && !partner);
  }
}

}  // namespace
