// Internal to automation: what each request does, apart from the socket that carries it.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "win/ui/Automation.h"
#include "win/ui/MessageBox.h"

namespace win::detail {

// Message boxes shown while automation runs, waiting for a client's answer.
struct PendingBox {
  int id;
  MessageBoxRecord record;
  std::optional<int> answer;
  std::function<void(int)> deliver;  // a box on the display takes its answer through its window
};

struct AutomationBoxes {
  std::mutex lock;
  std::condition_variable answered;
  std::vector<PendingBox> pending;
  int nextId = 1;
};

AutomationBoxes& Boxes();
WindowPictureWriter PictureWriter();  // a copy: the writer may be replaced meanwhile

// Answers one request; never throws.
nlohmann::json HandleAutomationRequest(const nlohmann::json& request);

}  // namespace win::detail
