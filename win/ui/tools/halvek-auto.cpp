// halvek-auto: drives the automation socket of a process of this session.
//   halvek-auto pids
//   halvek-auto [--pid N] OP [key=value ...]     (a value is JSON when it parses, else a text)
// Prints the reply as one JSON line; exits 0 when it says "ok", 1 otherwise, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win/ui/AutomationClient.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: halvek-auto pids | halvek-auto [--pid N] OP [key=value ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  long pid = 0;
  if (arg + 1 < argc && std::string(argv[arg]) == "--pid") {
    char* end = nullptr;
    pid = std::strtol(argv[arg + 1], &end, 10);
    if (end == argv[arg + 1] || *end != '\0' || pid <= 0) return Usage();
    arg += 2;
  }
  if (arg >= argc) return Usage();
  const std::string op = argv[arg++];
  if (op == "pids") {
    nlohmann::json out = win::AutomationClient::ListProcesses();
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  if (pid == 0) {
    const auto pids = win::AutomationClient::ListProcesses();
    if (pids.size() != 1) {
      std::fprintf(stderr, "halvek-auto: %zu processes listen; name one with --pid\n", pids.size());
      return 2;
    }
    pid = static_cast<long>(pids.front());
  }
  nlohmann::json request = {{"op", op}};
  for (; arg < argc; ++arg) {
    const std::string pair = argv[arg];
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return Usage();
    nlohmann::json value = nlohmann::json::parse(pair.substr(eq + 1), nullptr, false);
    request[pair.substr(0, eq)] = value.is_discarded() ? nlohmann::json(pair.substr(eq + 1)) : value;
  }
  std::string error;
  auto client = win::AutomationClient::Connect(static_cast<win::DWORD>(pid), &error);
  if (!client) {
    std::fprintf(stderr, "halvek-auto: %s\n", error.c_str());
    return 1;
  }
  const nlohmann::json reply = client->Request(request);
  std::printf("%s\n", reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return reply.value("ok", false) ? 0 : 1;
}
