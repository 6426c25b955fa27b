// The one-time loopback tunnel: listener, token and the accept loop that admits one connection,
// reading the tokens of several connections at once.
#include "gateway/internal/agent/tunnel.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "gateway/internal/wire/codec.h"
#include "gateway/internal/wire/shared_stream.h"
#include "win/core/Random.h"

namespace agent {

wire::Result<std::string> NewTunnelToken() {
  std::array<std::uint8_t, kTunnelTokenBytes> bytes{};
  if (!win::CryptGenRandom(bytes.data(), bytes.size())) return wire::Error::New("token del túnel: sin números aleatorios");
  return wire::EncodeHex(bytes);
}

bool TokenEqual(std::string_view a, std::string_view b) {
  // The length is no secret; the content is compared in constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

wire::Result<std::unique_ptr<wire::TcpListener>> ListenTunnel() {
  return wire::TcpListener::Listen("127.0.0.1:0", {.backlog = kTunnelBacklog, .noDelay = true});
}

namespace {

// The connections whose tokens are being read, and the one that sent the right token.
struct TokenReads {
  std::mutex mu;
  std::condition_variable finished;  // a reader's body ended
  std::deque<std::shared_ptr<wire::Stream>> reading;  // oldest first
  std::shared_ptr<wire::Stream> winner;
  bool over = false;  // what is closed from here on was not rejected for its token
};

// A reader's thread and whether its body has ended (set under TokenReads::mu).
struct Reader {
  std::thread thread;
  bool done = false;
};

bool ReadToken(wire::Stream& c, std::string_view token) {
  std::array<std::uint8_t, kTunnelTokenHex> got{};
  std::size_t n = 0;
  while (n < got.size()) {
    const wire::IoResult r = c.Read(std::span<std::uint8_t>(got).subspan(n));
    n += r.n;
    if (r.err) break;
  }
  const std::string_view sent(reinterpret_cast<const char*>(got.data()), got.size());
  return n == got.size() && TokenEqual(sent, token);
}

void Forget(TokenReads& st, const std::shared_ptr<wire::Stream>& c) {
  auto it = std::find(st.reading.begin(), st.reading.end(), c);
  if (it != st.reading.end()) st.reading.erase(it);
}

// Joins the readers whose bodies have ended; st.mu is held and stays held.
void ReapLocked(std::unique_lock<std::mutex>& lock, std::list<Reader>& readers) {
  std::list<Reader> ended;
  for (auto it = readers.begin(); it != readers.end();) {
    auto next = std::next(it);
    if (it->done) ended.splice(ended.end(), readers, it);
    it = next;
  }
  if (ended.empty()) return;
  lock.unlock();
  for (Reader& r : ended) r.thread.join();
  lock.lock();
}

}  // namespace

wire::Result<std::unique_ptr<wire::Stream>> AcceptWithToken(wire::TcpListener& ln, std::string_view token,
                                                            wire::Deadline deadline,
                                                            const std::function<void()>& onReject,
                                                            std::chrono::milliseconds tokenWait) {
  TokenReads st;
  std::list<Reader> readers;  // only this thread changes the list; done flags under st.mu
  wire::Error failed;
  for (;;) {
    auto accepted = ln.Accept(deadline);
    if (!accepted) {
      failed = accepted.error();
      break;
    }
    std::shared_ptr<wire::Stream> c = std::move(accepted).value();
    std::unique_lock<std::mutex> lock(st.mu);
    if (st.winner) {
      c->Close();
      break;
    }
    // Full: the oldest goes. The viewer sends its token with the connect, so what stays is idle.
    if (st.reading.size() >= static_cast<std::size_t>(kTunnelReaders)) {
      st.reading.front()->Close();
      st.reading.pop_front();
    }
    // Ended readers are joined as they go; closed ones end at once, so the wait for a free one is
    // short (each read is bounded by its own token wait in any case).
    ReapLocked(lock, readers);
    while (readers.size() >= static_cast<std::size_t>(kTunnelThreads) && !st.winner) {
      st.finished.wait(lock, [&] {
        return st.winner || std::any_of(readers.begin(), readers.end(), [](const Reader& r) { return r.done; });
      });
      ReapLocked(lock, readers);
    }
    if (st.winner) {
      c->Close();
      break;
    }
    st.reading.push_back(c);
    c->SetReadDeadline(std::min(deadline, wire::Clock::now() + tokenWait));
    readers.emplace_back();
    Reader* self = &readers.back();
    try {
      self->thread = std::thread([&st, &ln, &onReject, token, c, self] {
        const bool right = ReadToken(*c, token);
        bool rejected = false;
        {
          std::lock_guard<std::mutex> held(st.mu);
          Forget(st, c);
          if (right && !st.winner && !st.over) {
            c->SetReadDeadline(wire::kNoDeadline);
            st.winner = c;
            ln.Close();  // wakes the accept: a tunnel serves one connection
          } else {
            c->Close();
            rejected = !st.over;
          }
        }
        if (rejected && onReject) onReject();
        std::lock_guard<std::mutex> held(st.mu);
        self->done = true;
        st.finished.notify_all();
      });
    } catch (const std::system_error&) {
      // No thread for it: refused like a connection without the token.
      readers.pop_back();
      Forget(st, c);
      c->Close();
      lock.unlock();
      if (onReject) onReject();
    }
  }
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.over = true;
    for (const auto& c : st.reading) c->Close();
  }
  for (Reader& r : readers) r.thread.join();
  if (st.winner) return std::unique_ptr<wire::Stream>(std::make_unique<wire::SharedStream>(std::move(st.winner)));
  return failed;
}

}  // namespace agent
