// The service manager where systemd runs: a unit file per service and systemctl for the rest.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>

#include "win/sys/Process.h"
#include "win/sys/Services.h"
#include "win/sys/SysFiles.h"

namespace win {

namespace {

constexpr std::size_t kMaxOutput = 1 << 20;
constexpr int kSystemctlSeconds = 30;

std::string UnitName(const std::string& name) { return name + ".service"; }
std::string UnitPath(const std::string& name) { return std::string(kSystemdUnitFolder) + "/" + UnitName(name); }

// One word of an Exec line in systemd's quoting: inside double quotes, with its specifiers and
// variables kept literal.
std::string QuoteExecWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// Runs systemctl with a bounded time and output; its exit code, or -1 when it could not run or
// did not end in time (it is then killed).
int RunSystemctl(const std::vector<std::string>& args, std::string* output = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  ProcessStart start;
  start.program = "systemctl";
  start.args = args;
  start.stdinFd = null;
  start.stdoutFd = fds[1];
  start.stderrFd = null;
  Process process;
  const DWORD rc = process.Start(start);
  close(fds[1]);
  if (null >= 0) close(null);
  if (rc != ERROR_SUCCESS) {
    close(fds[0]);
    return -1;
  }
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSystemctlSeconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxOutput) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (process.Wait(kSystemctlSeconds * 1000) != WAIT_OBJECT_0) {
    process.Terminate(1);
    process.Wait(5000);
    return -1;
  }
  DWORD code = 1;
  process.GetExitCode(&code);
  if (output != nullptr) *output = std::move(text);
  return static_cast<int>(code);
}

DWORD StateOf(const std::string& active) {
  if (active == "active" || active == "reloading") return SERVICE_RUNNING;
  if (active == "activating") return SERVICE_START_PENDING;
  if (active == "deactivating") return SERVICE_STOP_PENDING;
  return SERVICE_STOPPED;
}

class SystemdManager final : public ServiceManager {
 public:
  ServiceBackend Backend() const override { return ServiceBackend::Systemd; }

  DWORD Create(const ServiceConfig& config) override {
    if (!ValidServiceName(config.name) || config.displayName.find('\n') != std::string::npos ||
        config.commandLine.empty()) {
      return ERROR_INVALID_NAME;
    }
    if (sys::PathExists(UnitPath(config.name))) return ERROR_SERVICE_EXISTS;
    const char* root = std::getenv("HALVEK_ROOT");
    const std::string text = ServiceUnitText(config, root != nullptr && root[0] != '\0' ? sys::RootPath() : "");
    if (DWORD rc = sys::WriteFileAtomic(kSystemdUnitFolder, UnitName(config.name), text, 0644); rc != ERROR_SUCCESS)
      return rc;
    RunSystemctl({"daemon-reload"});
    if (config.startType == SERVICE_AUTO_START && RunSystemctl({"enable", UnitName(config.name)}) != 0) {
      unlink(UnitPath(config.name).c_str());
      RunSystemctl({"daemon-reload"});
      return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
  }

  DWORD Delete(const std::string& name) override {
    if (!ValidServiceName(name)) return ERROR_INVALID_NAME;
    if (!sys::PathExists(UnitPath(name))) return ERROR_SERVICE_DOES_NOT_EXIST;
    RunSystemctl({"disable", UnitName(name)});
    if (unlink(UnitPath(name).c_str()) != 0) return ErrorFromErrno(errno);
    RunSystemctl({"daemon-reload"});
    return ERROR_SUCCESS;
  }

  DWORD Start(const std::string& name) override {
    ServiceInfo info;
    if (DWORD rc = Query(name, info); rc != ERROR_SUCCESS) return rc;
    if (info.state == SERVICE_RUNNING || info.state == SERVICE_START_PENDING) return ERROR_SERVICE_ALREADY_RUNNING;
    return RunSystemctl({"start", UnitName(name)}) == 0 ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
  }

  DWORD Stop(const std::string& name) override {
    ServiceInfo info;
    if (DWORD rc = Query(name, info); rc != ERROR_SUCCESS) return rc;
    if (info.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    return RunSystemctl({"stop", "--no-block", UnitName(name)}) == 0 ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
  }

  DWORD Query(const std::string& name, ServiceInfo& info) override {
    info = ServiceInfo{};
    if (!ValidServiceName(name)) return ERROR_INVALID_NAME;
    std::string out;
    if (RunSystemctl({"show", UnitName(name), "--property=LoadState,ActiveState,MainPID,Description"}, &out) != 0)
      return ERROR_SERVICE_DOES_NOT_EXIST;
    std::map<std::string, std::string> props;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (props["LoadState"] == "not-found" || props["LoadState"].empty()) return ERROR_SERVICE_DOES_NOT_EXIST;
    info.name = name;
    info.displayName = props["Description"];
    info.state = StateOf(props["ActiveState"]);
    info.pid = static_cast<DWORD>(std::strtoul(props["MainPID"].c_str(), nullptr, 10));
    return ERROR_SUCCESS;
  }

  DWORD QueryConfig(const std::string& name, ServiceConfig& config) override {
    config = ServiceConfig{};
    if (!ValidServiceName(name)) return ERROR_INVALID_NAME;
    std::string text;
    if (sys::ReadFileBounded(UnitPath(name), 64 * 1024, text) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
    config.name = name;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Description=", 0) == 0) config.displayName = line.substr(12);
      if (line.rfind("ExecStart=", 0) == 0) config.commandLine = line.substr(10);
    }
    config.startType = RunSystemctl({"is-enabled", "--quiet", UnitName(name)}) == 0 ? SERVICE_AUTO_START
                                                                                      : SERVICE_DEMAND_START;
    return ERROR_SUCCESS;
  }

  std::vector<ServiceInfo> List() override {
    std::string out;
    if (RunSystemctl({"list-units", "--type=service", "--all", "--no-legend", "--plain", "--no-pager"}, &out) != 0)
      return {};
    std::vector<ServiceInfo> list;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string unit, load, active, sub;
      if (!(words >> unit >> load >> active >> sub)) continue;
      constexpr std::string_view kSuffix = ".service";
      if (unit.size() <= kSuffix.size() || unit.compare(unit.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        continue;
      ServiceInfo info;
      info.name = unit.substr(0, unit.size() - kSuffix.size());
      std::getline(words >> std::ws, info.displayName);
      info.state = StateOf(active);
      list.push_back(std::move(info));
    }
    return list;
  }
};

}  // namespace

std::string ServiceUnitText(const ServiceConfig& config, const std::string& rootFolder) {
  std::string exec;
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
