// The service manager: install, start, stop, query, list and remove services. Where systemd runs
// (/run/systemd/system exists) and no HALVEK_ROOT of its own is set, a unit file in
// /etc/systemd/system and systemctl; elsewhere the layer's own supervisor, which keeps its records
// in the registry under HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services and starts real
// processes.
// HALVEK_SERVICE_MANAGER=supervisor or =systemd chooses one regardless (tests take the supervisor).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "win/types.h"

namespace win {

// Service states and their order, as the platform numbers them.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr DWORD ERROR_SERVICE_DEPENDENCY_FAIL = 1068;

// The process environment variable that tells a program the manager started it as that service.
constexpr char kServiceNameVariable[] = "HALVEK_SERVICE_NAME";

struct ServiceConfig {
  std::string name;         // letters, digits, '.', '_', '-'; at most 64
  std::string displayName;  // one line
  std::string commandLine;  // the program in double quotes and its arguments (split by CommandLineToArgv)
  DWORD startType = SERVICE_AUTO_START;
};

constexpr DWORD SERVICE_DISABLED = 4;

struct ServiceInfo {
  std::string name;
  std::string displayName;
  DWORD state = SERVICE_STOPPED;
  DWORD pid = 0;        // 0 when it does not run
  DWORD startType = 0;  // from List where the manager knows it there; 0: ask QueryConfig
};

enum class ServiceBackend { Supervisor, Systemd };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ServiceBackend Backend() const = 0;

  // 0; 1073 when it exists, 123 for a bad name, 5 without write access.
  virtual DWORD Create(const ServiceConfig& config) = 0;
  // Removes it; a running one is removed once it has stopped (1072 when already marked). 1060.
  virtual DWORD Delete(const std::string& name) = 0;
  // 0 once the process is started; 1056 when it runs, 1060.
  virtual DWORD Start(const std::string& name) = 0;
  // Asks it to stop and returns: its state becomes stop-pending. 1062 when it does not run, 1060.
  virtual DWORD Stop(const std::string& name) = 0;
  // 0 with its state; 1060.
  virtual DWORD Query(const std::string& name, ServiceInfo& info) = 0;
  // A flag that ends a waiting call early (995) when it becomes true; null: none. Not shared
  // between threads: each caller opens its own manager.
  virtual void SetCancelFlag(const std::atomic<bool>* /*cancel*/) {}
  virtual DWORD QueryConfig(const std::string& name, ServiceConfig& config) = 0;
  // Every service the manager knows, in name order.
  virtual std::vector<ServiceInfo> List() = 0;
};

ServiceBackend ActiveServiceBackend();

// OpenSCManager: the machine's manager. With write access (create, delete, start, stop) only for
// root: null with last error 5 otherwise. Reading (query, list) is for everyone.
std::unique_ptr<ServiceManager> OpenServiceManager(bool writeAccess);
// Each backend by itself.
std::unique_ptr<ServiceManager> OpenSupervisor();
std::unique_ptr<ServiceManager> OpenSystemdManager();

// The systemd unit of a service: automatic start for multi-user, only the main process is signalled
// at stop (the service ends its own children), a bounded stop time. rootFolder: HALVEK_ROOT to
// hand on, empty for the default.
std::string ServiceUnitText(const ServiceConfig& config, const std::string& rootFolder);
constexpr char kSystemdUnitFolder[] = "/etc/systemd/system";

// Whether a service name can be used by every backend.
bool ValidServiceName(const std::string& name);

}  // namespace win
