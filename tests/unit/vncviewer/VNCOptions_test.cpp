// The viewer options: defaults, the command string and host-and-port syntax, the presets and
// compression table, the scale's normalisation, copying, and the settings dialogs driven through
// the layer's automation socket (set controls, confirm or cancel, read the options).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "morvex/uiHelpers.h"
#include "res/Resources.h"
#include "res/dialogs.h"
#include "res/resource.h"
#include "tests/support/TempRoot.h"
#include "vncviewer/VNCOptions.h"
#include "win/display/Cursor.h"
#include "win/ui/Automation.h"
#include "win/ui/AutomationClient.h"
#include "win/ui/Dialog.h"
#include "win/ui/WindowGeometry.h"
#include "tests/support/OwnAutomation.h"

namespace {

using nlohmann::json;

// Checks the viewer's options first as plain values and then through their dialogs. The value
// tests mostly run tables: each row starts from fresh options, makes one call and compares the
// resulting fields, including those that must stay. The dialog tests run the modal ShowDialog on a
// second thread while the test finds the window by its caption, drives its controls over the
// automation socket and polls until an effect shows. The stored choices are read after Result has
// returned, when the dialog no longer writes to them.
TEST(VNCOptions, DefaultsAreTheSessionsStartingChoices) {
  const VNCOptions o;
  EXPECT_EQ(o.sessionKind, kKindTeamwork);
  EXPECT_EQ(o.preset, kPresetAutomatic);
  EXPECT_TRUE(o.showToolbar);
  EXPECT_FALSE(o.fullScreen);
  EXPECT_TRUE(o.autoScale);
  EXPECT_TRUE(o.clientScaling);
  EXPECT_EQ(o.scaleNumerator, 1);
  EXPECT_EQ(o.scaleDenominator, 1);
  EXPECT_EQ(o.serverScale, 1);
  EXPECT_EQ(o.scalePercent, 100);
  EXPECT_EQ(o.preferredEncoding, rfb::ZRLEEncoding);
  EXPECT_EQ(o.compressionChoice, 2);
  EXPECT_EQ(o.compressLevel, 6);
  EXPECT_EQ(o.qualityLevel, 6);
  // The remote cursor is shown: no cursor shapes, the standard arrow.
  EXPECT_FALSE(o.ignoreCursorShapes);
  EXPECT_FALSE(o.remoteCursorShapes);
  EXPECT_EQ(o.localCursorStyle, 2);
  EXPECT_EQ(o.port, 0);
  EXPECT_TRUE(o.host.empty());
  EXPECT_EQ(o.dialogTemplate, 0);
}

// What a command string leaves in the options, starting from options with autoscaling off.
struct CommandCase {
  const char* text;
  int kind;
  // The test puts "old" and port 1 in place before parsing, so a row that expects both says the
  // string left the target alone.
  const char* host;
  int port;
  bool autoscale;
  const char* password;
  int preset;
  // Separate from the preset because a bare "-quickoption" sets this mark yet leaves the preset as
  // it was.
  bool presetGiven;
};

TEST(VNCOptions, CommandStringTakesEverySwitchAndHostForm) {
  // After one colon a number up to 99 counts from 5900, so "host:80" gives 5980 and "host:99"
  // gives 5999, while "host:100" is port 100 itself. After two colons the number is the port, so
  // "host::80" gives 80. Passwords end after eight characters: "secret123456" becomes "secret12".
  // With several host words the last one wins.
  const CommandCase cases[] = {
      {"", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},
      {"-mode Presentation myhost:1", kKindPresentation, "myhost", 5901, false, "", kPresetAutomatic, false},
      {"-MODE remotecontrol", kKindRemoteControl, "old", 1, false, "", kPresetAutomatic, false},
      {"/mode TeamWork", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},
      {"-mode watching", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},  // another word: kind stays
      {"-mode", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},           // last word: no effect
      {"/AUTOSCALING", kKindTeamwork, "old", 1, true, "", kPresetAutomatic, false},
      {"-AutoScaling", kKindTeamwork, "old", 1, true, "", kPresetAutomatic, false},
      {"-password secret123456", kKindTeamwork, "old", 1, false, "secret12", kPresetAutomatic, false},
      {"-password", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},
      {"-quickoption 1", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, true},
      {"-quickoption 2", kKindTeamwork, "old", 1, false, "", kPresetQuality, true},
      {"/QuickOption 3", kKindTeamwork, "old", 1, false, "", kPresetSpeed, true},
      {"-quickoption x", kKindTeamwork, "old", 1, false, "", kPresetSpeed, true},
      {"-quickoption", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, true},  // marks, keeps the preset
      {"host::80", kKindTeamwork, "host", 80, false, "", kPresetAutomatic, false},
      {"host:80", kKindTeamwork, "host", 5980, false, "", kPresetAutomatic, false},
      {"host:99", kKindTeamwork, "host", 5999, false, "", kPresetAutomatic, false},
      {"host:100", kKindTeamwork, "host", 100, false, "", kPresetAutomatic, false},
      {"host", kKindTeamwork, "host", 5900, false, "", kPresetAutomatic, false},
      {"\"my host\":2", kKindTeamwork, "my host", 5902, false, "", kPresetAutomatic, false},
      {"-password \"a b\" \"two  blanks\"", kKindTeamwork, "two  blanks", 5900, false, "a b", kPresetAutomatic, false},
      {"first second:3", kKindTeamwork, "second", 5903, false, "", kPresetAutomatic, false},
      // Switches of unknown names are read as a host, like every other word.
      {"-foo", kKindTeamwork, "-foo", 5900, false, "", kPresetAutomatic, false},
      // Bad ports leave host and port.
      {"host:x", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},
      {"host:", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},
      {"host::", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},
      {"host:-5", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},
      {"host::0", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},
      {"host::65536", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},
      {"host:99999", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},
      {"host::65535", kKindTeamwork, "host", 65535, false, "", kPresetAutomatic, false},
      {":1", kKindTeamwork, "old", 1, false, "", kPresetAutomatic, false},
      {"-mode presentation -autoscaling -password pw -quickoption 2 \"partner pc\"::443", kKindPresentation,
       "partner pc", 443, true, "pw", kPresetQuality, true},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.text);
    VNCOptions o;
    // Autoscaling is on by default; it has to start off here or the rows with the autoscaling
    // switch would prove nothing.
    o.autoScale = false;
    o.host = "old";
    o.port = 1;
    o.ParseCommandString(c.text);
    EXPECT_EQ(o.sessionKind, c.kind);
    EXPECT_EQ(o.host, c.host);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.autoScale, c.autoscale);
    EXPECT_EQ(o.password, c.password);
    EXPECT_EQ(o.preset, c.preset);
    EXPECT_EQ(o.quickOptionGiven, c.presetGiven);
  }
}

// Both strings go into the same object, so the second must overwrite what the first derived: ZRLE
// becomes Tight, colour mode 0 becomes 1 and the wallpaper flag turns on.
TEST(VNCOptions, QuickOptionAppliesThePresetsDerivedValues) {
  VNCOptions o;
  o.ParseCommandString("-quickoption 2");
  EXPECT_EQ(o.preferredEncoding, rfb::ZRLEEncoding);
  EXPECT_EQ(o.colourMode, 0);
  EXPECT_FALSE(o.removeWallpaper);
  o.ParseCommandString("-quickoption 1");
  EXPECT_EQ(o.preferredEncoding, rfb::TightEncoding);
  EXPECT_EQ(o.colourMode, 1);
  EXPECT_TRUE(o.removeWallpaper);
}

TEST(VNCOptions, HostAndPortLengthsAndReasons) {
  std::string host = "kept";
  int port = 7;
  // One character over the limit of 255 is refused, and a refusal leaves both outputs untouched:
  // host stays "kept" and port stays 7.
  EXPECT_FALSE(ParseHostAndPort(std::string(256, 'h'), host, 255, port));
  EXPECT_EQ(host, "kept");
  EXPECT_EQ(port, 7);
  // Without a colon at most 250 characters are the host.
  ASSERT_TRUE(ParseHostAndPort(std::string(255, 'h'), host, 255, port));
  // 255 characters pass the limit but only the first 250 are kept; the call still succeeds, with
  // the default port 5900.
  EXPECT_EQ(host, std::string(250, 'h'));
  EXPECT_EQ(port, 5900);
  // Two colons that are not side by side are neither of the accepted forms, so the whole text is
  // refused.
  ASSERT_TRUE(ParseHostAndPort("a:b:1", host, 255, port) == false);

  // A port out of range is refused with a message that names it and the range.
  std::string why;
  EXPECT_FALSE(ParseHostAndPort("host::70000", host, 255, port, &why));
  EXPECT_NE(why.find("70000"), std::string::npos) << why;
  EXPECT_NE(why.find("65535"), std::string::npos) << why;
  EXPECT_FALSE(ParseHostAndPort("host:abc", host, 255, port, &why));
  EXPECT_FALSE(why.empty());
  // The reason still holds the previous call's text at this point, so a successful call has to
  // empty it.
  EXPECT_TRUE(ParseHostAndPort("host:1", host, 255, port, &why));
  EXPECT_TRUE(why.empty());
}

// One preset and the values the options must hold after it was applied to the starting values
// below.
struct PresetCase {
  int preset;
  int encoding, colourMode, quality, level, choice;
  bool wallpaper;
};

// Applies each preset to the same odd starting values, so a field that still shows its odd value
// was left alone. The quality preset selects compression choice 2, which changes the encoding but
// keeps quality 3 and level 4. The unknown preset 9 behaves like the custom one.
TEST(VNCOptions, PresetsGiveTheirEncodingsAndColours) {
  // Starting values that no preset gives: quality 3, level 4, colour mode 5, choice 0, wallpaper off.
  const PresetCase cases[] = {
      {kPresetAutomatic, rfb::TightEncoding, 1, 6, 6, 1, true},
      {kPresetQuality, rfb::ZRLEEncoding, 0, 3, 4, 2, false},
      {kPresetSpeed, rfb::TightEncoding, 1, 6, 6, 1, true},
      // Custom: by the compression choice (0: Tight, quality 1, level 9); colours and wallpaper stay.
      {kPresetCustom, rfb::TightEncoding, 5, 1, 9, 0, false},
      {9, rfb::TightEncoding, 5, 1, 9, 0, false},
  };
  for (const PresetCase& c : cases) {
    SCOPED_TRACE(c.preset);
    VNCOptions o;
    o.preset = c.preset;
    // No row expects Raw, so every row proves that the encoding was written.
    o.preferredEncoding = rfb::RawEncoding;
    o.qualityLevel = 3;
    o.compressLevel = 4;
    o.colourMode = 5;
    o.compressionChoice = 0;
    o.removeWallpaper = false;
    o.ApplyQuickOption();
    EXPECT_EQ(o.preferredEncoding, c.encoding);
    EXPECT_EQ(o.colourMode, c.colourMode);
    EXPECT_EQ(o.qualityLevel, c.quality);
    EXPECT_EQ(o.compressLevel, c.level);
    EXPECT_EQ(o.compressionChoice, c.choice);
    EXPECT_EQ(o.removeWallpaper, c.wallpaper);
  }
}

// Runs the table that turns a compression choice into an encoding. Only the two Tight choices also
// set quality and level; the others leave those two alone, and a choice outside 0 to 4 changes
// nothing instead of being moved into range.
TEST(VNCOptions, CompressionChoicesGiveEncodingQualityAndLevel) {
  struct Case {
    int choice, encoding, quality, level;
  };
  // Unchanged values start as quality 3, level 4, encoding 999.
  const Case cases[] = {
      {0, rfb::TightEncoding, 1, 9}, {1, rfb::TightEncoding, 6, 6}, {2, rfb::ZRLEEncoding, 3, 4},
      {3, rfb::HextileEncoding, 3, 4}, {4, rfb::RawEncoding, 3, 4}, {5, 999, 3, 4}, {-1, 999, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    int encoding = 999, quality = 3, level = 4;
    // The last three arguments are both input and output, which is why they get fresh marker
    // values for each row.
    Compression2Encoding(c.choice, encoding, quality, level);
    EXPECT_EQ(encoding, c.encoding);
    EXPECT_EQ(quality, c.quality);
    EXPECT_EQ(level, c.level);
  }
}

TEST(VNCOptions, NormaliseScaleReducesAndNeverDividesByZero) {
  struct Case {
    bool client, autoscale;
    int num, den, percent, server;
    // What the four input numbers must have become; the two flags are inputs only.
    int wantNum, wantDen, wantPercent, wantServer;
  };
  // The flags decide where the fraction comes from. With client scaling off it is 1/1; with it on
  // and autoscaling off it is made from the percentage, so 150 gives 150/100 and, divided by 50,
  // 3/2; with both on the given fraction is kept and reduced, so 4/6 gives 2/3. The server scale
  // is checked in each case: 9 stays, 10 falls back to 1.
  const Case cases[] = {
      {false, true, 3, 4, 50, 2, 1, 1, 50, 2},    // client scaling off: 1/1
      {false, false, 3, 4, 50, 9, 1, 1, 50, 9},
      {true, false, 1, 1, 150, 1, 3, 2, 150, 1},  // the percentage, reduced
      {true, false, 1, 1, 75, 1, 3, 4, 75, 1},
      {true, false, 1, 1, 100, 1, 1, 1, 100, 1},
      {true, false, 7, 9, 0, 1, 1, 1, 100, 1},    // 0 % is taken as 100 %
      {true, false, 7, 9, -20, 1, 1, 1, 100, 1},
      {true, true, 4, 6, 50, 1, 2, 3, 50, 1},     // both on: the fraction stays, reduced
      {true, true, 0, 0, 50, 1, 1, 1, 50, 1},     // no fraction: 1/1
      {true, true, 5, 0, 50, 1, 1, 1, 50, 1},
      {true, true, 1, 1, 50, 0, 1, 1, 50, 1},     // server scale outside 1..9: 1
      {true, true, 1, 1, 50, 10, 1, 1, 50, 1},
      {true, true, 1, 1, 50, -3, 1, 1, 50, 1},
  };
  for (const Case& c : cases) {
    // The rows have no names, so a failure is identified by its inputs.
    SCOPED_TRACE(testing::Message() << c.client << c.autoscale << " " << c.num << "/" << c.den << " " << c.percent);
    VNCOptions o;
    o.clientScaling = c.client;
    o.autoScale = c.autoscale;
    o.scaleNumerator = c.num;
    o.scaleDenominator = c.den;
    o.scalePercent = c.percent;
    o.serverScale = c.server;
    o.NormaliseScale();
    EXPECT_EQ(o.scaleNumerator, c.wantNum);
    EXPECT_EQ(o.scaleDenominator, c.wantDen);
    EXPECT_EQ(o.scalePercent, c.wantPercent);
    EXPECT_EQ(o.serverScale, c.wantServer);
  }
}

// A copy is not field for field: after taking the choices, CopyFrom recalculates the scale and the
// preset's values. The source therefore holds values that contradict each other, and the
// expectations show which of them wins.
TEST(VNCOptions, CopyFromTakesTheChoicesThenNormalisesAndAppliesThePreset) {
  VNCOptions from;
  from.quickOptionGiven = true;
  from.showToolbar = false;
  from.fullScreen = true;
  from.sessionKind = kKindPresentation;
  from.preset = kPresetCustom;
  from.viewOnly = true;
  // Ten characters in the source; the copy holds the first eight.
  from.password = "0123456789";
  from.removeWallpaper = true;
  from.disableRemoteInput = true;
  from.blackScreen = true;
  // Contradicts the compression choice below on purpose. The custom preset derives the encoding
  // from the choice, so the copy ends up with Hextile and not Raw.
  from.preferredEncoding = rfb::RawEncoding;
  from.colourMode = 3;
  from.compressionChoice = 3;  // Hextile
  from.compressLevel = 2;
  from.qualityLevel = 2;
  from.host = "partner";
  from.port = 5999;
  from.autoScale = false;
  from.clientScaling = true;
  // With autoscaling off the percentage rules, so 9/7 is replaced by 50/100, reduced to 1/2.
  from.scaleNumerator = 9;
  from.scaleDenominator = 7;
  // Outside 1 to 9, so the copy gets 1.
  from.serverScale = 12;
  from.scalePercent = 50;
  from.SetCursorOption(false);
  // Must follow SetCursorOption, which clears this flag.
  from.ignoreCursorShapes = true;
  from.SetConnectionStatus("peer", 10, 20, 32, 1, 2, 3, 4, 5, 6);
  from.dialogTemplate = 278;

  VNCOptions to;
  to.CopyFrom(from);
  EXPECT_TRUE(to.quickOptionGiven);
  EXPECT_FALSE(to.showToolbar);
  EXPECT_TRUE(to.fullScreen);
  EXPECT_EQ(to.sessionKind, kKindPresentation);
  EXPECT_EQ(to.preset, kPresetCustom);
  EXPECT_TRUE(to.viewOnly);
  EXPECT_EQ(to.password, "01234567");
  EXPECT_TRUE(to.removeWallpaper);
  EXPECT_TRUE(to.disableRemoteInput);
  EXPECT_TRUE(to.blackScreen);
  EXPECT_EQ(to.preferredEncoding, rfb::HextileEncoding);  // the preset applied
  EXPECT_EQ(to.colourMode, 3);
  EXPECT_EQ(to.compressionChoice, 3);
  // Level and quality pass through unchanged because choice 3 sets neither.
  EXPECT_EQ(to.compressLevel, 2);
  EXPECT_EQ(to.qualityLevel, 2);
  EXPECT_EQ(to.host, "partner");
  EXPECT_EQ(to.port, 5999);
  EXPECT_FALSE(to.autoScale);
  EXPECT_TRUE(to.clientScaling);
  EXPECT_EQ(to.scalePercent, 50);
  EXPECT_EQ(to.scaleNumerator, 1);  // normalised: 50 %
  EXPECT_EQ(to.scaleDenominator, 2);
  EXPECT_EQ(to.serverScale, 1);
  EXPECT_TRUE(to.ignoreCursorShapes);
  EXPECT_TRUE(to.remoteCursorShapes);
  EXPECT_EQ(to.localCursorStyle, 0);
  // The status and the dialog's own values are not choices.
  EXPECT_TRUE(to.statusPeer.empty());
  EXPECT_EQ(to.statusWidth, 0);
  EXPECT_EQ(to.dialogTemplate, 0);
}

// Covers the setters that change several fields at once or limit what they store.
TEST(VNCOptions, CursorKindAndStatusSetters) {
  VNCOptions o;
  o.ignoreCursorShapes = true;
  o.SetCursorOption(false);
  EXPECT_FALSE(o.ignoreCursorShapes);
  EXPECT_TRUE(o.remoteCursorShapes);
  EXPECT_EQ(o.localCursorStyle, 0);
  // Set again so that the second call, too, has something to clear.
  o.ignoreCursorShapes = true;
  o.SetCursorOption(true);
  EXPECT_FALSE(o.ignoreCursorShapes);
  EXPECT_FALSE(o.remoteCursorShapes);
  EXPECT_EQ(o.localCursorStyle, 2);

  // Choices 1 and 3 have kinds of their own; the other numbers tried here, even 7, give remote
  // control. That differs from an unknown word after "-mode", which keeps the current kind.
  const std::pair<int, int> kinds[] = {{1, kKindPresentation}, {3, kKindFileTransferOnly}, {0, kKindRemoteControl},
                                       {2, kKindRemoteControl}, {7, kKindRemoteControl}};
  for (auto [choice, kind] : kinds) {
    o.SetSessionKindFromChoice(choice);
    EXPECT_EQ(o.sessionKind, kind) << choice;
  }

  // The peer name is cut from 150 to 100 characters. The written count does not fit in 32 bits, so
  // it would come back changed if it were narrowed on the way.
  o.SetConnectionStatus(std::string(150, 'p'), 1024, 768, 32, 5, 6000000000ULL, 1, 2, 3, 4);
  EXPECT_EQ(o.statusPeer, std::string(100, 'p'));
  EXPECT_EQ(o.statusWidth, 1024);
  EXPECT_EQ(o.statusHeight, 768);
  EXPECT_EQ(o.statusDepth, 32);
  EXPECT_EQ(o.statusBytesRead, 5u);
  EXPECT_EQ(o.statusBytesWritten, 6000000000ULL);
  EXPECT_EQ(o.statusRates[0], 1);
  EXPECT_EQ(o.statusRates[3], 4);
}

// The settings dialogs, run modally on a thread of their own and driven through automation.
class SettingsDialogs : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test's body, so the tests can use the
  // client without checking it.
  void SetUp() override {
    auto_ = testsupport::StartOwnAutomation();
    ASSERT_NE(auto_, nullptr);
  }
  // The future comes from std::async, so destroying it waits for the dialog's thread; a dialog
  // left open by a failed test would block the run there. The future is valid only between Start
  // and Result, so a test that finished normally skips this.
  void TearDown() override {
    if (running_.valid()) {
      // A test that failed half-way: end whatever dialog is left.
      for (int i = 0; i < 3 && running_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
        // Each round lists the dialogs anew, so one that outlived the last round is asked to close
        // again. Three rounds of at most two seconds bound these waits to about six seconds.
        for (win::HWND d : Dialogs()) win::PostMessage(d, win::WM_CLOSE, 0, 0);
        running_.wait_for(std::chrono::seconds(2));
      }
    }
  }

  json Ask(json request) { return auto_->Request(request); }
  // JSON has no pointers, so a window handle travels as an integer; Dialogs converts it back.
  static std::uint64_t Handle(win::HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }

  // Lists the visible windows of the dialog class. A failed request gives an empty list, which
  // WaitForDialog takes as "not there yet" and tries again.
  std::vector<win::HWND> Dialogs() {
    std::vector<win::HWND> out;
    const json reply = Ask({{"op", "windows"}});
    if (!reply.value("ok", false)) return out;
    for (const json& w : reply["windows"]) {
      if (w["class"] == win::kDialogClass && w.value("visible", false)) {
        out.push_back(reinterpret_cast<win::HWND>(static_cast<std::uintptr_t>(w["hwnd"].get<std::uint64_t>())));
      }
    }
    return out;
  }
  // Waits for the visible dialog with this caption.
  win::HWND WaitForDialog(const std::string& caption) {
    // 500 tries with pauses of 10 ms, so about five seconds plus the time of the requests. The
    // window is made on another thread and may not exist at the first tries; null means it never
    // showed up.
    for (int i = 0; i < 500; ++i) {
      for (win::HWND d : Dialogs()) {
        char text[128] = {};
        win::GetWindowText(d, text, sizeof text);
        if (caption == text) return d;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }
  // Polls for about five seconds and checks once more after the last pause. The condition can run
  // hundreds of times, so it should only look and not change anything.
  bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // ShowDialog returns only when the dialog ends, so it gets its own thread; the async policy
  // rules out a deferred call that would not start before Result. The options are captured by
  // reference and must outlive the dialog. Fetch the earlier result before starting again, since
  // replacing an unfinished future waits for its thread.
  void Start(VNCOptions& options, int templateId) {
    running_ = std::async(std::launch::async, [&options, templateId] { return options.ShowDialog(nullptr, templateId); });
  }
  // Returns ShowDialog's value, 1 for confirmed and 0 for cancelled, or -99 when the dialog is
  // still up after ten seconds, which matches neither. Fetching the value uses up the future, so
  // call this once for each Start.
  int Result() {
    if (running_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return -99;
    return running_.get();
  }
  // A failed request gives an empty object. Polling callers therefore read it with a default value
  // and simply try again.
  json Control(win::HWND dialog, int id) {
    const json reply = Ask({{"op", "get"}, {"hwnd", Handle(dialog)}, {"id", id}});
    return reply.value("ok", false) ? reply["window"] : json::object();
  }
  // Sends one operation to a control, with the operation's own fields, such as index or text,
  // merged in from extra. A failed assertion leaves only this helper; the calling test runs on.
  void Do(win::HWND dialog, const std::string& op, int id, json extra = json::object()) {
    json request = {{"op", op}, {"hwnd", Handle(dialog)}, {"id", id}};
    request.update(extra);
    const json reply = Ask(request);
    ASSERT_TRUE(reply.value("ok", false)) << op << " " << id << ": " << reply.dump();
  }
  // Returns once the control itself reports the new state, so later steps can build on it. The
  // default -1 keeps a missing answer from passing as unchecked.
  void SetCheck(win::HWND dialog, int id, bool on) {
    Do(dialog, "check", id, {{"state", on ? 1 : 0}});
    ASSERT_TRUE(WaitFor([&] { return Control(dialog, id).value("checked", -1) == (on ? 1 : 0); }));
  }

  std::unique_ptr<win::AutomationClient> auto_;
  // Declared after the automation client and so destroyed before it: should a dialog thread still
  // run, the wait for it happens while the client exists.
  std::future<int> running_;
};

// Takes the caption from the dialog templates, so the tests follow a change of wording there. It
// is the English one, so WaitForDialog finds the window only when the dialogs are shown in
// English.
std::string Caption(int dialogId) {
  const win::DialogTemplate* t = nullptr;
  for (const win::DialogTemplate& d : res::DialogTemplates()) {
    if (d.id == static_cast<win::UINT>(dialogId)) t = &d;
  }
  return t != nullptr ? std::string(t->caption.english) : "";
}

// Goes through one whole visit: the starting display, the nested custom settings, controls that
// enable others, and what OK stores.
TEST_F(SettingsDialogs, FullDialogShowsTheOptionsAndStatusAndStoresOnOk) {
  VNCOptions o;
  o.preset = kPresetQuality;
  o.ApplyQuickOption();
  o.serverScale = 2;
  // Has to come after ApplyQuickOption, because the quality preset sets the colour mode to 0.
  o.colourMode = 2;
  o.SetConnectionStatus("partner:5901", 1024, 768, 32, 512, 3 * 1024 * 1024 + 5, 12, 3, 8, 20);
  Start(o, kOptionsDialogFull);
  const win::HWND d = WaitForDialog(Caption(kOptionsDialogFull));
  ASSERT_NE(d, nullptr);
  // Holds the template's number while the dialog is up and returns to 0 when it has ended.
  EXPECT_EQ(o.dialogTemplate, kOptionsDialogFull);

  // What the dialog starts with.
  const json preset = Control(d, IDC_OPT_PRESET);
  ASSERT_EQ(preset["items"].size(), 4u);
  EXPECT_EQ(preset["items"][0], LoadUiString(IDS_PRESET_AUTOMATIC));
  EXPECT_EQ(preset["items"][3], LoadUiString(IDS_PRESET_CUSTOM));
  EXPECT_EQ(preset["selected"], kPresetQuality);
  // Only the custom preset enables this button; the same goes below for the percentage, which
  // autoscaling locks, and the black screen, which needs the remote input disabled.
  EXPECT_FALSE(Control(d, IDC_OPT_CUSTOM)["enabled"]);
  EXPECT_EQ(Control(d, IDC_OPT_SERVER_SCALE)["text"], "2");
  EXPECT_EQ(Control(d, IDC_OPT_CLIENT_SCALING)["checked"], 1);
  EXPECT_EQ(Control(d, IDC_OPT_AUTOSCALING)["checked"], 1);
  EXPECT_FALSE(Control(d, IDC_OPT_SCALE_PERCENT)["enabled"]);
  EXPECT_FALSE(Control(d, IDC_OPT_BLACK_SCREEN)["enabled"]);
  EXPECT_EQ(Control(d, IDC_OPT_REMOTE_CURSOR)["checked"], 1);
  EXPECT_EQ(Control(d, IDC_OPT_STATUS_PEER)["text"], "partner:5901");
  EXPECT_EQ(Control(d, IDC_OPT_STATUS_ENCODING)["text"], LoadUiString(IDS_ENCODING_ZRLE));
  EXPECT_EQ(Control(d, IDC_OPT_STATUS_GEOMETRY)["text"], "1024 x 768 x 32");
  EXPECT_EQ(Control(d, IDC_OPT_STATUS_COLOURS)["text"], "64");
  EXPECT_EQ(Control(d, IDC_OPT_STATUS_READ)["text"], "512 " + LoadUiString(IDS_STATUS_BYTES));
  // 3 * 1024 * 1024 + 5 bytes divided by 1024 is 3072, and the five left over are dropped. The 512
  // bytes read stay below the step to K and are shown as bytes.
  EXPECT_EQ(Control(d, IDC_OPT_STATUS_SENT)["text"], "3072 K");
  EXPECT_EQ(Control(d, IDC_OPT_STATUS_RATE)["text"], "12 (3/8/20)");

  // The custom preset opens the custom settings, which start from the options.
  Do(d, "select", IDC_OPT_PRESET, {{"index", kPresetCustom}});
  ASSERT_TRUE(WaitFor([&] { return Control(d, IDC_OPT_CUSTOM).value("enabled", false); }));
  Do(d, "click", IDC_OPT_CUSTOM);
  const win::HWND custom = WaitForDialog(Caption(kOptionsDialogCustom));
  ASSERT_NE(custom, nullptr);
  // The slider's position is not the mode's number: mode 2 sits at position 1, and position 3,
  // selected below, stores mode 0.
  EXPECT_EQ(Control(custom, IDC_CUSTOM_COLOURS)["position"], 1);  // colour mode 2
  EXPECT_EQ(Control(custom, IDC_CUSTOM_COMPRESSION)["selected"], 2);
  ASSERT_EQ(Control(custom, IDC_CUSTOM_COMPRESSION)["items"].size(), 5u);
  Do(custom, "select", IDC_CUSTOM_COMPRESSION, {{"index", 0}});
  Do(custom, "select", IDC_CUSTOM_COLOURS, {{"index", 3}});
  SetCheck(custom, IDC_CUSTOM_WALLPAPER, true);
  Do(custom, "click", win::IDOK);
  // Wait until the custom dialog is gone before working on the settings dialog beneath it.
  ASSERT_TRUE(WaitFor([&] { return !win::IsWindow(custom); }));

  SetCheck(d, IDC_OPT_VIEWONLY, true);
  SetCheck(d, IDC_OPT_DISABLE_INPUT, true);
  // The black screen box becomes usable only as a result of the check before, so wait for that
  // before setting it.
  ASSERT_TRUE(WaitFor([&] { return Control(d, IDC_OPT_BLACK_SCREEN).value("enabled", false); }));
  SetCheck(d, IDC_OPT_BLACK_SCREEN, true);
  SetCheck(d, IDC_OPT_REMOTE_CURSOR, false);
  Do(d, "set_text", IDC_OPT_SERVER_SCALE, {{"text", "3"}});
  // Choosing constant scaling turns autoscaling off and unlocks the percentage, which is why the
  // text is set only after the wait.
  Do(d, "click", IDC_OPT_CONSTANT_SCALING);
  ASSERT_TRUE(WaitFor([&] { return Control(d, IDC_OPT_SCALE_PERCENT).value("enabled", false); }));
  Do(d, "set_text", IDC_OPT_SCALE_PERCENT, {{"text", "150"}});
  Do(d, "click", win::IDOK);
  ASSERT_EQ(Result(), 1);

  EXPECT_EQ(o.preset, kPresetCustom);
  // Choice 0 from the custom dialog brings Tight with quality 1 and level 9, replacing what the
  // quality preset had left.
  EXPECT_EQ(o.compressionChoice, 0);
  EXPECT_EQ(o.preferredEncoding, rfb::TightEncoding);
  EXPECT_EQ(o.qualityLevel, 1);
  EXPECT_EQ(o.compressLevel, 9);
  EXPECT_EQ(o.colourMode, 0);  // slider position 3: full colour
  EXPECT_TRUE(o.removeWallpaper);
  EXPECT_TRUE(o.viewOnly);
  EXPECT_TRUE(o.disableRemoteInput);
  EXPECT_TRUE(o.blackScreen);
  EXPECT_TRUE(o.remoteCursorShapes);
  EXPECT_EQ(o.localCursorStyle, 0);
  EXPECT_EQ(o.serverScale, 3);
  EXPECT_TRUE(o.clientScaling);
  EXPECT_FALSE(o.autoScale);
  EXPECT_EQ(o.scalePercent, 150);
  EXPECT_EQ(o.scaleNumerator, 3);
  EXPECT_EQ(o.scaleDenominator, 2);
  EXPECT_EQ(o.dialogTemplate, 0);
  EXPECT_TRUE(o.helpTexts.empty());
}

// The edit fields accept 0, and the correction comes with OK: 0 percent becomes 100 with the
// fraction 1/1, and server scale 0 becomes 1.
TEST_F(SettingsDialogs, ZeroPercentIsTakenAsFullSize) {
  VNCOptions o;
  o.autoScale = false;
  o.scalePercent = 50;
  o.NormaliseScale();
  Start(o, kOptionsDialogFull);
  const win::HWND d = WaitForDialog(Caption(kOptionsDialogFull));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Control(d, IDC_OPT_SCALE_PERCENT)["text"], "50");
  Do(d, "set_text", IDC_OPT_SCALE_PERCENT, {{"text", "0"}});
  Do(d, "set_text", IDC_OPT_SERVER_SCALE, {{"text", "0"}});
  Do(d, "click", win::IDOK);
  ASSERT_EQ(Result(), 1);
  EXPECT_EQ(o.scalePercent, 100);
  EXPECT_EQ(o.scaleNumerator, 1);
  EXPECT_EQ(o.scaleDenominator, 1);
  EXPECT_EQ(o.serverScale, 1);
}

TEST_F(SettingsDialogs, CancelAndCloseChangeNothing) {
  for (const char* how : {"cancel", "close", "custom-then-cancel"}) {
    SCOPED_TRACE(how);
    VNCOptions o;
    o.preset = kPresetCustom;
    o.compressionChoice = 3;
    o.ApplyQuickOption();
    // A full copy to compare with, taken after the preset was applied so that it holds the derived
    // encoding, here Hextile.
    const VNCOptions before = o;
    Start(o, kOptionsDialogFull);
    const win::HWND d = WaitForDialog(Caption(kOptionsDialogFull));
    ASSERT_NE(d, nullptr);
    SetCheck(d, IDC_OPT_VIEWONLY, true);
    SetCheck(d, IDC_OPT_CLIENT_SCALING, false);
    Do(d, "set_text", IDC_OPT_SERVER_SCALE, {{"text", "4"}});
    if (std::string(how) == "custom-then-cancel") {
      // The custom settings were confirmed, the settings dialog was not.
      Do(d, "click", IDC_OPT_CUSTOM);
      const win::HWND custom = WaitForDialog(Caption(kOptionsDialogCustom));
      ASSERT_NE(custom, nullptr);
      // Choice 4 would mean Raw. OK in the custom dialog must not reach the options by itself; the
      // choice counts only when the settings dialog is confirmed too.
      Do(custom, "select", IDC_CUSTOM_COMPRESSION, {{"index", 4}});
      Do(custom, "click", win::IDOK);
      ASSERT_TRUE(WaitFor([&] { return !win::IsWindow(custom); }));
    }
    if (std::string(how) == "close") {
      ASSERT_TRUE(Ask({{"op", "close"}, {"hwnd", Handle(d)}})["ok"]);
    } else {
      Do(d, "click", win::IDCANCEL);
    }
    // Also ends this round's thread before the options it refers to go out of scope.
    ASSERT_EQ(Result(), 0);
    EXPECT_EQ(o.viewOnly, before.viewOnly);
    EXPECT_EQ(o.clientScaling, before.clientScaling);
    EXPECT_EQ(o.serverScale, before.serverScale);
    EXPECT_EQ(o.compressionChoice, before.compressionChoice);
    EXPECT_EQ(o.preferredEncoding, before.preferredEncoding);
    EXPECT_EQ(o.preset, before.preset);
  }
}

TEST_F(SettingsDialogs, ReducedDialogStoresOnlyItsControls) {
  VNCOptions o;
  // These three differ from the defaults (on, 100 and 1), so a dialog that reset them would be
  // noticed.
  o.autoScale = false;
  o.scalePercent = 80;
  o.serverScale = 4;
  Start(o, kOptionsDialogReduced);
  const win::HWND d = WaitForDialog(Caption(kOptionsDialogReduced));
  ASSERT_NE(d, nullptr);
  // The reduced template has no such control, so OK must take the server scale from the options
  // and not from a missing field; it stays 4.
  EXPECT_EQ(win::GetDlgItem(d, IDC_OPT_SERVER_SCALE), nullptr);
  EXPECT_EQ(win::GetDlgItem(d, IDC_OPT_STATUS_PEER), nullptr);
  Do(d, "select", IDC_OPT_PRESET, {{"index", kPresetQuality}});
  SetCheck(d, IDC_OPT_DISABLE_INPUT, true);
  Do(d, "click", win::IDOK);
  ASSERT_EQ(Result(), 1);
  EXPECT_EQ(o.preset, kPresetQuality);
  EXPECT_EQ(o.preferredEncoding, rfb::ZRLEEncoding);
  EXPECT_TRUE(o.disableRemoteInput);
  EXPECT_FALSE(o.autoScale);
  EXPECT_EQ(o.scalePercent, 80);
  EXPECT_EQ(o.serverScale, 4);
  EXPECT_EQ(o.scaleNumerator, 4);  // normalised on OK: 80 %
  EXPECT_EQ(o.scaleDenominator, 5);
}

TEST_F(SettingsDialogs, HoverHelpFollowsTheMouse) {
  VNCOptions o;
  Start(o, kOptionsDialogFull);
  const win::HWND d = WaitForDialog(Caption(kOptionsDialogFull));
  ASSERT_NE(d, nullptr);
  // Moves the mouse to the middle of a control, which is all the help line reacts to; nothing is
  // clicked.
  const auto pointAt = [&](int id) {
    win::RECT r{};
    win::GetLayerWindowRect(win::GetDlgItem(d, id), &r);
    win::SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  };
  // The "?" stands in when the control gives no text, so a failed request cannot pass for the
  // cleared line awaited below.
  const auto help = [&] { return Control(d, IDC_OPT_HELP).value("text", std::string("?")); };
  pointAt(IDC_OPT_VIEWONLY);
  EXPECT_TRUE(WaitFor([&] { return help() == LoadUiString(IDS_HELP_VIEW_ONLY); })) << help();
  // Pointing at the label brings the help of the setting it belongs to.
  pointAt(IDC_OPT_SERVER_SCALE_LABEL);
  EXPECT_TRUE(WaitFor([&] { return help() == LoadUiString(IDS_HELP_SERVER_SCALE); })) << help();
  // A control without help, then a place outside any control: the line is cleared.
  pointAt(IDC_OPT_STATUS_PEER);
  EXPECT_TRUE(WaitFor([&] { return help().empty(); })) << help();
  // Shows that the help comes back after the line was cleared.
  pointAt(IDC_OPT_REMOTE_CURSOR);
  EXPECT_TRUE(WaitFor([&] { return help() == LoadUiString(IDS_HELP_REMOTE_CURSOR); })) << help();
  Do(d, "click", win::IDCANCEL);
  ASSERT_EQ(Result(), 0);
}

// Called directly on the test's thread, without Start: a refused template returns 0 at once,
// whereas a dialog that did open would block the test here. The custom settings are refused as
// well, since they are reached only from within the settings dialog.
TEST_F(SettingsDialogs, OnlyTheTwoSettingsTemplatesAreShown) {
  VNCOptions o;
  EXPECT_EQ(o.ShowDialog(nullptr, kOptionsDialogCustom), 0);
  EXPECT_EQ(o.ShowDialog(nullptr, 147), 0);
  EXPECT_EQ(o.dialogTemplate, 0);
}

}  // namespace
