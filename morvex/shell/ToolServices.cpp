// The tools' view of the layer's service manager.
#include "morvex/shell/TechTools.h"

#include "win/core/LastError.h"

using win::DWORD;

namespace {

// Until the layer keeps services, there are none to list or act on.
class NoServiceManager : public ToolServiceManager {
 public:
  DWORD List(std::vector<ToolServiceEntry>& out) override {
    out.clear();
    return win::ERROR_NOT_SUPPORTED;
  }
  DWORD Stop(const std::string&) override { return win::ERROR_NOT_SUPPORTED; }
  DWORD Start(const std::string&) override { return win::ERROR_NOT_SUPPORTED; }
  DWORD QueryState(const std::string&, DWORD&) override { return win::ERROR_NOT_SUPPORTED; }
};

}  // namespace

ToolServiceManager& LayerServiceManager() {
  static NoServiceManager manager;
  return manager;
}
