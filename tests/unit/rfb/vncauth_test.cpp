// Tests of the DES cipher and the VNC password code, against published DES vectors, the openssl
// command line and TigerVNC's vncpasswd.
#include "rfb/vncauth.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rfb/vncDes.h"
#include "win/core/Random.h"

namespace rfb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes two digits at a time, so "85e8" gives 0x85 and 0xe8. The i + 1 test drops a lone last
// digit, and an empty string gives no bytes.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the high half of a byte first, so 0x5a becomes "5a". The digits must stay lower case,
// because results are compared as text with lower-case literals.
std::string ToHex(const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// Turns the order of the bits round: 0x13 (00010011) becomes 0xc8 (11001000). Doing it twice gives
// the byte back, so the same helper converts keys from standard DES order to the order DesSetKey
// takes and the other way.
std::uint8_t Reverse(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

// Cuts longer text and fills shorter text with zeros: "abc" in 8 bytes is 61 62 63 and five zeros.
// Taking the smaller size keeps memcpy inside both buffers.
Bytes Padded(const std::string& text, std::size_t size) {
  Bytes b(size, 0);
  std::memcpy(b.data(), text.data(), std::min(size, text.size()));
  return b;
}

// The command goes through the shell, which is what makes the redirections in the callers work.
// WEXITSTATUS means something only after WIFEXITED, so a command ended by a signal counts as
// failed, as does one that could not be started (-1).
bool Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool HaveTool(const std::string& name) { return Run("command -v " + name + " >/dev/null 2>&1"); }

// Owns one fresh directory and deletes it with its contents at the end of the scope. Whatever a
// command wrote there must be read back before that.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vncauth.XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in the buffer it is given, so it needs a
    // writable string and path_ can be set only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Two copies would own the same directory, and the first one destroyed would delete it under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::string& path, const Bytes& data) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before a caller starts a command that reads it. Binary mode keeps line-end bytes as they are.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as empty, so a command that wrote nothing shows up in the
// caller as a mismatch and not as an exception.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Standard DES-ECB of data with a key in standard bit order, by the openssl command line.
Bytes OpenSslDes(const std::string& keyHex, const Bytes& data) {
  TempDir dir;
  WriteFile(dir.File("in"), data);
  // With -nopad the data must be a multiple of 8 bytes and the output has the same length. OpenSSL
  // 3 keeps single DES in its legacy provider, and naming one provider stops the default one from
  // loading by itself, so both are named.
  const bool ok = Run("openssl enc -des-ecb -K " + keyHex + " -nopad -provider legacy -provider default -in " +
                      dir.File("in") + " -out " + dir.File("out") + " 2>" + dir.File("err"));
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(ok) << "openssl failed: " << ToHex(ReadFile(dir.File("err")));
  return ReadFile(dir.File("out"));
}

// The password file TigerVNC's vncpasswd writes for text.
Bytes VncPasswdFile(const std::string& text) {
  TempDir dir;
  WriteFile(dir.File("in"), Bytes(text.begin(), text.end()));
  // Ends the password with a line end. The stream of the line before is already closed, so
  // appending puts it after the text.
  std::ofstream(dir.File("in"), std::ios::app) << '\n';
  EXPECT_TRUE(Run("tigervncpasswd -f <" + dir.File("in") + " >" + dir.File("out") + " 2>/dev/null"));
  return ReadFile(dir.File("out"));
}

// The password itself is the DES key, cut or zero-padded to 8 bytes, with the bits of each byte
// turned round for openssl. For "secret12" the first byte is 's', 0x73, which becomes 0xce.
std::string KeyHexForChallenge(const std::string& password) {
  Bytes key = Padded(password, 8);
  for (auto& b : key) b = Reverse(b);
  return ToHex(key);
}

Bytes Stored(const std::string& text) {
  Bytes b(StoredPasswordSize);
  EncryptStoredPassword(text.c_str(), b.data());
  return b;
}

// Takes the challenge by value because EncryptChallenge overwrites its buffer. The caller's copy
// stays as it was and can be given to openssl or used again.
Bytes Response(Bytes challenge, const std::string& password) {
  EncryptChallenge(challenge.data(), password.c_str());
  return challenge;
}

// Keeps the low 8 bits of each number drawn. The callers seed the generator with a constant, so a
// failing run can be repeated with the same bytes.
Bytes Challenge(std::mt19937& rng) {
  Bytes c(ChallengeSize);
  for (auto& b : c) b = static_cast<std::uint8_t>(rng());
  return c;
}

// What other VNC programs use for their password files, in standard DES bit order.
const char* const kStandardStoredKeyHex = "e84ad660c4721ae0";

// Covers both sides of the 8-character limit, the empty password and bytes above 0x7f, where a
// signed char could go wrong. "secret12" and "secret1234" share their first 8 characters, so they
// must count as one password.
const std::vector<std::string> kPasswords = {
    "secret12", "secret1234", "", "a", "abcdefg", "12345678", "123456789", "longer than eight characters",
    "\x7f\x80\xfe\xff!~ ", "\xc3\xa9t\xc3\xa9"};

// DesBlock takes no key: the last DesSetKey decides both key and direction, so each change of
// either needs a new DesSetKey first. The bits are turned round in the key alone; plain and cipher
// text stay in standard order.
TEST(DesBlock, StandardKnownAnswersWithBitReversedKey) {
  struct Case {
    const char* key;  // standard DES bit order
    const char* plain;
    const char* cipher;
  } const cases[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // "Now is t"
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
      {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
      {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Bytes key = FromHex(c.key);
    for (auto& b : key) b = Reverse(b);
    const Bytes plain = FromHex(c.plain);
    Bytes out(8);

    DesSetKey(key.data(), DesMode::Encrypt);
    DesBlock(plain.data(), out.data());
    EXPECT_EQ(ToHex(out), c.cipher);

    // Input and output are the same buffer here, which fails if DesBlock writes output before it
    // has read the whole block. The cipher text left in it is the input of the decryption below.
    Bytes inPlace = plain;
    DesBlock(inPlace.data(), inPlace.data());
    EXPECT_EQ(ToHex(inPlace), c.cipher);

    DesSetKey(key.data(), DesMode::Decrypt);
    DesBlock(inPlace.data(), inPlace.data());
    EXPECT_EQ(ToHex(inPlace), c.plain);

    // The top bit of each key byte stands where the parity bit does and must not matter.
    Bytes flipped = key;
    // In standard order this is the lowest bit: 0x13 is 0xc8 here, becomes 0x48, and reads 0x12 in
    // standard order.
    for (auto& b : flipped) b ^= 0x80;
    DesSetKey(flipped.data(), DesMode::Encrypt);
    DesBlock(plain.data(), out.data());
    EXPECT_EQ(ToHex(out), c.cipher);
  }
}

TEST(VncAuth, ChallengeResponseMatchesOpenSsl) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  std::mt19937 rng(104);
  for (const std::string& password : kPasswords) {
    // Shown as hex because some of the passwords hold bytes that do not print.
    SCOPED_TRACE(ToHex(Bytes(password.begin(), password.end())));
    const Bytes challenge = Challenge(rng);
    EXPECT_EQ(ToHex(Response(challenge, password)), ToHex(OpenSslDes(KeyHexForChallenge(password), challenge)));
  }
  // The key of a captured real session.
  EXPECT_EQ(KeyHexForChallenge("secret12"), "cea6c64ea62e8c4c");
}

// The roles are the reverse of the challenge: a fixed key enciphers the padded password as data.
// The top bit of a password byte therefore counts here, while in a challenge key it falls on the
// ignored parity bit.
TEST(VncAuth, StoredPasswordMatchesOpenSslWithStandardKey) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  for (const std::string& text : kPasswords) {
    SCOPED_TRACE(ToHex(Bytes(text.begin(), text.end())));
    const Bytes expected = OpenSslDes(kStandardStoredKeyHex, Padded(text, 8));
    EXPECT_EQ(ToHex(Stored(text)), ToHex(expected));

    Bytes form32(StoredPassword32Size);
    // The destination comes first here, but second in EncryptStoredPassword.
    EncryptStoredPassword32(form32.data(), text.c_str());
    EXPECT_EQ(ToHex(form32.data(), 8), ToHex(expected));
  }
}

TEST(VncAuth, StoredPasswordMatchesTigerVncPasswordFile) {
  if (!HaveTool("tigervncpasswd")) GTEST_SKIP() << "tigervncpasswd not installed";
  for (const std::string text : {"secret12", "secret1234", "abc", "", "12345678", "pass word!"}) {
    SCOPED_TRACE(text);
    const Bytes file = VncPasswdFile(text);
    // ASSERT, so that a short or empty file ends the test before DecryptStoredPassword is given
    // its bytes.
    ASSERT_EQ(file.size(), StoredPasswordSize);
    EXPECT_EQ(ToHex(Stored(text)), ToHex(file));
    // The decrypted text lives until the end of the statement, and std::string has copied it by
    // then. "secret1234" must come back as "secret12".
    EXPECT_EQ(std::string(DecryptStoredPassword(file.data()).get()), text.substr(0, 8));
  }
}

TEST(VncAuth, StoredPasswordEdgeCases) {
  struct Case {
    std::string text;
    std::string decrypted;
  } const cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"exactly8", "exactly8"},
      {"exactly8 and more", "exactly8"},
      {"exactly8 but different", "exactly8"},
  };
  const Bytes sameFirst8 = Stored("exactly8");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes stored = Stored(c.text);
    const auto plain = DecryptStoredPassword(stored.data());
    EXPECT_EQ(std::string(plain.get()), c.decrypted);
    // Nine bytes take in the terminator and the padding, which the string comparison above cannot
    // see: "abc" must be 61 62 63 and six zeros.
    EXPECT_EQ(ToHex(reinterpret_cast<const std::uint8_t*>(plain.get()), 9), ToHex(Padded(c.decrypted, 9)));
    if (c.decrypted == "exactly8") {
      EXPECT_EQ(stored, sameFirst8);
    }

    // Long passwords answer the challenge as their first 8 characters.
    const Bytes challenge(ChallengeSize, 0x5a);
    EXPECT_EQ(Response(challenge, c.text), Response(challenge, c.decrypted));
  }
  // The difference is in the eighth character, the last one that counts.
  EXPECT_NE(Stored("exactly8"), Stored("exactly9"));
}

TEST(VncAuth, DecryptThenEncryptGivesStoredBytesBack) {
  std::mt19937 rng(8);
  int checked = 0;
  for (int i = 0; i < 256; ++i) {
    Bytes stored(StoredPasswordSize);
    for (auto& b : stored) b = static_cast<std::uint8_t>(rng());
    const auto plain = DecryptStoredPassword(stored.data());
    // Enciphering again would put zeros after the cut, so such a block could not give its bytes
    // back. About 3 percent of random blocks contain a zero.
    if (std::strlen(plain.get()) != StoredPasswordSize) continue;  // a zero byte inside cuts the text
    EXPECT_EQ(ToHex(Stored(plain.get())), ToHex(stored));
    ++checked;
  }
  // Fails if nearly all rounds were skipped, which would otherwise pass without having compared
  // anything.
  EXPECT_GT(checked, 100);
}

// The first 8 bytes are enciphered and the other 24 stay plain text, padded with zeros. The
// lengths lie on both sides of 8 and 32; at 32 and 40 the form is full and holds no terminator.
TEST(VncAuth, Form32KeepsBytes8To31) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (std::size_t length : {0, 5, 8, 9, 20, 31, 32, 40}) {
    const std::string text = alphabet.substr(0, length);
    SCOPED_TRACE(text);
    const Bytes padded = Padded(text, StoredPassword32Size);
    // The 0xee filling shows that the padding is really written and not just left from an empty
    // buffer.
    Bytes form(StoredPassword32Size, 0xee);
    EncryptStoredPassword32(form.data(), text.c_str());
    EXPECT_EQ(ToHex(form.data(), 8), ToHex(Stored(text)));
    EXPECT_EQ(ToHex(form.data() + 8, 24), ToHex(padded.data() + 8, 24));

    const auto plain = DecryptStoredPassword32(form.data());
    // The 33rd byte is the terminator, which the decrypted text has beyond the 32 bytes of the
    // form.
    EXPECT_EQ(ToHex(reinterpret_cast<const std::uint8_t*>(plain.get()), 33), ToHex(Padded(text.substr(0, 32), 33)));
  }

  // Arbitrary bytes after the first block come back unchanged, whatever they are.
  Bytes raw(StoredPassword32Size);
  // Runs from 0xff down to 0xe0, so there is no zero among the bytes.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xff - i);
  const auto plain = DecryptStoredPassword32(raw.data());
  EXPECT_EQ(ToHex(reinterpret_cast<const std::uint8_t*>(plain.get()) + 8, 24), ToHex(raw.data() + 8, 24));
  EXPECT_EQ(plain[32], '\0');
}

// The key is one setting for the whole process. Restoring it in a destructor also works when the
// test is left early by an exception, so that later tests do not run with the other key.
class StoredKeyRestorer {
 public:
  ~StoredKeyRestorer() { SetStoredPasswordKey(DefaultStoredPasswordKey); }
};

TEST(VncAuth, StoredPasswordKeyIsOneSetting) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  StoredKeyRestorer restore;
  EXPECT_EQ(StoredPasswordKey(), DefaultStoredPasswordKey);

  const DesKey other = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  SetStoredPasswordKey(other);
  // DesKey is in the cipher's own order, so the bytes are turned round for openssl: 0x01 becomes
  // 0x80 and 0x23 becomes 0xc4.
  Bytes standardOrder(other.begin(), other.end());
  for (auto& b : standardOrder) b = Reverse(b);
  const Bytes expected = OpenSslDes(ToHex(standardOrder), Padded("secret12", 8));
  const Bytes stored = Stored("secret12");
  EXPECT_EQ(ToHex(stored), ToHex(expected));
  Bytes form32(StoredPassword32Size);
  EncryptStoredPassword32(form32.data(), "secret12");
  EXPECT_EQ(ToHex(form32.data(), 8), ToHex(expected));
  // Must come before the default key is set again, since decryption uses the same setting as
  // encryption.
  EXPECT_STREQ(DecryptStoredPassword(stored.data()).get(), "secret12");

  SetStoredPasswordKey(DefaultStoredPasswordKey);
  EXPECT_EQ(ToHex(Stored("secret12")), ToHex(OpenSslDes(kStandardStoredKeyHex, Padded("secret12", 8))));
}

// Makes the random source fail for one scope. The destructor switches it back, as the setting
// would otherwise reach the tests that follow.
class RandomFailure {
 public:
  RandomFailure() { win::SetRandomFailureForTesting(true); }
  ~RandomFailure() { win::SetRandomFailureForTesting(false); }
};

TEST(VncAuth, RandomBytesAreFreshEachTime) {
  Bytes a(ChallengeSize), b(ChallengeSize);
  ASSERT_TRUE(MakeChallenge(a.data()));
  ASSERT_TRUE(MakeChallenge(b.data()));
  EXPECT_NE(a, b);
  Bytes c(RandomBytes64Size), d(RandomBytes64Size);
  ASSERT_TRUE(MakeRandomBytes64(c.data()));
  ASSERT_TRUE(MakeRandomBytes64(d.data()));
  EXPECT_NE(c, d);
}

TEST(VncAuth, RandomSourceFailureIsReported) {
  RandomFailure failing;
  // Filled with 0xaa so that the zeros expected below can only come from the call.
  Bytes challenge(ChallengeSize, 0xaa);
  EXPECT_FALSE(MakeChallenge(challenge.data()));
  EXPECT_EQ(challenge, Bytes(ChallengeSize, 0));  // never a stale or half-made challenge
  Bytes block(RandomBytes64Size, 0xaa);
  EXPECT_FALSE(MakeRandomBytes64(block.data()));
  EXPECT_EQ(block, Bytes(RandomBytes64Size, 0));
}

// The expected values are made on one thread first. Then each thread keeps switching key and
// direction with a password of its own, so a key schedule shared between threads would give a
// wrong result in some round.
TEST(VncAuth, ThreadsUsingTheCipherAtOnceDoNotDisturbEachOther) {
  const std::vector<std::string> passwords = {"first pw", "second", "third!!!", ""};
  const Bytes challenge(ChallengeSize, 0x3c);
  std::vector<Bytes> responses;
  std::vector<Bytes> stored;
  for (const auto& p : passwords) {
    responses.push_back(Response(challenge, p));
    stored.push_back(Stored(p));
  }

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < passwords.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference and must outlive the threads, which the join below ensures.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (Response(challenge, passwords[t]) != responses[t]) ++mismatches;
        if (Stored(passwords[t]) != stored[t]) ++mismatches;
        if (passwords[t] != DecryptStoredPassword(stored[t].data()).get()) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace rfb
