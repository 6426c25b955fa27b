// Version rules, manifest checks with keys and signatures made by the openssl tool, and the checked
// start of an installer stand-in.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "gateway/internal/actualiza/instalador.h"
#include "gateway/internal/actualiza/manifiesto.h"
#include "gateway/internal/actualiza/version.h"
#include "tests/unit/gateway/actualiza/update_test_support.h"

namespace {

using namespace updatetest;
using namespace std::chrono_literals;

// Owns a fresh folder under /tmp for one test and deletes it with all its contents at the end.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/halvek-upd-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which in a destructor would end the
    // whole test run.
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

TEST(UpdateVersion, ValidTexts) {
  // The rows fix the accepted form: one to four parts split by single dots, each of one to six
  // ASCII digits. "123456.0.0.999999" passes and "1234567" fails; signs, spaces, empty parts and
  // digits of other scripts fail too.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"2.43", true},       {"1", true},         {"2.43.0.0", true}, {"123456.0.0.999999", true},
      {"", false},          {"2.43b", false},    {"1.2.3.4.5", false}, {"1234567", false},
      {".1", false},        {"1.", false},       {"1..2", false},    {"-1", false},
      {"+1", false},        {" 1", false},       {"1 ", false},      {"٣", false},
  };
  for (const auto& c : cases) EXPECT_EQ(actualiza::VersionValida(c.text), c.valid) << '"' << c.text << '"';
}

TEST(UpdateVersion, ComparesFourNumericParts) {
  // Missing parts count as 0, and parts compare as numbers, so "9.9" is below "10.0" and "000010"
  // above "9". A part that is not a plain number also counts as 0: "2.43b" equals "2.0" and "-1.5"
  // equals "0.5". A fifth part is ignored.
  const struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"2.43", "2.43.0.0", 0}, {"2.43", "2.43.0", 0}, {"2.43.1", "2.43.0", 1}, {"2.44", "2.43.9", 1},
      {"9.9", "10.0", -1},     {"2.43b", "2.0", 0},   {"-1.5", "0.5", 0},      {"1.2.3.4.9", "1.2.3.4", 0},
      {"", "0", 0},            {"000010", "9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(actualiza::Comparar(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, so one row covers both orders.
    EXPECT_EQ(actualiza::Comparar(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// dir_ must stay declared before the keys, since members are built in that order and each key
// writes its files there. Both keys also share the "message" and "signature" files in that folder,
// so signing has to happen one call at a time.
class UpdateManifest : public ::testing::Test {
 protected:
  TempDir dir_;
  SigningKey key_{dir_.Path(), "update"};
  SigningKey other_{dir_.Path(), "other"};
  const std::string sha_ = Sha256Hex("installer");
};

TEST_F(UpdateManifest, OwnChecksComeFirst) {
  ASSERT_TRUE(key_.Ok());
  std::string upper = sha_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The second valid row sits exactly on kMaxInstaller and the last row one above it, so the limit
  // itself is allowed. The row with every field wrong expects the version message, which fixes the
  // version as the first check.
  const struct {
    actualiza::Manifiesto m;
    const char* error;  // empty: valid
  } cases[] = {
      {{"2.44", sha_, 9, ""}, ""},
      {{"2.44", sha_, actualiza::kMaxInstaller, ""}, ""},
      {{"2.43b", sha_, 9, ""}, "versión no válida: \"2.43b\""},
      {{"", "", 0, ""}, "versión no válida: \"\""},
      {{"2.44", upper, 9, ""}, "sha256 no válido"},
      {{"2.44", sha_.substr(2), 9, ""}, "sha256 no válido"},
      {{"2.44", sha_ + "00", 9, ""}, "sha256 no válido"},
      {{"2.44", "zz" + sha_.substr(2), 9, ""}, "sha256 no válido"},
      {{"2.44", sha_, 0, ""}, "tamaño no válido"},
      {{"2.44", sha_, -1, ""}, "tamaño no válido"},
      {{"2.44", sha_, actualiza::kMaxInstaller + 1, ""}, "tamaño no válido"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.m.Validar().Message(), c.error) << c.m.version << " " << c.m.sha << " " << c.m.size;
    // A signature never makes an invalid manifest acceptable.
    actualiza::Manifiesto signedOne = c.m;
    signedOne.sig = key_.Sign(signedOne.Mensaje());
    // The same message as without a signature shows that the field checks run before the signature
    // check; for the valid rows the empty message means the signature was accepted.
    EXPECT_EQ(signedOne.Verificar(key_.Public()).Message(), c.error);
  }
}

TEST_F(UpdateManifest, SignedText) {
  const actualiza::Manifiesto m{"2.44.1", sha_, 1234, ""};
  // The exact bytes that get signed: tag, version, hash and decimal size, with newlines between
  // them and none at the end. Any change here invalidates signatures made over the old form.
  EXPECT_EQ(m.Mensaje(), "QVUPD1\n2.44.1\n" + sha_ + "\n1234");
}

TEST_F(UpdateManifest, Signature) {
  ASSERT_TRUE(key_.Ok() && other_.Ok());
  const std::string bad = "la firma del paquete no es válida";
  const actualiza::Manifiesto good = key_.Signed("2.44", sha_, 9);
  EXPECT_FALSE(good.Verificar(key_.Public())) << good.Verificar(key_.Public()).Message();

  // Each call starts from a copy of the good manifest, so the one change made to it is the only
  // possible cause of the refusal.
  auto with = [&](auto change) {
    actualiza::Manifiesto m = good;
    change(m);
    return m.Verificar(key_.Public()).Message();
  };
  EXPECT_EQ(other_.Signed("2.44", sha_, 9).Verificar(key_.Public()).Message(), bad);  // wrong key
  // The text is rebuilt from the numeric size, which gives "9", so a signature over "09" cannot
  // match.
  EXPECT_EQ(with([&](auto& m) { m.sig = key_.Sign("QVUPD1\n2.44\n" + sha_ + "\n09"); }), bad);  // size spelled otherwise
  EXPECT_EQ(with([&](auto& m) { m.sig = key_.Sign("QVUPD1\n2.44\n" + sha_ + "\n9\n"); }), bad);
  EXPECT_EQ(with([&](auto& m) { m.sig = key_.Sign("2.44\n" + sha_ + "\n9"); }), bad);
  // From here the old signature stays while one field takes another well-formed value, so the
  // field checks pass and the signature has to catch it.
  EXPECT_EQ(with([](auto& m) { m.size = 10; }), bad);
  EXPECT_EQ(with([](auto& m) { m.version = "2.45"; }), bad);
  EXPECT_EQ(with([&](auto& m) { m.sha = Sha256Hex("other"); }), bad);
  EXPECT_EQ(with([](auto& m) { m.sig.clear(); }), bad);
  EXPECT_EQ(with([](auto& m) { m.sig = m.sig.substr(0, m.sig.size() - 4); }), bad);  // 61 bytes
  EXPECT_EQ(with([](auto& m) { m.sig = "not base64!"; }), bad);
  // A public key one byte short of Ed25519's 32 is refused with the same message as a bad
  // signature.
  EXPECT_EQ(good.Verificar(std::span(key_.Public()).first(31)).Message(), bad);
  EXPECT_EQ(good.Verificar(other_.Public()).Message(), bad);
}

// The stand-in's record, waited for in bounded real time (the start does not wait for it).
std::string WaitForRecord(const fs::path& record) {
  // Waits up to 200 x 25 ms, about 5 s, for the file to appear.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(25ms);
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text = ReadFile(record);
    // The shell creates the file on redirection before printf fills it, so existence is not
    // enough; a final newline marks a written record.
    if (!text.empty() && text.back() == '\n') break;
    std::this_thread::sleep_for(25ms);
  }
  return text;
}

class UpdateInstallerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Does not fail when the folder already exists, which lets a test call SetUp again to restore
    // the starting state.
    fs::create_directory(folder_);
    ::chmod(folder_.c_str(), 0700);
    script_ = StandInInstaller(record_);
    WriteFile(installer_, script_);
    ::chmod(installer_.c_str(), 0700);
  }
  TempDir dir_;
  const fs::path folder_ = dir_.Path() / "actualizacion";
  const fs::path installer_ = folder_ / "Orvane_Setup-2.44.exe";
  const fs::path record_ = dir_.Path() / "record";
  std::string script_;
};

TEST_F(UpdateInstallerStart, StartsTheVerifiedFileWithItsArguments) {
  // "two words" must arrive as one argument: split at the space, it would take two lines in the
  // record.
  const std::vector<std::string> args = {"/VERYSILENT", "/LOG=" + installer_.string() + ".log", "two words"};
  ASSERT_FALSE(actualiza::IniciarInstalador(installer_, Sha256Hex(script_), args));
  // The first line is the script's working folder, so this also checks that the installer starts
  // in its own folder.
  EXPECT_EQ(WaitForRecord(record_),
            folder_.string() + "\n/VERYSILENT\n/LOG=" + installer_.string() + ".log\ntwo words\n");
}

TEST_F(UpdateInstallerStart, NeverRunsAChangedFileOrFromAnOpenFolder) {
  // Taken once from the unchanged script and used for every row, as the hash a verified download
  // would have.
  const std::string sha = Sha256Hex(script_);
  // Same bytes and mode as the real file, so the link row can only be refused for being a link,
  // not for its content.
  const fs::path elsewhere = dir_.Path() / "other.exe";
  WriteFile(elsewhere, script_);
  ::chmod(elsewhere.c_str(), 0700);
  const struct {
    const char* name;
    std::function<void()> change;
    const char* error;
  } cases[] = {
      {"swapped", [&] { WriteFile(installer_, script_ + "echo swapped\n"); }, "cambió"},
      {"truncated", [&] { WriteFile(installer_, ""); }, "cambió"},
      {"group-writable folder", [&] { ::chmod(folder_.c_str(), 0770); }, "no es privada"},
      {"readable folder", [&] { ::chmod(folder_.c_str(), 0755); }, "no es privada"},
      {"link", [&] { fs::remove(installer_); fs::create_symlink(elsewhere, installer_); }, "open"},
      {"missing", [&] { fs::remove(installer_); }, "open"},
  };
  for (const auto& c : cases) {
    // Rewrites the script and the folder's mode, so no row inherits the change made by the one
    // before.
    SetUp();
    c.change();
    const wire::Error e = actualiza::IniciarInstalador(installer_, sha, {"/SP-"});
    EXPECT_NE(e.Message().find(c.error), std::string::npos) << c.name << ": " << e.Message();
    EXPECT_FALSE(fs::exists(record_)) << c.name;
    fs::remove(record_);
    std::error_code ec;
    // Needed before the next SetUp: after the link row, writing to installer_ would follow the
    // link and write elsewhere instead. Removing it deletes the link, not its target.
    fs::remove(installer_, ec);
    ::chmod(folder_.c_str(), 0700);
  }
}

TEST_F(UpdateInstallerStart, FolderThatIsALinkIsRefused) {
  // The folder behind the link is private and the file and hash are right, so the link itself is
  // the only reason left to refuse.
  const fs::path link = dir_.Path() / "link";
  fs::create_directory_symlink(folder_, link);
  const wire::Error e = actualiza::IniciarInstalador(link / installer_.filename(), Sha256Hex(script_), {});
  EXPECT_NE(e.Message().find("no es privada"), std::string::npos) << e.Message();
}

}  // namespace
