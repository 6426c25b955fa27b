// Loopback relay that lets standard viewers talk to a server with its own protocol minor numbers:
// it rewrites only the server's 12-byte version greeting to "RFB 003.003\n" (another minor with -g) and relays all else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr std::size_t kGreetingSize = 12;
char shimGreeting[kGreetingSize + 1] = "RFB 003.003\n";  // -g changes the minor number
constexpr std::size_t kBufferSize = 64 * 1024;

void Usage() {
  std::fprintf(stderr,
               "usage: greeting_shim [-l LISTEN_PORT] [-k] [-g MINOR] SERVER_PORT\n"
               "  relays 127.0.0.1:LISTEN_PORT (0 = any free port, printed on stdout) to\n"
               "  127.0.0.1:SERVER_PORT; -k keeps accepting connections until SIGTERM;\n"
               "  -g gives the greeting \"RFB 003.MINOR\" (0 to 999) instead of 003.003\n");
}

bool ParsePort(const char* text, bool allowZero, unsigned& port) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > 65535 || (!allowZero && value == 0)) return false;
  port = static_cast<unsigned>(value);
  return true;
}

sockaddr_in Loopback(unsigned port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A reset peer ends its direction like an orderly close: viewers reset on close with unread data.
ssize_t ReadSome(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = recv(fd, buf, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;
    return -1;
  }
}

bool WriteAll(int fd, const char* buf, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, buf, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool IsGreeting(const char* g) {
  auto digits = [](const char* p) {
    return std::isdigit(static_cast<unsigned char>(p[0])) && std::isdigit(static_cast<unsigned char>(p[1])) &&
           std::isdigit(static_cast<unsigned char>(p[2]));
  };
  return std::memcmp(g, "RFB ", 4) == 0 && digits(g + 4) && g[7] == '.' && digits(g + 8) && g[11] == '\n';
}

// Copies src to dst until src ends, then half-closes dst so the far side sees the end too.
// With rewriteGreeting the first 12 bytes are collected and replaced when they are a greeting.
void Pump(int src, int dst, bool rewriteGreeting) {
  char buf[kBufferSize];
  char greeting[kGreetingSize];
  std::size_t held = rewriteGreeting ? 0 : kGreetingSize;
  for (;;) {
    const ssize_t n = ReadSome(src, buf, sizeof buf);
    if (n <= 0) break;
    std::size_t offset = 0;
    const std::size_t got = static_cast<std::size_t>(n);
    if (held < kGreetingSize) {
      const std::size_t take = std::min(kGreetingSize - held, got);
      std::memcpy(greeting + held, buf, take);
      held += take;
      offset = take;
      if (held < kGreetingSize) continue;
      const bool ok = IsGreeting(greeting);
      if (!ok) std::fprintf(stderr, "greeting_shim: server's first bytes are no greeting; passed unchanged\n");
      if (!WriteAll(dst, ok ? shimGreeting : greeting, kGreetingSize)) break;
    }
    if (!WriteAll(dst, buf + offset, got - offset)) break;
  }
  // A greeting cut short by the server's close still reaches the client as it was.
  if (held > 0 && held < kGreetingSize) WriteAll(dst, greeting, held);
  shutdown(dst, SHUT_WR);
}

bool Relay(int client, unsigned serverPort) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Loopback(serverPort);
  if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "greeting_shim: connect to port %u: %s\n", serverPort, std::strerror(errno));
    if (server >= 0) close(server);
    close(client);
    return false;
  }
  std::thread upstream(Pump, client, server, false);
  Pump(server, client, true);
  upstream.join();
  close(server);
  close(client);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned listenPort = 0;
  bool keep = false;
  int opt;
  unsigned minor = 0;
  while ((opt = getopt(argc, argv, "l:kg:")) != -1) {
    if (opt == 'l' && ParsePort(optarg, true, listenPort)) continue;
    if (opt == 'g' && ParsePort(optarg, true, minor) && minor <= 999) {
      std::snprintf(shimGreeting, sizeof shimGreeting, "RFB 003.%03u\n", minor);
      continue;
    }
    if (opt == 'k') {
      keep = true;
      continue;
    }
    Usage();
    return 64;
  }
  unsigned serverPort = 0;
  if (optind + 1 != argc || !ParsePort(argv[optind], false, serverPort)) {
    Usage();
    return 64;
  }
  // The shim belongs to the test that started it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = Loopback(listenPort);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "greeting_shim: listen on port %u: %s\n", listenPort, std::strerror(errno));
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);

  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "greeting_shim: accept: %s\n", std::strerror(errno));
      return 1;
    }
    if (!keep) {
      close(listener);
      return Relay(client, serverPort) ? 0 : 1;
    }
    std::thread(Relay, client, serverPort).detach();
  }
}
