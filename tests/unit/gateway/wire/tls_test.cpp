// Pinned TLS client against openssl s_server on loopback (right pin, wrong pin, a TLS 1.1-only
// server) and against an in-process server for the half-close that carries a final answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "gateway/internal/wire/normalize.h"
#include "gateway/internal/wire/pipe.h"
#include "gateway/internal/wire/tls_stream.h"
#include "tests/unit/gateway/wire/child_process.h"
#include "tests/unit/gateway/wire/socket_pair.h"

namespace wire {
namespace {

using namespace std::chrono_literals;
using wiretest::ChildProcess;
using wiretest::RunCommand;

// Gives each test its own temporary directory with a fresh self-signed certificate and key. The
// certificate is kept in DER form and as the fingerprint openssl prints, so pins can be checked
// against a value this code did not compute. The helpers reach a server in two ways: a separate
// s_server over TCP, or a thread of this process over a socket pair. Both end in Connect, which
// does the pinned handshake.
class Tls : public ::testing::Test {
protected:
  void SetUp() override {
    // OpenSSL's socket writes do not suppress SIGPIPE, so without this a server thread writing to
    // a closed client would kill the whole test program instead of getting an error.
    signal(SIGPIPE, SIG_IGN);
    // mkdtemp overwrites the X's in place, so it needs a writable string; dir_ is set only once
    // the directory exists.
    std::string tmpl = (std::filesystem::temp_directory_path() / "wire-tls-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    // -nodes leaves the key unencrypted, so that both s_server and SSL_CTX_use_PrivateKey_file can
    // load it without asking for a passphrase.
    auto made = RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key_, "-out", cert_, "-days", "2", "-subj", "/CN=halvek-test"});
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string derPath = (dir_ / "cert.der").string();
    // A certificate fingerprint is a hash over the DER bytes, not over the PEM text, hence the
    // conversion.
    auto der = RunCommand({"openssl", "x509", "-in", cert_, "-outform", "DER", "-out", derPath});
    ASSERT_EQ(der.status, 0) << der.output;
    std::ifstream in(derPath, std::ios::binary);
    der_.assign(std::istreambuf_iterator<char>(in), {});
    // The independent oracle: openssl's own SHA-256 fingerprint, "AB:CD:..." after '='.
    auto fp = RunCommand({"openssl", "x509", "-in", cert_, "-noout", "-fingerprint", "-sha256"});
    ASSERT_EQ(fp.status, 0) << fp.output;
    const auto eq = fp.output.find('=');
    ASSERT_NE(eq, std::string::npos) << fp.output;
    // Colons and upper case stay, so every test that pins oracle_ also goes through normalization.
    // The line end must go, because normalizing drops only ':', ' ' and '-'.
    oracle_ = fp.output.substr(eq + 1);
    while (!oracle_.empty() && (oracle_.back() == '\n' || oracle_.back() == '\r')) oracle_.pop_back();
  }

  void TearDown() override {
    server_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts s_server on a port the system picks and gives that port once it listens.
  int StartServer(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert_, "-key", key_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_ = ChildProcess::Start(argv);
    if (!server_) return -1;
    auto line = server_->WaitForLine("ACCEPT", 20s);
    if (!line) return -1;
    return std::atoi(line->substr(line->rfind(':') + 1).c_str());
  }

  // Gives null when the connection or the adoption fails; a failed socket() shows up as a failed
  // connect on -1.
  static std::unique_ptr<SocketStream> Dial(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
      ::close(fd);
      return nullptr;
    }
    auto s = SocketStream::Adopt(fd);
    return s ? std::move(s.value()) : nullptr;
  }

  // Any failing step, from a malformed pin to a refused handshake, comes back as the Result's
  // error, so tests tell them apart by message.
  static Result<std::unique_ptr<TlsStream>> Connect(std::unique_ptr<SocketStream> raw, std::string_view pin) {
    Result<TlsConfig> cfg = PinnedClientConfig(pin);
    if (!cfg) return cfg.error();
    // Must be set before raw is moved away. It bounds the handshake only: it is lifted afterwards,
    // so tests that need a limit on later reads or writes set their own.
    raw->SetDeadline(Clock::now() + 20s);
    Result<std::unique_ptr<TlsStream>> tls = TlsClient(std::move(raw), *cfg);
    if (!tls) return tls.error();
    if (Error e = (*tls)->Handshake()) return e;
    (*tls)->SetDeadline(kNoDeadline);
    return tls;
  }

  // Searches all the text gathered so far, so a needle split over two reads is still found. On an
  // error or time-out it returns what it has, possibly without the needle, so the caller has to
  // check; bytes after the needle may be included.
  static std::string ReadUntil(Stream& s, std::string_view needle) {
    std::string got;
    std::uint8_t buf[4096];
    s.SetReadDeadline(Clock::now() + 20s);
    while (got.find(needle) == std::string::npos) {
      IoResult r = s.Read(buf);
      if (r.err) break;
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
    s.SetReadDeadline(kNoDeadline);
    return got;
  }

  // An in-process TLS server on one end of a socket pair runs serve once its handshake is done;
  // the other end, shaken hands with, goes to client.
  template <class Serve>
  std::future<std::string> ServeInProcess(Serve serve, std::unique_ptr<TlsStream>& client) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    // The server needs its own thread because the handshake takes both sides at once. The future
    // comes from std::async, so its destructor waits for the task: serve has to return by itself
    // or once the client closes.
    auto served = std::async(std::launch::async, [this, serve, fd = sv[1]] {
      // Stays the result if loading the certificate or the handshake fails, so a caller comparing
      // the result sees which stage was not passed.
      std::string result = "no handshake";
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL* ssl = nullptr;
      if (SSL_CTX_use_certificate_file(ctx, cert_.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) == 1) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) result = serve(ssl, fd);
      }
      // Both free functions accept null, which covers a certificate that did not load. SSL_set_fd
      // does not hand over the descriptor, so it is closed separately.
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
      return result;
    });
    auto raw = SocketStream::Adopt(sv[0]);
    if (raw.ok()) {
      auto tls = Connect(std::move(raw.value()), oracle_);
      // On failure client stays null; callers assert on it before using the stream.
      if (tls.ok()) client = std::move(tls.value());
    }
    return served;
  }

  std::filesystem::path dir_;
  std::string cert_, key_, oracle_;
  std::vector<std::uint8_t> der_;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(Tls, FingerprintAndPinMatchOpensslsOwn) {
  const std::string fp = Fingerprint(der_);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp, NormalizeFingerprint(oracle_));
  // The upper-case pairs openssl prints give the same pin as the plain form.
  Result<TlsConfig> cfg = PinnedClientConfig(oracle_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Pin(), fp);

  const std::string bad = "huella del servidor inválida: se esperan 64 caracteres hex (SHA-256)";
  // Lengths 0, 63 and 65, then 63 digits plus two separators: 65 characters as written but 63 once
  // normalized, so the length must be taken after the separators are dropped.
  for (const std::string& pin : {std::string(), fp.substr(1), fp + "0", std::string(63, 'a') + ":-"}) {
    Result<TlsConfig> r = PinnedClientConfig(pin);
    ASSERT_FALSE(r.ok()) << pin;
    EXPECT_EQ(r.error().Message(), bad);
  }
  // Only the length is checked: 64 non-hex characters make a pin that can never match.
  EXPECT_TRUE(PinnedClientConfig(std::string(64, 'z')).ok());
}

TEST_F(Tls, RightPinConnectsAndCarriesDataBothWays) {
  const int port = StartServer({});
  ASSERT_GT(port, 0) << "s_server did not start";
  auto raw = Dial(port);
  ASSERT_TRUE(raw);
  auto tls = Connect(std::move(raw), oracle_);
  ASSERT_TRUE(tls.ok()) << tls.error().Message();
  Stream& s = **tls;
  EXPECT_FALSE(s.RemoteAddr().empty());

  ASSERT_FALSE(s.WriteText("hola-desde-el-cliente\n").err);
  EXPECT_TRUE(server_->WaitForLine("hola-desde-el-cliente", 20s).has_value());
  // s_server sends its standard input to the client but takes some leading letters, such as q or
  // Q, as commands, so this text must not start with one of them.
  ASSERT_TRUE(server_->WriteStdin("hola-desde-el-servidor\n"));
  EXPECT_NE(ReadUntil(s, "hola-desde-el-servidor\n").find("hola-desde-el-servidor\n"), std::string::npos);
  EXPECT_FALSE(s.CloseWrite());
  EXPECT_FALSE(s.Close());
}

TEST_F(Tls, WrongPinIsRefusedInTheHandshake) {
  const int port = StartServer({});
  ASSERT_GT(port, 0) << "s_server did not start";
  auto raw = Dial(port);
  ASSERT_TRUE(raw);
  std::string wrong = NormalizeFingerprint(oracle_);
  // Changes only the last digit and keeps 64 characters, so the pin passes the length check and
  // the refusal has to come from comparing certificates.
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  auto tls = Connect(std::move(raw), wrong);
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().Message(), "la huella del certificado del servidor no coincide");
}

TEST_F(Tls, ServerOfferingOnlyTls11IsRefused) {
  // OpenSSL 3 refuses TLS 1.1 at its default security level, so the level is lowered for the
  // server and for the probe.
  const std::vector<std::string> tls11 = {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"};
  const int port = StartServer(tls11);
  ASSERT_GT(port, 0) << "s_server did not start";
  // First prove that this server really speaks TLS 1.1, or the refusal below proves nothing.
  auto probe = RunCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_1", "-cipher",
                           "DEFAULT@SECLEVEL=0"},
                          20s);
  if (probe.output.find("Protocol  : TLSv1.1") == std::string::npos) {
    GTEST_SKIP() << "this OpenSSL build cannot make a TLS 1.1 connection even with s_client; output:\n" << probe.output;
  }
  auto raw = Dial(port);
  ASSERT_TRUE(raw);
  auto tls = Connect(std::move(raw), oracle_);  // the right pin: only the version can refuse it
  ASSERT_FALSE(tls.ok());
  EXPECT_NE(tls.error().Message(), "la huella del certificado del servidor no coincide");
  // rfind with position 0 can match only at the start, so this checks the prefix "tls: ".
  EXPECT_EQ(tls.error().Message().rfind("tls: ", 0), 0u) << tls.error().Message();
}

TEST_F(Tls, SilentServerEndsTheHandshakeAtTheDeadline) {
  wiretest::StreamPair pair = wiretest::MakeStreamPair();  // the peer never answers the hello
  ASSERT_TRUE(pair.stream);
  Result<TlsConfig> cfg = PinnedClientConfig(oracle_);
  ASSERT_TRUE(cfg.ok());
  // Set on the raw stream before it moves into the TLS client; the handshake must honour a
  // deadline it inherits.
  pair.stream->SetDeadline(Clock::now() + 100ms);
  auto tls = TlsClient(std::move(pair.stream), *cfg);
  ASSERT_TRUE(tls.ok());
  Error e = (*tls)->Handshake();
  EXPECT_TRUE(e.Is(ErrorKind::Timeout)) << e.Message();
  // The hello that went out names no server: walk it to its extensions, none is server_name (0).
  std::uint8_t rec[5];
  ASSERT_EQ(::recv(pair.peer.fd, rec, sizeof rec, MSG_WAITALL), 5);
  ASSERT_EQ(rec[0], 0x16);
  // Bytes 3 and 4 of the record header hold the body length, high byte first: 0x02 0x00 gives 512.
  std::vector<std::uint8_t> h(static_cast<std::size_t>(rec[3] << 8 | rec[4]));
  ASSERT_EQ(::recv(pair.peer.fd, h.data(), h.size(), MSG_WAITALL), static_cast<ssize_t>(h.size()));
  // Reads a big-endian pair and gives 0 past the end, so a malformed hello cannot make the walk
  // read out of bounds; the check on end then catches it.
  auto u16 = [&](std::size_t at) { return at + 1 < h.size() ? std::size_t(h[at] << 8 | h[at + 1]) : 0; };
  std::size_t at = 4 + 2 + 32;                 // handshake header, version, random
  at += 1 + (at < h.size() ? h[at] : 0);       // session id
  at += 2 + u16(at);                           // cipher suites
  at += 1 + (at < h.size() ? h[at] : 0);       // compression methods
  // With the extensions' length field at offset 100 and a value of 176, the block ends at 100 + 2
  // + 176 = 278.
  const std::size_t end = at + 2 + u16(at);
  ASSERT_LE(end, h.size());
  int extensions = 0;
  // Each extension is a 2-byte type, a 2-byte length and its body, so a 2-byte body moves the walk
  // by 6. The count shows that the loop really looked at something.
  for (at += 2; at + 4 <= end; at += 4 + u16(at + 2), ++extensions) EXPECT_NE(u16(at), 0u) << "server_name sent";
  EXPECT_GT(extensions, 0);
}

TEST_F(Tls, HalfCloseThroughThePumpLetsTheFinalAnswerArrive) {
  // In-process server: reads the request to the client's close_notify, only then answers,
  // sends its own close_notify and closes.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string answer = std::string(300000, 'r') + "ULTIMO";
  auto served = std::async(std::launch::async, [&, fd = sv[1]] {
    std::string request;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL* ssl = nullptr;
    if (SSL_CTX_use_certificate_file(ctx, cert_.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) == 1) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) request.append(buf, static_cast<std::size_t>(n));
        // Only a close_notify gives ZERO_RETURN; a socket that merely closes does not. The marker
        // in the result thus proves that the pump's half-close crossed as a TLS message.
        if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) {
          request += "<close_notify>";
          SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
          SSL_shutdown(ssl);
        }
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return request;
  });
  auto raw = SocketStream::Adopt(sv[0]);
  ASSERT_TRUE(raw.ok());
  auto tls = Connect(std::move(raw.value()), oracle_);
  ASSERT_TRUE(tls.ok()) << tls.error().Message();

  wiretest::StreamPair local = wiretest::MakeStreamPair();
  ASSERT_TRUE(local.stream);
  std::atomic<std::int64_t> counter{0};
  auto pumped = std::async(std::launch::async, [&] { PipeCounted(*local.stream, **tls, &counter, 60s); });
  ASSERT_TRUE(local.peer.WriteAll("petición completa"));
  local.peer.ShutdownWrite();
  // Read before waiting for the pump: the answer may exceed the socket buffers, and an unread
  // answer would keep the pump from finishing.
  const std::string got = local.peer.ReadToEnd();
  ASSERT_EQ(pumped.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(served.get(), "petición completa<close_notify>");
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  // Plain bytes of both directions, without TLS overhead: 300006 for the answer and 18 for the
  // request, whose accented letter takes two bytes in UTF-8.
  EXPECT_EQ(counter.load(), static_cast<std::int64_t>(answer.size() + std::string("petición completa").size()));
}

// How the server ends after three records: its close_notify, or a record that fails to open.
struct HeldRecordsCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  bool garbage;
};

class TlsHeldRecords : public Tls, public ::testing::WithParamInterface<HeldRecordsCase> {};

TEST_P(TlsHeldRecords, ComeInOneReadAndTheirEndAfterThem) {
  const HeldRecordsCase& c = GetParam();
  std::promise<void> sentAll;
  std::unique_ptr<TlsStream> tls;
  auto served = ServeInProcess(
      [&](SSL* ssl, int fd) {
        // Each SSL_write makes a record of its own, so the client has three to gather.
        for (const char* word : {"uno", "dos", "tres"}) SSL_write(ssl, word, static_cast<int>(std::strlen(word)));
        if (c.garbage) {
          // An application-data record whose 32 bytes no key opens.
          const std::string bad = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x');
          ::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
        } else {
          SSL_shutdown(ssl);
        }
        sentAll.set_value();
        char drain[64];
        // Keeps the socket open until the client closes, so the end the client sees comes from the
        // close_notify or the bad record and not from a closed socket.
        while (::recv(fd, drain, sizeof drain, 0) > 0) {
        }
        return std::string("served");
      },
      tls);
  ASSERT_TRUE(tls);
  // Everything is in the socket before the first read, so the engine holds all three records then.
  ASSERT_EQ(sentAll.get_future().wait_for(20s), std::future_status::ready);
  tls->SetReadDeadline(Clock::now() + 20s);
  std::uint8_t buf[4096];
  IoResult first = tls->Read(buf);
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), first.n), "unodostres");
  // The first read hands over its 10 bytes without an error; the end, already waiting behind them,
  // may only show now. A bad record must not pass for an orderly end.
  IoResult end = tls->Read(buf);
  EXPECT_EQ(end.n, 0u);
  ASSERT_TRUE(end.err);
  EXPECT_EQ(end.err.Is(ErrorKind::Eof), !c.garbage) << end.err.Message();
  // Ends the server's drain loop, so it has to come before the wait for served.
  tls->Close();
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(served.get(), "served");
}

INSTANTIATE_TEST_SUITE_P(Ends, TlsHeldRecords,
                         ::testing::Values(HeldRecordsCase{"CloseNotify", false}, HeldRecordsCase{"BadRecord", true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(Tls, LargeWritesReachASlowReaderWholeWhileDataComesBack) {
  // The server first sends its own bulk, then reads in small pieces until the client's close_notify,
  // so the client's gathered records meet a full socket many times while its reader drains.
  const std::string back(500000, 'b');
  std::unique_ptr<TlsStream> tls;
  auto served = ServeInProcess(
      [&](SSL* ssl, int) {
        // The server reads nothing until this whole write is done, so the client must be reading
        // while it writes or both sides would block.
        if (SSL_write(ssl, back.data(), static_cast<int>(back.size())) != static_cast<int>(back.size()))
          return std::string("write failed");
        std::string got;
        char piece[1000];
        int n;
        while ((n = SSL_read(ssl, piece, sizeof piece)) > 0) got.append(piece, static_cast<std::size_t>(n));
        if (SSL_get_error(ssl, n) != SSL_ERROR_ZERO_RETURN) return std::string("no close_notify");
        SSL_shutdown(ssl);
        return got;
      },
      tls);
  ASSERT_TRUE(tls);
  tls->SetDeadline(Clock::now() + 60s);
  // Reads on one thread while the test writes on another, both through the same TlsStream.
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    std::uint8_t buf[65536];
    for (;;) {
      IoResult r = tls->Read(buf);
      if (r.err) return r.err.Is(ErrorKind::Eof) ? got : "error: " + r.err.Message();
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
  });
  std::string sent;
  for (int i = 0; i < 3; ++i) {
    std::string block(700001, static_cast<char>('a' + i));
    // Puts a digit that depends on the position every 4099 bytes (0, 9, 8, 7 at 0, 4099, 8198,
    // 12297), so that lost or swapped pieces show up within a block of equal letters.
    for (std::size_t at = 0; at < block.size(); at += 4099) block[at] = static_cast<char>('0' + at % 10);
    IoResult w = tls->WriteText(block);
    ASSERT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(w.n, block.size());
    sent += block;
  }
  // The server's read loop ends only at this close_notify; its own then ends the reader with Eof,
  // so both waits below depend on it.
  ASSERT_FALSE(tls->CloseWrite());
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  const std::string got = served.get();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  const std::string cameBack = reader.get();
  EXPECT_EQ(cameBack.size(), back.size());
  EXPECT_TRUE(cameBack == back);
  tls->Close();
}

}  // namespace
}  // namespace wire
