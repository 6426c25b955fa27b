/*
 * Turns one start of the program into one mode's run. StartAndDispatch readies the strings and the
 * sockets, a ModeDispatch overload reduces its input to words and a hand-over text, and Dispatch
 * picks the branch by the first word's key. The words, the option map and the hand-over text
 * describe the same command line, so a change to the words means making the other two again. Work
 * goes through ModeHandlers, but process-wide mode settings are made here directly and have to
 * come before appMain is called.
 */
#include "shell/ModeDispatch.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "morvex/HalvekInfo.h"
#include "morvex/ProcessMode.h"
#include "shell/AppMain.h"
#include "shell/ClipFilesReader.h"
#include "shell/CommandLine.h"
#include "shell/RunningInstances.h"
#include "shell/RestartControl.h"
#include "shell/ServiceControl.h"
#include "shell/UiStrings.h"
#include "morvex/vncLog.h"
#include "morvex/vsocket.h"
#include "win/sys/CurrentProcess.h"
#include "win/ui/Automation.h"
#include "win/display/X11Presenter.h"
#include "win/ui/Controls.h"
#include "win/ui/MessageBox.h"

namespace {

constexpr win::UINT kSocketsFailedText = 41000;
constexpr win::UINT kUsageCaption = 41001;
constexpr char kUsageText[] = "Orvane [-kz] [-reqconn] [-run] [-install] [-installs] [-remove]\n";

// An empty line gives an empty string; only the end of input or a read error gives nullopt, so the
// caller can tell the two apart.
std::optional<std::string> ReadStandardInputLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

// The modes that take a password: the Lumaro program, the installation, a viewer command string.
bool TakesPassword(const std::string& mode) { return mode == "kz" || mode == "installation" || mode == "1"; }

}  // namespace

bool RunsAsLocalSystem() { return win::IsLocalSystemProcess(); }

ModeHandlers DefaultModeHandlers() {
  ModeHandlers h;
  h.appMain = AppMain;
  h.runService = [] {
    // Registered before RunService, which does not return until the service is done.
    SetServiceStartCleanup(restart::SafeBootCleanup);  // a safe-mode restart's boot option goes first
    return RunService();
  };
  h.switchServiceMode = SwitchServiceMode;
  h.installService = InstallService;
  h.removeService = RemoveService;
  h.clipFilesReader = RunClipFilesReader;
  h.killInstances = [] { KillRunningInstances(); };
  h.postServiceHelper = [] { PostServiceHelper(); };
  h.runsAsLocalSystem = RunsAsLocalSystem;
  h.readPasswordLine = ReadStandardInputLine;
  return h;
}

// Characters that do not fit are skipped, not refused: "a#12-3#4" gives "#1234", as the first '#'
// meets an empty ID and the second does not. Text without a usable character gives "".
std::string FilterPartnerId(const std::string& value) {
  std::string id;
  for (const char c : value) {
    if (id.size() >= kMaxPartnerId) break;
    if ((c >= '0' && c <= '9') || (c == '#' && id.empty())) id += c;
  }
  return id;
}

int ShowEntryBox(const std::string& text, const std::string& caption, win::UINT type) {
  const char* asked = std::getenv("HALVEK_AUTOMATION");
  if (asked != nullptr && std::string(asked) == "1") win::StartAutomation();
  // A mode's box shows on the session's display, as the program's do; the display's connection
  // opened for it ends with it.
  const bool opened = !win::PresenterRunning() && win::StartPresenter();
  win::RegisterControlClasses();
  const int answer = win::MessageBox(nullptr, text.c_str(), caption.c_str(), type);
  if (opened) win::StopPresenter();
  return answer;
}

void ShowUsageBox() { ShowEntryBox(kUsageText, UiString(kUsageCaption), win::MB_OK | win::MB_ICONINFORMATION); }

namespace {

// The automation socket, when a box or window of the mode started it, ends before the process does.
struct AutomationEnd {
  AutomationEnd() = default;
  AutomationEnd(const AutomationEnd&) = delete;
  AutomationEnd& operator=(const AutomationEnd&) = delete;
  ~AutomationEnd() { win::StopAutomation(); }
};

}  // namespace

namespace {

int Dispatch(std::vector<std::string> words, std::string handover, const ModeHandlers& h);

// The part every start shares: the strings, the socket library, then the words' mode.
int StartAndDispatch(win::HINSTANCE instance, const std::function<int()>& dispatch) {
  // Declared first and so destroyed last: the automation ends after the mode and the sockets, on
  // the early return too.
  const AutomationEnd automationEnd;
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  // Must come before the sockets, since the box for their failure takes its text from these
  // strings.
  LoadUiStrings(instance);
  const SocketsInit sockets;
  if (!sockets.Started()) {
    ShowEntryBox(UiString(kSocketsFailedText), "Orvane", win::MB_OK);
    return 0;
  }
  vnclog.Print(LL_ERROR, VNCLOG("sockets initialised"));
  return dispatch();
}

}  // namespace

int ModeDispatch(win::HINSTANCE instance, const std::string& commandLine, const ModeHandlers& h) {
  return StartAndDispatch(instance, [&] {
    std::string linkId;
    // For a link only its ID goes on. "halvek:123456" leaves the single word "123456", a
    // positional word with the key "1", and so runs the mode "1".
    std::string handover = ParseUrlScheme(commandLine, linkId) ? linkId : commandLine;
    std::vector<std::string> words;
    SplitCommandLine(handover, words);
    return Dispatch(std::move(words), std::move(handover), h);
  });
}

int ModeDispatch(win::HINSTANCE instance, const std::vector<std::string>& arguments, const ModeHandlers& h) {
  return StartAndDispatch(instance, [&] {
    std::string linkId;
    // With a link as the first word the arguments after it are not used.
    if (!arguments.empty() && ParseUrlScheme(arguments[0], linkId)) {
      std::vector<std::string> words;
      SplitCommandLine(linkId, words);
      return Dispatch(std::move(words), linkId, h);
    }
    // The words arrive split: they are the words; the hand-over text is made of them.
    return Dispatch(arguments, JoinCommandLine(arguments), h);
  });
}

namespace {

int Dispatch(std::vector<std::string> words, std::string handover, const ModeHandlers& h) {
  std::string mode;
  OptionMap options = BuildOptionMap(words, mode);
  if (TakesPassword(mode)) {
    const char* env = std::getenv(kPasswordVariable);
    // Copied before unsetenv, as the pointer from getenv may not outlive the variable.
    const std::string envPassword = env != nullptr ? env : "";
    unsetenv(kPasswordVariable);  // not handed to the programs this one starts
    if (TakeHiddenPassword(words, h.readPasswordLine, envPassword.c_str())) {
      // The words now hold the real password, so the hand-over text and the map are made again;
      // the old ones still hold the placeholder or no value.
      handover = JoinCommandLine(words);
      options = BuildOptionMap(words, mode);
    }
  }

  if (mode.empty() || mode == "installation") return h.appMain(&mode, &options, nullptr);
  if (mode == "noInstallation") return h.appMain(nullptr, nullptr, nullptr);
  if (mode == "servicehelper") {
    h.postServiceHelper();
    return 0;
  }
  if (mode == "service") return h.runService();
  if (mode == "servicechild") {
    // Started by any other account, this mode ends quietly with 0 and changes no settings.
    if (!h.runsAsLocalSystem()) return 0;
    EnterServiceChildMode();
    SetInfoValue(kInfoKeyService, kInfoTrue);
    return h.appMain(nullptr, nullptr, nullptr);
  }
  if (mode == "halvekvisor") {
    // The reverse of servicechild: this mode does not run as LocalSystem. An ID with nothing left
    // after the filter ends it as well.
    if (h.runsAsLocalSystem()) return 0;
    const std::string id = FilterPartnerId(options.Get("halvekvisor"));
    if (id.empty()) return 0;
    EnterOneShotPartnerMode(id);
    const std::string partner = OneShotPartnerId();
    // The map is reduced to the partner as the positional word "1", so appMain sees the same shape
    // as for an ID given alone; other options of the command line are dropped.
    options.Clear();
    options.Set("1", partner);
    const std::string one = "1";
    return h.appMain(&one, &options, &partner);
  }
  if (mode == "halvekclipfiles") return h.clipFilesReader(options.Get("halvekclipfiles"));
  // Only the exact value "off" switches off; a missing value reads "" and switches on.
  if (mode == "halveksvc") return h.switchServiceMode(options.Get("halveksvc") != "off");
  if (mode == "kz") {
    LumaroTexts texts;
    texts.explanation = options.Get("explanation");
    texts.title = options.Get("title");
    texts.password = options.Get("password");
    // The texts are stored before appMain, which gets no option map in this mode.
    EnterLumaroMode(texts);
    return h.appMain(nullptr, nullptr, nullptr);
  }
  if (mode == "reqconn") return h.appMain(nullptr, nullptr, nullptr);
  if (mode == "install" || mode == "sinstall") {
    h.installService(mode == "sinstall");
    return 0;
  }
  if (mode == "remove") {
    h.removeService();
    return 0;
  }
  if (mode == "kill") {
    h.killInstances();
    return 0;
  }
  if (mode == "config") {
    h.appMain(nullptr, &options, &handover);
    return 0;
  }
  // A first word without a '-' lands here. The handler's result is dropped and the process ends
  // with 0, as for config; rc passes the result on.
  if (mode == "1") {
    h.appMain(&mode, &options, &handover);
    return 0;
  }
  if (mode == "rc") {
    SetRcMode(true);
    return h.appMain(&mode, &options, &handover);
  }
  ShowUsageBox();
  return 0;
}

}  // namespace
