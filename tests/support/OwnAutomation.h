// The test process's own automation socket, with a client connected to it, for tests that drive
// their windows as a user would.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "win/ui/Automation.h"
#include "win/ui/AutomationClient.h"

namespace testsupport {

// Null, with a test failure, when the socket does not start or the client cannot connect.
inline std::unique_ptr<win::AutomationClient> StartOwnAutomation() {
  if (!win::StartAutomation()) {
    ADD_FAILURE() << "the automation socket did not start";
    return nullptr;
  }
  std::string error;
  std::unique_ptr<win::AutomationClient> client =
      win::AutomationClient::Connect(static_cast<win::DWORD>(getpid()), &error);
  if (client == nullptr) ADD_FAILURE() << error;
  return client;
}

}  // namespace testsupport
