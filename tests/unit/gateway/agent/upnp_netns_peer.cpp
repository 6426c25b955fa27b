// The two ends of the router test, each run inside its network namespace.
//   upnp_netns_peer lan DIR LISTEN SID: an agent with direct connections on LISTEN and router
//     mapping on, on a fake clock; a session SID waits for a direct connection. Its log goes to
//     stdout. Commands on stdin: "waiters N" (waits until N tasks wait on the clock), "advance MS",
//     "stop". It ends after "stop" or at the end of stdin.
//   upnp_netns_peer wan CAND SID: dials CAND as a viewer for SID; exit 0 when answered.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "gateway/internal/agent/agent.h"
#include "gateway/internal/agent/p2p.h"
#include "win/core/Clock.h"

namespace {

using namespace std::chrono_literals;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Lan(const std::string& dir, const std::string& listen, const std::string& sid) {
  setenv("HALVEK_ROOT", (dir + "/root").c_str(), 1);
  win::FakeClock clock(1'000'000);
  win::ScopedClock scoped(clock);
  agent::Config c;
  c.Server = "127.0.0.1:9";  // no server: the control loop only retries
  c.Fingerprint = std::string(64, 'a');
  c.KeyFile = dir + "/device.key";
  c.IPCAddr = "\\\\.\\pipe\\upnp-lan";
  c.Logger = [](std::string_view l) { Say("log " + std::string(l)); };
  c.P2PListen = listen;
  auto made = agent::Agent::New(c);
  if (!made) {
    Say("error " + made.error().Message());
    return 2;
  }
  std::unique_ptr<agent::Agent> a = std::move(made).value();
  std::thread run([&] { a->Run(); });
  std::shared_ptr<agent::p2pSlot> slot;
  for (int i = 0; i < 200 && !slot; ++i) {
    slot = a->p2pRegister(sid);
    if (!slot) std::this_thread::sleep_for(50ms);
  }
  std::thread direct([&] {
    if (!slot) return;
    if (auto conn = slot->wait(std::chrono::hours(24), a->stopToken())) Say("direct from " + conn->RemoteAddr());
  });
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd.rfind("waiters ", 0) == 0) {
      Say(clock.WaitForTimedWaiters(std::stoul(cmd.substr(8)), 20s) ? "waiting" : "not waiting");
    } else if (cmd.rfind("advance ", 0) == 0) {
      clock.Advance(std::stoull(cmd.substr(8)));
      Say("advanced");
    } else if (cmd == "stop") {
      break;
    }
  }
  a->Stop();
  run.join();
  direct.join();
  a.reset();
  Say("stopped");
  return 0;
}

int Wan(const std::string& cand, const std::string& sid) {
  auto c = agent::p2pDial({cand}, sid, 5s);
  Say(c ? "answered" : "no answer");
  return c ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lan" && argc == 5) return Lan(argv[2], argv[3], argv[4]);
  if (mode == "wan" && argc == 4) return Wan(argv[2], argv[3]);
  std::fprintf(stderr, "usage: upnp_netns_peer lan DIR LISTEN SID | wan CAND SID\n");
  return 2;
}
