// The client side of the automation socket, for tests, scripts and the halvek-auto tool.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "win/core/UniqueFd.h"
#include "win/types.h"

namespace win {

class AutomationClient {
 public:
  // Connects to process pid of this session; null with *error set when it does not listen.
  static std::unique_ptr<AutomationClient> Connect(DWORD pid, std::string* error);
  // The processes of this session whose automation socket exists.
  static std::vector<DWORD> ListProcesses();

  // One request, one reply; a reply {"ok": false, "error": ...} on a broken connection or after
  // timeoutMs of real time.
  nlohmann::json Request(const nlohmann::json& request, int timeoutMs = 10000);

 private:
  explicit AutomationClient(int fd) : fd_(fd) {}
  UniqueFd fd_;
  std::string buffer_;
};

}  // namespace win
