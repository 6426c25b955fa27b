// The settings sheet, run modally on a thread of its own as the tray would, driven through the
// automation socket in both interface languages; the boxes are answered and recorded by a script;
// what it saves is read back from the registry of a temporary root.
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "morvex/ProcessMode.h"
#include "shell/vncProperties.h"
#include "shell/vncPropertiesSheet.h"
#include "morvex/uiHelpers.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "rfb/vncauth.h"
#include "tests/support/OwnAutomation.h"
#include "tests/unit/morvex/server_test_support.h"
#include "tests/unit/win/sys/SysTestSupport.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/Cursor.h"
#include "win/res/Strings.h"
#include "win/sys/RegKey.h"
#include "win/ui/MessageBox.h"
#include "win/ui/PropertySheet.h"
#include "win/ui/WindowGeometry.h"

namespace {

using nlohmann::json;

// What the fake system answers.
bool admin = true, serviceInstallable = true, startupWritable = true;
// These three read the globals on every call, so a test can change an answer between two openings
// of the sheet without installing another table.
bool Admin() { return admin; }
bool Service() { return serviceInstallable; }
bool Startup() { return startupWritable; }
// SetUp hands the sheet the address of this table and TearDown takes it back, so it has to outlive
// the tests and is a constant of the file.
const vncSheetSystem kFakeSystem{&Admin, &Service, &Startup};

// The result is absent when the key cannot be opened, and absent is also the default handed on for
// the value. The -1 lets a test tell a setting that was never written from a stored 0.
int Number(win::HKEY root, const char* name, int absent = -1) {
  win::RegKey key;
  if (key.Open(root, kSettingsKey, win::KEY_READ) != win::ERROR_SUCCESS) return absent;
  return ReadSettingNumber(key.Get(), name, absent);
}
std::string TextValue(win::HKEY root, const char* name) {
  win::RegKey key;
  if (key.Open(root, kSettingsKey, win::KEY_READ) != win::ERROR_SUCCESS) return "<none>";
  return ReadSettingText(key.Get(), name, 1100);
}

// The parameter of the suite; name becomes the last part of each test's name.
struct Language {
  win::UiLanguage language;
  const char* name;
};
const Language kLanguages[] = {{win::UiLanguage::English, "en"}, {win::UiLanguage::Spanish, "es"}};

// Runs each test once per language. The sheet blocks a thread of its own inside Show while the
// test's thread drives it through auto_ and waits with bounded polls. Control helpers work on the
// page shown at that moment, so a test goes to a page with GoTo before it touches that page's
// controls. A test that opens the sheet more than once sets sheet_ to null after each closing.
class SettingsSheet : public ::testing::TestWithParam<Language> {
 protected:
  void SetUp() override {
    // The language comes first because the sheet and the expected texts are both loaded in
    // whatever language is set.
    win::SetUiLanguage(GetParam().language);
    auto_ = testsupport::StartOwnAutomation();
    ASSERT_NE(auto_, nullptr);
    script_ = std::make_unique<win::MessageBoxScript>();  // newer than the automation's: it answers
    // The globals outlive a test, and some tests leave them false.
    admin = serviceInstallable = startupWritable = true;
    SetSheetSystem(&kFakeSystem);
  }
  void TearDown() override {
    // The future stays valid after a wait, so this also runs for a test that closed its sheet
    // itself. For one that stopped at a failed assertion, the posted Cancel ends the modal run.
    // Posting does not wait for the sheet's thread as sending would.
    if (shown_.valid()) {
      if (sheet_ != nullptr) win::PostMessage(sheet_, win::WM_COMMAND, win::IDCANCEL, 0);
      shown_.wait_for(std::chrono::seconds(20));
    }
    // The client goes before the automation it talks to, and the script goes only after the wait
    // above, so that it can still answer a box that comes up while the sheet closes.
    auto_.reset();
    win::StopAutomation();
    script_.reset();
    // The system table, the no-save mode and the language are not members of the fixture, so
    // without these three calls they would carry over into the next test.
    SetSheetSystem(nullptr);
    SetNoSaveMode(false);
    win::SetUiLanguage(win::UiLanguage::English);
  }

  // Opens the sheet at page on its own thread and waits for it.
  void Open(int page) {
    properties_.Init(nullptr);
    // Show returns only when the sheet closes. The async policy matters: a deferred call would not
    // start until someone waited for it, and the loop below would look for a window that never
    // opens.
    shown_ = std::async(std::launch::async, [this, page] { properties_.Show(page); });
    const std::string caption = LoadUiString(IDS_SHEET_CAPTION);
    ASSERT_TRUE(servertest::WaitUntil([&] {
      // The sheet is found by its caption in the current language and must be visible already. A
      // handle left in sheet_ from an earlier opening would end this wait at once with the old
      // window.
      for (const json& w : auto_->Request({{"op", "windows"}}).value("windows", json::array()))
        if (w.value("text", "") == caption && w.value("visible", false))
          sheet_ = reinterpret_cast<win::HWND>(w["hwnd"].get<std::uint64_t>());
      return sheet_ != nullptr;
    }));
  }
  // True once Show has returned. Waiting does not use up the future, so TearDown can wait on it
  // again.
  bool Closed() { return shown_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }

  json Request(json request) { return auto_->Request(request); }
  // A refused request is recorded as a failure but does not end the test; both JSON texts are
  // printed to show which step it was.
  void Ok(const json& request) {
    const json reply = Request(request);
    EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
  }
  std::uint64_t Handle(win::HWND hwnd) { return reinterpret_cast<std::uint64_t>(hwnd); }
  // Asked anew each time, because the handle changes with the selected tab.
  win::HWND Page() {
    return reinterpret_cast<win::HWND>(win::SendMessage(sheet_, win::PSM_GETCURRENTPAGEHWND, 0, 0));
  }
  int PageIndex() { return static_cast<int>(win::SendMessage(sheet_, win::PSM_GETCURRENTINDEX, 0, 0)); }
  // A reply without a window becomes an empty object, so the callers' defaults apply: such a
  // control reads as not enabled, not visible and not checked. A bare EXPECT_FALSE on one of these
  // therefore does not prove that the control exists.
  json Control(int id) { return Request({{"op", "get"}, {"hwnd", Handle(Page())}, {"id", id}}).value("window", json::object()); }
  json Tabs() {
    return Request({{"op", "get"}, {"hwnd", Handle(sheet_)}, {"id", win::IDC_PROPSHEET_TAB}}).value("window", json::object());
  }
  // A user's pick of a tab; true when that page is now shown.
  bool GoTo(int index) {
    // The request can succeed although the page refuses to be left, so the result comes from the
    // sheet's own index and not from the reply.
    Ok({{"op", "select"}, {"hwnd", Handle(sheet_)}, {"id", win::IDC_PROPSHEET_TAB}, {"index", index}});
    return PageIndex() == index;
  }
  void SetText(int id, const std::string& text) { Ok({{"op", "set_text"}, {"hwnd", Handle(Page())}, {"id", id}, {"text", text}}); }
  void SetCheck(int id, bool on) {
    // Waits until the new state can be read back. That makes it unfit for a box that the page
    // unchecks again by itself; Click is for those.
    Ok({{"op", "check"}, {"hwnd", Handle(Page())}, {"id", id}, {"state", on ? 1 : 0}});
    ASSERT_TRUE(servertest::WaitUntil([&] { return Control(id).value("checked", -1) == (on ? 1 : 0); }))
        << id << " " << Control(id).dump();
  }
  void Pick(int id, int index) { Ok({{"op", "select"}, {"hwnd", Handle(Page())}, {"id", id}, {"index", index}}); }
  void Click(int id) { Ok({{"op", "click"}, {"hwnd", Handle(Page())}, {"id", id}}); }
  void SheetButton(int id) { Ok({{"op", "click"}, {"hwnd", Handle(sheet_)}, {"id", id}}); }
  bool ApplyEnabled() {
    return Request({{"op", "get"}, {"hwnd", Handle(sheet_)}, {"id", win::IDC_PROPSHEET_APPLY}})["window"].value("enabled", false);
  }
  // Apply greys out once the settings were saved and applied.
  bool Applied() { return servertest::WaitUntil([&] { return !ApplyEnabled(); }); }
  void ApplyAndWait() {
    // Applied is true at once while Apply is still grey. Without this first wait a slow edit would
    // let the test read the registry before anything was saved.
    ASSERT_TRUE(servertest::WaitUntil([&] { return ApplyEnabled(); }));
    SheetButton(win::IDC_PROPSHEET_APPLY);
    ASSERT_TRUE(Applied());
  }
  bool Enabled(int id) { return Control(id).value("enabled", false); }
  bool Visible(int id) { return Control(id).value("visible", false); }
  bool IsChecked(int id) { return Control(id).value("checked", -1) == 1; }
  // Waits for the n-th box since the script began; its record.
  win::MessageBoxRecord Box(std::size_t n) {
    // n counts from 1, so Box(1) is records[0]. If the box never comes, an empty record is
    // returned, and the caller's comparisons fail instead of reading past the end.
    EXPECT_TRUE(script_->WaitForBoxes(n, std::chrono::seconds(20))) << "box " << n << " never came";
    const auto records = script_->Records();
    return records.size() >= n ? records[n - 1] : win::MessageBoxRecord{};
  }

  // The order of the members matters, since they are destroyed from the last to the first. The
  // future from std::async blocks in its destructor until Show returns; at that point properties_,
  // the script, the client, the watchdog and the root still exist for the sheet's thread.
  systest::TempRoot root_;
  uitest::Watchdog watchdog_{std::chrono::seconds(120)};
  std::unique_ptr<win::AutomationClient> auto_;
  std::unique_ptr<win::MessageBoxScript> script_;  // every box takes its default button (OK, Yes)
  vncProperties properties_;
  // Declared after properties_ because its task uses that object.
  std::future<void> shown_;
  win::HWND sheet_ = nullptr;
};

// The name function gives readable names such as
// Languages/SettingsSheet.ControlsEnableEachOther/es instead of a numbered suffix.
INSTANTIATE_TEST_SUITE_P(Languages, SettingsSheet, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& param) { return std::string(param.param.name); });

// Edits on three pages, Apply: the values reach the registry and Apply greys out; the name's
// placeholder is stored as empty; OK closes.
TEST_P(SettingsSheet, ApplyWritesTheEditedValues) {
  Open(kSheetPageGeneral);
  EXPECT_EQ(Control(IDC_GEN_NAME).value("text", ""), LoadUiString(IDS_SHEET_NAME_PLACEHOLDER));
  // Not ApplyEnabled, whose default is false: with true as the default, a missing button fails the
  // check as well.
  EXPECT_FALSE(Request({{"op", "get"}, {"hwnd", Handle(sheet_)}, {"id", win::IDC_PROPSHEET_APPLY}})["window"].value("enabled", true));
  SetText(IDC_GEN_NAME, "Ana");
  SetCheck(IDC_GEN_CONNECTION_LOG, false);
  SetCheck(IDC_GEN_USE_GATE, false);
  EXPECT_FALSE(Enabled(IDC_GEN_GATE_OPTIONS));
  ASSERT_TRUE(GoTo(kSheetPageRemoteControl));
  SetText(IDC_RC_SERVER_SCALE, "3");
  SetCheck(IDC_RC_VIEW_ONLY, true);
  Pick(IDC_RC_QUALITY, 3);
  EXPECT_TRUE(servertest::WaitUntil([&] { return Enabled(IDC_RC_CUSTOM); }));
  ASSERT_TRUE(GoTo(kSheetPageSecurity));
  SetCheck(IDC_SEC_VNC_COMPAT, true);
  Pick(IDC_SEC_LOCK, 2);
  // One Apply stores the edits of all three pages, though only the Security page is shown.
  ApplyAndWait();
  // The Security page's values go to the machine's key, those of the General and Remote Control
  // pages to the user's.
  EXPECT_EQ(Number(win::HKEY_LOCAL_MACHINE, "VNC_Compat"), 1);
  EXPECT_EQ(Number(win::HKEY_LOCAL_MACHINE, "LockSetting"), 2);
  EXPECT_EQ(TextValue(win::HKEY_CURRENT_USER, "UserIdentity"), "Ana");
  EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "ConnectionLogging"), 0);
  EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "UseGate"), 0);
  EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "RemoteControlServerScale"), 3);
  EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "RemoteControlViewOnly"), 1);
  EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "RemoteControlQuality"), 3);

  ASSERT_TRUE(GoTo(kSheetPageGeneral));
  // Typing the placeholder's own text must count as no name; otherwise the prompt would be stored
  // as the user's name.
  SetText(IDC_GEN_NAME, LoadUiString(IDS_SHEET_NAME_PLACEHOLDER));
  SheetButton(win::IDOK);
  ASSERT_TRUE(Closed());
  EXPECT_EQ(TextValue(win::HKEY_CURRENT_USER, "UserIdentity"), "");
  EXPECT_TRUE(script_->Records().empty());
  EXPECT_FALSE(properties_.SheetShown());
}

// Each refusal: its box, and the page stays; nothing is written.
TEST_P(SettingsSheet, EachRefusalShowsItsBoxAndKeepsThePage) {
  // One refused input: the texts to enter on the page, whether host mode is checked first, and the
  // box expected.
  struct Case {
    const char* what;
    int page;
    std::vector<std::pair<int, std::string>> texts;
    bool hostMode;
    win::UINT box;
    win::UINT caption;  // 0: no caption given
  };
  // Scales 0 and 10 are refused, while 1 and 3 are taken elsewhere in these tests. The first
  // password pair has equal lengths and differs in the last character; in the second, one text is
  // the start of the other. The first pair also runs with host mode off, so the comparison does
  // not depend on it.
  const std::vector<Case> cases = {
      {"scale 0", kSheetPageRemoteControl, {{IDC_RC_SERVER_SCALE, "0"}}, false, IDS_SHEET_SCALE_RANGE, 0},
      {"scale 10", kSheetPageRemoteControl, {{IDC_RC_SERVER_SCALE, "10"}}, false, IDS_SHEET_SCALE_RANGE, 0},
      {"presentation scale empty", kSheetPagePresentation, {{IDC_PR_SERVER_SCALE, ""}}, false, IDS_SHEET_SCALE_RANGE, 0},
      {"passwords differ", kSheetPageHostMode, {{IDC_HM_PASSWORD, "abcd"}, {IDC_HM_CONFIRM, "abce"}}, false,
       IDS_SHEET_VERIFY_ERROR, IDS_SHEET_NO_PASSWORD_CAPTION},
      {"lengths differ", kSheetPageHostMode, {{IDC_HM_PASSWORD, "abcd"}, {IDC_HM_CONFIRM, "abcde"}}, true,
       IDS_SHEET_VERIFY_ERROR, IDS_SHEET_NO_PASSWORD_CAPTION},
      {"host mode without a password", kSheetPageHostMode, {{IDC_HM_PASSWORD, ""}, {IDC_HM_CONFIRM, ""}}, true,
       IDS_SHEET_SET_PASSWORD, IDS_SHEET_NO_PASSWORD_CAPTION},
  };
  Open(kSheetPageGeneral);
  // The script numbers its boxes from its start, so the count runs on through the cases: six cases
  // with two attempts each end at 12.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(GoTo(c.page));
    if (c.hostMode) SetCheck(IDC_HM_USE, true);
    for (const auto& [id, text] : c.texts) SetText(id, text);
    // Leaving the page and Apply both validate.
    for (bool leave : {true, false}) {
      if (leave) {
        // Ok only checks that the request was taken; that the page was kept shows in PageIndex
        // below.
        Ok({{"op", "select"}, {"hwnd", Handle(sheet_)}, {"id", win::IDC_PROPSHEET_TAB}, {"index", kSheetPageGeneral}});
      } else {
        SheetButton(win::IDC_PROPSHEET_APPLY);
      }
      const win::MessageBoxRecord box = Box(++seen);
      EXPECT_EQ(box.text, LoadUiString(c.box));
      // A box without a caption gets the literal "Error", in both languages.
      EXPECT_EQ(box.caption, c.caption == 0 ? "Error" : LoadUiString(c.caption));
      EXPECT_EQ(PageIndex(), c.page);
    }
    // Put right for the next case.
    if (c.page == kSheetPageHostMode) {
      // Unchecked before the passwords are emptied: host mode with an empty password is itself
      // refused and would hold the next case on this page.
      SetCheck(IDC_HM_USE, false);
      SetText(IDC_HM_PASSWORD, "");
      SetText(IDC_HM_CONFIRM, "");
    } else {
      SetText(c.texts.front().first, "1");
    }
  }
  // The expected values are 1 and 0, not Number's -1, so both settings exist in the registry
  // although no Apply has succeeded.
  EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "RemoteControlServerScale"), 1) << "nothing was saved";
  EXPECT_EQ(Number(win::HKEY_LOCAL_MACHINE, "UseHostMode"), 0);
  SheetButton(win::IDCANCEL);
  ASSERT_TRUE(Closed());
  EXPECT_EQ(script_->Records().size(), seen);
}

// Host mode with incoming connections off (as the Security page now shows it) is refused.
TEST_P(SettingsSheet, HostModeIsRefusedWhileIncomingConnectionsAreOff) {
  Open(kSheetPageSecurity);
  SetCheck(IDC_SEC_INCOMING, false);
  ASSERT_TRUE(GoTo(kSheetPageHostMode));
  // Click and not SetCheck, because the sheet takes the check back and SetCheck would wait for a
  // state that does not last.
  Click(IDC_HM_USE);
  const win::MessageBoxRecord box = Box(1);
  EXPECT_EQ(box.text, LoadUiString(IDS_SHEET_HOST_REFUSED));
  EXPECT_EQ(box.caption, LoadUiString(IDS_SHEET_HOST_REFUSED_CAPTION));
  // The box may be on record before the page has unchecked the control, so this polls.
  EXPECT_TRUE(servertest::WaitUntil([&] { return !IsChecked(IDC_HM_USE); }));
  EXPECT_FALSE(Enabled(IDC_HM_PASSWORD));
  SheetButton(win::IDCANCEL);
  ASSERT_TRUE(Closed());
}

// A short password is taken with the warning; the stored password is the enciphered text, the
// start mode follows 1203/1204, shutdown follows 2096.
TEST_P(SettingsSheet, HostModeStoresTheEncipheredPasswordAndTheStartMode) {
  // A password with the choice of start, and the start mode and warning that follow from them.
  struct Case {
    const char* password;
    bool service;  // click 1204 after 1203 was unchecked
    int startMode;
    bool warned;
  };
  for (const Case& c : {Case{"abc", false, 1, true}, Case{"longpass", true, 2, false}}) {
    SCOPED_TRACE(c.password);
    // Each round has a root of its own, so the second does not begin with the host mode and
    // password stored by the first.
    systest::TempRoot fresh;
    Open(kSheetPageHostMode);
    // The script lives through both rounds, so boxes are counted from here and not from 1.
    const std::size_t before = script_->Records().size();
    SetCheck(IDC_HM_USE, true);
    EXPECT_TRUE(servertest::WaitUntil([&] { return IsChecked(IDC_HM_AUTOSTART); })) << "1203 is checked with 2052";
    EXPECT_FALSE(Enabled(IDC_HM_SERVICE)) << "1203 and 1204 exclude each other";
    if (c.service) {
      // Checking host mode has checked 1203, which keeps 1204 disabled. Only after 1203 is
      // unchecked and 1204 has become enabled can the service be chosen.
      SetCheck(IDC_HM_AUTOSTART, false);
      EXPECT_TRUE(servertest::WaitUntil([&] { return Enabled(IDC_HM_SERVICE); }));
      SetCheck(IDC_HM_SERVICE, true);
      EXPECT_TRUE(servertest::WaitUntil([&] { return !Enabled(IDC_HM_AUTOSTART); }));
    }
    // The control says "no shutdown" while the setting says "allow", so a checked box is stored as
    // AllowShutdown 0.
    SetCheck(IDC_HM_NO_SHUTDOWN, true);
    SetText(IDC_HM_PASSWORD, c.password);
    SetText(IDC_HM_CONFIRM, c.password);
    SheetButton(win::IDOK);
    if (c.warned) {
      const win::MessageBoxRecord box = Box(before + 1);
      EXPECT_EQ(box.text, LoadUiString(IDS_SHEET_WEAK_PASSWORD));
    }
    ASSERT_TRUE(Closed());
    EXPECT_EQ(script_->Records().size(), before + (c.warned ? 1 : 0));
    // The expected bytes come from the same routine, so the test checks that the stored password
    // is the enciphered form, not what the cipher produces.
    std::array<std::uint8_t, rfb::StoredPasswordSize> expected{};
    rfb::EncryptStoredPassword(c.password, expected.data());
    // Read only after Closed, when the sheet's thread has left Show and no longer changes the
    // settings.
    EXPECT_EQ(properties_.Machine().password, expected);
    EXPECT_EQ(properties_.Machine().startMode, c.startMode);
    EXPECT_EQ(Number(win::HKEY_LOCAL_MACHINE, "UseHostMode"), 1);
    EXPECT_EQ(Number(win::HKEY_LOCAL_MACHINE, "AllowShutdown"), 0);
    // Makes the next Open wait for the new window instead of taking the old handle.
    sheet_ = nullptr;
  }
}

// What the system allows: 1204 only where a service can be installed (else its note), 1203 only
// with a writable start-up folder (else its note).
TEST_P(SettingsSheet, HostModeControlsFollowWhatTheSystemAllows) {
  struct Case {
    bool service, startup;
  };
  for (const Case& c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(std::to_string(c.service) + std::to_string(c.startup));
    // Set before the sheet opens, so that the page is built with these answers.
    serviceInstallable = c.service;
    startupWritable = c.startup;
    Open(kSheetPageHostMode);
    // With a writable start-up folder this also checks 1203, and the expectations below rest on
    // that.
    SetCheck(IDC_HM_USE, true);
    EXPECT_EQ(IsChecked(IDC_HM_AUTOSTART), c.startup);
    EXPECT_EQ(Enabled(IDC_HM_AUTOSTART), c.startup);
    // Where both ways are possible, 1203 has just been checked and shuts 1204 out. So {true, true}
    // leaves 1204 disabled, and of the four cases only {true, false} enables it.
    EXPECT_EQ(Enabled(IDC_HM_SERVICE), c.service && !c.startup);
    EXPECT_EQ(Visible(IDC_HM_SERVICE_NOTE), c.service);
    EXPECT_EQ(Visible(IDC_HM_NO_SERVICE), !c.service);
    EXPECT_EQ(Visible(IDC_HM_NO_STARTUP), !c.startup);
    EXPECT_TRUE(Enabled(IDC_HM_PASSWORD));
    SheetButton(win::IDCANCEL);
    ASSERT_TRUE(Closed());
    sheet_ = nullptr;
  }
}

// Security and Host Mode are left out in no-save mode and for a user who is no administrator
// while "AllowProperties" is on; the first page is held to the last one shown.
TEST_P(SettingsSheet, TheLastTwoPagesAreShownOnlyWhereTheUserMayChangeThem) {
  struct Case {
    bool noSave, allowProperties, isAdmin;
    int pages;
  };
  // An ordinary user sees six pages while the flag is off. With the flag on, an administrator
  // still sees six and an ordinary user four. No-save mode leaves four even for an administrator
  // with the flag off.
  for (const Case& c : {Case{false, false, false, 6}, Case{false, true, true, 6}, Case{false, true, false, 4},
                        Case{true, false, true, 4}}) {
    SCOPED_TRACE(std::to_string(c.noSave) + std::to_string(c.allowProperties) + std::to_string(c.isAdmin));
    SetNoSaveMode(c.noSave);
    admin = c.isAdmin;
    win::RegKey key;
    ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, kSettingsKey), win::ERROR_SUCCESS);
    // A REG_DWORD is stored with its lowest byte first, so true becomes 01 00 00 00, which reads
    // as 1.
    const win::BYTE flag[4] = {static_cast<win::BYTE>(c.allowProperties), 0, 0, 0};
    win::RegSetValueEx(key.Get(), "AllowProperties", win::REG_DWORD, flag, 4);
    // Asks for the Host Mode page in every case, including those where it is left out.
    Open(kSheetPageHostMode);
    const json tabs = Tabs();
    ASSERT_EQ(tabs["items"].size(), static_cast<std::size_t>(c.pages)) << tabs.dump();
    EXPECT_EQ(tabs["items"].back(), LoadUiString(c.pages == 6 ? IDS_SHEET_HOST_MODE : IDS_SHEET_INVITATION));
    // With six pages the selected index is 5, the page asked for; with four it is held to 3, the
    // invitation.
    EXPECT_EQ(tabs.value("selected", -1), c.pages - 1);
    if (c.pages == 6) {
      ASSERT_TRUE(GoTo(kSheetPageSecurity));
      // Seeing the page is not enough: in the first case an ordinary user has all six pages but
      // finds this control disabled.
      EXPECT_EQ(Enabled(IDC_SEC_ADMIN_ONLY), c.isAdmin);
    }
    SheetButton(win::IDCANCEL);
    ASSERT_TRUE(Closed());
    sheet_ = nullptr;
  }
}

// A changed language is written at once with its box, also in no-save mode (where nothing else is
// written); an unchanged one is not.
TEST_P(SettingsSheet, TheLanguageIsWrittenAtOnceWithItsBox) {
  for (bool noSave : {false, true}) {
    SCOPED_TRACE(noSave);
    // Without a new root the second round would begin with "es" already stored, and picking it
    // again would be no change and bring no box.
    systest::TempRoot fresh;
    SetNoSaveMode(noSave);
    Open(kSheetPageGeneral);
    const std::size_t before = script_->Records().size();
    // Index 1 is Spanish. The box is expected in the Spanish run too, though the interface is
    // already in that language.
    Pick(IDC_GEN_LANGUAGE, 1);
    SheetButton(win::IDC_PROPSHEET_APPLY);
    const win::MessageBoxRecord box = Box(before + 1);
    EXPECT_EQ(box.text, LoadUiString(IDS_SHEET_LANGUAGE_LATER));
    EXPECT_EQ(box.caption, "Halvek Remote");
    EXPECT_EQ(TextValue(win::HKEY_CURRENT_USER, "Language"), "es");
    // In no-save mode the value was never written, so Number gives its -1; otherwise Apply has
    // stored the 1.
    EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "UseGate"), noSave ? -1 : 1);
    // The same choice again: no box, and the sheet closes.
    SetCheck(IDC_GEN_ERROR_LOG, true);
    SheetButton(win::IDOK);
    ASSERT_TRUE(Closed());
    EXPECT_EQ(script_->Records().size(), before + 1);
    sheet_ = nullptr;
  }
}

// The enables between controls, each after a user's click.
TEST_P(SettingsSheet, ControlsEnableEachOther) {
  Open(kSheetPageRemoteControl);
  EXPECT_FALSE(Enabled(IDC_RC_BLACK_SCREEN));
  SetCheck(IDC_RC_DISABLE_INPUT, true);
  EXPECT_TRUE(servertest::WaitUntil([&] { return Enabled(IDC_RC_BLACK_SCREEN); }));
  EXPECT_FALSE(Enabled(IDC_RC_SCALE_BY));
  SetCheck(IDC_RC_CONSTANT, true);
  EXPECT_TRUE(servertest::WaitUntil([&] { return Enabled(IDC_RC_SCALE_BY) && Enabled(IDC_RC_PERCENT); }));
  // Switching scaling off disables the choices under it, although the constant scale is still
  // checked.
  SetCheck(IDC_RC_SCALING, false);
  EXPECT_TRUE(servertest::WaitUntil([&] { return !Enabled(IDC_RC_SCALE_BY) && !Enabled(IDC_RC_AUTOSCALING); }));
  ASSERT_TRUE(GoTo(kSheetPagePresentation));
  EXPECT_FALSE(Enabled(IDC_PR_WINDOW_NAME));
  SetCheck(IDC_PR_SINGLE_WINDOW, true);
  EXPECT_TRUE(servertest::WaitUntil([&] { return Enabled(IDC_PR_WINDOW_NAME); }));
  ASSERT_TRUE(GoTo(kSheetPageSecurity));
  SetCheck(IDC_SEC_FILE_TRANSFER, false);
  EXPECT_TRUE(servertest::WaitUntil([&] { return !Enabled(IDC_SEC_FT_ALWAYS) && !Enabled(IDC_SEC_FT_CONFIRM); }));
  SetCheck(IDC_SEC_FILE_TRANSFER, true);
  // Switching file transfer on again also selects the "always" choice, so the page is not left
  // with neither choice made.
  EXPECT_TRUE(servertest::WaitUntil([&] { return Enabled(IDC_SEC_FT_CONFIRM) && IsChecked(IDC_SEC_FT_ALWAYS); }));
  SetCheck(IDC_SEC_FT_CONFIRM, true);
  SheetButton(win::IDOK);
  ASSERT_TRUE(Closed());
  // The value 2 stands for transfer with confirmation, chosen just before OK.
  EXPECT_EQ(Number(win::HKEY_LOCAL_MACHINE, "FileTransferEnabled"), 2);
  EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "RemoteControlScaling"), 0);
  EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "RemoteControlBlackScreen"), 0);
  EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "PresentationSingleWindow"), 1);
}

// The invitation page shows the template's texts when empty; Reset (answered Yes) refills them and
// presses Apply, which stores them with encoded line breaks.
TEST_P(SettingsSheet, TheInvitationIsFilledFromTheTemplateAndReset) {
  Open(kSheetPageInvitation);
  // The template's texts are read from the page and kept for comparison, so the test holds in
  // either language without repeating them.
  const std::string subject = Control(IDC_INV_SUBJECT).value("text", "");
  const std::string body = Control(IDC_INV_TEXT).value("text", "");
  EXPECT_FALSE(subject.empty());
  EXPECT_NE(body.find("\r\n"), std::string::npos);
  SetText(IDC_INV_SUBJECT, "mine");
  // The script answers with the default button, Yes, so the page refills the texts and applies
  // them without a further click.
  Click(IDC_INV_RESET);
  EXPECT_EQ(Box(1).text, LoadUiString(IDS_SHEET_ASK_RESET));
  ASSERT_TRUE(Applied());
  EXPECT_EQ(TextValue(win::HKEY_CURRENT_USER, "InvitationSubject"), subject);
  const std::string stored = TextValue(win::HKEY_CURRENT_USER, "InvitationText");
  // The line break CR LF becomes %0D%0A, so "a\r\nb" would be stored as "a%0D%0Ab", and no bare
  // line feed may remain.
  EXPECT_NE(stored.find("%0D%0A"), std::string::npos) << stored;
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  SheetButton(win::IDCANCEL);
  ASSERT_TRUE(Closed());
}

// Apply cuts every text at its number of characters, never inside one; an invitation with
// "$$link$$" in it is stored as typed.
TEST_P(SettingsSheet, ApplyCutsByCharactersAndKeepsALinkInTheInvitation) {
  // Builds n times "é", which takes two bytes in UTF-8, so that counting bytes and counting
  // characters give different results.
  auto e = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xc3\xa9";
    return out;
  };
  Open(kSheetPageGeneral);
  SetText(IDC_GEN_NAME, e(60));
  ASSERT_TRUE(GoTo(kSheetPageInvitation));
  SetText(IDC_INV_SUBJECT, e(140));
  SetText(IDC_INV_TEXT, "Click $$link$$ now");
  ApplyAndWait();
  // 60 characters are cut to 49, which is 98 bytes. A cut at 49 bytes would keep 24 characters and
  // half of the next. Likewise the subject keeps 128 of 140 characters, or 256 bytes.
  EXPECT_EQ(TextValue(win::HKEY_CURRENT_USER, "UserIdentity"), e(49));
  EXPECT_EQ(TextValue(win::HKEY_CURRENT_USER, "InvitationSubject"), e(128));
  EXPECT_EQ(TextValue(win::HKEY_CURRENT_USER, "InvitationText"), "Click $$link$$ now");
  SheetButton(win::IDCANCEL);
  ASSERT_TRUE(Closed());
}

// Test invitation asks first; answered Yes it presses Apply, which stores the page's texts.
TEST_P(SettingsSheet, TestInvitationAsksAndAppliesThePagesTexts) {
  Open(kSheetPageInvitation);
  SetText(IDC_INV_SUBJECT, "Help, please");
  Click(IDC_INV_TEST);
  const win::MessageBoxRecord box = Box(1);
  EXPECT_EQ(box.text, LoadUiString(IDS_SHEET_ASK_TEST));
  EXPECT_EQ(box.caption, LoadUiString(IDS_SHEET_CONFIRM_CAPTION));
  // The mask picks the kind of buttons out of the type, which can carry other flags too.
  EXPECT_EQ(box.type & win::MB_TYPEMASK, win::MB_YESNO);
  ASSERT_TRUE(Applied());
  EXPECT_EQ(TextValue(win::HKEY_CURRENT_USER, "InvitationSubject"), "Help, please");
  SheetButton(win::IDCANCEL);
  ASSERT_TRUE(Closed());
}

// The custom display settings of the viewer: enabled for custom quality only; what its OK
// confirmed is stored, a cancelled one changes nothing.
TEST_P(SettingsSheet, TheCustomDisplaySettingsAreKeptOnlyOnOk) {
  Open(kSheetPageRemoteControl);
  EXPECT_FALSE(Enabled(IDC_RC_CUSTOM));
  Pick(IDC_RC_QUALITY, 3);
  ASSERT_TRUE(servertest::WaitUntil([&] { return Enabled(IDC_RC_CUSTOM); }));
  const std::string caption = GetParam().language == win::UiLanguage::English ? "Custom Display Settings"
                                                                              : "Ajustes de imagen propios";
  // The dialog is a window of its own and not a control of the page, so it is looked up by its
  // caption. The result is 0 if it does not appear in time.
  const auto customDialog = [&] {
    std::uint64_t found = 0;
    servertest::WaitUntil([&] {
      for (const json& w : Request({{"op", "windows"}}).value("windows", json::array()))
        if (w.value("text", "") == caption && w.value("visible", false)) found = w["hwnd"].get<std::uint64_t>();
      return found != 0;
    });
    return found;
  };
  // Cancel comes first, while the stored values are still 2 and 0; after a confirmed round they
  // would already be 4 and 1, and a cancelled one would prove less.
  for (bool confirm : {false, true}) {
    SCOPED_TRACE(confirm);
    Click(IDC_RC_CUSTOM);
    const std::uint64_t dialog = customDialog();
    ASSERT_NE(dialog, 0u);
    Ok({{"op", "select"}, {"hwnd", dialog}, {"id", IDC_CUSTOM_COMPRESSION}, {"index", confirm ? 4 : 0}});
    // Checked in both rounds, so only the closing button decides whether 0 or 1 is stored.
    Ok({{"op", "check"}, {"hwnd", dialog}, {"id", IDC_CUSTOM_WALLPAPER}, {"state", 1}});
    Ok({{"op", "click"}, {"hwnd", dialog}, {"id", confirm ? win::IDOK : win::IDCANCEL}});
    // Apply on the sheet is pressed only once the dialog on top of it is gone.
    ASSERT_TRUE(servertest::WaitUntil([&] { return !win::IsWindow(reinterpret_cast<win::HWND>(dialog)); }));
    ApplyAndWait();
    EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "RemoteControlQuality"), 3);
    EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "RemoteControlCompression"), confirm ? 4 : 2);
    EXPECT_EQ(Number(win::HKEY_CURRENT_USER, "RemoteControlWallpaper"), confirm ? 1 : 0);
  }
  SheetButton(win::IDCANCEL);
  ASSERT_TRUE(Closed());
}

// The hover help names the control under the mouse; a place without help empties the box.
TEST_P(SettingsSheet, HoverHelpFollowsTheMouse) {
  Open(kSheetPageGeneral);
  const auto pointAt = [&](int id) {
    win::RECT r{};
    // The mouse is put at the middle of the control: edges at 10 and 110 give 60.
    win::GetLayerWindowRect(win::GetDlgItem(Page(), id), &r);
    win::SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  };
  // The default "?" keeps a help box that cannot be read from passing as an empty one.
  const auto help = [&](int box) { return Control(box).value("text", std::string("?")); };
  pointAt(IDC_GEN_USE_GATE);
  EXPECT_TRUE(servertest::WaitUntil([&] { return help(IDC_GEN_HELP) == LoadUiString(IDS_HELP_USE_GATE); }));
  pointAt(IDC_GEN_LANGUAGE_LABEL);
  EXPECT_TRUE(servertest::WaitUntil([&] { return help(IDC_GEN_HELP) == LoadUiString(IDS_HELP_LANGUAGE); }));
  // The help box has no help of its own, so pointing at it clears the text left by the label
  // before.
  pointAt(IDC_GEN_HELP);
  EXPECT_TRUE(servertest::WaitUntil([&] { return help(IDC_GEN_HELP).empty(); }));
  // Host Mode shows its help in a box of its own, so both the control and the box change here.
  ASSERT_TRUE(GoTo(kSheetPageHostMode));
  pointAt(IDC_HM_CONFIRM);
  EXPECT_TRUE(servertest::WaitUntil([&] { return help(IDC_HM_HELP) == LoadUiString(IDS_HELP_CONFIRM_PASSWORD); }));
  SheetButton(win::IDCANCEL);
  ASSERT_TRUE(Closed());
}

}  // namespace
