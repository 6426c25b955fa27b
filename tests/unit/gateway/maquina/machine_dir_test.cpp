// Preparing the machine identity folder on a temporary root: which earlier identity is kept, who is
// trusted, the rights given, and that only a writer creates or repairs it.
#include "gateway/internal/maquina/machine_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <vector>

#include "gateway/internal/maquina/maquina.h"
#include "tests/unit/gateway/maquina/maquina_test_support.h"
#include "win/sys/RegKey.h"
#include "win/sys/Services.h"

namespace maquina {
namespace {

using namespace maquinatest;

// Runs the preparation of the machine folder against a temporary root, so keys, owners, rights and
// the service entry are real files that a test can plant and break. Each test plants earlier
// gateway folders or damages the machine folder, calls Ensure with or without the right to write,
// then compares the returned path, the files and the logged lines. An empty path means the folder
// was refused. The test process itself is root, so whatever another account would see is run in a
// forked child that reports back only through its exit code.
constexpr uid_t kNobody = 65534;

class MachineDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test sees the
    // empty places and dir left behind. Root is needed because the tests hand files to another
    // account and expect root to own the result.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the machine folder belongs to root";
    places = {root.path() / "sys", root.path() / "home", root.path() / "me"};
    dir = machineDataDir();
  }

  // Log lines pile up in the fixture across calls, so a test that checks a later call clears them
  // first. mayWrite is passed by hand, which lets a root process play the part of a caller that
  // may only read.
  std::string Ensure(bool mayWrite) {
    return ensureMachineID([this](std::string_view line) { lines.emplace_back(line); }, mayWrite, places);
  }

  // A gateway data folder under home with a device key used `days` ago.
  std::string Origin(const fs::path& home, const std::string& key, int days) {
    const fs::path data = GatewayDataDir(home);
    WriteText(data / "device.key", key);
    // The age is set after the write, because writing the file would make it look freshly used
    // again.
    SetAgeDays(data / "device.key", days);
    return data.string();
  }

  // Compares whole lines, so a message that gains or loses a single character counts as not
  // logged.
  bool Logged(const std::string& line) const {
    for (const std::string& l : lines) {
      if (l == line) return true;
    }
    return false;
  }

  TempRoot root;
  MachinePlaces places;
  std::string dir;
  std::vector<std::string> lines;
};

TEST_F(MachineDir, LivesInTheRootsProgramData) {
  EXPECT_EQ(dir, (root.path() / "ProgramData" / "Orvane" / "Gate").string());
  // Asking for the path must not create anything, not even the first folder on the way.
  EXPECT_FALSE(fs::exists(root.path() / "ProgramData"));
}

// The user key is nine days fresher, so only the rank of a recently used system key can explain
// the result. Ten days counts as recent here, while the next test shows that forty does not.
TEST_F(MachineDir, RecentSystemKeyBeatsANewerUserKey) {
  const std::string sys = Origin(places.systemHome, Key('5'), 10);
  Origin(places.usersRoot / "ana", Key('a'), 1);
  ASSERT_EQ(Ensure(true), dir);
  EXPECT_EQ(ReadText(dir + "/device.key"), Key('5'));
  EXPECT_TRUE(Logged("ID del equipo: se conserva el de " + sys));
  // The record ends in the time of the copy, which varies, so rfind with position 0 checks just
  // the beginning.
  EXPECT_EQ(ReadText(dir + "/origen.txt").rfind("copiado de " + sys + " el ", 0), 0u);

  // Root owns everything; every account may read, none but root may change.
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_EQ(ModeOf(fs::path(dir).parent_path()), 0755u);
  // Migrar alone leaves its files at 0600, as its own tests show. The machine folder has to end at
  // 0644, or other accounts could not read the keys.
  for (const char* name : {"device.key", "identity.key", "origen.txt"}) {
    EXPECT_EQ(ModeOf(dir + "/" + name), 0644u) << name;
    EXPECT_EQ(OwnerOf(dir + "/" + name), 0) << name;
  }
  EXPECT_FALSE(fs::exists(dir + "/device.key.tmp"));
}

// At forty days and with no service, the system key loses its precedence and last use decides: bea
// at 1 day beats the current home at 5, ana at 20 and the system at 40.
TEST_F(MachineDir, OldSystemKeyWithoutServiceLosesToTheNewestUserKey) {
  Origin(places.systemHome, Key('5'), 40);
  Origin(places.usersRoot / "ana", Key('a'), 20);
  const std::string bea = Origin(places.usersRoot / "bea", Key('b'), 1);
  Origin(places.currentHome, Key('c'), 5);
  ASSERT_EQ(Ensure(true), dir);
  EXPECT_EQ(ReadText(dir + "/device.key"), Key('b'));
  EXPECT_TRUE(Logged("ID del equipo: se conserva el de " + bea));
}

TEST_F(MachineDir, AnInstalledServiceKeepsTheOldSystemKey) {
  const std::string sys = Origin(places.systemHome, Key('5'), 40);
  Origin(places.usersRoot / "ana", Key('a'), 1);
  // Checked before and after the registration, so the later true can come only from the entry
  // created here.
  EXPECT_FALSE(serviceInstalled());
  win::ServiceConfig config;
  config.name = "Orvane";
  config.displayName = "Orvane Remote Control";
  config.commandLine = "\"/opt/halvek/Orvane\" -service";
  ASSERT_EQ(win::OpenServiceManager(true)->Create(config), 0u);  // the manager of this root
  EXPECT_TRUE(serviceInstalled());
  // The list holds candidates, not verified keys: the current home is in it although nothing was
  // planted there. Whether a key is usable is settled later, when one is chosen.
  const std::vector<Origen> origins = machineKeySources(places, std::chrono::system_clock::now());
  ASSERT_EQ(origins.size(), 3u);
  EXPECT_EQ(origins[0].Dir, sys);
  // Zero is the best priority. The installed service gives it to the system key despite its forty
  // days, so ana's key from yesterday loses.
  EXPECT_EQ(origins[0].Prioridad, 0);
  EXPECT_EQ(origins[1].Dir, GatewayDataDir(places.usersRoot / "ana").string());
  EXPECT_EQ(origins[2].Dir, GatewayDataDir(places.currentHome).string());
  ASSERT_EQ(Ensure(true), dir);
  EXPECT_EQ(ReadText(dir + "/device.key"), Key('5'));
}

TEST_F(MachineDir, WithoutOriginsANewIDIsMadeOnceAndThenOnlyRead) {
  ASSERT_EQ(Ensure(true), dir);
  EXPECT_TRUE(Logged("ID del equipo: generado (no había ninguno)"));
  EXPECT_TRUE(std::regex_match(ReadText(dir + "/origen.txt"),
                               std::regex("ID nuevo generado el \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\r\n")));
  const std::string key = ReadText(dir + "/device.key");
  // Cleared so that the final check proves both later calls logged nothing at all.
  lines.clear();
  Origin(places.systemHome, Key('5'), 0);  // a better origin appearing later changes nothing
  EXPECT_EQ(Ensure(true), dir);
  EXPECT_EQ(Ensure(false), dir);
  EXPECT_EQ(ReadText(dir + "/device.key"), key);
  EXPECT_TRUE(lines.empty());
}

// The planted key is well formed, so its owner is the only reason to reject it. The identity
// beside it still belongs to root, yet it must not survive the rebuild either.
TEST_F(MachineDir, AKeyOfAnotherOwnerIsIgnoredAndRebuiltOnlyByAWriter) {
  const std::string untrusted = "ID del equipo: la carpeta de identidad del equipo no pertenece a SYSTEM ni a "
                                "Administradores (" + dir + ")";
  WriteText(dir + "/device.key", Key('9'));
  WriteText(dir + "/identity.key", Key('8'));
  ASSERT_EQ(::chown((dir + "/device.key").c_str(), kNobody, kNobody), 0);

  // Without the right to write, the caller gets no folder and the foreign key stays exactly as it
  // was.
  EXPECT_EQ(Ensure(false), "");
  EXPECT_TRUE(Logged(untrusted));
  EXPECT_EQ(ReadText(dir + "/device.key"), Key('9'));

  // The same warning is expected again from the writer, so the earlier lines must not be there to
  // satisfy the check.
  lines.clear();
  const std::string sys = Origin(places.systemHome, Key('5'), 0);
  EXPECT_EQ(Ensure(true), dir);
  EXPECT_TRUE(Logged(untrusted));
  EXPECT_TRUE(Logged("ID del equipo: se conserva el de " + sys));
  EXPECT_EQ(ReadText(dir + "/device.key"), Key('5'));
  EXPECT_NE(ReadText(dir + "/identity.key"), Key('8'));  // the planted identity went with its key
  EXPECT_EQ(OwnerOf(dir + "/device.key"), 0);
}

TEST_F(MachineDir, SecuringLeavesLinksAndWhatTheyPointAtAlone) {
  WriteText(root.path() / "outside", "secret");
  // Mode 0600 and a foreign owner both differ from what securing applies, so following the link
  // would show up as 0644 or as root ownership.
  fs::permissions(root.path() / "outside", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(::chown((root.path() / "outside").c_str(), kNobody, kNobody), 0);
  fs::create_directories(dir + "/sub");
  WriteText(dir + "/sub/f", "x");
  ASSERT_EQ(::chown((dir + "/sub/f").c_str(), kNobody, kNobody), 0);
  fs::create_symlink(root.path() / "outside", dir + "/link");

  // The result is an error value, so false means success. The foreign file in the subfolder is
  // corrected while the link is passed over, which shows that the walk goes down into real folders
  // only.
  ASSERT_FALSE(secureMachineDir(dir));
  EXPECT_EQ(ModeOf(root.path() / "outside"), 0600u);
  EXPECT_EQ(OwnerOf(root.path() / "outside"), static_cast<long>(kNobody));
  EXPECT_EQ(ModeOf(dir + "/sub"), 0755u);
  EXPECT_EQ(ModeOf(dir + "/sub/f"), 0644u);
  EXPECT_EQ(OwnerOf(dir + "/sub/f"), 0);
  EXPECT_TRUE(trustedOwner(dir));
  // A path that does not exist has no owner to trust, so it counts as untrusted.
  EXPECT_FALSE(trustedOwner(dir + "/link-missing"));
}

// Runs body in a child process as the account nobody; the child's exit code is body's result.
int RunAsNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Code 100 marks a failed switch and stays apart from the small numbers the bodies return.
    // Leaving through _exit keeps the child from running the exit handlers and flushing output
    // buffers inherited from the parent.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  // A failed fork, a failed wait or a child killed by a signal gives -1, which no exit code can
  // equal, so a crash never passes for a result.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(MachineDir, AnotherAccountNeverCreatesTheFolderButUsesRoots) {
  // Give nobody every right it would need to create the folder itself.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                   fs::perms::group_read | fs::perms::others_read);
  fs::create_directories(root.path() / "ProgramData");
  // With ProgramData open to everyone, the file system would allow the creation. If the folder
  // still does not appear, the refusal comes from the code under test.
  fs::permissions(root.path() / "ProgramData", fs::perms::all);
  Origin(places.systemHome, Key('5'), 0);

  // A failed EXPECT in the child would be recorded only in the child's memory, so each check
  // returns its own number and the parent compares it with 0. The log lines go to a local vector
  // for the same reason.
  const auto child = [this]() -> int {
    if (IsSystemAccount()) return 1;
    std::vector<std::string> seen;
    const std::string got =
        ensureMachineID([&seen](std::string_view l) { seen.emplace_back(l); }, IsSystemAccount(), places);
    if (!got.empty()) return 2;
    // Looks at the parent of dir, so even a half-made path counts as a failure.
    if (fs::exists(fs::path(dir).parent_path())) return 3;
    return 0;
  };
  EXPECT_EQ(RunAsNobody(child), 0);
  EXPECT_FALSE(fs::exists(fs::path(dir).parent_path()));

  ASSERT_EQ(Ensure(true), dir);
  const std::string key = Key('5');
  // Passes the same mayWrite value as the first child. What has changed is that root has now made
  // the folder, so its path is returned and the key can be read.
  const auto reader = [this, &key]() -> int {
    const std::string got = ensureMachineID([](std::string_view) {}, IsSystemAccount(), places);
    if (got != dir) return 4;
    return ReadText(got + "/device.key") == key ? 0 : 5;
  };
  EXPECT_EQ(RunAsNobody(reader), 0);
}

// A valid device key whose identity is missing, invalid or private to root: an account without
// write rights refuses the folder, root repairs the identity and the rights and keeps the machine's ID,
// and then every account reads both keys.
TEST_F(MachineDir, AValidKeyWithABrokenIdentityIsRepairedByRoot) {
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                   fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(Ensure(true), dir);
  const std::string key = ReadText(dir + "/device.key");
  const std::string identity = dir + "/identity.key";
  const std::string good = ReadText(identity);
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    bool kept;  // the identity itself is valid and stays
  } cases[] = {
      {"missing", [&] { fs::remove(identity); }, false},
      {"invalid", [&] { WriteText(identity, "not a seed"); }, false},
      {"private to root, as a gateway writes its own", [&] { ::chmod(identity.c_str(), 0600); }, true},
      {"another account's", [&] { ASSERT_EQ(::chown(identity.c_str(), kNobody, kNobody), 0); }, true},
  };
  // The cases share one folder, and each starts from what the previous repair left behind, so a
  // repair that fails also upsets the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read again in every case, because the first two replace the identity and the one from the
    // start is then no longer the one to keep.
    const std::string before = ReadText(identity);
    c.breakIt();
    lines.clear();
    // This call runs as root, which could open a 0600 file or one of another owner. Refusing those
    // two cases therefore has to come from looking at mode and owner, not from a failed read.
    EXPECT_EQ(Ensure(false), "");
    EXPECT_TRUE(Logged("ID del equipo: la identidad del equipo falta o no se puede leer (" + dir + ")"));
    lines.clear();
    ASSERT_EQ(Ensure(true), dir);
    // A new identity is announced exactly when the old one was missing or invalid. Wrong rights or
    // a wrong owner are corrected without touching the content.
    EXPECT_EQ(Logged("ID del equipo: se generó una identidad nueva (faltaba o no era válida)"), !c.kept);
    EXPECT_EQ(ReadText(dir + "/device.key"), key);
    EXPECT_TRUE(identidadValida(ReadText(identity)));
    if (c.kept) {
      EXPECT_EQ(ReadText(identity), before);
    }
    EXPECT_EQ(ModeOf(identity), 0644u);
    EXPECT_EQ(OwnerOf(identity), 0);
    // The very call that refused the folder above must accept it after the repair.
    EXPECT_EQ(Ensure(false), dir);
    const auto reader = [this, &key, &identity]() -> int {
      if (ensureMachineID([](std::string_view) {}, IsSystemAccount(), places) != dir) return 2;
      if (ReadText(dir + "/device.key") != key) return 3;
      return identidadValida(ReadText(identity)) ? 0 : 4;
    };
    EXPECT_EQ(RunAsNobody(reader), 0);
  }
  EXPECT_NE(good, "");
}

TEST_F(MachineDir, AFolderAnotherAccountMadeIsRefusedToItAndRepairedByRoot) {
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                   fs::perms::group_read | fs::perms::others_read);
  fs::create_directories(root.path() / "ProgramData");
  fs::permissions(root.path() / "ProgramData", fs::perms::all);

  // An install run without root's rights makes the folder but cannot give it to root.
  const auto installer = [this]() -> int {
    std::vector<std::string> seen;
    // mayWrite is true although the account is not root, so the folder gets made and the attempt
    // then stops at the chown.
    const std::string got = ensureMachineID([&seen](std::string_view l) { seen.emplace_back(l); }, true, places);
    if (!got.empty()) return 1;
    if (seen.empty() || seen[0].rfind("ID del equipo: permisos de " + dir + ": chown ", 0) != 0) return 2;
    // Code 3 would mean that a key was written before the folder was secured. The rights must come
    // first, so that no key lands in a folder another account owns.
    return fs::exists(dir + "/device.key") ? 3 : 0;
  };
  EXPECT_EQ(RunAsNobody(installer), 0);
  // The child's folder stays behind under the other account, which is the state root has to take
  // over next.
  EXPECT_EQ(OwnerOf(dir), static_cast<long>(kNobody));

  ASSERT_EQ(Ensure(true), dir);
  EXPECT_EQ(OwnerOf(dir), 0);
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_TRUE(Logged("ID del equipo: generado (no había ninguno)"));
}

}  // namespace
}  // namespace maquina
