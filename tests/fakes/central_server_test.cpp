// Tests of the central-server double, driven as a child process over its stdin and stdout and
// reached by TLS clients made here with OpenSSL; the pin is checked against the leaf certificate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <string>
#include <vector>

// Runs the double as a child process, sends it commands over stdin and follows the event lines on
// its stdout, while TLS clients in the test play host and viewer on loopback. Double's constructor
// has to see the port, pin and ready lines before a client can connect, so tests check Ready()
// first. After that a test acts through a Client and waits with Expect for the event this causes.
// Expect hands out a matching event once, so the order in which a test takes the "open " events
// decides which connection a name stands for. Event waits and socket reads have time limits, so a
// silent double fails a test instead of hanging it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);
constexpr std::size_t kMaxLine = 4096;

std::string Hex(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// Takes raw bytes, so it serves both the DER form of a certificate and the text of a device key.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Hex(digest, sizeof digest);
}

// Reads lines from a descriptor with a bounded wait for each.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The deadline is fixed on entry, so input that trickles in cannot stretch the wait. A line
  // already in the buffer is returned before the clock is looked at. Text without a line feed at
  // end of stream is never returned.
  std::optional<std::string> Next(Clock::duration wait = kWait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (const auto end = buf_.find('\n'); end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes round again, and the deadline check above then ends
      // the loop.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

private:
  int fd_;
  // Bytes read beyond the last line returned: one read can bring several lines, or only part of
  // one.
  std::string buf_;
};

// The double as a child process; its event lines are searched by prefix.
class Double {
public:
  // Blocks until the child has printed its port, pin and ready lines or a wait has failed. A
  // failed pipe or spawn leaves pid_ at -1, which makes Ready() false.
  explicit Double(const std::vector<std::string>& args = {}) {
    int in[2], out[2];
    // O_CLOEXEC keeps the test's own pipe ends out of the child, while the dup2 copies at 0 and 1
    // lose the flag. A child that inherited the write end of its own stdin would see no end of
    // input when the test closes stdin_.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all = {HALVEK_CENTRAL_SERVER};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of all, which must not change until the spawn is done.
    // The array ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. With out[1] still open here, a child that died would
    // not show up as end of stream on stdout_.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::make_unique<LineReader>(stdout_);
    // Cuts off the 5 characters of the prefix: "port 40123" gives 40123.
    if (auto p = Expect("port ")) port_ = std::stoi(p->substr(5));
    if (auto p = Expect("pin ")) pin_ = p->substr(4);
    ready_ = Expect("ready").has_value();
  }
  // End of input comes first, then SIGTERM, and waitpid collects the child so that no zombie
  // stays. The stdout pipe is closed last, so the child can still write events while it shuts
  // down.
  ~Double() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  bool Ready() const { return pid_ > 0 && ready_ && port_ > 0; }
  int Port() const { return port_; }
  const std::string& Pin() const { return pin_; }

  // The earliest event line starting with prefix that no earlier Expect took; events come from
  // several threads of the double, so one may pass another that a test waits for.
  std::optional<std::string> Expect(const std::string& prefix) {
    // Looks first at lines that an earlier call read while it waited for something else. If "close
    // c1" came in during a wait for "open ", it is found here without touching the pipe.
    for (std::size_t i = 0; i < history_.size(); ++i) {
      if (!taken_[i] && history_[i].rfind(prefix, 0) == 0) {
        taken_[i] = true;
        return history_[i];
      }
    }
    // One deadline covers the whole search, so a stream of other events cannot prolong it.
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      auto line = reader_->Next(deadline - Clock::now());
      if (!line) return std::nullopt;
      // Each line read is kept, matching or not. history_ and taken_ grow together, so one index
      // names the same event in both.
      history_.push_back(*line);
      const bool match = line->rfind(prefix, 0) == 0;
      taken_.push_back(match);
      if (match) return line;
    }
    return std::nullopt;
  }
  // Runs a command and gives its reply line ("cmd ok" or "cmd error ...").
  std::string Command(const std::string& command) {
    const std::string text = command + "\n";
    if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "write failed";
    // Replies carry no number and are paired with commands by order alone, so each command takes
    // its reply before the next is sent.
    auto reply = Expect("cmd ");
    return reply ? *reply : "no reply";
  }
  // Holds taken and untaken lines alike, but only those that some Expect has already read from the
  // pipe.
  const std::vector<std::string>& History() const { return history_; }

private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::unique_ptr<LineReader> reader_;
  int port_ = 0;
  std::string pin_;
  bool ready_ = false;
  std::vector<std::string> history_;
  std::vector<bool> taken_;
};

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A blocking TLS client on loopback with read time-outs; no chain check, the pin is compared here.
class Client {
public:
  // A failed connect or handshake leaves ssl_ null; Connected() reports that, and Write, Fill and
  // Ended check for it.
  explicit Client(int port) : ctx_(SSL_CTX_new(TLS_client_method())) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Ten seconds for each socket operation, not for a whole exchange. Set before connecting, so
    // that the handshake is covered too.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!ctx_ || connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    if (SSL_connect(ssl_.get()) != 1) {
      ssl_.reset();
      return;
    }
    // The get1 call returns a reference of our own, freed below. With a null der, i2d_X509
    // allocates the buffer itself, hence OPENSSL_free.
    if (X509* leaf = SSL_get1_peer_certificate(ssl_.get())) {
      unsigned char* der = nullptr;
      const int len = i2d_X509(leaf, &der);
      if (len > 0) leafPin_ = Sha256Hex(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len)));
      OPENSSL_free(der);
      X509_free(leaf);
    }
  }
  // The SSL object goes before the descriptor it uses. Without SSL_shutdown no close_notify is
  // sent, so the server sees the bare end of the TCP stream.
  ~Client() {
    ssl_.reset();
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return ssl_ != nullptr; }
  const std::string& LeafPin() const { return leafPin_; }
  int Version() const { return SSL_version(ssl_.get()); }

  // Partial writes are not enabled on this context, so success means that all the bytes were
  // handed over. A large text can block until the other side reads.
  bool Write(const std::string& bytes) {
    return ssl_ && SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) ==
                       static_cast<int>(bytes.size());
  }
  // ordered_json keeps the keys in the order the test gives them, so the text sent can be compared
  // with the double's "recv" events. dump() without an indent stays on one line.
  bool Send(const nlohmann::ordered_json& message) { return Write(message.dump() + "\n"); }
  // The next line without its line feed; empty on end of stream or time-out.
  std::optional<std::string> Line() {
    for (std::size_t guard = 0; guard < 1u << 20; ++guard) {
      if (const auto end = buf_.find('\n'); end != std::string::npos) {
        std::string line = buf_.substr(0, end);
        buf_.erase(0, end + 1);
        return line;
      }
      // Time-out, end of stream and error all give the same empty result; Ended tells them apart.
      if (!Fill()) return std::nullopt;
    }
    return std::nullopt;
  }
  std::optional<nlohmann::json> Recv() {
    auto line = Line();
    if (!line) return std::nullopt;
    // Parses without exceptions: bad JSON gives a discarded value, which becomes the same empty
    // result as no line at all.
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }
  // Exactly n raw bytes (after what lines left in the buffer).
  std::optional<std::string> Bytes(std::size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // True when the server closed the connection (rather than a time-out).
  bool Ended() {
    // A client that never got through the handshake counts as ended.
    if (!ssl_) return true;
    char c;
    // Reads past buf_, straight from the connection, so lines already buffered do not count. A
    // byte that does arrive is used up, which makes this a check for the end of an exchange.
    const int r = SSL_read(ssl_.get(), &c, 1);
    if (r > 0) return false;
    const int err = SSL_get_error(ssl_.get(), r);
    // A close_notify gives ZERO_RETURN, and a reset gives SYSCALL with its errno. OpenSSL 3
    // reports an end without close_notify as SSL_ERROR_SSL. A read time-out shows as WANT_READ or
    // EAGAIN and so counts as still open.
    return err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK) ||
           err == SSL_ERROR_SSL;
  }

private:
  bool Fill() {
    if (!ssl_) return false;
    char chunk[4096];
    const int r = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (r <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(r));
    return true;
  }

  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_ = -1;
  std::string leafPin_;
  // Shared by Line and Bytes, because one record can carry the end of a line and the first raw
  // bytes after it.
  std::string buf_;
};

nlohmann::ordered_json Hello(const std::string& key, int p2p = 0, std::vector<std::string> cands = {}) {
  nlohmann::ordered_json hello = {{"t", "hello"}, {"proto", 1}, {"key", key}, {"ver", "0.4.0"}, {"e2e", 1}};
  // With p2p at 0 all three fields are left out, and any cands passed in are ignored.
  if (p2p) {
    hello["p2p"] = p2p;
    hello["cands"] = cands;
    hello["port"] = 5940;
  }
  return hello;
}

// Two different keys, for tests that need two devices or a host and a viewer.
const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');

// Connects and introduces itself; gives the welcome's ID or empty.
std::string Introduce(Client& client, const std::string& key) {
  if (!client.Connected() || !client.Send(Hello(key))) return {};
  // Takes the welcome off the stream, so the caller's next Recv sees what follows it.
  auto welcome = client.Recv();
  // For an object without the key, operator[] adds a null, so a missing "t" or "id" fails the
  // comparison instead of throwing.
  if (!welcome || (*welcome)["t"] != "welcome" || !(*welcome)["id"].is_string()) return {};
  return (*welcome)["id"].get<std::string>();
}

// The connection name "cN" that the event line after "open " gives.
std::string OpenedName(Double& server) {
  // Takes the oldest "open " event not yet taken. With several connections, call it after each
  // connect, or the name of an earlier one comes back.
  auto open = server.Expect("open ");
  return open ? open->substr(5) : std::string();
}

}  // namespace

TEST(CentralServerTest, PrintsPortAndPinOfItsLeafCertificate) {
  Double server;
  ASSERT_TRUE(server.Ready());
  // 32 digest bytes at two digits each.
  ASSERT_EQ(server.Pin().size(), 64u);
  EXPECT_EQ(server.Pin().find_first_not_of("0123456789abcdef"), std::string::npos);
  Client client(server.Port());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.LeafPin(), server.Pin());
  EXPECT_GE(client.Version(), TLS1_2_VERSION);

  // Each run makes its own certificate.
  Double other;
  ASSERT_TRUE(other.Ready());
  EXPECT_NE(other.Pin(), server.Pin());
}

TEST(CentralServerTest, WelcomeGivesAStableIdPerDeviceKey) {
  Double server;
  ASSERT_TRUE(server.Ready());
  std::string first;
  {
    Client a(server.Port());
    first = Introduce(a, kKeyA);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
  }
  // Waits until the double has seen the first client go, so the next hello starts a new session
  // and does not replace a live one.
  ASSERT_TRUE(server.Expect("close ").has_value());
  Client again(server.Port());
  // The ID belongs to the key and outlasts the connection.
  EXPECT_EQ(Introduce(again, kKeyA), first);
  Client b(server.Port());
  const std::string second = Introduce(b, kKeyB);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);

  // The key is logged only as its hash.
  ASSERT_TRUE(server.Expect("sent ").has_value());
  bool sawHash = false;
  for (const auto& line : server.History()) {
    EXPECT_EQ(line.find(kKeyA), std::string::npos) << line;
    if (line.find("sha256:" + Sha256Hex(kKeyA)) != std::string::npos) sawHash = true;
  }
  EXPECT_TRUE(sawHash);
}

TEST(CentralServerTest, SecondSessionWithTheSameKeyReplacesTheFirst) {
  Double server;
  ASSERT_TRUE(server.Ready());
  Client first(server.Port());
  const std::string id = Introduce(first, kKeyA);
  ASSERT_FALSE(id.empty());
  Client second(server.Port());
  EXPECT_EQ(Introduce(second, kKeyA), id);

  auto bye = first.Recv();
  ASSERT_TRUE(bye.has_value());
  // Compared as JSON values, so the order of the keys does not matter here.
  EXPECT_EQ(*bye, (nlohmann::json{{"t", "bye"}, {"error", "replaced"}}));
  EXPECT_TRUE(first.Ended());
  // The machine's ID now names the second session.
  ASSERT_EQ(server.Command("send " + id + " {\"t\":\"upd\",\"upd\":\"2.0\"}"), "cmd ok");
  // Compared as text, since an injected line must arrive byte for byte.
  EXPECT_EQ(second.Line(), "{\"t\":\"upd\",\"upd\":\"2.0\"}");
}

TEST(CentralServerTest, LogsReportsAndInjectsLinesByConnectionOrId) {
  Double server;
  ASSERT_TRUE(server.Ready());
  Client client(server.Port());
  const std::string name = OpenedName(server);
  const std::string id = Introduce(client, kKeyA);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(client.Send({{"t", "avail"}, {"on", true}}));
  ASSERT_TRUE(client.Send({{"t", "ping"}}));
  ASSERT_TRUE(server.Expect("recv " + name + " {\"t\":\"avail\",\"on\":true}").has_value());
  ASSERT_TRUE(server.Expect("recv " + name + " {\"t\":\"ping\"}").has_value());
  // Command reads up to its reply, so the "conn" lines printed ahead of it are in History()
  // without an Expect of their own.
  server.Command("list");
  bool listed = false;
  for (const auto& line : server.History()) listed |= line == "conn " + name + " control id=" + id + " on=1";
  EXPECT_TRUE(listed);

  // Injected text goes out as it is, valid JSON or not, long or not.
  const std::string longLine = "{\"t\":\"x\",\"note\":\"" + std::string(kMaxLine, 'n') + "\"}";
  for (const std::string& text : {std::string("{\"t\":\"wake\",\"macs\":[\"00:1A:2B:3C:4D:5E\"]}"),
                                  std::string("not json"), longLine}) {
    ASSERT_EQ(server.Command("send " + name + " " + text), "cmd ok");
    EXPECT_EQ(client.Line(), text);
  }
  // The ID reaches the same connection as the name did in the loop.
  ASSERT_EQ(server.Command("send " + id + " {\"t\":\"bye\",\"error\":\"other\"}"), "cmd ok");
  EXPECT_EQ(client.Line(), "{\"t\":\"bye\",\"error\":\"other\"}");
  EXPECT_EQ(server.Command("send c999 {}"), "cmd error no such connection");
  EXPECT_EQ(server.Command("frobnicate"), "cmd error unknown command");

  ASSERT_EQ(server.Command("drop " + name), "cmd ok");
  EXPECT_TRUE(client.Ended());
  EXPECT_TRUE(server.Expect("close " + name + " dropped").has_value());
}

// Asked to, the double answers a control connection's pings, so that a quiet gateway stays connected.
TEST(CentralServerTest, AnswersPingsWhenAsked) {
  // The test above shows the default: its ping is logged, and the next line the client reads is
  // the injected one, not a pong.
  Double server({"--answer-pings"});
  ASSERT_TRUE(server.Ready());
  Client client(server.Port());
  ASSERT_FALSE(Introduce(client, kKeyA).empty());
  ASSERT_TRUE(client.Send({{"t", "ping"}}));
  EXPECT_EQ(client.Line(), "{\"t\":\"pong\"}");
}

TEST(CentralServerTest, ManualWelcomeLeavesTheAnswerToTheTest) {
  Double server({"--manual-welcome"});
  ASSERT_TRUE(server.Ready());
  Client client(server.Port());
  const std::string name = OpenedName(server);
  // Introduce would not do here: it waits for a welcome that this mode does not send.
  ASSERT_TRUE(client.Send(Hello(kKeyA)));
  // Makes sure the hello was read before the answer goes out. The space after the name keeps "c1"
  // from matching "c10".
  ASSERT_TRUE(server.Expect("recv " + name + " ").has_value());
  ASSERT_EQ(server.Command("send " + name + " {\"t\":\"nope\",\"error\":\"x\"}"), "cmd ok");
  EXPECT_EQ(client.Line(), "{\"t\":\"nope\",\"error\":\"x\"}");
}

// Lines are bounded at 4096 bytes with the line feed; bad first lines end the connection.
TEST(CentralServerTest, RefusesOverLongAndInvalidLines) {
  struct Case {
    std::string bytes;
    std::string event;  // prefix of the event that follows, after the connection's name
    bool closes;
  };
  const std::string pingHead = "{\"t\":\"ping\",\"note\":\"";
  const std::string pingTail = "\"}\n";
  // Builds a valid ping of exactly total bytes, line feed included. Head and tail take 20 and 3,
  // so 4096 needs 4073 filling characters. A total below 23 would wrap round.
  auto ping = [&](std::size_t total) { return pingHead + std::string(total - pingHead.size() - pingTail.size(), 'p') + pingTail; };
  // 4096 bytes pass and 4097 do not, which fixes the limit from both sides. The third case has
  // 4096 bytes and still no line feed, so it can no longer become a valid line.
  const std::vector<Case> cases = {
      {ping(kMaxLine), "recv", false},
      {ping(kMaxLine + 1), "close %s line too long", true},
      {std::string(kMaxLine, 'x'), "close %s line too long", true},  // no line feed yet
      {"{\"t\":\"ping\"\n", "bad %s invalid json", true},
      {"{\"t\":\"avail\",\"on\":1}\n", "bad %s field of the wrong type", true},
      {"{\"on\":true}\n", "bad %s no message kind", true},
  };
  Double server;
  ASSERT_TRUE(server.Ready());
  // One double serves every case, which also shows that a refused line ends its own connection and
  // not the server.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    Client client(server.Port());
    const std::string name = OpenedName(server);
    ASSERT_EQ(Introduce(client, kKeyA).empty(), false);
    ASSERT_TRUE(client.Write(c.bytes));
    std::string event = c.event;
    // Puts the connection's name into the expected prefix: "close %s line too long" becomes "close
    // c2 line too long". An entry without %s gets the name at its end.
    if (auto at = event.find("%s"); at != std::string::npos) {
      event.replace(at, 2, name);
    } else {
      event += " " + name;
    }
    ASSERT_TRUE(server.Expect(event).has_value()) << event;
    if (c.closes) {
      EXPECT_TRUE(client.Ended());
    } else {
      // An injected line that still arrives proves the connection was kept.
      ASSERT_EQ(server.Command("send " + name + " {\"t\":\"still\"}"), "cmd ok");
      EXPECT_EQ(client.Line(), "{\"t\":\"still\"}");
    }
  }
}

TEST(CentralServerTest, FirstLinesOtherThanTheKnownKindsAreRefused) {
  Double server;
  ASSERT_TRUE(server.Ready());
  // An unsupported protocol number, a hello without a key, a kind that is valid only after a
  // hello, and an update request with nothing arranged.
  const std::vector<std::pair<nlohmann::ordered_json, std::string>> cases = {
      {{{"t", "hello"}, {"proto", 2}, {"key", kKeyA}}, "bad_request"},
      {{{"t", "hello"}, {"proto", 1}}, "bad_request"},
      {{{"t", "ping"}}, "bad_request"},
      {{{"t", "update"}}, "no_update"},
  };
  // Each case needs a connection of its own, because the double closes it after the refusal.
  for (const auto& [first, error] : cases) {
    SCOPED_TRACE(first.dump());
    Client client(server.Port());
    ASSERT_TRUE(client.Send(first));
    auto answer = client.Recv();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (nlohmann::json{{"t", "error"}, {"error", error}}));
    EXPECT_TRUE(client.Ended());
  }
}

// An arranged "update" answer is the line and then the file's bytes as they are; "update off" ends it.
TEST(CentralServerTest, ArrangedUpdateAnswerCarriesTheFile) {
  Double server;
  ASSERT_TRUE(server.Ready());
  char path[] = "/tmp/central-update-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The explicit length 4 keeps the zero byte, which would otherwise end the literal. Zero and
  // line feed near the start catch a relay that handles the file as text, and 70000 more bytes
  // spread it over several TLS records.
  const std::string bytes = std::string("MZ\0\n", 4) + std::string(70000, 'i');
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  // The size is 4 + 70000, written out by hand; change it together with the contents above.
  const std::string line = "{\"t\":\"update\",\"ver\":\"2.44\",\"size\":70004}";
  ASSERT_EQ(server.Command(std::string("update ") + path + " " + line), "cmd ok");
  // Two rounds show that the first request does not use up the arrangement.
  for (int round = 0; round < 2; ++round) {
    Client client(server.Port());
    ASSERT_TRUE(client.Send({{"t", "update"}}));
    EXPECT_EQ(client.Line(), line);
    // Line may already have pulled the first file bytes into the buffer; Bytes starts with those.
    EXPECT_EQ(client.Bytes(bytes.size()), bytes);
    EXPECT_TRUE(client.Ended());
  }
  ASSERT_EQ(server.Command("update off"), "cmd ok");
  Client client(server.Port());
  ASSERT_TRUE(client.Send({{"t", "update"}}));
  EXPECT_EQ(client.Recv(), (nlohmann::json{{"t", "error"}, {"error", "no_update"}}));
  std::remove(path);
}

TEST(CentralServerTest, ConnectRefusals) {
  Double server;
  ASSERT_TRUE(server.Ready());
  Client host(server.Port());
  const std::string id = Introduce(host, kKeyA);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(server.Command("refuse " + id + " blocked"), "cmd ok");
  // Empty, non-digit and 13-digit targets are malformed, while 999 is well formed but names no one
  // connected. The last case shows that spaces and "#" are removed before the lookup, since the
  // refusal set for the bare ID applies.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "bad_request"}, {"12a", "bad_request"}, {"1234567890123", "bad_request"},
      {"999", "offline"},  {" # " + id + " ", "blocked"},
  };
  for (const auto& [to, error] : cases) {
    SCOPED_TRACE(to);
    Client viewer(server.Port());
    ASSERT_TRUE(viewer.Send({{"t", "connect"}, {"to", to}, {"e2e", 1}, {"key", kKeyB}}));
    auto answer = viewer.Recv();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (nlohmann::json{{"t", "error"}, {"error", error}}));
    EXPECT_TRUE(viewer.Ended());
  }
  // The host heard of none of them.
  ASSERT_EQ(server.Command("send " + id + " {\"t\":\"marker\"}"), "cmd ok");
  // Lines arrive in order, so an attempt that had reached the host would have put its "incoming"
  // ahead of the marker.
  EXPECT_EQ(host.Line(), "{\"t\":\"marker\"}");
}

// Both sides get one direct-connection flag: set only when viewer and host both offer it.
TEST(CentralServerTest, GrantedSessionIsRelayedBothWays) {
  struct Case {
    int viewerP2P, hostP2P, flag;
  };
  // A new double for each combination, so no session or ID carries over from the one before.
  for (const Case c : {Case{1, 1, 1}, Case{1, 0, 0}, Case{0, 1, 0}}) {
    SCOPED_TRACE(std::to_string(c.viewerP2P) + "/" + std::to_string(c.hostP2P));
    Double server;
    ASSERT_TRUE(server.Ready());
    Client control(server.Port());
    ASSERT_TRUE(control.Send(Hello(kKeyA, c.hostP2P, {"127.0.0.1:5940"})));
    auto welcome = control.Recv();
    ASSERT_TRUE(welcome.has_value());
    const std::string id = (*welcome)["id"].get<std::string>();

    Client viewer(server.Port());
    nlohmann::ordered_json connect = {{"t", "connect"}, {"to", id}, {"e2e", 1}, {"key", kKeyB}};
    if (c.viewerP2P) connect["p2p"] = c.viewerP2P;
    ASSERT_TRUE(viewer.Send(connect));
    // One connect request causes two messages: "incoming" to the host and "ok" to the viewer, tied
    // together by the same sid.
    auto incoming = control.Recv();
    auto ok = viewer.Recv();
    ASSERT_TRUE(incoming.has_value() && ok.has_value());
    const std::string sid = (*ok)["sid"].get<std::string>();
    EXPECT_EQ(sid.size(), 32u);
    nlohmann::json wantIncoming = {{"t", "incoming"}, {"sid", sid}, {"e2e", 1}};
    nlohmann::json wantOk = {{"t", "ok"}, {"sid", sid}, {"e2e", 1}};
    // With the flag set, only the viewer is told the host's addresses; the host gets the flag
    // alone. Without it neither field may appear, as whole objects are compared.
    if (c.flag) {
      wantIncoming["p2p"] = 1;
      wantOk["p2p"] = 1;
      wantOk["cands"] = {"127.0.0.1:5940"};
    }
    EXPECT_EQ(*incoming, wantIncoming);
    EXPECT_EQ(*ok, wantOk);

    // The viewer may speak before the host accepted; the host's bytes may follow its line at once.
    ASSERT_TRUE(viewer.Write("R-early"));
    Client accept(server.Port());
    // The accept line and raw bytes go out in one write, so the double has to pass on whatever it
    // read after the line feed.
    ASSERT_TRUE(accept.Write("{\"t\":\"accept\",\"sid\":\"" + sid + "\"}\nhost-bytes"));
    EXPECT_EQ(viewer.Bytes(10), "host-bytes");
    // These bytes were sent before the accept connection existed, so the double must have held
    // them.
    EXPECT_EQ(accept.Bytes(7), "R-early");

    // Enough to fill the relay's queues, read on the other side while it is written.
    std::string big(3u << 20, '\0');
    // Neighbouring bytes differ (7, 38, 69 and so on), so data shifted by a few bytes does not
    // compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    bool wrote = false;
    // Writing and reading 3 MiB on one thread would stall once the queues and socket buffers are
    // full. Until the join only this thread touches viewer, and wrote is read only after it.
    std::thread writer([&] { wrote = viewer.Write(big); });
    auto got = accept.Bytes(big.size());
    writer.join();
    EXPECT_TRUE(wrote);
    ASSERT_TRUE(got.has_value());
    // A plain comparison, so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(*got == big);
  }
}

TEST(CentralServerTest, RelayEndsBothSidesAndUnknownSessionsAreDropped) {
  Double server;
  ASSERT_TRUE(server.Ready());
  Client control(server.Port());
  // Takes the control connection's own "open " event, so that the next one belongs to stray.
  ASSERT_FALSE(OpenedName(server).empty());
  const std::string id = Introduce(control, kKeyA);
  ASSERT_FALSE(id.empty());

  Client stray(server.Port());
  const std::string strayName = OpenedName(server);
  // The right length for a session identifier, but one the double never gave out.
  ASSERT_TRUE(stray.Send({{"t", "accept"}, {"sid", std::string(32, '0')}}));
  EXPECT_TRUE(stray.Ended());
  EXPECT_TRUE(server.Expect("bad " + strayName + " unknown session").has_value());

  auto viewer = std::make_unique<Client>(server.Port());
  ASSERT_TRUE(viewer->Send({{"t", "connect"}, {"to", id}, {"e2e", 1}, {"key", kKeyB}}));
  auto incoming = control.Recv();
  ASSERT_TRUE(incoming.has_value() && viewer->Recv().has_value());
  Client accept(server.Port());
  ASSERT_TRUE(accept.Send({{"t", "accept"}, {"sid", (*incoming)["sid"]}}));
  // Both sides are joined from here on, so what follows tests the relay itself and not bytes held
  // for a late host.
  ASSERT_TRUE(server.Expect("relay ").has_value());
  ASSERT_TRUE(viewer->Write("last"));
  EXPECT_EQ(accept.Bytes(4), "last");
  // Destroying the client closes its socket, and the relay must pass that end on to the other
  // side.
  viewer.reset();
  EXPECT_TRUE(accept.Ended());
  // A session identifier serves once.
  Client again(server.Port());
  ASSERT_TRUE(again.Send({{"t", "accept"}, {"sid", (*incoming)["sid"]}}));
  EXPECT_TRUE(again.Ended());

  // A viewer that writes (a route byte) and closes before the host accepts: the host still gets
  // the bytes, then the end. One that closes without a byte ends its session.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(OpenedName(server).empty());  // viewer, accept, again
  for (const std::string sent : {"D", ""}) {
    SCOPED_TRACE(sent.empty() ? "nothing sent" : "a byte sent");
    auto early = std::make_unique<Client>(server.Port());
    const std::string earlyName = OpenedName(server);
    ASSERT_TRUE(early->Send({{"t", "connect"}, {"to", id}, {"e2e", 1}, {"key", kKeyB}}));
    auto offer = control.Recv();
    ASSERT_TRUE(offer.has_value() && early->Recv().has_value());
    if (!sent.empty()) {
      ASSERT_TRUE(early->Write(sent));
    }
    early.reset();
    // Only when the double has noted the viewer's end does the host connect, which fixes the order
    // this case is about.
    ASSERT_TRUE(server.Expect("close " + earlyName).has_value());
    Client late(server.Port());
    // Uses up this connection's "open " event; otherwise the next round would take its name for
    // the early viewer's.
    ASSERT_FALSE(OpenedName(server).empty());
    ASSERT_TRUE(late.Send({{"t", "accept"}, {"sid", (*offer)["sid"]}}));
    if (!sent.empty()) {
      EXPECT_EQ(late.Bytes(sent.size()), sent);
    }
    // With nothing sent there is only the end, as the session went away with its viewer.
    EXPECT_TRUE(late.Ended());
  }
}

// Started by hand from a script that then ends, a detached double keeps serving (the plain one goes
// with the process that started it).
TEST(CentralServerTest, ADetachedDoubleOutlivesTheShellThatStartedIt) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/central-detached-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/out", pid = std::string(dir) + "/pid", in = std::string(dir) + "/in";
  // Its input stays open while the test holds the other end (the double ends with its input).
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  // On Linux, opening a FIFO for reading and writing does not wait for a peer. The write side held
  // here keeps the double's input open, so a plain double that stops does so for another reason
  // than end of input.
  const int input = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(input, 0);
  for (const bool detached : {true, false}) {
    SCOPED_TRACE(detached);
    // The trailing & puts the double in the background, and $! is its process ID, saved for the
    // test to read. The quotes keep the paths whole in the shell.
    const std::string script = "'" HALVEK_CENTRAL_SERVER "'" + std::string(detached ? " --detached" : "") + " < '" + in +
                               "' > '" + out + "' 2>/dev/null & echo $! > '" + pid + "'";
    ASSERT_EQ(std::system(script.c_str()), 0);  // the shell ends here
    pid_t child = 0;
    bool served = false, alive = true;
    // Running, not a zombie no one has collected yet.
    const auto running = [&] {
      bool yes = false;
      if (FILE* f = std::fopen(("/proc/" + std::to_string(child) + "/stat").c_str(), "r")) {
        char state = 0;
        // The third field of the stat line is the state. The test is not the parent and cannot
        // collect the process, so a dead one may linger as Z, which kill with signal 0 would still
        // report as present.
        yes = std::fscanf(f, "%*d %*s %c", &state) == 1 && state != 'Z';
        std::fclose(f);
      }
      return yes;
    };
    // Up to 100 rounds of 50 ms, about five seconds; ends early once the port line is seen or the
    // process is gone.
    for (int i = 0; i < 100 && !served && alive; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (child == 0) {
        if (FILE* f = std::fopen(pid.c_str(), "r")) {
          // The shell may have created the file without having written the number yet; child then
          // stays 0 and the next round reads again.
          if (std::fscanf(f, "%d", &child) != 1) child = 0;
          std::fclose(f);
        }
      }
      if (FILE* f = std::fopen(out.c_str(), "r")) {
        char line[64] = {};
        served = std::fgets(line, sizeof line, f) != nullptr && std::string(line).rfind("port ", 0) == 0;
        std::fclose(f);
      }
      if (child > 0) alive = running();
    }
    ASSERT_GT(child, 0);
    // A plain double may print its port just before the end of its parent reaches it; the pause
    // gives it time to go.
    if (served) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    alive = running();
    EXPECT_EQ(alive, detached);
    // Whether the plain double gets as far as its port line is a matter of timing, so only the
    // detached one is held to it.
    if (detached) {
      EXPECT_TRUE(served);
    }
    // The detached double has no Double object to stop it, so it would go on running after the
    // test.
    if (alive) ::kill(child, SIGTERM);
    // Both files must go before the second round, or its loop could read the first round's port
    // line and process ID.
    std::remove(out.c_str());
    std::remove(pid.c_str());
  }
  ::close(input);
  std::remove(in.c_str());
  ::rmdir(dir);
}
