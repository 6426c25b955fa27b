// What the agent hands on to the features built around it: the pipe service, incoming sessions,
// the update check and wake-on-LAN. Each is one call; an unset one has the least behaviour.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "gateway/internal/wire/msg.h"
#include "gateway/internal/wire/stream.h"

namespace agent {

class Agent;

struct Services {
  // Serves one accepted pipe client on its own task; the agent closes the stream when it stops.
  // Unset: the client is logged and closed.
  std::function<void(Agent&, wire::Stream& client, std::stop_token)> servePipe;
  // Serves one "incoming" on its own task. Unset: the session is logged and not accepted.
  std::function<void(Agent&, const wire::Msg& incoming, std::stop_token)> serveIncoming;
  // Told every offered version ("upd" of "welcome" and of "upd"). Unset: ignored.
  std::function<void(Agent&, const std::string& upd)> checkUpdate;
  // Sends the wake-up packets of one "wake" on its own task (only when wake requests are allowed).
  // Unset: logged.
  std::function<void(Agent&, const std::vector<std::string>& macs, std::stop_token)> wake;
};

}  // namespace agent
