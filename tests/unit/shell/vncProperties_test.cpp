// The settings against the registry of a temporary root (the user's tree, the machine's, the
// protected key) and their effect on a real server: its listener and the password it asks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvex/ProcessMode.h"
#include "morvex/UserDesktop.h"
#include "shell/SecurePassword.h"
#include "shell/vncProperties.h"
#include "morvex/vncClientThread.h"
#include "morvex/vncServer.h"
#include "morvex/vsocket.h"
#include "rfb/handshakeConstants.h"
#include "rfb/vncauth.h"
#include "tests/unit/win/sys/SysTestSupport.h"
#include "tests/unit/win/sys/TestUser.h"
#include "win/sys/RegKey.h"
#include "win/sys/Sessions.h"
#include "win/sys/SysFiles.h"
#include "tests/support/ListenAddress.h"
#include "tests/support/VncAuthHandshake.h"

namespace {

using systest::TempRoot;
using Bytes = std::vector<std::uint8_t>;

// Key that should hold nothing but the enciphered password. The tests read it separately from
// kSettingsKey, so a password left in the ordinary settings key shows up as a difference.
constexpr char kSecure[] = "Software\\Orvane\\Secure";

// One registry value exactly as stored. Equality covers the type as well as the bytes, so a
// REG_BINARY of four zero bytes is not equal to Num(0).
struct Value {
  win::DWORD type = 0;
  Bytes data;
  bool operator==(const Value&) const = default;
};

// Lowest byte first, the order of a REG_DWORD: 100 gives {100, 0, 0, 0}, and 256 gives {0, 1, 0,
// 0}.
Bytes Dw(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Value Num(std::uint32_t v) { return {win::REG_DWORD, Dw(v)}; }
Value Sz(const std::string& text) { return {win::REG_SZ, Bytes(text.begin(), text.end())}; }  // no terminator
// Registry form of a password, a byte vector to put in a Value. Comparing it with stored data
// relies on the same text giving the same bytes each time.
Bytes Enciphered(const char* text) {
  Bytes b(rfb::StoredPasswordSize);
  rfb::EncryptStoredPassword(text, b.data());
  return b;
}
// The same bytes as Enciphered, but as a fixed array that can be compared directly with
// Machine().password.
std::array<std::uint8_t, rfb::StoredPasswordSize> Stored(const char* text) {
  std::array<std::uint8_t, rfb::StoredPasswordSize> a{};
  rfb::EncryptStoredPassword(text, a.data());
  return a;
}

// Reads a whole key into a map, so that comparing maps also catches values that should not be
// there. A key that cannot be opened gives an empty map, just like a key without values; KeyExists
// tells the two apart.
std::map<std::string, Value> AllValues(win::HKEY root, const char* path) {
  std::map<std::string, Value> values;
  win::RegKey key;
  if (key.Open(root, path, win::KEY_READ) != win::ERROR_SUCCESS) return values;
  for (win::DWORD i = 0; i < 200; ++i) {
    char name[256];
    // RegEnumValue takes the buffer sizes in nameLen and dataLen and replaces them with the
    // lengths it found, so both must be set again for each index.
    win::DWORD nameLen = sizeof name, type = 0;
    Bytes data(2048);
    win::DWORD dataLen = static_cast<win::DWORD>(data.size());
    // The end of the list is reported as an error too, so whatever is not success ends the loop.
    // 200 is only an upper bound on the rounds.
    if (win::RegEnumValue(key.Get(), i, name, &nameLen, &type, data.data(), &dataLen) != win::ERROR_SUCCESS) break;
    data.resize(dataLen);
    values[std::string(name, nameLen)] = {type, data};
  }
  return values;
}

// Stores a value, creating the key if needed. A failed ASSERT leaves only this helper: the test is
// marked as failed but its remaining lines still run.
void Put(win::HKEY root, const char* path, const char* name, const Value& value) {
  win::RegKey key;
  ASSERT_EQ(key.Create(root, path), win::ERROR_SUCCESS);
  ASSERT_EQ(win::RegSetValueEx(key.Get(), name, value.type, value.data.data(),
                               static_cast<win::DWORD>(value.data.size())),
            win::ERROR_SUCCESS);
}

bool KeyExists(win::HKEY root, const char* path) {
  win::RegKey key;
  return key.Open(root, path, win::KEY_READ) == win::ERROR_SUCCESS;
}

// The defaults of every stored value, each with its type.
const std::map<std::string, Value>& DefaultUserValues() {
  // Built once and shared by reference. A test that expects something slightly different copies
  // the map first and changes the copy.
  static const std::map<std::string, Value> values = {
      {"ConnectionMode", Num(0)},
      {"UseGate", Num(1)},
      {"UserIdentity", Sz("")},
      {"ConnectionLogging", Num(1)},
      {"RemoteControlQuality", Num(0)},
      {"RemoteControlCompression", Num(2)},
      {"RemoteControlColors", Num(0)},
      {"RemoteControlServerScale", Num(1)},
      {"RemoteControlViewOnly", Num(0)},
      {"RemoteControlWallpaper", Num(0)},
      {"RemoteControlDisableInput", Num(0)},
      {"RemoteControlBlackScreen", Num(0)},
      {"RemoteControlScaling", Num(1)},
      {"RemoteControlAutoscaling", Num(1)},
      {"RemoteControlScaleBy", Num(100)},
      {"RemoteControlShowRemoteCursor", Num(1)},
      {"PresentationQuality", Num(0)},
      {"PresentationCompression", Num(2)},
      {"PresentationColors", Num(0)},
      {"PresentationServerScale", Num(1)},
      {"PresentationSingleWindow", Num(0)},
      {"PresentationSWName", Sz("")},
      {"InvitationSubject", Sz("")},
      {"InvitationText", Sz("")},
  };
  return values;
}

const std::map<std::string, Value>& DefaultMachineValues() {
  // No Password here, because a normal start keeps it in kSecure. The test that has to fall back
  // to the user's tree adds it to its own expectation.
  static const std::map<std::string, Value> values = {
      {"Logging", Num(0)},
      {"AllowProperties", Num(0)},
      {"IncomingConnections", Num(1)},
      {"LocalInputsDisabled", Num(1)},
      {"InputsEnabled", Num(1)},
      {"FileTransferEnabled", Num(1)},
      {"HalvekFTSinPregunta", Num(1)},
      {"LockSetting", Num(0)},
      {"ConnectPriority", Num(0)},
      {"VNC_Compat", Num(0)},
      {"AllowShutdown", Num(1)},
      {"UseHostMode", Num(0)},
      {"Version", Sz("2.43b")},
  };
  return values;
}

// The settings of a registry-only start (no server).
class Settings : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one begins with its own root. Tests
  // that loop over cases create a further TempRoot per round, to keep the values of one case out
  // of the next.
  TempRoot root;
};

// Init on an empty registry must load the defaults and also write them back. Whole maps are
// compared, so an extra, missing or differently typed value fails just as a wrong number does.
TEST_F(Settings, TheFirstStartWritesTheFullDefaultSet) {
  vncProperties properties;
  // With no server, the settings are loaded and stored but there is nothing to apply them to.
  properties.Init(nullptr);
  EXPECT_EQ(properties.MachineRoot(), win::HKEY_LOCAL_MACHINE);
  // The machine settings in the machine's tree, the password only in the protected key.
  EXPECT_EQ(AllValues(win::HKEY_LOCAL_MACHINE, kSettingsKey), DefaultMachineValues());
  // An empty password is still written, as the enciphered form of the empty text and not as a
  // value without data.
  const std::map<std::string, Value> secure = {{"Password", {win::REG_BINARY, Enciphered("")}}};
  EXPECT_EQ(AllValues(win::HKEY_LOCAL_MACHINE, kSecure), secure);
  EXPECT_EQ(AllValues(win::HKEY_CURRENT_USER, kSettingsKey), DefaultUserValues());

  // A second start reads back what the first wrote and writes the same.
  vncProperties again;
  again.Init(nullptr);
  EXPECT_EQ(AllValues(win::HKEY_LOCAL_MACHINE, kSettingsKey), DefaultMachineValues());
  EXPECT_EQ(AllValues(win::HKEY_CURRENT_USER, kSettingsKey), DefaultUserValues());
  EXPECT_EQ(again.Machine().password, Stored(""));
  EXPECT_EQ(again.Machine().startMode, 0);
}

// Each case stores one value, loads, and asks its check whether the setting was taken or kept its
// default. Accepted values stand beside the rejected ones, so a loader that ignored everything
// would fail as well.
TEST_F(Settings, ValuesOfTheWrongTypeOrSizeKeepTheirDefaults) {
  struct Case {
    win::HKEY root;
    const char* name;
    Value stored;
    // Gets the loaded settings and returns true if they are as the case expects.
    std::function<bool(const vncProperties&)> check;
  };
  // 60 characters, longer than the field: the identity must come back as the first 49. The check
  // of that case refers to this string, so it has to outlive the table.
  const std::string longName(60, 'n');
  // Rejected values differ from the default, otherwise a wrongly accepted one would go unnoticed:
  // IncomingConnections defaults to 1 and is stored as a binary 0. The nine password bytes are
  // refused whole, not cut to eight, which leaves the empty password.
  const Case cases[] = {
      // Numbers: only a 4-byte REG_DWORD counts.
      {win::HKEY_LOCAL_MACHINE, "IncomingConnections", {win::REG_BINARY, Dw(0)},
       [](auto& p) { return p.Machine().incomingConnections; }},
      {win::HKEY_LOCAL_MACHINE, "LockSetting", {win::REG_DWORD, {2, 0}},
       [](auto& p) { return p.Machine().lockSetting == 0; }},
      {win::HKEY_LOCAL_MACHINE, "LockSetting", {win::REG_QWORD, {2, 0, 0, 0, 0, 0, 0, 0}},
       [](auto& p) { return p.Machine().lockSetting == 0; }},
      {win::HKEY_LOCAL_MACHINE, "LockSetting", Num(2), [](auto& p) { return p.Machine().lockSetting == 2; }},
      {win::HKEY_CURRENT_USER, "RemoteControlScaleBy", Sz("50"),
       [](auto& p) { return p.User().remoteControlScaleBy == 100; }},
      {win::HKEY_CURRENT_USER, "RemoteControlScaleBy", Num(50),
       [](auto& p) { return p.User().remoteControlScaleBy == 50; }},
      {win::HKEY_CURRENT_USER, "UseGate", {win::REG_SZ, Dw(0)}, [](auto& p) { return p.User().useGate; }},
      // Texts: REG_SZ only, cut to their field.
      {win::HKEY_CURRENT_USER, "UserIdentity", {win::REG_BINARY, {'a', 'b'}},
       [](auto& p) { return p.User().userIdentity.empty(); }},
      {win::HKEY_CURRENT_USER, "PresentationSWName", {win::REG_EXPAND_SZ, {'a', 'b', 0}},
       [](auto& p) { return p.User().presentationSWName.empty(); }},
      {win::HKEY_CURRENT_USER, "UserIdentity", Sz(longName),
       [&](auto& p) { return p.User().userIdentity == longName.substr(0, 49); }},
      {win::HKEY_CURRENT_USER, "UserIdentity", {win::REG_SZ, {'A', 'n', 'a', 0, 'x'}},
       [](auto& p) { return p.User().userIdentity == "Ana"; }},
      // The password: any type, at most 8 bytes.
      {win::HKEY_CURRENT_USER, "Password", {win::REG_BINARY, Bytes(9, 0x41)},
       [](auto& p) { return p.Machine().password == Stored(""); }},
      {win::HKEY_CURRENT_USER, "Password", {win::REG_SZ, Enciphered("typed")},
       [](auto& p) { return p.Machine().password == Stored("typed"); }},
  };
  for (const Case& c : cases) {
    // Several cases share a name, so the type is added to tell which one failed.
    SCOPED_TRACE(c.name + std::string(" type ") + std::to_string(c.stored.type));
    TempRoot fresh;
    // The value has to be there before Init, which does the reading.
    Put(c.root, kSettingsKey, c.name, c.stored);
    vncProperties properties;
    properties.Init(nullptr);
    EXPECT_TRUE(c.check(properties));
  }
}

// LockSetting and Password are stored in both trees with different contents, so the result shows
// which one was used: lock setting 2 and "machine" come from the machine's side, not 1 and "user"
// from the user's.
TEST_F(Settings, TheMachinesTreeWinsAndUserSettingsComeOnlyFromTheUsersTree) {
  Put(win::HKEY_CURRENT_USER, kSettingsKey, "LockSetting", Num(1));
  Put(win::HKEY_CURRENT_USER, kSettingsKey, "VNC_Compat", Num(1));  // only here: taken
  Put(win::HKEY_CURRENT_USER, kSettingsKey, "Password", {win::REG_BINARY, Enciphered("user")});
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "LockSetting", Num(2));
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "ConnectionMode", Num(3));  // a user setting: not read here
  Put(win::HKEY_LOCAL_MACHINE, kSecure, "Password", {win::REG_BINARY, Enciphered("machine")});
  vncProperties properties;
  properties.Init(nullptr);
  EXPECT_EQ(properties.Machine().lockSetting, 2);
  EXPECT_TRUE(properties.Machine().vncCompat);
  EXPECT_EQ(properties.Machine().password, Stored("machine"));
  // The 3 in the machine's tree is ignored and the user's tree has no value, so the default 0
  // remains.
  EXPECT_EQ(properties.User().connectionMode, 0);
}

TEST_F(Settings, ThePasswordMovesIntoTheProtectedKeyThatOnlyRootOpens) {
  // Placed in the ordinary settings key, from where Init has to take it over, store it in the
  // protected key and remove it here.
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "Password", {win::REG_BINARY, Enciphered("old")});
  vncProperties properties;
  properties.Init(nullptr);
  EXPECT_EQ(properties.Machine().password, Stored("old"));
  EXPECT_EQ(AllValues(win::HKEY_LOCAL_MACHINE, kSecure).at("Password").data, Enciphered("old"));
  EXPECT_EQ(AllValues(win::HKEY_LOCAL_MACHINE, kSettingsKey).count("Password"), 0u);

  // Another account cannot read it, not even through the settings key.
  systest::TestUser user;
  // Skipping only at this point lets the checks of the move run even without root.
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user";
  std::promise<std::pair<win::LONG, bool>> seen;
  // On Linux setfsuid changes the calling thread only. A thread of its own takes the other
  // account's identity for file access while the test's thread stays root.
  std::thread other([&] {
    setfsuid(user.Uid());
    win::RegKey key;
    const win::LONG opened = key.Open(win::HKEY_LOCAL_MACHINE, kSecure, win::KEY_READ);
    std::uint8_t password[rfb::StoredPasswordSize] = {};
    const bool read = ReadSecurePassword(password);
    // Back to root before the thread ends, once both attempts have been made as the other user.
    setfsuid(0);
    seen.set_value({opened, read});
  });
  other.join();
  // The thread has been joined, so the result is already there and get() does not wait.
  const auto [opened, read] = seen.get_future().get();
  // Denied, not missing: the key exists, as the checks above have shown, and it is the access that
  // fails.
  EXPECT_EQ(opened, win::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(read);
}

TEST_F(Settings, WithoutWriteAccessToTheMachinesTreeTheMachineSettingsGoToTheUsersTree) {
  systest::TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user";
  Put(win::HKEY_CURRENT_USER, kSettingsKey, "Who", Sz("root"));  // the registry's shared folders
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "LockSetting", Num(2));
  // Taken before the other user's start, to show at the end that this start changed nothing in the
  // machine's tree.
  const auto machineBefore = AllValues(win::HKEY_LOCAL_MACHINE, kSettingsKey);
  std::map<std::string, Value> usersTree;
  win::HKEY usedRoot = nullptr;
  int lockSetting = -1;
  // Runs the whole start under the other account. The results are copied out because the settings
  // object ends with the thread, and they are checked after the join.
  std::thread other([&] {
    setfsuid(user.Uid());
    vncProperties properties;
    properties.Init(nullptr);
    usedRoot = properties.MachineRoot();
    lockSetting = properties.Machine().lockSetting;
    // Must be read before the return to root: the current user's tree is that of the identity the
    // thread has at that moment.
    usersTree = AllValues(win::HKEY_CURRENT_USER, kSettingsKey);
    setfsuid(0);
  });
  other.join();
  EXPECT_EQ(usedRoot, win::HKEY_CURRENT_USER);
  EXPECT_EQ(lockSetting, 2) << "the machine's tree is still read";
  auto expected = DefaultUserValues();
  // The tree must hold both sets together: the user defaults, the machine defaults, the lock
  // setting 2 read from the machine's tree, and the password, which this user cannot put into the
  // protected key.
  for (const auto& [name, value] : DefaultMachineValues()) expected[name] = value;
  expected["LockSetting"] = Num(2);
  expected["Password"] = {win::REG_BINARY, Enciphered("")};
  EXPECT_EQ(usersTree, expected);
  EXPECT_EQ(AllValues(win::HKEY_LOCAL_MACHINE, kSettingsKey), machineBefore);
}

TEST_F(Settings, TheOldGatewayValueGivesTheDefaultAndIsDeleted) {
  struct Case {
    std::optional<int> useGate, oldValue;
    bool expected;
  };
  // The old value counts only while UseGate is missing: old 0 gives false, old 1 gives true. A
  // stored UseGate wins over a contrary old value, and with neither the default is true.
  const Case cases[] = {{std::nullopt, 0, false}, {std::nullopt, 1, true}, {1, 0, true}, {0, 1, false},
                        {std::nullopt, std::nullopt, true}};
  for (const Case& c : cases) {
    TempRoot fresh;
    // Gives each case its own number, with -1 for a missing value: UseGate 1 with old 0 is 10,
    // both missing is -11.
    SCOPED_TRACE(c.useGate.value_or(-1) * 10 + c.oldValue.value_or(-1));
    if (c.useGate) Put(win::HKEY_CURRENT_USER, kSettingsKey, "UseGate", Num(*c.useGate));
    if (c.oldValue) Put(win::HKEY_CURRENT_USER, kSettingsKey, "UseQuorvel", Num(*c.oldValue));
    vncProperties properties;
    properties.Init(nullptr);
    EXPECT_EQ(properties.User().useGate, c.expected);
    const auto values = AllValues(win::HKEY_CURRENT_USER, kSettingsKey);
    // Gone in all cases, also where UseGate won and the old value had no effect.
    EXPECT_EQ(values.count("UseQuorvel"), 0u);
    EXPECT_EQ(values.at("UseGate"), Num(c.expected));
  }
}

TEST_F(Settings, FileTransferTwoMeansConfirmationOnlyWithItsMark) {
  struct Case {
    int stored;
    std::optional<int> mark;
    int expected;
  };
  // A stored 2 stays 2 only when the mark is 1; with the mark missing or 0 it becomes 1. The 0
  // shows that other numbers are left alone without a mark.
  for (const Case& c : {Case{2, std::nullopt, 1}, Case{2, 0, 1}, Case{2, 1, 2}, Case{0, std::nullopt, 0}}) {
    TempRoot fresh;
    SCOPED_TRACE(c.stored * 10 + c.mark.value_or(-1));
    Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "FileTransferEnabled", Num(c.stored));
    if (c.mark) Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "HalvekFTSinPregunta", Num(*c.mark));
    vncProperties properties;
    properties.Init(nullptr);
    EXPECT_EQ(properties.Machine().fileTransferEnabled, c.expected);
    const auto values = AllValues(win::HKEY_LOCAL_MACHINE, kSettingsKey);
    EXPECT_EQ(values.at("FileTransferEnabled"), Num(c.expected));
    // The mark is written whatever was found, so a 2 stored after this start is kept by the next
    // one, as in the third case.
    EXPECT_EQ(values.at("HalvekFTSinPregunta"), Num(1));
  }
}

std::string E(int n) {  // n times "é", two bytes each
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xc3\xa9";
  return out;
}

TEST(SettingsInvitation, OldNamesLinksAndLineBreaksAsLoaded) {
  struct Case {
    std::string subject, body, wantSubject, wantBody;
  };
  // A "$$link$$" in the body empties subject and body. A %0D%0A pair is kept, while a lone %0A is
  // dropped. The limits of 128 and 512 apply to decoded characters: after 511 letters the carriage
  // return is number 512, so "%0D" remains and the rest is cut. E(140) is 280 bytes and keeps 128
  // characters, 256 bytes.
  const Case cases[] = {
      {"Join Fennik Remote", "Use FennikRemote and FennikVoradur", "Join Halvek Remote",
       "Use Halvek Remote and HalvekVoradur"},
      {"Hello", "Click $$link$$ now", "", ""},
      {"S", "one%0D%0Atwo%0Athree", "S", "one%0D%0Atwothree"},
      {std::string(140, 's'), std::string(600, 'b'), std::string(128, 's'), std::string(512, 'b')},
      {"S", std::string(511, 'b') + "%0D%0Ac", "S", std::string(511, 'b') + "%0D"},
      {E(140), E(600), E(128), E(512)},  // characters, not bytes
  };
  // A copy, because the function changes both strings in place and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    NormaliseLoadedInvitation(c.subject, c.body);
    EXPECT_EQ(c.subject, c.wantSubject);
    EXPECT_EQ(c.body, c.wantBody);
  }
}

TEST_F(Settings, TheInvitationIsReadCutAndStoredEncoded) {
  Put(win::HKEY_CURRENT_USER, kSettingsKey, "InvitationSubject", Sz(std::string(200, 's')));
  Put(win::HKEY_CURRENT_USER, kSettingsKey, "InvitationText", Sz("a%0D%0Ab"));
  vncProperties properties;
  properties.Init(nullptr);
  // Reading cuts the subject to 127 characters, one below the 128 that NormaliseLoadedInvitation
  // allows, so here it is the read that sets the length.
  EXPECT_EQ(properties.User().invitationSubject, std::string(127, 's'));
  const auto values = AllValues(win::HKEY_CURRENT_USER, kSettingsKey);
  EXPECT_EQ(values.at("InvitationText"), Sz("a%0D%0Ab"));
  EXPECT_EQ(values.at("InvitationSubject"), Sz(std::string(127, 's')));
}

TEST_F(Settings, NoSaveModeWritesOnlyTheLanguageAndLogsNoConnections) {
  Put(win::HKEY_CURRENT_USER, kSettingsKey, "ConnectionLogging", Num(1));
  Put(win::HKEY_CURRENT_USER, kSettingsKey, "LockSetting", Num(1));
  const auto userBefore = AllValues(win::HKEY_CURRENT_USER, kSettingsKey);
  // Set before the object is constructed, as the mode also changes the defaults: ConnectionLogging
  // comes out false although 1 is stored. It applies to the whole process and has to be switched
  // off again below.
  SetNoSaveMode(true);
  vncProperties properties;
  properties.Init(nullptr);
  EXPECT_FALSE(properties.User().connectionLogging);
  EXPECT_EQ(properties.Machine().lockSetting, 1) << "read as usual";
  // A real change followed by an explicit Save, so the unchanged trees show that writing is
  // suppressed and not merely that there was nothing to write.
  properties.EditMachine().lockSetting = 2;
  properties.Save();
  // The key itself must be absent; an empty map from AllValues would not show whether it had been
  // created.
  EXPECT_FALSE(KeyExists(win::HKEY_LOCAL_MACHINE, kSettingsKey));
  EXPECT_EQ(AllValues(win::HKEY_CURRENT_USER, kSettingsKey), userBefore);
  // The language is the exception: it is written and reports success, and the comparison below
  // allows that one value to be added and no other change.
  EXPECT_TRUE(properties.SaveLanguage("es"));
  auto expected = userBefore;
  expected["Language"] = Sz("es");
  EXPECT_EQ(AllValues(win::HKEY_CURRENT_USER, kSettingsKey), expected);
  EXPECT_FALSE(KeyExists(win::HKEY_LOCAL_MACHINE, kSettingsKey));
  // Reached even after a failed check, since the checks above are EXPECTs, so the mode does not
  // carry over into later tests.
  SetNoSaveMode(false);

  vncProperties fresh;  // the defaults outside no-save mode
  EXPECT_TRUE(fresh.User().connectionLogging);
}

// Stored values that differ from the defaults, 2 against 0 and 50 against 100, must be neither
// used nor changed. The child cannot pass its assertions to the parent, so it combines them into
// one result and reports it as exit code 0 or 1.
TEST(SettingsLumaro, LumaroModeKeepsTheDefaultsAndWritesNothing) {
  // This style starts the test program anew for the child instead of only forking, so the child
  // does not inherit threads or state from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The mode cannot be left again: a child process of its own.
  EXPECT_EXIT(
      {
        TempRoot root;
        Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "LockSetting", Num(2));
        Put(win::HKEY_CURRENT_USER, kSettingsKey, "RemoteControlScaleBy", Num(50));
        const auto machineBefore = AllValues(win::HKEY_LOCAL_MACHINE, kSettingsKey);
        const auto userBefore = AllValues(win::HKEY_CURRENT_USER, kSettingsKey);
        EnterLumaroMode({"explained", "title", "", false});
        SetNoSaveMode(true);  // as the application main sets it in Lumaro mode
        vncProperties properties;
        properties.Init(nullptr);
        const bool ok = properties.Machine().lockSetting == 0 && properties.User().remoteControlScaleBy == 100 &&
                        !properties.User().connectionLogging &&
                        AllValues(win::HKEY_LOCAL_MACHINE, kSettingsKey) == machineBefore &&
                        AllValues(win::HKEY_CURRENT_USER, kSettingsKey) == userBefore;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- The effects on a real server.

using testsupport::ListenAddress;

// Tries a loopback connection and closes the socket again. Whatever makes connect fail counts as
// refused, not only the error of that name.
bool Refused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0;
  ::close(fd);
  return refused;
}

// A free port to start the search from.
int FreePortBase() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 from the initialisation, which makes bind choose a free one; getsockname then
  // tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The socket is closed by now, so nothing reserves this port. That is why the tests expect the
  // server's port to be at or above the base and not equal to it.
  return ntohs(a.sin_port);
}

// Plays the system's side of the start mode. A test sets what the system reports in systemMode;
// what the server asks for is only recorded and does not change systemMode, so the two can be
// compared.
class StartModeHost : public vncServerOnlyHost {
 public:
  int StartMode() override { return systemMode; }
  void SetStartMode(int mode) override { modes.push_back(mode); }
  void ShowTrayIcon(bool on) override { icon.push_back(on); }
  int systemMode = 0;
  std::vector<int> modes;
  std::vector<bool> icon;
};

// Notes each call by name in the order it arrives, so a test compares the whole sequence and also
// notices calls that should not have been made.
class RecordingHost : public vncSettingsOnlyHost {
 public:
  void SendHostMode() override { calls.push_back("SendHostMode"); }
  void EnableGateway() override { calls.push_back("EnableGateway"); }
  void DisableGateway() override { calls.push_back("DisableGateway"); }
  void UpdatePasswordField() override { calls.push_back("UpdatePasswordField"); }
  std::vector<std::string> calls;
};

// Prepares a server but does not start it: each test first stores its values and then calls Init,
// which loads them, applies them and opens the listener if they allow it.
class SettingsOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    vncClientThread::Install(server);
    server.SetHost(&host);
    base = FreePortBase();
    // The search for a port starts at a base picked for this test, which keeps the test from
    // depending on a fixed port being free.
    server.SetAutoPortBase(base);
    server.SetAutoPort(true);
    // Has to come before Init, whose calls to this host are what the tests examine.
    properties.SetHost(&seams);
  }
  void TearDown() override {
    server.SetListening(false);
    // Members are destroyed in reverse order, so host goes before server. The server must give up
    // its pointer while host still exists.
    server.SetHost(nullptr);
  }

  // The order of the members matters: the root and the socket start-up come first, so they exist
  // before the server and the settings and outlive both.
  TempRoot root;
  const SocketsInit sockets;
  vncServer server;
  StartModeHost host;
  RecordingHost seams;
  vncProperties properties;
  int base = 0;
};

TEST_F(SettingsOnServer, TheDefaultsListenOnLoopbackOnlyAndAskTheSessionPassword) {
  properties.Init(&server);
  ASSERT_TRUE(server.IsListening());
  const int port = server.ListeningPort();
  EXPECT_GE(port, base);
  // The address is the four bytes 7F 00 00 01 written as one little-endian number, hence the
  // reversed look.
  EXPECT_EQ(ListenAddress(port), "0100007F");  // 127.0.0.1
  EXPECT_EQ(testsupport::VncAuthHandshake(port, server.SessionPassword()), testsupport::Admission::kAccepted);
  EXPECT_EQ(testsupport::VncAuthHandshake(port, "wrong1"), testsupport::Admission::kWrongPassword);
  EXPECT_FALSE(server.TrayIconVisible());
  EXPECT_EQ(host.modes, std::vector<int>{0});
  // UseGate defaults to 1, so the gateway is enabled. SendHostMode is missing, as the start mode
  // is 0.
  EXPECT_EQ(seams.calls, (std::vector<std::string>{"EnableGateway", "UpdatePasswordField"}));
}

TEST_F(SettingsOnServer, CompatibilityListensOnEveryAddressAndNoIncomingConnectionsCloseTheListener) {
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "VNC_Compat", Num(1));
  properties.Init(&server);
  ASSERT_TRUE(server.IsListening());
  const int port = server.ListeningPort();
  EXPECT_EQ(ListenAddress(port), "00000000");

  // Back to loopback only: the listener is opened again.
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "VNC_Compat", Num(0));
  // Reads the registry again and applies the result to the server given to Init, without a new
  // start.
  properties.Load();
  ASSERT_TRUE(server.IsListening());
  // The port is asked for again instead of reusing the earlier one, because a newly opened
  // listener need not have the same port.
  EXPECT_EQ(ListenAddress(server.ListeningPort()), "0100007F");

  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "IncomingConnections", Num(0));
  // Kept before the reload, since afterwards there is no listener to ask.
  const int last = server.ListeningPort();
  properties.Load();
  EXPECT_FALSE(server.IsListening());
  // No socket listens on the old port at all, and the connection attempt below confirms it from
  // the client's side.
  EXPECT_EQ(ListenAddress(last), std::nullopt);
  EXPECT_TRUE(Refused(last));
}

TEST_F(SettingsOnServer, HostModeAsksTheFixedPassword) {
  // With a password stored, this flag makes the start mode 3: the tray icon shows, the host mode
  // is sent first, and clients need the fixed password.
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "UseHostMode", Num(1));
  Put(win::HKEY_LOCAL_MACHINE, kSecure, "Password", {win::REG_BINARY, Enciphered("fixed12")});
  properties.Init(&server);
  EXPECT_EQ(properties.Machine().startMode, 3);
  EXPECT_TRUE(server.TrayIconVisible());
  EXPECT_EQ(host.modes, std::vector<int>{3});
  EXPECT_EQ(seams.calls,
            (std::vector<std::string>{"SendHostMode", "EnableGateway", "UpdatePasswordField"}));
  const int port = server.ListeningPort();
  EXPECT_EQ(testsupport::VncAuthHandshake(port, "fixed12"), testsupport::Admission::kAccepted);
  // The session password, accepted under the defaults, no longer admits anyone here.
  EXPECT_EQ(testsupport::VncAuthHandshake(port, server.SessionPassword()), testsupport::Admission::kWrongPassword);
}

// A first start, with nothing stored: the start mode is the system's, so an existing start-up
// entry or service is kept and not taken away by the first Apply.
TEST_F(SettingsOnServer, AFirstStartKeepsTheSystemsStartMode) {
  for (const int systemMode : {0, 1, 2}) {
    SCOPED_TRACE(systemMode);
    TempRoot fresh;
    host.systemMode = systemMode;
    // The host belongs to the fixture and lives through all rounds, so the modes of the previous
    // round have to be cleared for the exact comparison below.
    host.modes.clear();
    // A new settings object per round, as the fixture's would bring along what an earlier round
    // loaded. It has no settings host, so only the server's side is checked.
    vncProperties loaded;
    loaded.Init(&server);
    EXPECT_EQ(loaded.Machine().startMode, systemMode);
    EXPECT_EQ(host.modes, std::vector<int>{systemMode});
  }
}

TEST_F(SettingsOnServer, AnEmptyPasswordKeepsTheStartModeAndAdmitsNobody) {
  struct Case {
    int systemMode;  // 2 service installed, 1 start-up shortcut, 0 neither
    int storedHostMode;
    int expected;
  };
  // Host mode is stored with an empty password. An installed service (2) or a shortcut (1) keeps
  // its mode, and only with neither does the stored flag lead to 3.
  for (const Case& c : {Case{2, 1, 2}, Case{1, 1, 1}, Case{0, 1, 3}}) {
    SCOPED_TRACE(c.systemMode);
    TempRoot fresh;
    host.systemMode = c.systemMode;
    host.modes.clear();
    Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "UseHostMode", Num(c.storedHostMode));
    Put(win::HKEY_LOCAL_MACHINE, kSecure, "Password", {win::REG_BINARY, Enciphered("")});
    vncProperties loaded;
    loaded.Init(&server);
    EXPECT_EQ(loaded.Machine().startMode, c.expected);
    // The service or shortcut is kept: the server is never told to take it away.
    EXPECT_EQ(host.modes, std::vector<int>{c.expected});
    // The stored flag survives the start, although the mode in use may be 1 or 2.
    EXPECT_EQ(AllValues(win::HKEY_LOCAL_MACHINE, kSettingsKey).at("UseHostMode"), Num(1));
    ASSERT_TRUE(server.IsListening());
    // Neither the session password nor an empty one gets in. The result differs from
    // kWrongPassword: the server turns the client away for lack of a password of its own.
    EXPECT_EQ(testsupport::VncAuthHandshake(server.ListeningPort(), server.SessionPassword()), testsupport::Admission::kRefusedWithoutPassword);
    EXPECT_EQ(testsupport::VncAuthHandshake(server.ListeningPort(), ""), testsupport::Admission::kRefusedWithoutPassword);
  }
}

// Each stored number is the opposite of, or at least different from, its default, so a setting
// that never reached the server is not hidden by a default that happens to match.
TEST_F(SettingsOnServer, ApplyGivesTheServerEachValue) {
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "InputsEnabled", Num(0));
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "LocalInputsDisabled", Num(0));
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "FileTransferEnabled", Num(0));
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "LockSetting", Num(2));
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "ConnectPriority", Num(1));
  Put(win::HKEY_LOCAL_MACHINE, kSettingsKey, "IncomingConnections", Num(0));
  Put(win::HKEY_CURRENT_USER, kSettingsKey, "ConnectionLogging", Num(0));
  Put(win::HKEY_CURRENT_USER, kSettingsKey, "UseGate", Num(0));
  properties.Init(&server);
  EXPECT_FALSE(server.InputsEnabled());
  EXPECT_FALSE(server.PartnerMayBlockInput());
  EXPECT_EQ(server.FileTransferMode(), 0);
  EXPECT_EQ(server.LockSetting(), 2);
  EXPECT_EQ(server.ConnectPriority(), 1);
  EXPECT_FALSE(server.ConnectionLog());
  EXPECT_FALSE(server.UseGateway());
  // The gateway and the password field are still handled when incoming connections are off.
  EXPECT_EQ(seams.calls, (std::vector<std::string>{"DisableGateway", "UpdatePasswordField"}));
}

// As the service, the user settings belong to the logged-on user; with nobody logged on they are
// neither read nor written.
TEST(SettingsAsService, UserSettingsGoToTheLoggedOnUsersTree) {
  systest::TestUser user;
  if (!user.Ok()) GTEST_SKIP() << "needs root to make a test user";
  for (const bool loggedOn : {true, false}) {
    SCOPED_TRACE(loggedOn);
    TempRoot root;
    win::SessionTable table;
    table.console = 1;
    // One session on the console, either active with the test user's name or inactive without one.
    // It has to be written before the service's start, which looks up the logged-on user.
    table.sessions = {{1, loggedOn, user.Uid(), loggedOn ? user.Name() : ""}};
    ASSERT_EQ(win::WriteSessionTable(table), 0u);
    // Root's own tree exists first, as do the registry's shared folders.
    Put(win::HKEY_CURRENT_USER, kSettingsKey, "Who", Sz("root"));
    // Applies to the whole process, so it is set only after the ASSERT above, which could leave
    // the test early, and taken back once the thread has ended.
    SetServiceProcess(true);
    std::map<std::string, Value> usersTree;
    // Impersonation happens in a thread of its own, which leaves the identity of the test's thread
    // as it was.
    std::thread service([&] {
      vncProperties properties;
      properties.Init(nullptr);
      // Fails when nobody is logged on, and usersTree then stays empty, which is the expected
      // result for that round.
      if (BeginUserImpersonation()) {
        usersTree = AllValues(win::HKEY_CURRENT_USER, kSettingsKey);
        EndImpersonation();
      }
    });
    service.join();
    SetServiceProcess(false);
    const std::map<std::string, Value> none;
    EXPECT_EQ(usersTree, loggedOn ? DefaultUserValues() : none);
    const std::map<std::string, Value> rootsOwn = {{"Who", Sz("root")}};
    // Root's tree, that of the service's own account, must still hold only the value put there
    // before: user settings do not end up in it in either round.
    EXPECT_EQ(AllValues(win::HKEY_CURRENT_USER, kSettingsKey), rootsOwn);
    // The machine settings do not depend on a logged-on user and are written in both rounds.
    EXPECT_EQ(AllValues(win::HKEY_LOCAL_MACHINE, kSettingsKey), DefaultMachineValues());
  }
}

}  // namespace
