// The tools' view of the layer's service manager: reading for the list, write access for actions.
#include "shell/TechTools.h"

#include "win/core/LastError.h"
#include "win/sys/Services.h"

using win::DWORD;

namespace {

// One object serves every session's worker: the cancel flag is the calling thread's own.
thread_local const std::atomic<bool>* t_cancel = nullptr;

// Gives null when the manager cannot be opened; callers then go straight to Failure(), while the
// thread's last error still stems from this call. The cancel flag is taken at each opening, so
// UseCancel must come before the call it is to affect.
std::unique_ptr<win::ServiceManager> Open(bool writeAccess) {
  std::unique_ptr<win::ServiceManager> manager = win::OpenServiceManager(writeAccess);
  if (manager) manager->SetCancelFlag(t_cancel);
  return manager;
}

// Each call opens a manager of its own with just the access it needs and drops it on return. The
// object has no data members, so several workers can share it.
class LayerServices : public ToolServiceManager {
 public:
  DWORD List(std::vector<ToolServiceEntry>& out) override {
    out.clear();
    const std::unique_ptr<win::ServiceManager> manager = Open(false);
    if (!manager) return Failure();
    for (const win::ServiceInfo& info : manager->List()) {
      ToolServiceEntry e;
      e.name = info.name;
      e.displayName = info.displayName;
      e.state = info.state;
      // A start type of 0 is taken as not given by the list, and the service's configuration is
      // asked instead. If that fails too, the entry stays and StartWord shows "?".
      if (info.startType != 0) {
        e.configRead = true;
        e.startType = info.startType;
      } else {
        win::ServiceConfig config;
        e.configRead = manager->QueryConfig(info.name, config) == 0;
        e.startType = e.configRead ? config.startType : 0;
      }
      out.push_back(std::move(e));
    }
    return 0;
  }
  DWORD Stop(const std::string& name) override {
    const std::unique_ptr<win::ServiceManager> manager = Open(true);
    return manager ? manager->Stop(name) : Failure();
  }
  DWORD Start(const std::string& name) override {
    const std::unique_ptr<win::ServiceManager> manager = Open(true);
    return manager ? manager->Start(name) : Failure();
  }
  void UseCancel(const std::atomic<bool>* cancel) override { t_cancel = cancel; }
  DWORD QueryState(const std::string& name, DWORD& state) override {
    const std::unique_ptr<win::ServiceManager> manager = Open(false);
    if (!manager) return Failure();
    win::ServiceInfo info;
    const DWORD rc = manager->Query(name, info);
    if (rc == 0) state = info.state;
    return rc;
  }

 private:
  // A result of 0 would read as success, so an unset last error becomes ERROR_ACCESS_DENIED.
  static DWORD Failure() {
    const DWORD code = win::GetLastError();
    return code != 0 ? code : win::ERROR_ACCESS_DENIED;
  }
};

}  // namespace

ToolServiceManager& LayerServiceManager() {
  static LayerServices manager;
  return manager;
}
