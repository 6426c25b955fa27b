// The service manager where systemd runs: a unit file per service and systemctl for the rest.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

#include "win/core/LastError.h"
#include "win/sys/Process.h"
#include "win/sys/Services.h"
#include "win/sys/SysFiles.h"

namespace win {

namespace {

// 1 MiB. A systemctl that writes more is killed and counts as failed, so callers never parse a
// cut-off list.
constexpr std::size_t kMaxOutput = 1 << 20;
constexpr int kSystemctlSeconds = 30;
// Longest single wait for output, and so about how late a raised cancel flag is noticed while
// reading.
constexpr int kCancelPollMs = 50;

std::string UnitName(const std::string& name) { return name + ".service"; }
std::string UnitPath(const std::string& name) { return std::string(kSystemdUnitFolder) + "/" + UnitName(name); }

// One word of an Exec line in systemd's quoting: inside double quotes, with its specifiers and
// variables kept literal.
std::string QuoteExecWord(const std::string& word) {
  // The word a"b%c$d becomes "a\"b%%c$$d". An empty word becomes "", so it still counts as an
  // argument.
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// Runs systemctl with a bounded time and output; its exit code, or -1 when it could not run, did
// not end in time or was cancelled (it is then killed). Unit names follow "--", never as options.
// With errors, its standard error is collected with the output.
int RunSystemctl(const std::vector<std::string>& args, std::string* output = nullptr,
                 const std::atomic<bool>* cancel = nullptr, bool errors = false) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of unrelated programs this process may start meanwhile;
  // a stray copy of the write end would hold back the end of output.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  ProcessStart start;
  start.program = "systemctl";
  start.args = args;
  start.stdinFd = null;
  start.stdoutFd = fds[1];
  start.stderrFd = errors ? fds[1] : null;
  Process process;
  const DWORD rc = process.Start(start);
  // The parent's write end must go before reading: while it is open, read never sees the end of
  // the output.
  close(fds[1]);
  if (null >= 0) close(null);
  if (rc != ERROR_SUCCESS) {
    close(fds[0]);
    return -1;
  }
  std::string text;
  bool ended = false;
  // A steady clock, so setting the system time neither shortens nor stretches the limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSystemctlSeconds);
  for (;;) {
    if (cancel != nullptr && cancel->load()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // Sleeps in slices of at most 50 ms, or less when the deadline is nearer, so that the loop
    // gets back to the cancel flag.
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kCancelPollMs)));
    if (ready < 0) break;
    if (ready == 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    // End of output: systemctl has closed its side. Only this way out sets ended; a cancel, the
    // deadline, a poll error or too much output leaves it false and leads to the kill below.
    if (n <= 0) {
      ended = true;
      break;
    }
    if (text.size() + static_cast<std::size_t>(n) > kMaxOutput) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // The pipe can close before the process has exited, so its end is awaited separately, with a
  // limit of its own.
  if (!ended || process.Wait(kSystemctlSeconds * 1000) != WAIT_OBJECT_0) {
    process.Terminate(1);
    // Up to 5 seconds for the killed process to go.
    process.Wait(5000);
    return -1;
  }
  DWORD code = 1;
  process.GetExitCode(&code);
  // Written only when systemctl ran to its end; on -1 the caller's string is untouched.
  if (output != nullptr) *output = std::move(text);
  return static_cast<int>(code);
}

// The Windows error for a failed start or stop, from systemctl's words.
DWORD ActionError(int exitCode, const std::string& words, const std::atomic<bool>* cancel) {
  // Success comes first: a start that went through counts even if the flag was raised meanwhile.
  if (exitCode == 0) return ERROR_SUCCESS;
  // Must come before the test for a negative code, since a cancelled run also returns -1 and would
  // otherwise be reported as a timeout.
  if (cancel != nullptr && cancel->load()) return ERROR_OPERATION_ABORTED;
  if (exitCode < 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
  // Plain case-sensitive search, and the first match below wins: words holding both "masked" and
  // "dependency" give ERROR_SERVICE_DISABLED.
  const auto has = [&](const char* w) { return words.find(w) != std::string::npos; };
  if (has("not found") || has("not loaded")) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (has("masked")) return ERROR_SERVICE_DISABLED;
  if (has("Access denied") || has("authentication required") || has("Permission denied"))
    return ERROR_ACCESS_DENIED;
  if (has("timeout") || has("timed out")) return ERROR_SERVICE_REQUEST_TIMEOUT;
  if (has("dependency")) return ERROR_SERVICE_DEPENDENCY_FAIL;
  return ERROR_SERVICE_SPECIFIC_ERROR;
}

// systemd's unit names: instances of templates ("getty@tty1") and escaped paths included.
bool ValidUnitName(const std::string& name) {
  // A leading "-" would read as an option, and a leading "@" is a template without a name. "/" is
  // not among the allowed characters below, so the name cannot lead to another folder.
  if (name.empty() || name.size() > 250 || name[0] == '-' || name[0] == '.' || name[0] == '@') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '@' || c == ':' || c == '\\';
    if (!ok) return false;
  }
  return true;
}

// UnitFileState as a start type: enabled ones start by themselves, masked ones cannot start, the
// rest start when asked (or by another unit); 0 when systemd gives none.
DWORD StartTypeOf(const std::string& state) {
  if (state == "enabled" || state == "enabled-runtime" || state == "linked" || state == "linked-runtime" ||
      state == "alias")
    return SERVICE_AUTO_START;
  if (state == "masked" || state == "masked-runtime") return SERVICE_DISABLED;
  if (state == "disabled" || state == "static" || state == "indirect" || state == "generated" ||
      state == "transient")
    return SERVICE_DEMAND_START;
  return 0;
}

// Splits the "Key=value" lines of systemctl show at the first "=", so "Description=a=b" gives
// "a=b". Lines without "=" are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> Properties(const std::string& out) {
  std::map<std::string, std::string> props;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return props;
}

constexpr std::string_view kSuffix = ".service";

// Cuts ".service" off in place and leaves other names alone. A bare ".service" is refused too, so
// the result is never empty and List may look at its last character.
bool StripSuffix(std::string& unit) {
  if (unit.size() <= kSuffix.size() || unit.compare(unit.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return false;
  unit.resize(unit.size() - kSuffix.size());
  return true;
}

// Everything else, "inactive" and "failed" included, counts as stopped.
DWORD StateOf(const std::string& active) {
  if (active == "active" || active == "reloading") return SERVICE_RUNNING;
  if (active == "activating") return SERVICE_START_PENDING;
  if (active == "deactivating") return SERVICE_STOP_PENDING;
  return SERVICE_STOPPED;
}

// Keeps no record of services: changes go through the unit file and systemctl, and each question
// is put to systemctl afresh. Query, Start, Stop, QueryConfig and List pass on the cancel flag.
// Create and Delete do not, so a cancel cannot cut them off between changing the file and telling
// systemd.
class SystemdManager final : public ServiceManager {
 public:
  ServiceBackend Backend() const override { return ServiceBackend::Systemd; }

  DWORD Create(const ServiceConfig& config) override {
    // A line break in the display name would end the Description line and let the rest stand as a
    // setting of its own in the unit file.
    if (!ValidServiceName(config.name) || config.displayName.find('\n') != std::string::npos ||
        config.commandLine.empty()) {
      return ERROR_INVALID_NAME;
    }
    if (sys::PathExists(UnitPath(config.name))) return ERROR_SERVICE_EXISTS;
    const char* root = std::getenv("HALVEK_ROOT");
    // The root folder goes into the unit only when this process was given one through its
    // environment.
    const std::string text = ServiceUnitText(config, root != nullptr && root[0] != '\0' ? sys::RootPath() : "");
    if (DWORD rc = sys::WriteFileAtomic(kSystemdUnitFolder, UnitName(config.name), text, 0644); rc != ERROR_SUCCESS)
      return rc;
    // systemd does not see the new file until it reloads its units.
    RunSystemctl({"daemon-reload"});
    if (config.startType == SERVICE_AUTO_START && RunSystemctl({"enable", UnitName(config.name)}) != 0) {
      // An automatic service that cannot be enabled is not left half installed: its file goes, and
      // the second reload makes systemd forget it.
      unlink(UnitPath(config.name).c_str());
      RunSystemctl({"daemon-reload"});
      return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
  }

  DWORD Delete(const std::string& name) override {
    if (!ValidServiceName(name)) return ERROR_INVALID_NAME;
    // Only units with a file in kSystemdUnitFolder can be deleted; one installed elsewhere counts
    // as missing here, though Query finds it.
    if (!sys::PathExists(UnitPath(name))) return ERROR_SERVICE_DOES_NOT_EXIST;
    // Must run while the file exists, as systemctl reads its [Install] section to find the links
    // to remove. The result is ignored: a service started on demand was never enabled.
    RunSystemctl({"disable", UnitName(name)});
    if (unlink(UnitPath(name).c_str()) != 0) return ErrorFromErrno(errno);
    RunSystemctl({"daemon-reload"});
    return ERROR_SUCCESS;
  }

  DWORD Start(const std::string& name) override {
    ServiceInfo info;
    // Asked first because systemctl start succeeds silently on a unit that is already active,
    // while callers expect ERROR_SERVICE_ALREADY_RUNNING.
    if (DWORD rc = Query(name, info); rc != ERROR_SUCCESS) return rc;
    if (info.state == SERVICE_RUNNING || info.state == SERVICE_START_PENDING) return ERROR_SERVICE_ALREADY_RUNNING;
    std::string words;
    // Waits for systemd's start job, unlike Stop; the standard error collected in words is what
    // ActionError reads.
    const int code = RunSystemctl({"start", "--", UnitName(name)}, &words, cancel_, true);
    return ActionError(code, words, cancel_);
  }

  DWORD Stop(const std::string& name) override {
    ServiceInfo info;
    if (DWORD rc = Query(name, info); rc != ERROR_SUCCESS) return rc;
    if (info.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    std::string words;
    // Only queues the stop. Our units may take 40 seconds to end (TimeoutStopSec), longer than the
    // 30 seconds RunSystemctl allows, so waiting could turn a slow but orderly stop into a
    // timeout.
    const int code = RunSystemctl({"stop", "--no-block", "--", UnitName(name)}, &words, cancel_, true);
    return ActionError(code, words, cancel_);
  }

  DWORD Query(const std::string& name, ServiceInfo& info) override {
    info = ServiceInfo{};
    if (!ValidUnitName(name)) return ERROR_INVALID_NAME;
    std::string out;
    const int code = RunSystemctl(
        {"show", "--property=LoadState,ActiveState,MainPID,Description,UnitFileState", "--", UnitName(name)}, &out,
        cancel_);
    if (code < 0) return ActionError(code, {}, cancel_);  // cancelled or no answer: not "no such service"
    if (code != 0) return ERROR_SERVICE_DOES_NOT_EXIST;
    std::map<std::string, std::string> props = Properties(out);
    // systemctl show exits with 0 even for an unknown unit, so the load state has to tell. An
    // absent property reads as empty.
    if (props["LoadState"] == "not-found" || props["LoadState"].empty()) return ERROR_SERVICE_DOES_NOT_EXIST;
    info.name = name;
    info.displayName = props["Description"];
    info.state = StateOf(props["ActiveState"]);
    // No main process, or no such property, gives 0.
    info.pid = static_cast<DWORD>(std::strtoul(props["MainPID"].c_str(), nullptr, 10));
    info.startType = StartTypeOf(props["UnitFileState"]);
    return ERROR_SUCCESS;
  }

  // The flag is borrowed, not copied: it must stay alive until it is replaced or the manager is
  // done with it. Null turns cancelling off.
  void SetCancelFlag(const std::atomic<bool>* cancel) override { cancel_ = cancel; }

  DWORD QueryConfig(const std::string& name, ServiceConfig& config) override {
    config = ServiceConfig{};
    if (!ValidUnitName(name)) return ERROR_INVALID_NAME;
    std::string out;
    if (RunSystemctl({"show", "--property=LoadState,Description,ExecStart,UnitFileState", "--", UnitName(name)},
                     &out, cancel_) != 0)
      return ERROR_SERVICE_DOES_NOT_EXIST;
    std::map<std::string, std::string> props = Properties(out);
    if (props["LoadState"] == "not-found" || props["LoadState"].empty()) return ERROR_SERVICE_DOES_NOT_EXIST;
    config.name = name;
    config.displayName = props["Description"];
    // Our own units keep their command line as written.
    std::string text;
    // A unit without a readable file in our folder, or with one over 64 KiB, keeps an empty
    // command line; the call still succeeds.
    if (ValidServiceName(name) && sys::ReadFileBounded(UnitPath(name), 64 * 1024, text) == ERROR_SUCCESS) {
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("ExecStart=", 0) == 0) config.commandLine = line.substr(10);
    }
    config.startType = StartTypeOf(props["UnitFileState"]);  // 0 ("other") for a unit without a file
    return ERROR_SUCCESS;
  }

  // The loaded units with their state, and every installed unit file (disabled ones too) with its
  // start type; an instance of a template ("getty@tty1") has its template's ("getty@").
  std::vector<ServiceInfo> List() override {
    std::string out;
    if (RunSystemctl({"list-units", "--type=service", "--all", "--no-legend", "--plain", "--no-pager"}, &out,
                     cancel_) != 0)
      return {};
    // Keyed by name, so the two systemctl lists merge without duplicates and the result comes out
    // sorted.
    std::map<std::string, ServiceInfo> byName;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string unit, load, active, sub;
      // The four leading columns hold no spaces; what is left of the line is the description.
      // Lines of another shape are skipped.
      if (!(words >> unit >> load >> active >> sub) || !StripSuffix(unit) || !ValidUnitName(unit)) continue;
      // Units that others merely refer to, with no file behind them.
      if (load == "not-found") continue;
      ServiceInfo info;
      info.name = unit;
      std::getline(words >> std::ws, info.displayName);
      info.state = StateOf(active);
      byName[unit] = std::move(info);
    }
    std::string files;
    std::map<std::string, DWORD> startTypes;
    // When this second list fails, the loaded units are still returned, without start types.
    if (RunSystemctl({"list-unit-files", "--type=service", "--no-legend", "--no-pager"}, &files, cancel_) == 0) {
      std::istringstream fileLines(files);
      for (std::string line; std::getline(fileLines, line);) {
        std::istringstream words(line);
        std::string unit, state;
        if (!(words >> unit >> state) || !StripSuffix(unit)) continue;
        // Stored before the skip below, so that a template's type is there for its instances.
        startTypes[unit] = StartTypeOf(state);
        // A template itself cannot be started: only its instances are listed.
        if (unit.back() == '@' || !ValidUnitName(unit) || byName.count(unit) != 0) continue;
        ServiceInfo info;
        info.name = unit;
        byName[unit] = std::move(info);
      }
    }
    std::vector<ServiceInfo> list;
    for (auto& [name, info] : byName) {
      auto type = startTypes.find(name);
      const std::size_t at = name.find('@');
      // For "getty@tty1" the "@" is at 5, so the first six characters, "getty@", are looked up. A
      // type listed for the instance itself wins.
      if (type == startTypes.end() && at != std::string::npos) type = startTypes.find(name.substr(0, at + 1));
      if (type != startTypes.end()) info.startType = type->second;
      list.push_back(std::move(info));
    }
    return list;
  }

 private:
  const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace

std::string ServiceUnitText(const ServiceConfig& config, const std::string& rootFolder) {
  std::string exec;
  // The Windows-style command line is split into its arguments and each is quoted anew, so systemd
  // sees the same word boundaries.
  for (const std::string& word : CommandLineToArgv(config.commandLine)) {
    if (!exec.empty()) exec += ' ';
    exec += QuoteExecWord(word);
  }
  std::ostringstream out;
  out << "# Written by the Halvek Remote service manager.\n"
      << "[Unit]\n"
      << "Description=" << config.displayName << "\n"
      << "\n"
      << "[Service]\n"
      << "Type=simple\n"
      << "ExecStart=" << exec << "\n"
      << "Environment=" << kServiceNameVariable << "=" << config.name << "\n";
  if (!rootFolder.empty()) out << "Environment=" << QuoteExecWord("HALVEK_ROOT=" + rootFolder) << "\n";
  // KillMode=process lets a stop signal only the main process, so programs the service has started
  // are left running. The WantedBy line is what systemctl enable acts on for automatic services.
  out << "User=root\n"
      << "KillMode=process\n"
      << "TimeoutStopSec=40\n"
      << "Restart=no\n"
      << "\n"
      << "[Install]\n"
      << "WantedBy=multi-user.target\n";
  return out.str();
}

std::unique_ptr<ServiceManager> OpenSystemdManager() { return std::make_unique<SystemdManager>(); }

}  // namespace win
