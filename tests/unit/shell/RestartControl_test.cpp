// The served machine's restart: the one-time code's record and its single use, expiry and refusal
// of planted records; the restart's results, its recorded boot option and power action; the
// safe-mode clean-up at the service's start.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvex/ProcessMode.h"
#include "shell/ReconnectAutostart.h"
#include "shell/ReconnectCode.h"
#include "shell/RestartControl.h"
#include "rfb/vncauth.h"
#include "tests/support/TempRoot.h"
#include "win/core/Clock.h"
#include "win/core/Random.h"
#include "win/sys/Power.h"
#include "win/sys/RegKey.h"
#include "win/sys/ProcessList.h"
#include "win/sys/SysFiles.h"

// Last: GLib names TRUE and FALSE as macros.
#include <gio/gdesktopappinfo.h>

namespace {

namespace fs = std::filesystem;
using namespace reconnectcode;

// Named from the data folder: CodeFolder() refuses to name a loosened folder.
std::string Folder() { return DataFolder() + "/reconnect"; }
std::string CodeFile() { return Folder() + "/" + kFileName; }

// A viewer's answer to the challenge with the password.
void Answer(const std::uint8_t challenge[16], const std::string& password, std::uint8_t response[16]) {
  // EncryptChallenge works in place, so the challenge is copied first and the caller's bytes stay
  // as they were for CheckReconnectCode. VNC authentication uses no more than eight characters of
  // a password, which is just the length of a code.
  std::memcpy(response, challenge, 16);
  rfb::EncryptChallenge(response, password.c_str());
}

// One handshake's reconnect step as the served side's authentication makes it: true when admitted.
bool Handshake(const std::string& password) {
  // False covers two cases: no challenge could be had, or the answer was refused. Tests that need
  // to tell them apart call the steps themselves.
  std::uint8_t challenge[16], response[16];
  if (!TakeReconnectChallenge(challenge)) return false;
  Answer(challenge, password, response);
  const bool admitted = CheckReconnectCode(challenge, response);
  // Each challenge taken has to be reported as done, or it stays out and the fixed supply shrinks.
  // The flag decides its fate: false puts it back for another handshake, true retires it.
  ReconnectChallengeDone(challenge, admitted);
  return admitted;
}

// The autostart folder of these tests (XDG_CONFIG_HOME under the test's root).
std::string ConfigHome() { return std::string(std::getenv("HALVEK_ROOT")) + "/xdg-config"; }

// The entry as the desktop reads it, with GLib's own desktop-entry parser; null when it does not parse.
GDesktopAppInfo* LoadEntry(const std::string& path) { return g_desktop_app_info_new_from_filename(path.c_str()); }

// Launches the entry as the session's autostart does (GLib spawns its Exec words, no shell) and gives
// the words the started program received, which writes them one a line to marker; empty on time-out.
std::vector<std::string> LaunchedWords(const std::string& entry, const fs::path& marker) {
  GDesktopAppInfo* info = LoadEntry(entry);
  if (info == nullptr) return {};
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << "launch: " << error->message;
    g_error_free(error);
  }
  g_object_unref(info);
  if (!launched) return {};
  std::vector<std::string> words;
  // About ten seconds of polling, 1000 rounds of 10 ms. The marker is read from its start in each
  // round, and only a file that already holds "<end>", the last line the program writes, is
  // accepted. A half-written file is therefore never taken for the full list of words.
  for (int i = 0; i < 1000; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    std::ifstream in(marker);
    std::string line, text;
    words.clear();
    bool ended = false;
    while (std::getline(in, line)) {
      if (line == "<end>") ended = true;
      else words.push_back(line);
    }
    if (ended) return words;
  }
  return {};
}

// Fixture that gives each test a service process with no code, marker, service entry or boot
// option left over, a code clock it can move, and power actions that are recorded. A test that
// wants another starting point changes it after SetUp.
class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HALVEK_ROOT has to be set by now, since ConfigHome() builds its path from it. With this the
    // autostart entry is written below the test root and not in the account's own configuration.
    setenv("XDG_CONFIG_HOME", ConfigHome().c_str(), 1);
    win::ForcePowerRecording();
    SetServiceProcess(true);
    // The function reads now_ at each call, so a test moves the code's time by assigning to the
    // member. It holds this fixture's address and so must be taken out again in TearDown.
    SetReconnectClockForTesting([this] { return now_; });
    DeleteReconnectCode();
    fs::remove(fs::path(DataFolder()) / restart::kMarkerFile);
    win::RegDeleteKey(win::HKEY_LOCAL_MACHINE, restart::kSafeBootKey);
    win::DeleteBootOption("safeboot");
    win::SetCleanBootStateForTesting(0);
  }
  void TearDown() override {
    // Waits for restart threads first, so that none is still running while the settings below are
    // put back or the next test begins.
    ASSERT_TRUE(restart::WaitRebootThreads(10000));
    SetReconnectClockForTesting(nullptr);
    SetServiceProcess(false);
    win::SetRandomFailureForTesting(false);
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns nothing. The plain code
  // is known only from the return value; the record does not contain it.
  std::string StoredCode() {
    std::string code;
    EXPECT_TRUE(MakeReconnectCode(code));
    EXPECT_TRUE(StoreReconnectCode(code));
    return code;
  }
  // A key that exists without the value "Service" does not count as an entry.
  static bool SafeBootEntry() {
    win::RegKey key;
    std::string text;
    return key.Open(win::HKEY_LOCAL_MACHINE, restart::kSafeBootKey) == win::ERROR_SUCCESS &&
           key.QueryString("", text) == win::ERROR_SUCCESS && text == "Service";
  }
  static bool Marker() { return fs::exists(fs::path(DataFolder()) / restart::kMarkerFile); }

  // Seconds, the unit of kValiditySeconds. gtest builds a new fixture for each test, so each one
  // starts again from this time.
  std::int64_t now_ = 1'800'000'000;
};

TEST_F(RestartTest, CodesAreEightCharactersOfTheAlphabetAndVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string code;
    ASSERT_TRUE(MakeReconnectCode(code));
    ASSERT_EQ(code.size(), kCodeLength);
    for (char c : code) EXPECT_NE(std::strchr(kAlphabet, c), nullptr) << code;
    seen.insert(code);
  }
  // A few repeats among the 50 are tolerated, while a generator that hardly varies fails.
  EXPECT_GT(seen.size(), 45u);
  win::SetRandomFailureForTesting(true);
  // Filled beforehand, so that the empty text afterwards proves the failing call cleared it.
  std::string code = "x";
  EXPECT_FALSE(MakeReconnectCode(code));
  EXPECT_TRUE(code.empty());
}

TEST_F(RestartTest, TheRecordHoldsNoCodeAndLivesInARootOnlyFolder) {
  const std::string code = StoredCode();
  // lstat looks at the entry itself; with stat, a link in its place would pass on the strength of
  // its target.
  struct stat folder {}, file {};
  ASSERT_EQ(lstat(CodeFolder().c_str(), &folder), 0);
  ASSERT_EQ(lstat(CodeFile().c_str(), &file), 0);
  // The mask 07777 takes in the set-user, set-group and sticky bits as well, so none of these may
  // be set either.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(file.st_uid, geteuid());
  std::ifstream in(CodeFile());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(code), std::string::npos);
  // The expiry is stored as an absolute time: 1,800,000,000 + 1,200 = 1,800,001,200.
  EXPECT_NE(text.find(std::to_string(now_ + kValiditySeconds)), std::string::npos) << "expiry 20 minutes on";
}

// A wrong answer costs only its challenge, not the code. The right one deletes the record at once,
// which is what makes the second try with the same code fail.
TEST_F(RestartTest, ACodeAdmitsOnceAndAWrongAnswerLeavesItWaiting) {
  const std::string code = StoredCode();
  EXPECT_FALSE(Handshake("WRONGPWD"));
  EXPECT_TRUE(ReconnectCodeWaits());
  EXPECT_TRUE(Handshake(code));
  EXPECT_FALSE(fs::exists(CodeFile()));
  EXPECT_FALSE(Handshake(code)) << "the code works once";
}

// A challenge is used up by its first answer, right or wrong. The correct answer to the first one
// therefore comes too late after "WRONGPWD", while the second, taken before that and not yet
// answered, still admits.
TEST_F(RestartTest, AChallengeServesOneHandshakeOnly) {
  const std::string code = StoredCode();
  std::uint8_t first[16], second[16], response[16];
  ASSERT_TRUE(TakeReconnectChallenge(first));
  ASSERT_TRUE(TakeReconnectChallenge(second));
  EXPECT_NE(std::memcmp(first, second, 16), 0);
  Answer(first, "WRONGPWD", response);
  EXPECT_FALSE(CheckReconnectCode(first, response));
  Answer(first, code, response);
  EXPECT_FALSE(CheckReconnectCode(first, response)) << "a replay of an answered challenge";
  // The answer fits these bytes and the code, so the refusal can only come from the challenge not
  // being one that was handed out.
  std::uint8_t unknown[16] = {1, 2, 3};
  Answer(unknown, code, response);
  EXPECT_FALSE(CheckReconnectCode(unknown, response)) << "a challenge never handed out";
  Answer(second, code, response);
  EXPECT_TRUE(CheckReconnectCode(second, response));
}

// Challenges come from a supply of kChallengeCount. With the whole supply out, a further handshake
// gets none, but the code itself is not spent: the record stays, and the same code admits once the
// held ones are back.
TEST_F(RestartTest, ChallengesHeldByRunningHandshakesRunOutAndComeBackWhenTheyEnd) {
  const std::string code = StoredCode();
  std::uint8_t held[kChallengeCount][16], challenge[16];
  for (auto& c : held) ASSERT_TRUE(TakeReconnectChallenge(c));
  EXPECT_FALSE(TakeReconnectChallenge(challenge)) << "every challenge is out";
  EXPECT_TRUE(fs::exists(CodeFile()));
  for (auto& c : held) ReconnectChallengeDone(c, false);
  EXPECT_TRUE(Handshake(code));
}

TEST_F(RestartTest, ScannersThatAnswerWronglyOrHangUpLeaveTheCodeUsable) {
  const std::string code = StoredCode();
  std::uint8_t challenge[16], response[16];
  // Three times the supply, so a challenge that failed to come back would make a later
  // TakeReconnectChallenge fail. Even rounds answer wrongly, odd ones leave without an answer.
  for (int i = 0; i < 3 * kChallengeCount; ++i) {
    ASSERT_TRUE(TakeReconnectChallenge(challenge)) << i;
    if (i % 2 == 0) {
      Answer(challenge, "WRONGPWD", response);
      EXPECT_FALSE(CheckReconnectCode(challenge, response));
    }
    // Needed after a refused answer too: CheckReconnectCode closes the challenge to further
    // answers, and this call ends the handshake that held it.
    ReconnectChallengeDone(challenge, false);
  }
  EXPECT_TRUE(Handshake(code));
}

TEST_F(RestartTest, AChallengeAnsweredWithAPasswordIsNeverSentAgain) {
  StoredCode();
  std::uint8_t used[16], challenge[16];
  ASSERT_TRUE(TakeReconnectChallenge(used));
  // True retires the challenge although no reconnect code was checked. Its valid response has
  // already crossed the connection, so sending the same bytes again would let that response be
  // repeated.
  ReconnectChallengeDone(used, true);  // the fixed password admitted this handshake
  for (int i = 0; i < kChallengeCount - 1; ++i) {
    ASSERT_TRUE(TakeReconnectChallenge(challenge)) << i;
    EXPECT_NE(std::memcmp(challenge, used, 16), 0) << i;
  }
  // One retired and the others still out: the supply is empty, as a retired challenge is not
  // replaced while the code waits.
  EXPECT_FALSE(TakeReconnectChallenge(challenge));
}

TEST_F(RestartTest, AnExpiredCodeFailsAndIsDeleted) {
  struct Case {
    const char* name;
    std::int64_t takeAfter, checkAfter;
  };
  // The first row comes back at 1,260 seconds, past the 1,200 a code lives. The second takes its
  // challenge at 1,140 and answers at exactly 1,200, so the expiry is checked again at the answer
  // and its very second already counts as too late.
  for (const Case& c : {Case{"presented after 21 minutes", 21 * 60, 21 * 60},
                        Case{"challenge taken in time, answered after the expiry", 19 * 60, kValiditySeconds}}) {
    SCOPED_TRACE(c.name);
    const std::int64_t start = now_;
    const std::string code = StoredCode();
    std::uint8_t challenge[16], response[16];
    now_ = start + c.takeAfter;
    // A refusal at this point is just as good as one at the answer. What has to hold either way is
    // that nothing is admitted and that the record is deleted.
    if (TakeReconnectChallenge(challenge)) {
      now_ = start + c.checkAfter;
      Answer(challenge, code, response);
      EXPECT_FALSE(CheckReconnectCode(challenge, response));
    }
    EXPECT_FALSE(fs::exists(CodeFile()));
    // Back to the start, so the next row's code is written at the same time as this one's.
    now_ = start;
  }
}

// Outside the service no challenge is given, but the record is left alone, so the same code still
// works for the service afterwards.
TEST_F(RestartTest, ACodeIsConsultedOnlyInServiceMode) {
  const std::string code = StoredCode();
  SetServiceProcess(false);
  std::uint8_t challenge[16];
  EXPECT_FALSE(TakeReconnectChallenge(challenge));
  SetServiceProcess(true);
  EXPECT_TRUE(Handshake(code));
}

TEST_F(RestartTest, APlantedOrLoosenedRecordIsIgnored) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool stillThere;  // a record not this account's alone is not touched
  };
  // Writes the changed text back into the same file. Truncating keeps the owner and mode, so only
  // the content can be the reason for a refusal.
  const auto rewrite = [](const std::function<std::string(std::string)>& change) {
    std::ifstream in(CodeFile());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    text = change(text);
    std::ofstream(CodeFile(), std::ios::trunc) << text;
  };
  const Case cases[] = {
      {"file readable by others", [] { chmod(CodeFile().c_str(), 0644); }, true},
      {"folder open to others", [] { chmod(Folder().c_str(), 0755); }, true},
      {"file of another account", [] { ASSERT_EQ(chown(CodeFile().c_str(), 65534, 65534), 0); }, true},
      {"file is a link",
       [] {
         // The link leads to the genuine, unchanged record, so it is the link itself that gets
         // refused.
         fs::rename(CodeFile(), Folder() + "/real");
         fs::create_symlink(Folder() + "/real", CodeFile());
       },
       true},
      {"expiry beyond 20 minutes of its writing",
       [&] {
         rewrite([](std::string t) {
           // The record's second line holds the time of writing and the expiry, divided by a
           // space. Only the expiry is replaced, by one 3,600 seconds after the writing. The code
           // has not run out by then; it is refused because the span exceeds the 1,200 seconds
           // that are allowed.
           const auto a = t.find('\n') + 1, space = t.find(' ', a), end = t.find('\n', a);
           const long long written = std::stoll(t.substr(a, space - a));
           return t.substr(0, a) + std::to_string(written) + " " + std::to_string(written + 3600) + t.substr(end);
         });
       },
       false},
      {"malformed", [&] { rewrite([](std::string t) { return t.substr(0, t.size() / 2) + "zz\n"; }); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = StoredCode();
    c.plant();
    // The code is the right one in each row, so only the state of the record can refuse it.
    EXPECT_FALSE(Handshake(code));
    // symlink_status looks at the link itself; a plain exists() would answer for the file it leads
    // to.
    EXPECT_EQ(fs::exists(fs::symlink_status(CodeFile())), c.stillThere);
    // Undoes the row's change: the next StoredCode() needs the folder closed to others again and
    // no old record or link in the way. Removing a file that is not there is no error.
    chmod(Folder().c_str(), 0700);
    fs::remove(CodeFile());
    fs::remove(Folder() + "/real");
  }
}

TEST_F(RestartTest, ARestartStoresTheCodeAndRestartsAfterTheAnswerHadTime) {
  win::FakeClock clock(1000);
  win::ScopedClock scoped(clock);
  // The list of recorded actions is not emptied between tests, so the checks count from here.
  const std::size_t before = win::RecordedPowerActions().size();
  std::string code;
  ASSERT_EQ(restart::RequestReboot(false, code), 0);
  EXPECT_EQ(code.size(), kCodeLength);
  EXPECT_TRUE(ReconnectCodeWaits());
  EXPECT_TRUE(win::BootOption("safeboot").empty());
  // The delay runs on a thread of its own. The clock may move only once that thread is waiting on
  // it, or the advance would be over before its wait began.
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, std::chrono::seconds(10)));
  // One millisecond short of the delay nothing may have happened; the next one sets off the
  // restart. This is the time in which the answer with the code can still reach the viewer.
  clock.Advance(restart::kRebootDelayMs - 1);
  EXPECT_EQ(win::RecordedPowerActions().size(), before);
  clock.Advance(1);
  ASSERT_TRUE(restart::WaitRebootThreads(10000));
  const auto actions = win::RecordedPowerActions();
  ASSERT_EQ(actions.size(), before + 1);
  EXPECT_EQ(actions.back(), "reboot");
  // The code outlives the restart request. Its expiry follows now_, not the fake clock, so the
  // advance above does not age it.
  EXPECT_TRUE(Handshake(code));
}

TEST_F(RestartTest, SafeModeSetsTheBootOptionAndTheServiceEntry) {
  win::FakeClock clock(1000);
  win::ScopedClock scoped(clock);
  std::string code;
  ASSERT_EQ(restart::RequestReboot(true, code), 0);
  EXPECT_EQ(win::BootOption("safeboot"), "network");
  EXPECT_TRUE(SafeBootEntry());
  EXPECT_TRUE(Marker());
  {
    // The restart's files are the owner's alone.
    struct stat st {};
    ASSERT_EQ(stat((fs::path(DataFolder()) / restart::kMarkerFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, std::chrono::seconds(10)));
  clock.Advance(restart::kRebootDelayMs);
  ASSERT_TRUE(restart::WaitRebootThreads(10000));
  // The safe-mode boot: the service's start removes the option, keeps the entry and the marker.
  win::SetCleanBootStateForTesting(2);
  // The boot option holds until it is removed, so without this step the machine would start in
  // safe mode each time. The entry has to stay for now, since it lets the service run in this
  // mode.
  restart::SafeBootCleanup();
  EXPECT_TRUE(win::BootOption("safeboot").empty());
  EXPECT_TRUE(SafeBootEntry());
  EXPECT_TRUE(Marker());
  // The next normal boot removes both.
  win::SetCleanBootStateForTesting(0);
  restart::SafeBootCleanup();
  EXPECT_FALSE(SafeBootEntry());
  EXPECT_FALSE(Marker());
}

// The results name the reason: 2 for safe mode outside the service, 3 for a step that failed.
// Whatever an earlier step had already written must be taken back, and the caller's code stays
// empty.
TEST_F(RestartTest, RefusedRestartsChangeNothing) {
  std::string code;
  SetServiceProcess(false);
  EXPECT_EQ(restart::RequestReboot(true, code), 2) << "safe mode needs the service";
  EXPECT_TRUE(code.empty());
  EXPECT_FALSE(fs::exists(CodeFile()));
  EXPECT_FALSE(SafeBootEntry());
  SetServiceProcess(true);
  win::SetRandomFailureForTesting(true);
  EXPECT_EQ(restart::RequestReboot(false, code), 3);
  win::SetRandomFailureForTesting(false);
  EXPECT_FALSE(fs::exists(CodeFile()));
  // A boot option that cannot be written: the entry and the code go again.
  const fs::path record = fs::path(std::getenv("HALVEK_ROOT")) / "System32" / "bootcfg";
  fs::remove(record);
  // A folder in the file's place makes the write fail even for root, whom file permissions would
  // not stop.
  fs::create_directory(record);
  EXPECT_EQ(restart::RequestReboot(true, code), 3);
  fs::remove(record);
  EXPECT_TRUE(code.empty());
  EXPECT_FALSE(fs::exists(CodeFile()));
  EXPECT_FALSE(SafeBootEntry());
  EXPECT_FALSE(Marker());
  // A refused request must not leave a restart thread counting down.
  EXPECT_TRUE(restart::WaitRebootThreads(1000));
}

// Without the service nobody could accept a code, so none is made. The program is brought back at
// the next logon instead, by a run-once value and an autostart entry that both have to be in place
// before the restart.
TEST_F(RestartTest, OutsideTheServiceTheProgramComesBackAtTheNextLogonWithoutACode) {
  win::FakeClock clock(1000);
  win::ScopedClock scoped(clock);
  SetServiceProcess(false);
  std::string code;
  ASSERT_EQ(restart::RequestReboot(false, code), 0);
  EXPECT_TRUE(code.empty()) << "only the service accepts a code after the restart";
  EXPECT_FALSE(fs::exists(CodeFile()));
  win::RegKey key;
  std::string command;
  ASSERT_EQ(key.Open(win::HKEY_CURRENT_USER, restart::kRunOnceKey), win::ERROR_SUCCESS);
  ASSERT_EQ(key.QueryString(restart::kRunOnceValue, command), win::ERROR_SUCCESS);
  EXPECT_EQ(command.front(), '"');
  EXPECT_EQ(command.back(), '"');
  // What brings it back here: the session's autostart entry, owner-only, starting this program.
  const std::string entry = ConfigHome() + "/autostart/" + restart::kAutostartEntry;
  ASSERT_EQ(restart::ReconnectAutostartPath(), entry);
  struct stat st {};
  ASSERT_EQ(stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  GDesktopAppInfo* info = LoadEntry(entry);
  ASSERT_NE(info, nullptr) << "the entry does not parse";
  gchar** argv = nullptr;
  // The command line is split by GLib's own rules, which undo the quoting. Exactly one word has to
  // remain, the program's path with no arguments.
  ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr));
  EXPECT_EQ(g_strv_length(argv), 1u);
  EXPECT_EQ(std::string(argv[0]), win::CurrentImagePath());
  g_strfreev(argv);
  g_object_unref(info);
  ASSERT_TRUE(clock.WaitForTimedWaiters(1, std::chrono::seconds(10)));
  clock.Advance(restart::kRebootDelayMs);
  ASSERT_TRUE(restart::WaitRebootThreads(10000));

  // The next start takes the entry and the value away: the return happens once.
  restart::ForgetReconnectStart();
  EXPECT_FALSE(fs::exists(entry));
  win::RegKey after;
  // The key itself must still open; only the value in it is gone.
  ASSERT_EQ(after.Open(win::HKEY_CURRENT_USER, restart::kRunOnceKey), win::ERROR_SUCCESS);
  EXPECT_NE(after.QueryString(restart::kRunOnceValue, command), win::ERROR_SUCCESS);
}

// A program path and words with the characters the entry format reserves reach the started program
// as they were, without a shell in between. (No '%' in the path: GLib looks for the program before
// it expands "%%".)
TEST_F(RestartTest, TheAutostartEntryStartsTheProgramWithItsWordsAsWritten) {
  const fs::path folder = fs::path(ConfigHome()) / "bin dir \"q\" $HOME `id` back\\slash";
  fs::create_directories(folder);
  // Outside the folder with the odd name, so the script can hold this path in plain single quotes.
  const fs::path marker = fs::path(ConfigHome()) / "started";
  const fs::path program = folder / "Orvane";
  {
    std::ofstream script(program);
    // The script writes its own path, then each word it received on a line of its own, and "<end>"
    // last, which is what LaunchedWords() waits for.
    script << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" '<end>' > '" << marker.string() << "'\n";
  }
  // The execute right is needed, or GLib could not start the script.
  fs::permissions(program, fs::perms::owner_all);
  const std::vector<std::string> words = {"-connect", "a b", "50%", "$PATH", "\\", "\"", "`x`", "%u"};
  ASSERT_TRUE(restart::WriteReconnectAutostart(program.string(), words));
  // The script's $0 is the path it was started by, so the program comes first in the expected list
  // and its path is checked along with the words.
  std::vector<std::string> want = {program.string()};
  want.insert(want.end(), words.begin(), words.end());
  EXPECT_EQ(LaunchedWords(restart::ReconnectAutostartPath(), marker), want);
  // Desktop entries are made of lines, so a word with a line break cannot be written and is
  // refused.
  EXPECT_FALSE(restart::WriteReconnectAutostart(program.string(), {"two\nlines"}));
  restart::ForgetReconnectStart();
  EXPECT_FALSE(fs::exists(restart::ReconnectAutostartPath()));
}

// An autostart folder that cannot be made: the restart is refused, as the program would not return.
TEST_F(RestartTest, WithoutTheAutostartEntryTheRestartIsRefused) {
  SetServiceProcess(false);
  fs::remove_all(ConfigHome());
  // A plain file where the configuration folder should be, so that no autostart folder can be made
  // below it, not even by root.
  std::ofstream(ConfigHome()) << "not a folder";
  std::string code;
  EXPECT_EQ(restart::RequestReboot(false, code), 3);
  win::RegKey key;
  std::string command;
  // Both outcomes are right: the key was never made, or it exists without the value. A refused
  // restart must leave no run-once command behind.
  if (key.Open(win::HKEY_CURRENT_USER, restart::kRunOnceKey) == win::ERROR_SUCCESS)
    EXPECT_NE(key.QueryString(restart::kRunOnceValue, command), win::ERROR_SUCCESS);
  // Clears the path, so that later tests can make their folder there again.
  fs::remove(ConfigHome());
}

// Last: the Lumaro mode cannot be left again.
TEST_F(RestartTest, TheLumaroProgramDoesNotRestart) {
  EnterLumaroMode({});
  std::string code;
  // The process still counts as a service here, yet the result is 1: the mode alone is enough to
  // refuse.
  EXPECT_EQ(restart::RequestReboot(false, code), 1);
  EXPECT_FALSE(fs::exists(CodeFile()));
}

}  // namespace
