// The program under test through its automation socket: connecting once it listens, and its open boxes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/peers/support/Process.h"
#include "win/ui/AutomationClient.h"

namespace systest {

// The program's automation client, tried every 50 ms for `tries` times; null once the program ended.
inline std::unique_ptr<win::AutomationClient> ConnectTo(peers::Process& program, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    std::string error;
    auto client = win::AutomationClient::Connect(static_cast<win::DWORD>(program.pid()), &error);
    if (client) return client;
    if (program.Wait(peers::Millis(50))) return nullptr;
  }
  return nullptr;
}

// The first box waiting for an answer, looked for every 50 ms for `tries` times; null when none came.
inline nlohmann::json WaitForBox(win::AutomationClient& client, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    const nlohmann::json reply = client.Request({{"op", "boxes"}});
    if (reply.value("ok", false) && !reply["boxes"].empty()) return reply["boxes"][0];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nlohmann::json();
}

}  // namespace systest
