// Bulk throughput of an outgoing session end to end encrypted through the loopback tunnel, over
// the central double's relay and over a direct connection, beside its two limits measured in the
// same run: plain loopback TCP to the same server, and AES-256-GCM alone sealing and opening the
// same bytes in the channel's records on one core.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "gateway/internal/agent/incoming.h"
#include "gateway/internal/agent/outgoing.h"
#include "gateway/internal/e2e/protocol.h"
#include "gateway/internal/ipc/frame.h"
#include "tests/unit/gateway/agent/agent_test_support.h"
#include "tests/unit/gateway/wire/socket_pair.h"

namespace {

using namespace std::chrono_literals;
constexpr std::size_t kBurst = 64u << 20;  // bytes the server sends for each request byte
// Serve sends in blocks of this size and Burst receives into a buffer of the same size, so one
// burst is 64 MiB / 64 KiB = 1024 full blocks.
constexpr std::size_t kChunk = 1u << 16;

void Quiet(std::string_view) {}

// Returns a descriptor the caller must close, or -1 when the connection fails.
int ConnectLoopback(int port) {
  const int fd = wiretest::ConnectLoopback(port);
  if (fd < 0) return -1;
  // Without this a one-byte request could be held back until an earlier small write, such as the
  // tunnel token, is acknowledged.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The server behind the customer's gateway: for every byte it reads it sends one burst.
class BulkServer {
 public:
  BulkServer() {
    fd_ = wiretest::ListenLoopback(8, port_);
    // Runs until accept4 fails, which the destructor brings about by shutting the listening socket
    // down.
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // The detached thread owns its descriptor and touches nothing of the BulkServer object, so
        // it may outlive it.
        std::thread([c] { Serve(c); }).detach();
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept4, join waits for the thread to leave, and
  // only then is the descriptor closed, so the thread can't call accept4 on a number that has been
  // reused.
  ~BulkServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  static void Serve(int c) {
    std::vector<char> block(kChunk, 'q');
    char request;
    while (::recv(c, &request, 1, 0) == 1) {
      // A send may take less than offered, so progress is counted in bytes; the min trims the last
      // block, and the burst never runs past kBurst.
      for (std::size_t sent = 0; sent < kBurst;) {
        const ssize_t n = ::send(c, block.data(), std::min(kChunk, kBurst - sent), MSG_NOSIGNAL);
        // This ends the current burst only; the recv in the outer loop decides whether the
        // connection goes on.
        if (n <= 0) break;
        sent += std::size_t(n);
      }
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
};

// One request byte, then the whole burst back.
bool Burst(int fd) {
  // Kept from call to call, so the timed transfers don't pay for an allocation each.
  static thread_local std::vector<char> buf(kChunk);
  if (::send(fd, "g", 1, MSG_NOSIGNAL) != 1) return false;
  // Reading exactly kBurst bytes leaves the stream empty, so the next request's timing starts with
  // no leftovers from this one.
  for (std::size_t got = 0; got < kBurst;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    got += std::size_t(n);
  }
  return true;
}

// A technician's and a customer's gateway against the double, joined by one outgoing session.
class Session {
 public:
  // Starts both agents, waits for their IDs, makes the host known to the double, then has the
  // technician connect out and joins the tunnel it offers. With `direct` false peer-to-peer is
  // disabled on both sides, which leaves the relay.
  Session(agenttest::CentralDouble& central, const BulkServer& server, bool direct) {
    auto make = [&](const std::string& name, agent::Services services) {
      agent::Config c;
      c.Server = central.Address();
      c.Fingerprint = central.Pin();
      c.KeyFile = (root_.Path() / name / "device.key").string();
      c.IPCAddr = "\\\\.\\pipe\\StrovinBench" + name;
      c.Logger = Quiet;
      c.RequireE2E = true;
      c.DisableUPnP = true;
      c.DisableP2P = !direct;
      // Port 0 lets the system pick a free port, so two agents on one machine don't collide.
      c.P2PListen = "127.0.0.1:0";
      auto a = agent::Agent::New(c, std::move(services));
      if (!a) throw std::runtime_error(a.error().Message());
      return std::make_unique<agenttest::RunningAgent>(std::move(a).value());
    };
    agent::Services hostServices;
    // Only the host handles incoming sessions; the technician is made with empty services.
    hostServices.serveIncoming = [](agent::Agent& a, const wire::Msg& m, std::stop_token stop) {
      agent::handleIncoming(a, m, stop);
    };
    host_ = make("host", hostServices);
    tech_ = make("tech", {});
    // Polls for at most 400 x 25 ms = 10 s; connectOut below needs the host's ID.
    for (int i = 0; i < 400 && ((*host_)->ID().empty() || (*tech_)->ID().empty()); ++i) std::this_thread::sleep_for(25ms);
    (*host_)->registerWaiter(this, server.Port());
    (*host_)->sendAvail();
    std::this_thread::sleep_for(200ms);  // the double learns the avail

    pipe_ = wiretest::MakeStreamPair();
    // connectOut runs on its own thread because this one has to read the frames it writes to the
    // other end of the pair.
    connect_ = std::thread([this] { agent::connectOut(**tech_, *pipe_.stream, (*host_)->ID()); });
    auto app = wire::SocketStream::Adopt(pipe_.peer.fd);
    // The adopted stream now holds this descriptor, so the pair gives it up and it isn't closed
    // twice.
    pipe_.peer.fd = -1;
    app_ = std::move(app).value();
    std::map<std::string, std::string> vars;
    // Each frame carries one name and value; an empty payload, a failed read or the eighth frame
    // ends the list.
    for (int i = 0; i < 8; ++i) {
      auto f = ipc::Read(*app_);
      if (!f || f->payload.empty()) break;
      const ipc::Var v = ipc::SplitVar(f->payload);
      vars[v.name] = v.value;
    }
    if (vars.count("TunnelToken") == 0) throw std::runtime_error("no tunnel: " + vars["ConnectError"]);
    fd_ = ConnectLoopback(std::atoi(vars["TunnelPort"].c_str()));
    const std::string& token = vars["TunnelToken"];
    // The token has to be the first bytes on the tunnel connection, ahead of any burst request.
    if (fd_ < 0 || ::send(fd_, token.data(), token.size(), MSG_NOSIGNAL) != ssize_t(token.size())) {
      throw std::runtime_error("tunnel refused");
    }
  }
  // connectOut uses the technician's agent and the pair's stream, so its thread is joined here,
  // before those members are destroyed.
  ~Session() {
    if (fd_ >= 0) ::close(fd_);
    app_->Close();
    connect_.join();
  }
  int Fd() const { return fd_; }

 private:
  agenttest::TempRoot root_;
  std::unique_ptr<agenttest::RunningAgent> host_, tech_;
  wiretest::StreamPair pipe_;
  std::unique_ptr<wire::SocketStream> app_;
  std::thread connect_;
  int fd_ = -1;
};

// Bytes per second of each repetition in this run; a ratio is taken to their median.
struct Rates {
  std::vector<double> runs;
  // Works on a copy, so the recorded order stays. With three runs it takes the middle one, with
  // four the third smallest; 0 means nothing was recorded, and callers then leave the ratio out.
  double Median() const {
    if (runs.empty()) return 0;
    std::vector<double> r = runs;
    std::nth_element(r.begin(), r.begin() + long(r.size() / 2), r.end());
    return r[r.size() / 2];
  }
};
Rates loopbackRates;  // plain loopback TCP
Rates aesRates;       // AES-256-GCM alone, sealing and opening

// Times each burst from the request byte to the last byte received and reports that as the
// iteration's time.
void Measure(benchmark::State& state, int fd) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!Burst(fd)) {
      state.SkipWithError("transfer broke off");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBurst));
}

void BM_LoopbackTcp(benchmark::State& state) {
  BulkServer server;
  const int fd = ConnectLoopback(server.Port());
  const auto start = std::chrono::steady_clock::now();
  Measure(state, fd);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // This rate comes from wall time around the whole loop: 10 bursts in 0.5 s give about 1.34e9
  // bytes per second.
  loopbackRates.runs.push_back(double(state.iterations()) * double(kBurst) / secs);
  ::close(fd);
}

// Each byte of a burst sealed once and opened once, record by record as the channel does: one
// context per direction keyed once, a fresh 12-byte nonce per record, a 16-byte tag.
void BM_AesGcmAlone(benchmark::State& state) {
  using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
  Ctx seal(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free), open(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::uint8_t key[e2e::kKeySize] = {7};
  // The key is set once here with no nonce; both contexts share it, so one can open what the other
  // seals.
  if (!seal || !open || EVP_EncryptInit_ex2(seal.get(), EVP_aes_256_gcm(), key, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(open.get(), EVP_aes_256_gcm(), key, nullptr, nullptr) != 1) {
    state.SkipWithError("no AES-256-GCM");
    return;
  }
  std::vector<std::uint8_t> plain(e2e::kMaxPlaintext, 'q'), sealed(e2e::kMaxRecordLength),
      opened(e2e::kMaxPlaintext);
  std::uint8_t nonce[e2e::kGcmNonceSize] = {};
  std::uint64_t sequence = 0;
  const int size = int(e2e::kMaxPlaintext);
  auto record = [&] {
    // Writes the sequence big-endian into the last eight bytes and leaves the first four zero: 258
    // ends in 1, 2. Counting up keeps nonces from repeating under the key.
    for (int i = 0; i < 8; ++i) nonce[e2e::kGcmNonceSize - 1 - i] = std::uint8_t(sequence >> (8 * i));
    ++sequence;
    int n = 0, tail = 0;
    // Null cipher and key keep the key already set and change only the nonce. The tag can be
    // fetched only after the encrypt final, and must be set before the decrypt final, which fails
    // if it doesn't match.
    return EVP_EncryptInit_ex2(seal.get(), nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_EncryptUpdate(seal.get(), sealed.data(), &n, plain.data(), size) == 1 &&
           EVP_EncryptFinal_ex(seal.get(), sealed.data() + size, &tail) == 1 &&
           EVP_CIPHER_CTX_ctrl(seal.get(), EVP_CTRL_GCM_GET_TAG, int(e2e::kTagSize), sealed.data() + size) == 1 &&
           EVP_DecryptInit_ex2(open.get(), nullptr, nullptr, nonce, nullptr) == 1 &&
           EVP_DecryptUpdate(open.get(), opened.data(), &n, sealed.data(), size) == 1 &&
           EVP_CIPHER_CTX_ctrl(open.get(), EVP_CTRL_GCM_SET_TAG, int(e2e::kTagSize), sealed.data() + size) == 1 &&
           EVP_DecryptFinal_ex(open.get(), opened.data() + size, &tail) == 1;
  };
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Every record is full size, so the last may run past kBurst if that isn't a multiple of
    // kMaxPlaintext.
    for (std::size_t done = 0; done < kBurst; done += e2e::kMaxPlaintext) {
      if (!record()) {
        state.SkipWithError("AES-256-GCM failed");
        return;
      }
    }
    // Keeps the compiler from treating the opened bytes as unused.
    benchmark::DoNotOptimize(opened.data());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBurst));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const double rate = double(state.iterations()) * double(kBurst) / secs;
  aesRates.runs.push_back(rate);
  if (const double loopback = loopbackRates.Median(); loopback > 0) state.counters["of_loopback"] = rate / loopback;
}

void Tunnel(benchmark::State& state, bool direct) {
  agenttest::CentralDouble central;
  BulkServer server;
  // Declared last so that the session is torn down before the server and the double it talks to.
  std::unique_ptr<Session> s;
  try {
    s = std::make_unique<Session>(central, server, direct);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  Measure(state, s->Fd());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = secs > 0 ? double(state.iterations()) * double(kBurst) / secs : 0;
  // Each ratio appears only if its reference ran earlier in this process, so a filtered run may
  // lack it; 0.5 means half the reference's median rate.
  if (const double loopback = loopbackRates.Median(); loopback > 0) state.counters["of_loopback"] = rate / loopback;
  if (const double aes = aesRates.Median(); aes > 0) state.counters["of_aes_gcm"] = rate / aes;
}

void BM_TunnelRelay(benchmark::State& state) { Tunnel(state, false); }
void BM_TunnelDirect(benchmark::State& state) { Tunnel(state, true); }

// The order of registration counts: the loopback and AES runs come first, so their medians exist
// when the tunnel runs divide by them.
BENCHMARK(BM_LoopbackTcp)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_AesGcmAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_TunnelRelay)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);
BENCHMARK(BM_TunnelDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
