// The inert agent runner used until the agent package is linked in.
#include "gateway/cmd/strovin/AgentRunner.h"

#include <condition_variable>
#include <mutex>

#include "gateway/cmd/strovin/Logger.h"
#include "gateway/cmd/strovin/Registration.h"

namespace strovin {
namespace {

class InertAgent : public AgentRunner {
 public:
  explicit InertAgent(const AgentConfig& cfg) : logger_(cfg.logger), server_(cfg.server) {}

  wire::Error Run() override {
    if (logger_ != nullptr) {
      logger_->Log(std::string("Strovin ") + kVersion + " sin agente: no se conecta al servidor " + server_);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_cv_.wait(lock, [this] { return stopped_; });
    return {};
  }

  void Stop() override {
    std::lock_guard<std::mutex> guard(mutex_);
    stopped_ = true;
    stopped_cv_.notify_all();
  }

  std::string Status() override { return std::string("Strovin ") + kVersion + "\nDesconectado"; }

 private:
  Logger* logger_;
  std::string server_;
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
};

}  // namespace

wire::Result<std::unique_ptr<AgentRunner>> NewInertAgent(const AgentConfig& cfg) {
  return std::unique_ptr<AgentRunner>(std::make_unique<InertAgent>(cfg));
}

}  // namespace strovin
