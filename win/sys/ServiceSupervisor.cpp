// The layer's own service manager: one registry key per service, the started process known by its
// pid together with its start time (so a reused pid is never taken for it), the state as the service
// last reported it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "win/sys/Process.h"
#include "win/sys/RegKey.h"
#include "win/sys/ServiceRecord.h"
#include "win/sys/Services.h"
#include "win/sys/SysFiles.h"

extern char** environ;

namespace win {

namespace {

// Value names inside a service's key. Create writes the first six together with the current state.
// Start adds kPid and kProcessStart, and Delete adds kDeletePending when it cannot remove the key
// yet.
constexpr char kImagePath[] = "ImagePath";
constexpr char kDisplayName[] = "DisplayName";
constexpr char kStart[] = "Start";
constexpr char kType[] = "Type";
constexpr char kErrorControl[] = "ErrorControl";
constexpr char kObjectName[] = "ObjectName";
constexpr char kPid[] = "Pid";
constexpr char kProcessStart[] = "ProcessStart";
constexpr char kDeletePending[] = "DeletePending";
constexpr std::size_t kMaxServices = 4096;
constexpr int kEndPolls = 100;
// With kEndPolls this bounds the wait in Delete: 100 polls of 50 ms, about 5 seconds.
constexpr useconds_t kEndPollMicroseconds = 50 * 1000;

// The name is appended unchecked, so callers run ValidServiceName first, in Create directly and
// elsewhere through OpenRecord.
std::string KeyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// A value that is missing or cannot be read as a DWORD gives the fallback, so callers cannot tell
// it from a stored value equal to the fallback.
DWORD QueryDwordOr(const RegKey& key, const char* name, DWORD fallback) {
  DWORD value = 0;
  return key.QueryDword(name, value) == ERROR_SUCCESS ? value : fallback;
}

// The pid of the record while that very process still runs; 0 otherwise.
DWORD LivePid(const RegKey& key) {
  const DWORD pid = QueryDwordOr(key, kPid, 0);
  std::string started;
  if (pid == 0 || key.QueryString(kProcessStart, started) != ERROR_SUCCESS) return 0;
  std::string now;
  // A record with pid 4312 and start time 88100 yields 0 once pid 4312 belongs to a process
  // started at 91500, so Stop does not signal a stranger.
  if (!sys::ProcessStartTime(pid, now) || now != started) return 0;
  return pid;
}

// The environment of a started service: the machine's variables of this process (its system bus where
// one is named), the layer's switches and the root folder, and the service's name; nothing of the
// caller's account or session.
std::vector<std::string> ServiceEnvironment(const std::string& name) {
  // Entries ending in "=" match one whole variable name; "HALVEK_" has none and so matches every
  // variable beginning with it.
  static constexpr std::string_view kKept[] = {"PATH=", "LANG=", "LC_ALL=", "TZ=", "ASAN_OPTIONS=",
                                               "UBSAN_OPTIONS=", "TSAN_OPTIONS=", "LSAN_OPTIONS=", "HALVEK_",
                                               "DBUS_SYSTEM_BUS_ADDRESS="};
  static constexpr std::string_view kDropped[] = {"HALVEK_ROOT=", "HALVEK_SESSION=", "HALVEK_SERVICE_NAME="};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // substr stops at the end of a shorter entry, which then simply compares unequal.
    auto starts = [&](std::string_view k) { return entry.substr(0, k.size()) == k; };
    // Tested before the kept list, because "HALVEK_" there would let these through. The root and
    // the service name would then appear twice, once with the caller's values.
    if (std::any_of(std::begin(kDropped), std::end(kDropped), starts)) continue;
    if (std::any_of(std::begin(kKept), std::end(kKept), starts)) env.emplace_back(entry);
  }
  env.push_back("HALVEK_ROOT=" + sys::RootPath());
  env.push_back(std::string(kServiceNameVariable) + "=" + name);
  // Only when the caller had no PATH; an inherited one stays as it is.
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }))
    env.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
  return env;
}

// Keeps no state in memory: each call opens the service's key and decides from what it finds.
// Start writes the pending state and the process identity, the service itself overwrites the state
// through SetServiceStatus, and Stop only signals. The recorded state counts only while LivePid
// confirms the process, since a crashed service cannot report its own end.
class Supervisor final : public ServiceManager {
 public:
  ServiceBackend Backend() const override { return ServiceBackend::Supervisor; }

  DWORD Create(const ServiceConfig& config) override {
    if (!ValidServiceName(config.name) || config.displayName.find('\n') != std::string::npos ||
        config.commandLine.empty()) {
      return ERROR_INVALID_NAME;
    }
    RegKey key;
    DWORD disposition = 0;
    // Creating the key is also the test for an existing service: the disposition tells whether it
    // was already there.
    const LONG rc = key.Create(HKEY_LOCAL_MACHINE, KeyPath(config.name), KEY_ALL_ACCESS, &disposition);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (disposition == REG_OPENED_EXISTING_KEY) {
      // An existing record may be replaced only when it is marked for deletion and its process is
      // gone.
      if (QueryDwordOr(key, kDeletePending, 0) == 0 || LivePid(key) != 0) return ERROR_SERVICE_EXISTS;
      // A removed service whose process has ended since: its record goes now.
      key.Close();
      RegDeleteTree(HKEY_LOCAL_MACHINE, KeyPath(config.name).c_str());
      // The new key starts empty. Reusing the old one would keep its DeletePending mark, and Start
      // would refuse the new service.
      if (LONG again = key.Create(HKEY_LOCAL_MACHINE, KeyPath(config.name), KEY_ALL_ACCESS); again != ERROR_SUCCESS)
        return static_cast<DWORD>(again);
    }
    // The chain stops at the first value that fails. No pid is written, so LivePid gives 0 until
    // the first Start.
    const bool ok = key.SetString(kDisplayName, config.displayName) == ERROR_SUCCESS &&
                    key.SetString(kImagePath, config.commandLine) == ERROR_SUCCESS &&
                    key.SetDword(kStart, config.startType) == ERROR_SUCCESS &&
                    key.SetDword(kType, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS) == ERROR_SUCCESS &&
                    key.SetDword(kErrorControl, SERVICE_ERROR_NORMAL) == ERROR_SUCCESS &&
                    key.SetString(kObjectName, "LocalSystem") == ERROR_SUCCESS &&
                    key.SetDword(kServiceStateValue, SERVICE_STOPPED) == ERROR_SUCCESS;
    // A half-written record is removed again, so the name stays free for another attempt;
    // whichever write failed, the caller gets access denied.
    if (!ok) {
      key.Close();
      RegDeleteTree(HKEY_LOCAL_MACHINE, KeyPath(config.name).c_str());
      return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
  }

  // Removes the record at once when no process is alive, otherwise only marks it. The process is
  // not stopped here; the key goes in a later Query, List or Create, after the process has ended.
  DWORD Delete(const std::string& name) override {
    RegKey key;
    if (DWORD rc = OpenRecord(name, KEY_ALL_ACCESS, key); rc != ERROR_SUCCESS) return rc;
    if (LivePid(key) != 0 && QueryDwordOr(key, kServiceStateValue, SERVICE_STOPPED) == SERVICE_STOPPED) {
      // It has reported its end: give its process a moment to go.
      for (int i = 0; i < kEndPolls && LivePid(key) != 0; ++i) usleep(kEndPollMicroseconds);
    }
    // Tested afresh, as the wait above may have run out. The first call on a running service sets
    // the mark and succeeds, a second one returns ERROR_SERVICE_MARKED_FOR_DELETE.
    if (LivePid(key) != 0) {
      if (QueryDwordOr(key, kDeletePending, 0) != 0) return ERROR_SERVICE_MARKED_FOR_DELETE;
      return static_cast<DWORD>(key.SetDword(kDeletePending, 1));
    }
    key.Close();
    return static_cast<DWORD>(RegDeleteTree(HKEY_LOCAL_MACHINE, KeyPath(name).c_str()));
  }

  // Success means the process was launched, not that the service is up: the state stays
  // start-pending until the service reports another one.
  DWORD Start(const std::string& name) override {
    RegKey key;
    if (DWORD rc = OpenRecord(name, KEY_ALL_ACCESS, key); rc != ERROR_SUCCESS) return rc;
    if (QueryDwordOr(key, kDeletePending, 0) != 0) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (LivePid(key) != 0) return ERROR_SERVICE_ALREADY_RUNNING;
    std::string commandLine;
    if (key.QueryString(kImagePath, commandLine) != ERROR_SUCCESS || commandLine.empty())
      return ERROR_FILE_NOT_FOUND;
    // The state first: the service may report running before its pid is written.
    key.SetDword(kPid, 0);
    key.SetDword(kServiceStateValue, SERVICE_START_PENDING);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    ProcessStart start;
    start.commandLine = commandLine;
    start.environment = ServiceEnvironment(name);
    start.workingFolder = "/";
    start.newSession = true;  // a service outlives its starter, its terminal and its process group
    start.stdinFd = start.stdoutFd = start.stderrFd = null;
    // Only an absolute path is taken; otherwise, or when the file cannot be opened, standard error
    // goes to /dev/null like the rest.
    if (const char* log = std::getenv("HALVEK_SERVICE_STDERR"); log != nullptr && log[0] == '/') {
      // Tests read a service's log lines from a file of their own.
      start.stderrFd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (start.stderrFd < 0) start.stderrFd = null;
    }
    Process process;
    const DWORD rc = process.Start(start);
    // stderrFd may be the same descriptor as null, which must not be closed twice.
    if (start.stderrFd != null && start.stderrFd >= 0) close(start.stderrFd);
    if (null >= 0) close(null);
    if (rc != ERROR_SUCCESS) {
      // Takes back the pending state set above, as no process exists to report one.
      key.SetDword(kServiceStateValue, SERVICE_STOPPED);
      return rc;
    }
    std::string started;
    sys::ProcessStartTime(process.Id(), started);
    // LivePid needs both values, so the pid, still 0 from above, goes last and completes the pair.
    // The state is not touched again: the service may have reported a newer one by now.
    key.SetString(kProcessStart, started);
    key.SetDword(kPid, process.Id());
    return ERROR_SUCCESS;  // the handle closes; the process lives on
  }

  // Returns once the signal is sent. The service's dispatcher takes SIGTERM from sigtimedwait and
  // hands its handler SERVICE_CONTROL_STOP.
  DWORD Stop(const std::string& name) override {
    RegKey key;
    if (DWORD rc = OpenRecord(name, KEY_ALL_ACCESS, key); rc != ERROR_SUCCESS) return rc;
    const DWORD pid = LivePid(key);
    if (pid == 0) return ERROR_SERVICE_NOT_ACTIVE;
    if (kill(static_cast<pid_t>(pid), SIGTERM) != 0) return ERROR_SERVICE_NOT_ACTIVE;
    // A service that has already reported stopped keeps that state; setting it back to pending
    // would make Delete skip its wait for the process to go.
    if (QueryDwordOr(key, kServiceStateValue, SERVICE_STOPPED) != SERVICE_STOPPED)
      key.SetDword(kServiceStateValue, SERVICE_STOP_PENDING);
    return ERROR_SUCCESS;
  }

  DWORD Query(const std::string& name, ServiceInfo& info) override {
    info = ServiceInfo{};
    RegKey key;
    if (DWORD rc = OpenRecord(name, KEY_READ, key); rc != ERROR_SUCCESS) return rc;
    info.name = name;
    key.QueryString(kDisplayName, info.displayName);
    info.pid = LivePid(key);
    // A process killed while its record said running is shown as stopped. A live one without a
    // readable state counts as still starting.
    info.state = info.pid != 0 ? QueryDwordOr(key, kServiceStateValue, SERVICE_START_PENDING) : SERVICE_STOPPED;
    if (info.pid == 0 && QueryDwordOr(key, kDeletePending, 0) != 0) {
      // Its process has ended: the removal asked for earlier happens now (when this caller may write).
      key.Close();
      RegKey writable;
      // The key was opened for reading only, so removal needs a second open. A caller without
      // write access gets the record as a stopped service instead.
      if (writable.Open(HKEY_LOCAL_MACHINE, KeyPath(name), KEY_ALL_ACCESS) == ERROR_SUCCESS) {
        writable.Close();
        RegDeleteTree(HKEY_LOCAL_MACHINE, KeyPath(name).c_str());
        return ERROR_SERVICE_DOES_NOT_EXIST;
      }
    }
    return ERROR_SUCCESS;
  }

  // Values that cannot be read are not an error: the start type falls back to on demand.
  DWORD QueryConfig(const std::string& name, ServiceConfig& config) override {
    config = ServiceConfig{};
    RegKey key;
    if (DWORD rc = OpenRecord(name, KEY_READ, key); rc != ERROR_SUCCESS) return rc;
    config.name = name;
    key.QueryString(kDisplayName, config.displayName);
    key.QueryString(kImagePath, config.commandLine);
    config.startType = QueryDwordOr(key, kStart, SERVICE_DEMAND_START);
    return ERROR_SUCCESS;
  }

  std::vector<ServiceInfo> List() override {
    std::vector<std::string> names;
    {
      // The names are collected and this key closed before any Query, because Query may delete a
      // pending service's key, which would shift the indexes of an enumeration still going on.
      RegKey services;
      if (services.Open(HKEY_LOCAL_MACHINE, kServicesKey, KEY_READ) != ERROR_SUCCESS) return {};
      for (DWORD i = 0; i < kMaxServices; ++i) {
        char name[256];
        // Goes in as the buffer's size and comes back as the length of the name.
        DWORD length = sizeof name;
        if (RegEnumKeyEx(services.Get(), i, name, &length) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
      }
    }
    std::vector<ServiceInfo> list;
    for (const std::string& name : names) {
      ServiceInfo info;
      // Leaves out services that Query has just removed or cannot open.
      if (Query(name, info) == ERROR_SUCCESS) list.push_back(std::move(info));
    }
    return list;
  }

 private:
  // Turns a missing key into the service manager's own error; other registry errors pass through
  // unchanged.
  static DWORD OpenRecord(const std::string& name, REGSAM sam, RegKey& key) {
    if (!ValidServiceName(name)) return ERROR_INVALID_NAME;
    const LONG rc = key.Open(HKEY_LOCAL_MACHINE, KeyPath(name), sam);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
    return static_cast<DWORD>(rc);
  }
};

}  // namespace

std::unique_ptr<ServiceManager> OpenSupervisor() { return std::make_unique<Supervisor>(); }

}  // namespace win
