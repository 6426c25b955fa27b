// TLS client stream: OpenSSL over our socket through a small BIO, so sends never raise SIGPIPE
// and the socket's deadlines and Close apply to the TLS layer as well.
#include "gateway/internal/wire/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstring>
#include <utility>

namespace wire {
namespace {

// Runs a TLS client connection by joining OpenSSL to a SocketStream through a custom BIO. Read,
// Write, Handshake and CloseWrite pass their engine calls to Drive, which holds mu_ for the call
// and waits for the socket after releasing it. The engine reaches the socket through BioRead and
// BioWrite, which never wait but ask for a retry, and leave errors and the end of stream in
// BioState for EngineError to interpret. Handshake has to succeed before CloseWrite is accepted.
TlsStream::BioState& StateOf(BIO* b) { return *static_cast<TlsStream::BioState*>(BIO_get_data(b)); }

// Sends what is gathered as far as the socket takes it without waiting.
Error SendGathered(TlsStream::BioState& st) {
  while (st.outStart < st.outEnd) {
    IoResult r = st.raw->TryWrite({st.out.get() + st.outStart, st.outEnd - st.outStart});
    if (r.err) return r.err;
    // Nothing taken means the socket is full; the rest stays in place for a later call.
    if (r.n == 0) break;
    st.outStart += r.n;
  }
  if (st.outStart == st.outEnd) st.outStart = st.outEnd = 0;
  return {};
}

int BioWrite(BIO* b, const char* data, std::size_t len, std::size_t* written) {
  BIO_clear_retry_flags(b);
  auto& st = StateOf(b);
  if (st.gather || st.outStart < st.outEnd) {
    if (!st.out) st.out = std::make_unique_for_overwrite<std::uint8_t[]>(kTlsGather);
    // With outStart 100000, outEnd 260000 and a 16400-byte record, only 6240 bytes are free at the
    // end. Even if the socket takes nothing now, moving the 160000 waiting bytes to the front
    // frees 106240.
    if (kTlsGather - st.outEnd < len) {
      if (Error e = SendGathered(st)) {
        st.err = e;
        return 0;
      }
      if (st.outStart > 0) {
        std::memmove(st.out.get(), st.out.get() + st.outStart, st.outEnd - st.outStart);
        st.outEnd -= st.outStart;
        st.outStart = 0;
      }
    }
    if (kTlsGather - st.outEnd >= len) {
      std::memcpy(st.out.get() + st.outEnd, data, len);
      st.outEnd += len;
      *written = len;
      return 1;
    }
    // Too large to gather: it goes out straight once nothing waits before it.
    if (st.outStart < st.outEnd) {
      // The engine keeps the refused record and offers it again when Drive repeats the call after
      // its wait.
      BIO_set_retry_write(b);
      return 0;
    }
  }
  IoResult r = st.raw->TryWrite({reinterpret_cast<const std::uint8_t*>(data), len});
  if (r.err) {
    st.err = r.err;
    return 0;
  }
  if (r.n == 0) {
    BIO_set_retry_write(b);
    return 0;
  }
  *written = r.n;
  return 1;
}

int BioRead(BIO* b, char* data, std::size_t len, std::size_t* read) {
  BIO_clear_retry_flags(b);
  auto& st = StateOf(b);
  IoResult r = st.raw->TryRead({reinterpret_cast<std::uint8_t*>(data), len});
  if (r.err) {
    // No retry flag is set here, so the engine sees a failure; eof lets EngineError report a cut
    // connection instead of a clean end.
    if (r.err.Is(ErrorKind::Eof)) st.eof = true;
    else st.err = r.err;
    return 0;
  }
  if (r.n == 0) {
    BIO_set_retry_read(b);
    return 0;
  }
  *read = r.n;
  return 1;
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // The engine flushes after its handshake messages and needs success here. Gathered records are
    // not sent by this; FlushGathered does that.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return StateOf(b).eof ? 1 : 0;
    default: return 0;
  }
}

int BioCreate(BIO* b) {
  // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  // One method table serves all connections; the static initialiser runs once even when several
  // threads arrive together.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wire socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<SocketStream> raw) : raw_(std::move(raw)) { bio_.raw = raw_.get(); }

// Frees the BIO along with the SSL object while bio_ and pin_, which they point to, still exist.
TlsStream::~TlsStream() { SSL_free(ssl_); }

Result<std::unique_ptr<TlsStream>> TlsClient(std::unique_ptr<SocketStream> raw, const TlsConfig& config) {
  std::unique_ptr<TlsStream> s(new TlsStream(std::move(raw)));
  s->pin_.pin = config.Pin();
  s->ssl_ = SSL_new(config.Context());
  BIO* bio = s->ssl_ ? BIO_new(SocketBioMethod()) : nullptr;
  if (!bio) return Error::New("tls: no se pudo crear la conexión");
  // The BIO and the SSL object keep pointers into the stream, so it must stay at this heap address
  // for its whole life.
  BIO_set_data(bio, &s->bio_);
  SSL_set_bio(s->ssl_, bio, bio);  // the SSL object owns the BIO now
  SSL_set_app_data(s->ssl_, &s->pin_);
  SSL_set_connect_state(s->ssl_);
  return s;
}

Error TlsStream::EngineError(int code) {
  // The peer's close_notify is a clean end and leaves fatal_ unset, so this side can still write.
  if (code == SSL_ERROR_ZERO_RETURN) return Error::Eof();
  fatal_ = true;
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  // The most specific cause comes first: a refused pin also leaves a general OpenSSL error in the
  // queue, which would hide the useful text.
  if (!pin_.error.empty()) return Error::New(pin_.error);
  if (bio_.err) return bio_.err;
  if (bio_.eof || (e != 0 && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) return Error::UnexpectedEof();
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    return Error::New(std::string("tls: ") + (reason ? reason : "error " + std::to_string(e)));
  }
  return Error::New("tls: error " + std::to_string(code));
}

template <class Op>
Error TlsStream::Drive(Op op) {
  for (;;) {
    int code;
    {
      std::lock_guard lock(mu_);
      if (fatal_) return bio_.err ? bio_.err : Error::New("tls: la conexión ya falló");
      // SSL_get_error also looks at this thread's error queue, so a leftover entry could make a
      // plain retry look like a failure.
      ERR_clear_error();
      bio_.err = Error();
      const int ret = op();
      if (ret == 1) return {};
      code = SSL_get_error(ssl_, ret);
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return EngineError(code);
    }
    const bool forWrite = code == SSL_ERROR_WANT_WRITE;
    // The deadline follows what the engine needs, not the caller: a Read that must first send
    // waits under the write deadline. A time-out leaves fatal_ unset, so the read can be tried
    // again.
    if (Error e = raw_->Wait(forWrite, forWrite ? raw_->WriteDeadline() : raw_->ReadDeadline())) return e;
  }
}

Error TlsStream::Handshake() {
  Error e = Drive([this] { return SSL_connect(ssl_); });
  if (e) return e;
  std::lock_guard lock(mu_);
  handshakeDone_ = true;
  // The pin check runs on certificates the server sends, so a handshake that ended without one
  // must be refused here.
  if (!SSL_get0_peer_certificate(ssl_)) {
    fatal_ = true;
    return Error::New("el servidor no envió certificado");
  }
  return {};
}

IoResult TlsStream::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  {
    std::lock_guard lock(mu_);
    if (readError_) return {0, std::exchange(readError_, Error())};
  }
  std::size_t n = 0;
  Error e = Drive([&] {
    const int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    // The records the engine already holds come along, so one call can give many of them; an end
    // or failure met among them is given by the next call.
    while (ret == 1 && n < buf.size() && SSL_has_pending(ssl_)) {
      std::size_t more = 0;
      if (SSL_read_ex(ssl_, buf.data() + n, buf.size() - n, &more) != 1) {
        const int code = SSL_get_error(ssl_, 0);
        // A retry code only means that the next record is incomplete. It is dropped, since the
        // bytes already read make this call a success.
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) readError_ = EngineError(code);
        ERR_clear_error();
        break;
      }
      n += more;
    }
    return ret;
  });
  if (e) return {0, e};
  return {n, {}};
}

IoResult TlsStream::Write(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  std::size_t sent = 0;  // plaintext whose records all reached the socket
  while (done < data.size()) {
    std::size_t n = 0;
    const auto piece = data.subspan(done);
    Error e = Drive([&] {
      // The flag is set only while the lock is held, so a Read running between two pieces does not
      // start gathering.
      bio_.gather = true;
      const int ret = SSL_write_ex(ssl_, piece.data(), piece.size(), &n);
      bio_.gather = false;
      // Counts plaintext as sent only when no record waits. A 40000-byte write may gather records
      // of 16384, 16384 and 7232 bytes, and sent stays 0 until they leave.
      if (ret == 1 && bio_.outStart == bio_.outEnd) sent = done + n;
      return ret;
    });
    if (e) return {sent, e};
    done += n;
  }
  if (Error e = FlushGathered()) return {sent, e};
  return {done, {}};
}

Error TlsStream::FlushGathered() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Checked afresh each round, because another task's engine call may have sent the records
      // during the unlocked wait.
      if (bio_.outStart == bio_.outEnd) return {};
      if (fatal_) return bio_.err ? bio_.err : Error::New("tls: la conexión ya falló");
      if (Error e = SendGathered(bio_)) {
        // Records the engine has already numbered are now lost, so nothing sent after them could
        // be decrypted by the peer.
        fatal_ = true;
        bio_.err = e;
        return e;
      }
      if (bio_.outStart == bio_.outEnd) return {};
    }
    if (Error e = raw_->Wait(true, raw_->WriteDeadline())) return e;
  }
}

Error TlsStream::CloseWrite() {
  {
    std::lock_guard lock(mu_);
    if (sentClose_) return {};
    if (!handshakeDone_) return Error::New("tls: sin handshake");
    // Set before the attempt, so a second call returns at once and Close does not send another
    // close_notify.
    sentClose_ = true;
  }
  // 0 means close_notify went out and the peer's is still to come: success for a half-close.
  if (Error e = Drive([this] { return SSL_shutdown(ssl_) >= 0 ? 1 : -1; })) return e;
  return FlushGathered();  // close_notify may have queued behind records of a failed write
}

Error TlsStream::Close() {
  {
    std::lock_guard lock(mu_);
    if (handshakeDone_ && !fatal_ && !sentClose_ && !raw_->Closed()) {
      sentClose_ = true;
      ERR_clear_error();
      SSL_shutdown(ssl_);  // one attempt; a full send buffer must not hold up the close
      ERR_clear_error();
    }
  }
  // Called after the lock is released; it wakes tasks waiting on the socket, which then return
  // through Drive or FlushGathered.
  return raw_->Close();
}

}  // namespace wire
