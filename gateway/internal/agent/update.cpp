// The update task: the attempt record, the delay, the verified download, the wait for sessions to
// end, and the hand-over to the entry's installer start.
#include "gateway/internal/agent/update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "gateway/internal/actualiza/manifiesto.h"
#include "gateway/internal/actualiza/version.h"
#include "gateway/internal/agent/agent.h"
#include "gateway/internal/agent/tasks.h"
#include "gateway/internal/wire/codec.h"
#include "win/core/Clock.h"
#include "win/core/Random.h"
#include "win/core/UniqueFd.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

// An offer that passes the checks in considerUpdate claims the agent's updating flag and spawns
// runUpdate, which prepares the folder, consults the attempt record, waits a random delay, calls
// downloadUpdate and, once a.active() has dropped to zero, records the attempt and calls
// ApplyUpdate. The order matters: the record is read before the download but written only after it
// succeeded, so a failed download leaves the version free for the next offer. The flag and the
// JSON record are the state that outlives one run. The RFC 3339 pair writes and reads the record's
// time.
constexpr const char* kAttemptFile = "intento.json";
constexpr const char* kInstallerPrefix = "Orvane_Setup-";
constexpr std::size_t kMaxAttemptFile = 4096;

// markTried stamps the record and recentlyTried measures its age through this one clock, so a
// replaced UpdateNow moves both together.
SysTime Now(const Config& c) { return c.UpdateNow ? c.UpdateNow() : std::chrono::system_clock::now(); }

// Waits on the layer's clock; false when the task was stopped first.
bool Sleep(const std::stop_token& stop, std::chrono::milliseconds d) {
  // WaitUntil takes an absolute reading of this clock, so the duration is added to the current
  // one. A negative d would become a huge unsigned number.
  return WaitUntil(win::GetClock().NowMs() + static_cast<std::uint64_t>(d.count()), stop);
}

// The folder and its parents, new ones 0700; an existing folder of this user loses group and other rights.
wire::Error MakePrivateDir(const std::string& dir) {
  fs::path partial;
  // Builds the path part by part: for "/a/b" it tries "/", "/a" and "/a/b". EEXIST is the normal
  // answer for the parts already there.
  for (const fs::path& part : fs::path(dir)) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return wire::Error::Sys("mkdir " + partial.string(), errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return wire::Error::Sys("stat " + dir, errno);
  // mkdir reports EEXIST for a plain file too, so the type still has to be checked here.
  if (!S_ISDIR(st.st_mode)) return wire::Error::New("mkdir " + dir + ": no es una carpeta");
  // Only the last folder is tightened, never its parents: 0755 & 077 leaves 055, so it becomes
  // 0700. A folder of another user is left as it is, since chmod would fail on it.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return wire::Error::Sys("chmod " + dir, errno);
  }
  return {};
}

// write may take only part of the buffer, so the loop goes on from where it stopped. On false,
// errno still holds the cause of a failed write, and downloadUpdate reports it.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Gives 0 to 99, or -1 when the two characters are not both digits or run past the end; callers
// catch that with their lower bounds.
int TwoDigits(const std::string& s, std::size_t at) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1]))) {
    return -1;
  }
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

std::string FormatRFC3339(SysTime t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  // What floor cut off, so it lies between 0 and 999999999 even for times before 1970, and %09lld
  // keeps the leading zeros: 5 ms is written as .005000000.
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  n += static_cast<std::size_t>(std::snprintf(text + n, sizeof text - n, ".%09lld", static_cast<long long>(nanos)));
  const long off = local.tm_gmtoff;
  if (off == 0) {
    std::snprintf(text + n, sizeof text - n, "Z");
  } else {
    // The sign is printed apart, so the division works on the absolute value: -12600 seconds gives
    // 3 hours and 30 minutes, "-03:30".
    const long a = off < 0 ? -off : off;
    std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return text;
}

bool ParseRFC3339(const std::string& s, SysTime& out) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return false;
  }
  const int y1 = TwoDigits(s, 0), y2 = TwoDigits(s, 2), mo = TwoDigits(s, 5), d = TwoDigits(s, 8);
  const int h = TwoDigits(s, 11), mi = TwoDigits(s, 14), se = TwoDigits(s, 17);
  // The -1 of TwoDigits falls out through these bounds. Second 60, a leap second, is let in and
  // simply counts as second 0 of the next minute.
  if (y1 < 0 || y2 < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60) {
    return false;
  }
  const year_month_day date{year{y1 * 100 + y2}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the month does not have, such as 30 February, which the range checks above let
  // through.
  if (!date.ok()) return false;
  std::size_t i = 19;
  nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    // The first digit is worth 100000000 ns, the next a tenth of that: ".25" gives 200000000 +
    // 50000000. After nine digits scale is 0, so further digits are consumed but add nothing.
    std::int64_t scale = 100000000, value = 0;
    std::size_t digits = 0;
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++digits) {
      if (scale > 0) value += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (digits == 0) return false;
    frac = nanoseconds(value);
  }
  seconds offset{0};
  // A closing Z leaves the offset at zero. Both forms must end exactly at the end of the text, so
  // trailing characters are refused.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    const int oh = TwoDigits(s, i + 1), om = TwoDigits(s, i + 4);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return false;
    offset = hours(oh) + minutes(om);
    if (s[i] == '-') offset = -offset;
  } else {
    return false;
  }
  // The offset is subtracted to reach UTC: 12:00 with +05:30 is 06:30Z.
  out = sys_days(date) + hours(h) + minutes(mi) + seconds(se) - offset + duration_cast<system_clock::duration>(frac);
  return true;
}

bool recentlyTried(const Config& cfg, const std::string& version) {
  const std::string path = (fs::path(cfg.UpdateDir) / kAttemptFile).string();
  // O_NOFOLLOW makes the open fail when the record is a symbolic link, which then counts as no
  // record. Whatever goes wrong in this function answers false, so a missing or damaged record
  // never blocks an update.
  win::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  char buf[kMaxAttemptFile];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof buf) return false;  // not a record this program wrote
  // The false turns exceptions off: broken JSON yields a discarded value, which is_object()
  // rejects.
  const auto j = nlohmann::json::parse(buf, buf + got, nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j.contains("cuando") || !j["version"].is_string() ||
      !j["cuando"].is_string()) {
    return false;
  }
  // The file holds a single record, so trying another version replaces it and frees the earlier
  // one.
  if (j["version"].get<std::string>() != version) return false;
  SysTime when;
  if (!ParseRFC3339(j["cuando"].get<std::string>(), when)) return false;
  // A time ahead of the clock (a clock set back, a record copied in) blocks nothing.
  const SysTime now = Now(cfg);
  return when <= now && now - when < kUpdateRetry;
}

void markTried(const Config& cfg, const std::string& version) {
  const std::string path = (fs::path(cfg.UpdateDir) / kAttemptFile).string();
  const std::string text = nlohmann::json{{"version", version}, {"cuando", FormatRFC3339(Now(cfg))}}.dump();
  win::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return;
  ::fchmod(fd.get(), 0600);
  WriteAll(fd.get(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void considerUpdate(Agent& a, const std::string& offered) {
  const Config& c = a.cfg();
  // The key, both callbacks and the folder are needed further on, so one that is absent switches
  // updates off here, before a task exists.
  if (offered.empty() || c.UpdateKey.empty() || !c.InstalledVersion || !c.ApplyUpdate || c.UpdateDir.empty()) return;
  if (!actualiza::VersionValida(offered)) return;
  const std::string installed = c.InstalledVersion();
  if (installed.empty() || actualiza::Comparar(offered, installed) <= 0) return;
  bool idle = false;
  // One atomic step tests and claims the flag, so two offers arriving together cannot both start a
  // task.
  if (!a.updating().compare_exchange_strong(idle, true)) return;
  // The strings are captured by value because the task outlives this call; the agent is captured
  // by reference and has to outlive the task.
  const bool started = a.spawn([&a, offered, installed](std::stop_token stop) {
    runUpdate(a, stop, offered, installed);
    a.updating().store(false);
  });
  // Without a task nobody else would clear the flag, and all later offers would be turned away.
  if (!started) a.updating().store(false);
}

void runUpdate(Agent& a, std::stop_token stop, const std::string& offered, const std::string& installed) {
  const Config& c = a.cfg();
  if (wire::Error e = MakePrivateDir(c.UpdateDir)) {
    a.log("actualización: " + e.Message());
    return;
  }
  // Asked before the delay and the connection, so an offer repeated within kUpdateRetry costs one
  // small file read.
  if (recentlyTried(c, offered)) return;
  if (c.UpdateDelay.count() > 0) {
    std::uint64_t r = 0;
    win::CryptGenRandom(&r, sizeof r);
    // The remainder spreads agents that got the same offer at once: with a delay of 600000 ms each
    // waits between 0 and 599999 ms.
    if (!Sleep(stop, std::chrono::milliseconds(r % static_cast<std::uint64_t>(c.UpdateDelay.count())))) return;
  }
  a.log("actualización disponible: Orvane " + offered + " (instalada " + installed + ")");
  auto installer = downloadUpdate(a, stop, installed);
  if (!installer) {
    a.log("actualización: " + installer.error().Message());
    return;
  }
  while (a.active().load() > 0) {
    if (!Sleep(stop, kUpdateSessionPoll)) return;
  }
  // Written before the installer is called, so the attempt counts even if ApplyUpdate fails or
  // this process ends during it.
  markTried(c, offered);
  a.log("actualización " + offered + " verificada; ejecutando el instalador");
  c.ApplyUpdate(installer->path, offered, installer->sha);
}

wire::Result<VerifiedInstaller> downloadUpdate(Agent& a, std::stop_token stop, const std::string& installed) {
  const Config& c = a.cfg();
  auto dialed = a.dial();
  if (!dialed) return dialed.error();
  const std::unique_ptr<wire::Conn> conn = std::move(dialed).value();
  struct Closer {
    wire::Conn& conn;
    ~Closer() { conn.Close(); }
  } closer{*conn};
  // Closing the connection is what ends a blocked Recv or Read when the task is stopped. Being
  // declared last, the callback is unregistered first, before closer and conn go away.
  std::stop_callback onStop(stop, [&conn] { conn->Close(); });

  wire::Msg request;
  request.T = std::string(wire::kind::Update);
  if (wire::Error e = conn->Send(request)) return e;
  auto answer = conn->Recv(kUpdateAnswer);
  if (!answer) return answer.error();
  if (answer->T != wire::kind::Update) {
    return wire::Error::New("el servidor no tiene actualización (" + answer->Error + ")");
  }
  const actualiza::Manifiesto m{answer->Ver, answer->Sha, answer->Size, answer->Sig};
  // Version, size and hash steer everything below, including the file name, so they are verified
  // before any use.
  if (wire::Error e = m.Verificar(c.UpdateKey)) return e;
  // The answer carries its own version, which need not be the offered one; an older manifest with
  // a valid signature would otherwise lead to a downgrade.
  if (actualiza::Comparar(m.version, installed) <= 0) {
    return wire::Error::New("el paquete (" + m.version + ") no es más nuevo que lo instalado (" + installed + ")");
  }

  const fs::path dir(c.UpdateDir);
  std::error_code ec;
  // Drops earlier installers and unfinished .tmp files alike, as both carry the prefix. A failed
  // removal sets ec and ends the sweep, but not the download.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kInstallerPrefix)) fs::remove(it->path(), ec);
  }
  const fs::path target = dir / (kInstallerPrefix + m.version + ".exe");
  const fs::path tmp = target.string() + ".tmp";
  win::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (fd.get() < 0) return wire::Error::Sys("open " + tmp.string(), errno);

  // Exactly size bytes (at most the manifest's limit): nothing behind them is read.
  conn->SetReadDeadline(wire::Clock::now() + kUpdateDownload);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  wire::Error copyErr;
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) copyErr = wire::Error::New("sha256");
  std::int64_t left = m.size;
  std::uint8_t buf[32768];
  while (!copyErr && left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf));
    const wire::IoResult r = conn->Read(std::span<std::uint8_t>(buf, want));
    // A read can deliver bytes together with an error, so the bytes are stored and counted before
    // the error is looked at.
    if (r.n > 0) {
      if (!WriteAll(fd.get(), buf, r.n)) {
        copyErr = wire::Error::Sys("write " + tmp.string(), errno);
        break;
      }
      EVP_DigestUpdate(sha.get(), buf, r.n);
      left -= static_cast<std::int64_t>(r.n);
    }
    // An end before size bytes is a short download, told apart below.
    if (r.err && !r.err.Is(wire::ErrorKind::Eof) && !r.err.Is(wire::ErrorKind::UnexpectedEof)) copyErr = r.err;
    if (r.err) break;
  }
  std::uint8_t digest[32]{};
  unsigned int len = 0;
  const bool hashed = !copyErr && EVP_DigestFinal_ex(sha.get(), digest, &len) == 1 && len == sizeof digest;
  // close can report a write that failed late, so its result counts too. release() keeps UniqueFd
  // from closing the descriptor a second time.
  if (::close(fd.release()) != 0 && !copyErr) copyErr = wire::Error::Sys("close " + tmp.string(), errno);
  // The hash decides last: a full-length file with other contents is removed here and never gets
  // the final name.
  if (copyErr || left > 0 || !hashed || wire::EncodeHex(digest) != m.sha) {
    fs::remove(tmp, ec);
    if (copyErr) return copyErr;
    return wire::Error::New("descarga incompleta o alterada");
  }
  fs::remove(target, ec);
  // The .exe name appears only now, with complete and checked contents. rename sets ec anew, so a
  // failed removal of the old target does not count as an error.
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return wire::Error::New("rename " + tmp.string() + ": " + ec.message());
  }
  return VerifiedInstaller{target.string(), m.sha};
}

}  // namespace agent
