// Which mode runs for a command line, with what, and the exit code it gives; the process-wide mode
// state the modes set; LocalSystem both ways (the other side as another account, in a child).
#include "shell/ModeDispatch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvex/HalvekInfo.h"
#include "morvex/ProcessMode.h"
#include "shell/CommandLine.h"
#include "shell/ProgramEntry.h"
#include "res/Resources.h"
#include "tests/support/TempRoot.h"
#include "win/res/Strings.h"
#include "win/ui/MessageBox.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// What one dispatch ran.
struct Ran {
  std::string what;                     // "app", "service", "switch on", ... "" for nothing
  // Unset means the main got a null pointer, which the cases keep apart from an empty string: an
  // empty command line gives "", while -reqconn gives no mode word at all.
  std::optional<std::string> modeWord;  // the application main's arguments
  std::optional<Entries> options;
  std::optional<std::string> handover;
};

// Stands in for the handlers, so a dispatch leaves only a note of what it would have run. The
// lambdas hold this object's address, so it must stay in place and outlive the ModeHandlers it
// gave out.
struct Recorder {
  Ran ran;
  // Being neither 0 nor 1, it shows whose exit code came back: -service returns the handler's 7,
  // while -install ends with 0 although its handler gave 7 too.
  int result = 7;  // what each handler gives
  bool localSystem = false;
  std::optional<std::string> stdinLine;

  ModeHandlers Handlers() {
    ModeHandlers h;
    // The arguments are copied out during the call, so the checks afterwards do not depend on how
    // long the dispatcher keeps what the pointers refer to.
    h.appMain = [this](const std::string* mode, const OptionMap* options, const std::string* handover) {
      ran.what = "app";
      if (mode != nullptr) ran.modeWord = *mode;
      if (options != nullptr) ran.options = options->Entries();
      if (handover != nullptr) ran.handover = *handover;
      return result;
    };
    h.runService = [this] { return Mark("service"); };
    h.switchServiceMode = [this](bool on) { return Mark(on ? "switch on" : "switch off"); };
    h.installService = [this](bool silent) { return Mark(silent ? "install silent" : "install"); };
    h.removeService = [this] { return Mark("remove"); };
    h.clipFilesReader = [this](const std::string& file) { return Mark("clipfiles " + file); };
    // Mark's result is dropped here and in the next handler because these two return nothing; the
    // 0 expected for -kill and -servicehelper therefore comes from the dispatch itself.
    h.killInstances = [this] { Mark("kill"); };
    h.postServiceHelper = [this] { Mark("servicehelper"); };
    h.runsAsLocalSystem = [this] { return localSystem; };
    // An unset stdinLine stands for standard input that gives no line; tests that pass "-" as the
    // password set it first.
    h.readPasswordLine = [this] { return stdinLine; };
    return h;
  }
  // A later call overwrites an earlier one, so what names the last handler that ran.
  int Mark(const std::string& what) {
    ran.what = what;
    return result;
  }
};

// Builds fresh handlers bound to r and uses the form of ModeDispatch that takes one unsplit
// command line. The form that takes ready-made words has a test of its own further down.
int Dispatch(Recorder& r, const std::string& commandLine) {
  return ModeDispatch(&res::Module(), commandLine, r.Handlers());
}

struct ModeCase {
  std::string commandLine;
  std::string what;
  std::optional<std::string> modeWord;
  std::optional<Entries> options;
  std::optional<std::string> handover;
  int exitCode;  // the handlers give 7
};

// The rows run one after another in this process, so -kz, -halvekvisor and -servicechild, which
// set process-wide state, are left to the tests that fork.
TEST(ModeDispatch, EveryModeOfTheTable) {
  const ModeCase cases[] = {
      {"", "app", "", Entries{}, std::nullopt, 7},
      {"-installation -password pw", "app", "installation", Entries{{"installation", ""}, {"password", "pw"}},
       std::nullopt, 7},
      {"-noInstallation", "app", std::nullopt, std::nullopt, std::nullopt, 7},
      {"-servicehelper", "servicehelper", std::nullopt, std::nullopt, std::nullopt, 0},
      {"-service", "service", std::nullopt, std::nullopt, std::nullopt, 7},
      {"-halvekclipfiles /tmp/result.txt", "clipfiles /tmp/result.txt", std::nullopt, std::nullopt, std::nullopt, 7},
      {"-halvekclipfiles", "clipfiles ", std::nullopt, std::nullopt, std::nullopt, 7},
      {"-halveksvc", "switch on", std::nullopt, std::nullopt, std::nullopt, 7},
      {"-halveksvc on", "switch on", std::nullopt, std::nullopt, std::nullopt, 7},
      {"-halveksvc OFF", "switch on", std::nullopt, std::nullopt, std::nullopt, 7},  // only "off" is off
      {"-halveksvc off", "switch off", std::nullopt, std::nullopt, std::nullopt, 7},
      {"-reqconn", "app", std::nullopt, std::nullopt, std::nullopt, 7},
      {"-install", "install", std::nullopt, std::nullopt, std::nullopt, 0},
      {"-sinstall", "install silent", std::nullopt, std::nullopt, std::nullopt, 0},
      {"-remove", "remove", std::nullopt, std::nullopt, std::nullopt, 0},
      {"-kill", "kill", std::nullopt, std::nullopt, std::nullopt, 0},
      {"-config -x 1", "app", std::nullopt, Entries{{"config", ""}, {"x", "1"}}, "-config -x 1", 0},
      {"123456789", "app", "1", Entries{{"1", "123456789"}}, "123456789", 0},
      {"host:5901 -viewonly", "app", "1", Entries{{"1", "host:5901"}, {"viewonly", ""}}, "host:5901 -viewonly", 0},
      {"-rc 123", "app", "rc", Entries{{"rc", "123"}}, "-rc 123", 7},
      // Links: the ID, not the command line, is split and handed over.
      {"halvek://123-456-789", "app", "1", Entries{{"1", "123456789"}}, "123456789", 0},
      {"\"halvek:1234567890123\"", "app", "", Entries{}, std::nullopt, 7},  // 13 digits: as an empty line
      {"halvek://12a", "app", "", Entries{}, std::nullopt, 7},
      {"halvek:", "app", "", Entries{}, std::nullopt, 7},
      // Case counts; a blank too many makes the word positional.
      {"-KZ", "", std::nullopt, std::nullopt, std::nullopt, 0},
      {"-Install", "", std::nullopt, std::nullopt, std::nullopt, 0},
      {"-run", "", std::nullopt, std::nullopt, std::nullopt, 0},
      {" -kill", "app", "1", Entries{{"1", " -kill"}}, " -kill", 0},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.commandLine);
    // Made before the dispatch so that it catches the box, and anew for each row so that the count
    // below belongs to this row alone.
    win::MessageBoxScript boxes;
    Recorder r;
    EXPECT_EQ(Dispatch(r, c.commandLine), c.exitCode);
    EXPECT_EQ(r.ran.what, c.what);
    EXPECT_EQ(r.ran.modeWord, c.modeWord);
    EXPECT_EQ(r.ran.options, c.options);
    EXPECT_EQ(r.ran.handover, c.handover);
    // Only a word the table does not know shows the usage box.
    EXPECT_EQ(boxes.Records().size(), c.what.empty() ? 1u : 0u);
  }
}

TEST(ModeDispatch, UsageBoxInBothLanguages) {
  for (const auto& [language, caption] : {std::pair{win::UiLanguage::English, "Orvane usage"},
                                          std::pair{win::UiLanguage::Spanish, "Uso de Orvane"}}) {
    // The language outlives the loop, which is why English is set again at the end for the tests
    // that follow. Only the caption depends on it; the usage text is the same in both.
    win::SetUiLanguage(language);
    win::MessageBoxScript boxes;
    Recorder r;
    EXPECT_EQ(Dispatch(r, "-unknown"), 0);
    // An ASSERT rather than an EXPECT, since the lines below read element 0 and must not run on an
    // empty list.
    ASSERT_EQ(boxes.Records().size(), 1u);
    EXPECT_EQ(boxes.Records()[0].text, "Orvane [-kz] [-reqconn] [-run] [-install] [-installs] [-remove]\n");
    EXPECT_EQ(boxes.Records()[0].caption, caption);
    EXPECT_EQ(boxes.Records()[0].type, win::MB_OK | win::MB_ICONINFORMATION);
  }
  win::SetUiLanguage(win::UiLanguage::English);
}

// The process-wide state is set once per process, so each of these runs in a child of its own.
template <typename Body>
int InChild(Body body) {
  // The child works on a copy of the process, so whatever state, environment or account the body
  // changes ends with it. Only the exit code comes back, which is why the bodies return a
  // different small number for each failed check instead of using EXPECT.
  const pid_t pid = fork();
  // _exit leaves at once, without the exit handlers and the buffered output inherited from the
  // parent, and keeps the child from going on with the remaining tests.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 100 plus its number, for example 111 for signal 11, so a
  // crash cannot pass for 0 or for one of the bodies' own codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ModeDispatch, LumaroTextsAreCutToTheirCaps) {
  EXPECT_EQ(InChild([] {
              Recorder r;
              // Each text is longer than its cap: 600 characters are cut to 500, 150 to 100, and
              // the 11 of the password to 8, which leaves "12345678".
              const std::string explanation(600, 'e'), title(150, 't');
              if (Dispatch(r, "-kz -explanation " + explanation + " -title " + title + " -password 12345678901") != 7)
                return 1;
              const LumaroTexts& t = GetLumaroTexts();
              if (!IsLumaroMode() || IsOneShotPartnerMode() || !t.custom) return 2;
              if (t.explanation != explanation.substr(0, 500) || t.title != title.substr(0, 100)) return 3;
              if (t.password != "12345678") return 4;
              if (r.ran.modeWord || r.ran.options || r.ran.handover) return 5;  // the main gets nothing
              return 0;
            }),
            0);
}

TEST(ModeDispatch, LumaroTitleFollowedByThePasswordOptionIsEmpty) {
  EXPECT_EQ(InChild([] {
              Recorder r;
              // The word after -title is itself an option, so it is not swallowed as the title:
              // the title stays empty and "pw" still arrives as the password.
              Dispatch(r, "-kz -title -password pw");
              const LumaroTexts& t = GetLumaroTexts();
              return t.title.empty() && t.password == "pw" && !t.custom ? 0 : 1;
            }),
            0);
}

TEST(ModeDispatch, LumaroPasswordFromStandardInputOrTheEnvironment) {
  EXPECT_EQ(InChild([] {
              Recorder r;
              r.stdinLine = "typed-secret\n";
              // A password of "-" asks for the line from standard input, and the cap holds for it
              // too: "typed-secret" becomes "typed-se".
              Dispatch(r, "-kz -password -");
              return GetLumaroTexts().password == "typed-se" ? 0 : 1;
            }),
            0);
  EXPECT_EQ(InChild([] {
              setenv(kPasswordVariable, "envpw", 1);
              Recorder r;
              // No password option is given at all; the variable alone supplies the password.
              Dispatch(r, "-kz -title T");
              // Taken once and not passed on to the programs this one starts.
              return GetLumaroTexts().password == "envpw" && std::getenv(kPasswordVariable) == nullptr ? 0 : 1;
            }),
            0);
}

TEST(ModeDispatch, ViewerPasswordFromStandardInputReachesTheHandOver) {
  Recorder r;
  r.stdinLine = "s3cret";
  // The value read replaces the "-" in both the options and the text handed over, so whoever
  // receives that text needs no standard input of its own.
  EXPECT_EQ(Dispatch(r, "host -password -"), 0);
  EXPECT_EQ(r.ran.handover, "host -password s3cret");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.ran.options, (Entries{{"1", "host"}, {"password", "s3cret"}}));

  setenv(kPasswordVariable, "fromenv", 1);
  Recorder installation;
  // Here -password has no value, and the variable fills it in. This part runs in the test process
  // itself, so the variable really is gone afterwards and has to be set again for the next check.
  EXPECT_EQ(Dispatch(installation, "-installation -password"), 7);
  EXPECT_EQ(installation.ran.options, (Entries{{"installation", ""}, {"password", "fromenv"}}));
  EXPECT_EQ(std::getenv(kPasswordVariable), nullptr);
  // Modes that take no password leave the variable alone.
  setenv(kPasswordVariable, "fromenv", 1);
  Recorder other;
  Dispatch(other, "-reqconn");
  EXPECT_STREQ(std::getenv(kPasswordVariable), "fromenv");
  // Later tests share this environment and their forked children inherit it, so a value left
  // behind could turn up there as a password.
  unsetenv(kPasswordVariable);
}

// The program's own start passes its words as they arrived: a word with blanks and double quotes,
// or one that starts with a double quote, is one word, and the words after it stay.
TEST(ModeDispatch, WordsAsTheyArriveAreTakenAsTheyAre) {
  struct Case {
    std::vector<std::string> words;
    std::string modeWord;
    Entries options;
  };
  // A word with no option before it goes under the key "1", as "last" does. After a link the
  // further words are dropped: only the digits 123456 remain.
  const Case cases[] = {
      {{"-config", "-title", "Help for \"ACME\" Inc", "-x", "y"},
       "config",
       {{"config", ""}, {"title", "Help for \"ACME\" Inc"}, {"x", "y"}}},
      {{"-config", "-a", "\"quoted", "-b", "later"}, "config", {{"config", ""}, {"a", "\"quoted"}, {"b", "later"}}},
      {{"-config", "-a", "two  blanks", "last"}, "config", {{"config", ""}, {"a", "two  blanks"}, {"1", "last"}}},
      {{"halvek://123-456", "ignored"}, "1", {{"1", "123456"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + c.words[1]);
    Recorder r;
    EXPECT_EQ(ModeDispatch(&res::Module(), c.words, r.Handlers()), 0);
    EXPECT_EQ(r.ran.what, "app");
    EXPECT_EQ(r.ran.options, c.options);
    // Only a positional first word or a link reaches the main as mode word "1"; for -config the
    // main gets a null pointer, so "config" in the table merely marks that case.
    EXPECT_EQ(r.ran.modeWord, c.modeWord == "1" ? std::optional<std::string>("1") : std::nullopt);
  }
}

TEST(ModeDispatch, OneShotPartnerIdIsFiltered) {
  struct Case {
    std::string value;
    std::string id;  // "" runs nothing
  };
  // Digits stay, letters go, and a "#" survives only at the front: "#12ab34" gives "#1234" but
  // "1#2" gives "12". Forty nines are cut to 31.
  const Case cases[] = {{"#12ab34", "#1234"}, {"1#2", "12"}, {"abc", ""}, {"", ""},
                        {std::string(40, '9'), std::string(31, '9')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FilterPartnerId(c.value), c.id);
  }
  EXPECT_EQ(InChild([] {
              Recorder r;
              if (Dispatch(r, "-halvekvisor #12ab34 -other x") != 7) return 1;
              if (!IsOneShotPartnerMode() || OneShotPartnerId() != "#1234" || IsLumaroMode()) return 2;
              // The main sees the filtered ID, not the typed one, and "-other x" reaches neither
              // the options nor the handover.
              if (r.ran.modeWord != "1" || r.ran.handover != "#1234") return 3;
              return r.ran.options == Entries{{"1", "#1234"}} ? 0 : 4;
            }),
            0);
  EXPECT_EQ(InChild([] {
              Recorder r;
              // "ab" filters down to nothing, so no handler runs, the exit code is 0 and the
              // one-shot mode stays off.
              return Dispatch(r, "-halvekvisor ab") == 0 && r.ran.what.empty() && !IsOneShotPartnerMode() ? 0 : 1;
            }),
            0);
}

TEST(ModeDispatch, LocalSystemDecidesTheServiceChildAndTheOneShotPartner) {
  struct Case {
    std::string commandLine;
    bool localSystem;
    bool runs;
  };
  // The two modes are opposites: the service child runs only as LocalSystem, the one-shot partner
  // only as another account.
  const Case cases[] = {{"-servicechild", true, true}, {"-servicechild", false, false},
                        {"-halvekvisor 123", false, true}, {"-halvekvisor 123", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commandLine + (c.localSystem ? " as LocalSystem" : " as a user"));
    EXPECT_EQ(InChild([&] {
                Recorder r;
                r.localSystem = c.localSystem;
                const int code = Dispatch(r, c.commandLine);
                if (code != (c.runs ? 7 : 0) || (r.ran.what == "app") != c.runs) return 1;
                if (c.commandLine == "-servicechild") {
                  // A refused start must leave no trace: both mode flags and the info value below
                  // are set only when the main runs.
                  if (IsServiceChildMode() != c.runs || IsServiceMode() != c.runs) return 2;
                  if ((GetLocalInfoValue(kInfoKeyService) == kInfoTrue) != c.runs) return 3;
                  if (c.runs && (r.ran.modeWord || r.ran.options || r.ran.handover)) return 4;
                }
                return 0;
              }),
              0);
  }
}

// The real test of the account: root is LocalSystem, another account is not.
TEST(ModeDispatch, RootIsLocalSystemAndAnotherAccountIsNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
  EXPECT_TRUE(RunsAsLocalSystem());
  EXPECT_EQ(InChild([] {
              // The group goes first, because after setuid the process is no longer root and may
              // not change it. Doing this in the child leaves the test process its own account.
              if (setgid(65534) != 0 || setuid(65534) != 0) return 9;
              if (RunsAsLocalSystem()) return 1;
              // The default handlers bring the real account check; only the main is replaced, so
              // that nothing is started.
              ModeHandlers h = DefaultModeHandlers();
              bool ran = false;
              h.appMain = [&](const std::string*, const OptionMap*, const std::string*) {
                ran = true;
                return 5;
              };
              // The refused mode comes first, while ran is still false; after the mode that runs,
              // ran could no longer prove a refusal. The root child below keeps the same order
              // with the modes swapped.
              if (ModeDispatch(&res::Module(), "-servicechild", h) != 0 || ran) return 2;
              if (ModeDispatch(&res::Module(), "-halvekvisor 42", h) != 5 || !ran) return 3;
              return 0;
            }),
            0);
  EXPECT_EQ(InChild([] {
              ModeHandlers h = DefaultModeHandlers();
              bool ran = false;
              h.appMain = [&](const std::string*, const OptionMap*, const std::string*) {
                ran = true;
                return 5;
              };
              if (ModeDispatch(&res::Module(), "-halvekvisor 42", h) != 0 || ran) return 2;
              return ModeDispatch(&res::Module(), "-servicechild", h) == 5 && ran ? 0 : 3;
            }),
            0);
}

TEST(WinMain, AnExceptionFromAModeEndsWithZero) {
  Recorder r;
  ModeHandlers h = r.Handlers();
  // The return type is spelled out because a lambda that only throws would be deduced as void,
  // which does not fit a handler that returns int.
  h.switchServiceMode = [](bool) -> int { throw std::runtime_error("boom"); };
  EXPECT_EQ(WinMain(&res::Module(), "-halveksvc", h), 0);
  // The same command line with a handler that returns normally gives 4, so the 0 above came from
  // the exception and not from the mode.
  h.switchServiceMode = [](bool) { return 4; };
  EXPECT_EQ(WinMain(&res::Module(), "-halveksvc", h), 4);
}

}  // namespace
