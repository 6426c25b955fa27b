// Memory and threads per viewer, side by side: one Xvfb screen served by x11vnc and by the Orvane
// program at once; N raw RFB viewers connect to each in turn (full update, then an incremental
// request left pending), and the server's VmRSS, VmHWM and thread count are read from /proc
// before, at the peak while the viewers are connected, and after they have left.
//   viewers_bench [-n 32,126] [-r ROUNDS] [-e raw|zrle] [-o ORVANE]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "bench/OrvaneAlone.h"
#include "bench/WindowsAside.h"
#include "rfb/vncauth.h"
#include "win/sys/RegKey.h"
#include "win/sys/Registry.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/X11VncServer.h"
#include "tests/peers/support/XvfbServer.h"

namespace {

using peers::Millis;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr char kPassword[] = "secret12";
std::string g_orvane = HALVEK_ORVANE;
std::int32_t g_encoding = 0;  // raw; 16 for ZRLE

// The process's figures from /proc, in KiB and threads; nothing once it has gone.
struct Figures {
  long rssKb = 0, hwmKb = 0, threads = 0;
};

std::optional<Figures> Read(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  Figures f;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) f.hwmKb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
  }
  // The thread count as /proc/PID/task lists it (the same figure, counted where the brief of the
  // measure names it).
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    long n = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    f.threads = n;
  }
  return f;
}

// The high-water mark starts again from the present size.
void ResetPeak(long pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

// The highest figures seen every 10 ms while it runs.
class PeakWatch {
 public:
  explicit PeakWatch(long pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (const auto f = Read(pid_)) {
          peak_.rssKb = std::max(peak_.rssKb, f->rssKb);
          peak_.hwmKb = std::max(peak_.hwmKb, f->hwmKb);
          peak_.threads = std::max(peak_.threads, f->threads);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  Figures Stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  long pid_;
  std::atomic<bool> stop_{false};
  Figures peak_;
  std::thread thread_;
};

bool ReadExact(int fd, void* buffer, std::size_t n, int timeoutMs = 60000) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= std::size_t(got);
  }
  return true;
}

bool Skip(int fd, std::size_t n) {
  std::vector<std::uint8_t> chunk(65536);
  while (n > 0) {
    const std::size_t part = std::min(n, chunk.size());
    if (!ReadExact(fd, chunk.data(), part)) return false;
    n -= part;
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t n) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t put = ::send(fd, in, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    in += put;
    n -= std::size_t(put);
  }
  return true;
}

std::uint32_t U32(const std::uint8_t* b) {
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

// One viewer: connected from `source`, authenticated, one full update read; false on any fault.
class Viewer {
 public:
  ~Viewer() {
    if (fd_ >= 0) ::close(fd_);
  }
  const char* failed = "";
  bool Connect(const std::string& source, int port, const std::string& password) {
    failed = "connect";
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      return false;
    failed = "greeting";
    char greeting[12];
    if (!ReadExact(fd_, greeting, 12) || std::memcmp(greeting, "RFB ", 4) != 0) return false;
    std::uint8_t challenge[rfb::ChallengeSize];
    if (std::memcmp(greeting, "RFB 003.008\n", 12) == 0) {
      // The standard 3.8 exchange: a list of security types, the viewer's choice.
      std::uint8_t count = 0;
      std::uint8_t types[256];
      if (!WriteAll(fd_, "RFB 003.008\n", 12) || !ReadExact(fd_, &count, 1) || count == 0 ||
          !ReadExact(fd_, types, count) || std::find(types, types + count, 2) == types + count)
        return false;
      const std::uint8_t vncAuth = 2;
      if (!WriteAll(fd_, &vncAuth, 1)) return false;
    } else {
      // Orvane's greeting: after the viewer's version, its one security type as a 32-bit word.
      std::uint8_t type[4];
      if (!WriteAll(fd_, "RFB 003.008\n", 12) || !ReadExact(fd_, type, 4) || U32(type) != 2) return false;
    }
    failed = "authentication";
    std::uint8_t result[4];
    if (!ReadExact(fd_, challenge, sizeof challenge)) return false;
    rfb::EncryptChallenge(challenge, password.c_str());
    const std::uint8_t shared = 1;
    if (!WriteAll(fd_, challenge, sizeof challenge) || !ReadExact(fd_, result, 4) || U32(result) != 0 ||
        !WriteAll(fd_, &shared, 1))
      return false;
    failed = "ServerInit";
    std::uint8_t init[24];
    if (!ReadExact(fd_, init, sizeof init)) return false;
    width_ = init[0] << 8 | init[1];
    height_ = init[2] << 8 | init[3];
    bytesPerPixel_ = init[4] / 8;
    if (!Skip(fd_, U32(init + 20))) return false;
    const std::uint8_t encodings[8] = {2, 0, 0, 1, std::uint8_t(g_encoding >> 24), std::uint8_t(g_encoding >> 16),
                                       std::uint8_t(g_encoding >> 8), std::uint8_t(g_encoding)};
    failed = "full update";
    if (!WriteAll(fd_, encodings, sizeof encodings) || !Request(false) || !ReadUpdate()) return false;
    failed = "";
    return true;
  }
  bool Request(bool incremental) {
    const std::uint8_t r[10] = {3,
                                std::uint8_t(incremental),
                                0,
                                0,
                                0,
                                0,
                                std::uint8_t(width_ >> 8),
                                std::uint8_t(width_),
                                std::uint8_t(height_ >> 8),
                                std::uint8_t(height_)};
    return WriteAll(fd_, r, sizeof r);
  }
  // Messages up to and through the next framebuffer update.
  bool ReadUpdate() {
    for (;;) {
      std::uint8_t type = 0;
      if (!ReadExact(fd_, &type, 1)) return false;
      if (type == 2) continue;  // bell
      if (type == 3) {          // cut text
        std::uint8_t head[7];
        if (!ReadExact(fd_, head, 7) || !Skip(fd_, U32(head + 3))) return false;
        continue;
      }
      if (type != 0) return false;
      std::uint8_t head[3];
      if (!ReadExact(fd_, head, 3)) return false;
      const int count = head[1] << 8 | head[2];
      for (int i = 0; i < count; ++i) {
        std::uint8_t r[12];
        if (!ReadExact(fd_, r, 12)) return false;
        const std::size_t w = std::size_t(r[4]) << 8 | r[5], h = std::size_t(r[6]) << 8 | r[7];
        const std::int32_t encoding = std::int32_t(U32(r + 8));
        if (encoding == 0) {
          if (!Skip(fd_, w * h * std::size_t(bytesPerPixel_))) return false;
        } else if (encoding == 16) {
          std::uint8_t length[4];
          if (!ReadExact(fd_, length, 4) || !Skip(fd_, U32(length))) return false;
        } else if (encoding == -224) {  // last rectangle
          break;
        } else {
          return false;
        }
      }
      return true;
    }
  }

 private:
  int fd_ = -1;
  int width_ = 0, height_ = 0, bytesPerPixel_ = 4;
};

// An Orvane program serving `display`: its process, port and one-time password.
struct OrvaneProcess {
  std::unique_ptr<peers::Process> process;
  int port = 0;
  std::string password;
};

// Viewers share the screen: a new one does not end the others' sessions.
void ShareSessions(const std::string& root) {
  ::setenv("HALVEK_ROOT", root.c_str(), 1);
  win::RegKey key;
  const win::DWORD shared = 1;
  if (key.Create(win::HKEY_LOCAL_MACHINE, "Software\\Orvane") != win::ERROR_SUCCESS ||
      win::RegSetValueEx(key.Get(), "ConnectPriority", win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&shared),
                         sizeof shared) != win::ERROR_SUCCESS)
    throw std::runtime_error("cannot store the shared-session setting under " + root);
}

OrvaneProcess StartOrvane(const std::string& root, const std::string& display) {
  ShareSessions(root);
  bench::TurnGatewayOff(root);  // no Strovin is served beside it
  OrvaneProcess o;
  o.process = std::make_unique<peers::Process>(
      std::vector<std::string>{g_orvane},
      std::vector<std::string>{"HALVEK_PRINT_PASSWORD=1", "HALVEK_ROOT=" + root, "DISPLAY=" + display,
                               "HALVEK_PORT_BASE=" + std::to_string(peers::FreeLoopbackPort())});
  for (int i = 0; i < 2; ++i) {
    const std::optional<std::string> line = o.process->ReadLine(Millis(15000));
    if (!line) throw std::runtime_error(g_orvane + " did not start: " + o.process->Output(peers::Stream::kErr));
    if (line->rfind("port ", 0) == 0) o.port = std::stoi(line->substr(5));
    if (line->rfind("password ", 0) == 0) o.password = line->substr(9);
  }
  return o;
}

// The settled figures: the thread count has stayed the same for half a second (at most 15 s).
Figures Settled(long pid) {
  std::optional<Figures> last = Read(pid);
  const auto limit = Clock::now() + std::chrono::seconds(15);
  int same = 0;
  while (last && same < 10 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::optional<Figures> f = Read(pid);
    same = f && f->threads == last->threads ? same + 1 : 0;
    last = f;
  }
  if (!last) throw std::runtime_error("the server has gone");
  return *last;
}

struct Round {
  Figures before, peak, after;
  int served = 0;
  double seconds = 0;
};

// N viewers to one server, played by a few threads; all stay connected until every one has had
// its full update and sent an incremental request.
Round Serve(long pid, int port, const std::string& password, int n, const std::string& source) {
  Round r;
  r.before = Settled(pid);
  ResetPeak(pid);
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < n; ++i) viewers.push_back(std::make_unique<Viewer>());
  const auto start = Clock::now();
  {
    PeakWatch watch(pid);
    std::atomic<int> next{0}, served{0};
    auto play = [&] {
      for (int i = next++; i < n; i = next++) {
        Viewer& v = *viewers[std::size_t(i)];
        if (v.Connect(source, port, password) && v.Request(true))
          ++served;
        else
          std::fprintf(stderr, "viewer %d: failed at the %s\n", i, v.failed);
      }
    };
    std::vector<std::thread> players;
    for (int t = 0; t < 8; ++t) players.emplace_back(play);
    for (std::thread& t : players) t.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.served = served.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the incremental requests are held
    r.peak = watch.Stop();
  }
  if (const auto f = Read(pid)) r.peak.hwmKb = std::max(r.peak.hwmKb, f->hwmKb);
  viewers.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.after = Settled(pid);
  return r;
}

std::vector<int> Counts(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
  return out;
}

void Print(const char* name, int n, const Round& r) {
  std::printf("  %-7s %3d/%3d served in %5.1f s | RSS %7.1f -> peak %7.1f -> after %7.1f MiB | HWM %7.1f MiB |"
              " threads %3ld -> %3ld -> %3ld\n",
              name, r.served, n, r.seconds, r.before.rssKb / 1024.0, r.peak.rssKb / 1024.0, r.after.rssKb / 1024.0,
              r.peak.hwmKb / 1024.0, r.before.threads, r.peak.threads, r.after.threads);
}

double PerViewerKb(const Round& r, int n) { return double(std::max(r.peak.hwmKb, r.peak.rssKb) - r.before.rssKb) / n; }
double ThreadsPerViewer(const Round& r, int n) { return double(r.peak.threads - r.before.threads) / n; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {32, 126};
  int rounds = 1;
  int opt;
  while ((opt = getopt(argc, argv, "n:r:e:o:")) != -1) {
    switch (opt) {
      case 'n': counts = Counts(optarg); break;
      case 'r': rounds = std::max(1, std::atoi(optarg)); break;
      case 'e': g_encoding = std::string(optarg) == "zrle" ? 16 : 0; break;
      case 'o': g_orvane = optarg; break;
      default:
        std::fprintf(stderr, "usage: %s [-n 32,126] [-r ROUNDS] [-e raw|zrle] [-o ORVANE]\n", argv[0]);
        return 2;
    }
  }
  try {
    peers::TempDir dir;
    const std::string passwd = dir.File("passwd");
    peers::MakePasswordFile(passwd, kPassword);
    peers::XvfbServer xvfb(kWidth, kHeight, 24);
    const peers::RunResult painted = peers::Run({peers::PaintProgram(), "-desktop"}, {"DISPLAY=" + xvfb.display()});
    if (painted.exitCode != 0) throw std::runtime_error("paint failed: " + painted.err);
    peers::X11VncServer x11vnc(xvfb, passwd);
    const OrvaneProcess orvane = StartOrvane(dir.File("root"), xvfb.display());
    bench::WindowsAside aside(xvfb.display(), kWidth, kHeight);
    const long x11vncPid = x11vnc.process().pid(), orvanePid = orvane.process->pid();
    // Only the main window may be shown while it is measured (the session panels come and go).
    bench::RequireMainWindowOnly(xvfb.display(), orvanePid, g_orvane, 1500, 5000);

    std::printf("One %d x %d screen served by x11vnc and Orvane; %s updates; per viewer: the peak's growth over\n"
                "the start (the larger of VmHWM and the sampled VmRSS), threads at the peak over the start.\n",
                kWidth, kHeight, g_encoding == 16 ? "ZRLE" : "raw");
    for (int round = 0; round < rounds; ++round)
      for (int n : counts) {
        // x11vnc's -localhost takes 127.0.0.1 only; Orvane's per-address share makes the rest of
        // its viewers wait their turn in the handshake, which only slows the burst.
        const Round x = Serve(x11vncPid, x11vnc.port(), kPassword, n, "127.0.0.1");
        const Round o = Serve(orvanePid, orvane.port, orvane.password, n, "127.0.0.1");
        bench::RequireMainWindowOnly(xvfb.display(), orvanePid, g_orvane, 0, 5000);
        std::printf("N = %d, round %d\n", n, round + 1);
        Print("x11vnc", n, x);
        Print("Orvane", n, o);
        const double xk = PerViewerKb(x, n), ok = PerViewerKb(o, n);
        const double xt = ThreadsPerViewer(x, n), ot = ThreadsPerViewer(o, n);
        std::printf("  per viewer: memory x11vnc %.0f KiB, Orvane %.0f KiB (Orvane / x11vnc %.2f); threads x11vnc %.2f,"
                    " Orvane %.2f\n",
                    xk, ok, xk > 0 ? ok / xk : -1.0, xt, ot);
        std::printf("  kept after the viewers left: x11vnc %+.1f MiB, Orvane %+.1f MiB\n",
                    (x.after.rssKb - x.before.rssKb) / 1024.0, (o.after.rssKb - o.before.rssKb) / 1024.0);
        std::fflush(stdout);
      }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "viewers_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
