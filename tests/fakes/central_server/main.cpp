// Test double of the central rendezvous and relay server: TLS with JSON lines on 127.0.0.1.
// Prints "port N", "pin HEX" and "ready", logs every event on stdout and takes commands on stdin.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "central.h"
#include "output.h"
#include "tls_identity.h"

namespace {

// A line of exactly 1048576 bytes is still passed on; one byte more gets an error reply and the
// loop goes on with the next line.
constexpr std::size_t kMaxCommand = 1u << 20;

void Usage() {
  std::fprintf(stderr,
               "usage: central_server [--port N] [--manual-welcome] [--record DIR] [--forward-flags] [--answer-pings]\n"
               "                      [--detached]\n"
               "  listens on 127.0.0.1:N (0 = any free port); --detached outlives the process that started it;\n"
               "  --forward-flags gives each side the other's\n"
               "  e2e and p2p as sent, instead of one direct-connection flag for both; --answer-pings answers each\n"
               "  control connection's \"ping\" with \"pong\" (else a quiet gateway times out after 90 s);\n"
               "  commands on stdin:\n"
               "    send TARGET LINE   write LINE and a line feed as they are (TARGET: cN or a machine ID)\n"
               "    drop TARGET        close that connection\n"
               "    refuse ID ERROR    answer connects to ID with that error (no ERROR: stop refusing)\n"
               "    legacy ID [off]    answer connects to ID as for a gateway without end-to-end\n"
               "    mute ID [off]      leave connects to ID unanswered\n"
               "    alias TEXT [ID]    connects to TEXT as typed reach ID (no ID: forget TEXT)\n"
               "    unavailable [ERR]  refuse connects to hosts whose avail is off with ERR\n"
               "    update FILE LINE   answer \"update\" with LINE and FILE's bytes (update off: no update)\n"
               "    list               one \"conn\" line per connection\n"
               "    quit               exit (so does the end of stdin)\n");
}

// Accepts only text that strtoul consumes to its end: "8080" gives 8080, while "80x" stops at the
// x and "" consumes nothing, so both fail. 0 is valid and lets the system pick the port. On
// failure port keeps its old value.
bool ParsePort(const char* text, unsigned& port) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > 65535) return false;
  port = static_cast<unsigned>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  bool detached = false;
  central::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The value is consumed only when it parses. A missing or bad port matches no later branch
    // either and so ends in the usage text and exit status 64.
    if (arg == "--port" && i + 1 < argc && ParsePort(argv[i + 1], port)) {
      ++i;
    } else if (arg == "--record" && i + 1 < argc) {
      options.recordDir = argv[++i];
    } else if (arg == "--forward-flags") {
      options.forwardFlags = true;
    } else if (arg == "--answer-pings") {
      options.answerPings = true;
    } else if (arg == "--manual-welcome") {
      options.autoWelcome = false;
    } else if (arg == "--detached") {
      detached = true;
    } else {
      Usage();
      return 64;
    }
  }
  // The double belongs to the test that started it; a detached one (started by hand, from a
  // script that ends) lives until "quit", the end of its input or a signal.
  if (!detached) {
    // The kernel sends SIGTERM to this process when its parent ends, so a test that crashes leaves
    // no server behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before the prctl call triggers no signal. The process has then been
    // handed over, and a parent ID of 1 shows it.
    if (getppid() == 1) return 1;
  }
  // Writing to a socket whose other end has gone would otherwise kill the whole process; ignored,
  // it comes back as a write error that ends just that connection.
  signal(SIGPIPE, SIG_IGN);

  central::TlsIdentity identity = central::MakeTlsIdentity();
  if (!identity.context) return 1;

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets a fixed --port be bound again while closed connections of an earlier run still linger in
  // TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A failed socket() is caught here too, since the calls above change nothing on descriptor -1.
  // getsockname overwrites addr, so with --port 0 it then holds the port the system chose.
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "central_server: listen on port %u: %s\n", port, std::strerror(errno));
    return 1;
  }

  central::Central server(identity.context.get(), options);
  // The socket already listens here, so a client that connects as soon as it reads this waits in
  // the backlog until the accept thread starts.
  central::Emit("port " + std::to_string(ntohs(addr.sin_port)));
  central::Emit("pin " + identity.pin);

  // Both detached threads use server by reference. That holds because main never returns from here
  // on: it leaves through _Exit, so server is not destroyed under them.
  std::thread([&server, listener] {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        server.Accept(fd);
      } else if (errno != EINTR && errno != ECONNABORTED) {
        // An interrupted call or a client that gave up early is just retried; another error ends
        // the process at once, so a test sees an exit rather than a server that takes no
        // connections.
        std::fprintf(stderr, "central_server: accept: %s\n", std::strerror(errno));
        std::_Exit(1);
      }
    }
  }).detach();
  std::thread([&server] {
    for (;;) {
      // Expiry is checked about once a second, so a request with a 30 second wait is dropped
      // roughly 30 to 31 seconds after it was made.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      server.Tick();
    }
  }).detach();
  central::Emit("ready");

  std::string line;
  // Commands run one after another on the main thread. End of input leaves the loop just as "quit"
  // does, and empty lines are skipped without a reply.
  while (std::getline(std::cin, line)) {
    if (line.size() > kMaxCommand) {
      central::Emit("cmd error command too long");
    } else if (line == "quit") {
      break;
    } else if (!line.empty()) {
      server.Command(line);
    }
  }
  std::fflush(stdout);
  // Connection threads are detached and may be mid-call: leave without running destructors.
  std::_Exit(0);
}
