/*
 * Makes a short reconnect code, stores challenges with their expected answers, and checks a
 * viewer's answer once. Storing writes a private file; a handshake then takes a free challenge
 * from it, which is also kept in memory as pending together with its answer. Checking looks only
 * at the pending list, so whatever deletes or replaces the code must clear that list as well. One
 * lock covers the file, the list and the test clock, and the helpers ending in Locked expect the
 * caller to hold it.
 */
#include "shell/ReconnectCode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <vector>

#include "morvex/ProcessMode.h"
#include "rfb/vncauth.h"
#include "win/core/Random.h"
#include "win/core/RootFolder.h"
#include "win/sys/PrivateFiles.h"

namespace reconnectcode {
namespace {

constexpr std::size_t kRandomBytes = 64;
// A full record fits: 32 pairs of 66 characters are 2112, and the two header lines add about 27.
constexpr std::size_t kMaxRecordBytes = 4096;
constexpr std::size_t kAlphabetSize = sizeof kAlphabet - 1;  // 31
constexpr unsigned kRandomLimit = 248;                       // 8 * 31: bytes above bias the choice
constexpr const char* kMagic = "HRC1";

struct Pair {
  std::uint8_t challenge[16];
  std::uint8_t response[16];
};

struct Record {
  std::int64_t written = 0, expiry = 0;
  std::vector<Pair> pairs;
};

// Challenges handed to a handshake and not yet answered, with the expiry of their code.
struct Pending {
  // The answer is kept with the challenge, so the check needs no second read of the file.
  Pair pair;
  std::int64_t expiry;
};

// Kept until the process ends: protocol threads may authenticate during exit.
struct Shared {
  std::mutex lock;  // the file, the pending challenges and the test clock
  std::function<std::int64_t()> testClock;
  std::vector<Pending> pending;
};
Shared& S() {
  static auto* shared = new Shared;
  return *shared;
}

// Call with the lock held, since the test clock may be replaced from another thread.
std::int64_t Now() { return S().testClock ? S().testClock() : static_cast<std::int64_t>(std::time(nullptr)); }

void WipeBytes(void* p, std::size_t n) {
  // Through volatile the writes stay even though the buffer is not read again; a plain memset
  // could be dropped.
  volatile auto* b = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

std::string Hex(const std::uint8_t* b, std::size_t n) {
  std::string s;
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", b[i]);
    s += two;
  }
  return s;
}

bool FromHex(const std::string& s, std::uint8_t* out, std::size_t n) {
  // The length must be exact and the digits lower case, as Hex writes them: "af" gives 10 * 16 +
  // 15 = 175.
  if (s.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = s[2 * i + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
      else return false;
    }
    out[i] = std::uint8_t(v);
  }
  return true;
}

std::string Format(const Record& r) {
  std::string text = std::string(kMagic) + "\n" + std::to_string(r.written) + " " + std::to_string(r.expiry) + "\n";
  for (const Pair& p : r.pairs) text += Hex(p.challenge, 16) + " " + Hex(p.response, 16) + "\n";
  return text;
}

// On false the record may be partly filled and must not be used. A record without pairs still
// parses; LoadLocked refuses it.
bool Parse(const std::string& text, Record& r) {
  std::istringstream in(text);
  std::string magic;
  if (!std::getline(in, magic) || magic != kMagic) return false;
  std::string times;
  if (!std::getline(in, times)) return false;
  if (std::sscanf(times.c_str(), "%lld %lld", reinterpret_cast<long long*>(&r.written),
                  reinterpret_cast<long long*>(&r.expiry)) != 2)
    return false;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    Pair p{};
    if (space == std::string::npos || !FromHex(line.substr(0, space), p.challenge, 16) ||
        !FromHex(line.substr(space + 1), p.response, 16))
      return false;
    r.pairs.push_back(p);
    if (r.pairs.size() > std::size_t(kChallengeCount)) return false;
  }
  return true;
}

void DeleteLocked() {
  const std::string folder = CodeFolder();
  if (!folder.empty()) win::DeletePrivateFile(folder, kFileName);
  // Handshakes still running lose their challenges here, so none of them can succeed with a
  // deleted code.
  S().pending.clear();
}

// The record when it may be used. A planted or loosened file is left alone and not read; an
// expired or malformed one of this account is deleted.
bool LoadLocked(Record& r) {
  const std::string folder = CodeFolder();
  if (folder.empty()) return false;
  std::string text;
  const win::DWORD rc = win::ReadPrivateFile(folder, kFileName, kMaxRecordBytes, text);
  if (rc == win::ERROR_FILE_NOT_FOUND || rc == win::ERROR_ACCESS_DENIED) return false;
  // A record written at 1000 expires at 2200 and is usable while the clock reads 940 to 2199. At
  // 939 the writing lies more than 60 seconds ahead, which happens when the clock was set back.
  const std::int64_t now = Now();
  // The expiry never lies more than the validity after the writing, and the writing not ahead of now.
  if (rc != win::ERROR_SUCCESS || !Parse(text, r) || r.pairs.empty() || r.expiry > r.written + kValiditySeconds ||
      r.written > now + 60 || now >= r.expiry) {
    DeleteLocked();
    return false;
  }
  return true;
}

}  // namespace

std::string DataFolder() {
  const std::filesystem::path area = win::GetRootArea(win::RootArea::ProgramData);
  if (area.empty()) return {};
  std::error_code ec;
  const std::filesystem::path folder = area / "Orvane";
  std::filesystem::create_directories(folder, ec);
  // The final test decides, not the result of the creation, which also reports false for a folder
  // that already exists.
  return std::filesystem::is_directory(folder, ec) ? folder.string() : std::string();
}

std::string CodeFolder() {
  const std::string data = DataFolder();
  if (data.empty()) return {};
  const std::string folder = data + "/reconnect";
  return win::EnsurePrivateFolder(folder) == win::ERROR_SUCCESS ? folder : std::string();
}

bool MakeReconnectCode(std::string& code) {
  code.clear();
  std::uint8_t bytes[kRandomBytes];
  if (!win::CryptGenRandom(bytes, sizeof bytes)) return false;
  for (std::uint8_t b : bytes) {
    if (code.size() == kCodeLength) break;
    // Byte 247 gives 247 % 31 = 30, the last character; 248 to 255 are skipped, as they would
    // favour the first eight characters. The 64 bytes leave ample spares, and should fewer than 8
    // characters still result, the call fails with an empty code.
    if (b < kRandomLimit) code += kAlphabet[b % kAlphabetSize];
  }
  WipeBytes(bytes, sizeof bytes);
  if (code.size() == kCodeLength) return true;
  code.clear();
  return false;
}

bool StoreReconnectCode(const std::string& code) {
  if (code.size() != kCodeLength) return false;
  Record r;
  r.pairs.resize(kChallengeCount);
  for (Pair& p : r.pairs) {
    if (!rfb::MakeChallenge(p.challenge)) return false;
    // The encryption works in place, so it gets a copy and the challenge itself stays as it will
    // be sent.
    std::memcpy(p.response, p.challenge, 16);
    rfb::EncryptChallenge(p.response, code.c_str());
  }
  std::lock_guard g(S().lock);
  r.written = Now();
  r.expiry = r.written + kValiditySeconds;
  // Without this a handshake begun under the previous code could still be accepted after the new
  // one is stored.
  S().pending.clear();
  const std::string folder = CodeFolder();
  return !folder.empty() && win::WritePrivateFile(folder, kFileName, Format(r)) == win::ERROR_SUCCESS;
}

bool ReconnectCodeWaits() {
  std::lock_guard g(S().lock);
  Record r;
  return LoadLocked(r);
}

void DeleteReconnectCode() {
  std::lock_guard g(S().lock);
  DeleteLocked();
}

bool TakeReconnectChallenge(std::uint8_t challenge[16]) {
  if (!IsServiceMode()) return false;
  std::lock_guard g(S().lock);
  Record r;
  if (!LoadLocked(r)) return false;
  std::vector<Pending>& pending = S().pending;
  // A challenge serves one running handshake at a time; when all are out, this one gets none.
  const auto free = std::find_if(r.pairs.begin(), r.pairs.end(), [&](const Pair& p) {
    return std::none_of(pending.begin(), pending.end(),
                        [&](const Pending& q) { return std::memcmp(q.pair.challenge, p.challenge, 16) == 0; });
  });
  // With all 32 challenges held, a 33rd handshake gets none until one is answered or reported
  // done.
  if (free == r.pairs.end()) return false;
  pending.push_back({*free, r.expiry});
  std::memcpy(challenge, free->challenge, 16);
  return true;
}

void ReconnectChallengeDone(const std::uint8_t challenge[16], bool admitted) {
  std::lock_guard g(S().lock);
  std::vector<Pending>& pending = S().pending;
  // The hold is released whatever the outcome; after a check it is already gone and nothing is
  // erased.
  std::erase_if(pending, [&](const Pending& p) { return std::memcmp(p.pair.challenge, challenge, 16) == 0; });
  if (!admitted) return;  // a refused answer cannot be replayed to success: the challenge may serve again
  // Admitted by a password: its answer was on the wire, so the challenge is never sent again.
  Record r;
  if (!LoadLocked(r)) return;
  const std::size_t before = r.pairs.size();
  std::erase_if(r.pairs, [&](const Pair& p) { return std::memcmp(p.challenge, challenge, 16) == 0; });
  // The record no longer holds this challenge, for instance because a new code was stored
  // meanwhile, so the file stays as it is.
  if (r.pairs.size() == before) return;
  const std::string folder = CodeFolder();
  // If the shorter record cannot be written, the old file would still offer the used challenge, so
  // the whole code is given up.
  if (r.pairs.empty() || win::WritePrivateFile(folder, kFileName, Format(r)) != win::ERROR_SUCCESS) DeleteLocked();
}

bool CheckReconnectCode(const std::uint8_t challenge[16], const std::uint8_t response[16]) {
  if (!IsServiceMode()) return false;
  std::lock_guard g(S().lock);
  std::vector<Pending>& pending = S().pending;
  const auto it = std::find_if(pending.begin(), pending.end(),
                               [&](const Pending& p) { return std::memcmp(p.pair.challenge, challenge, 16) == 0; });
  if (it == pending.end()) return false;
  const Pending p = *it;
  // Released before the comparison, so each taking allows one answer. A wrong one leaves the file
  // alone, and the challenge can be handed out again.
  pending.erase(it);
  // The code may have run out since the challenge was taken, so the expiry is tested again.
  if (Now() >= p.expiry) {
    DeleteLocked();
    return false;
  }
  std::uint8_t diff = 0;
  // Differences are gathered over all 16 bytes, so the loop takes the same number of steps
  // wherever the first mismatch lies.
  for (int i = 0; i < 16; ++i) diff |= std::uint8_t(p.pair.response[i] ^ response[i]);
  if (diff != 0) return false;
  DeleteLocked();  // the code works once
  return true;
}

void SetReconnectClockForTesting(std::function<std::int64_t()> clock) {
  std::lock_guard g(S().lock);
  S().testClock = std::move(clock);
}

}  // namespace reconnectcode
