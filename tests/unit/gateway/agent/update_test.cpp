// The update road against the central-server double on loopback: manifests signed at test time with
// the openssl tool, the installer's bytes served after the "update" answer, the attempt record on an
// injected wall clock, the wait for sessions on the layer's fake clock, and the entry's installer start
// with a stand-in that records its arguments, elevated through a recording pkexec on PATH.
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "gateway/cmd/strovin/AgentRunner.h"
#include "gateway/cmd/strovin/Logger.h"
#include "gateway/cmd/strovin/Updates.h"
#include "gateway/internal/actualiza/instalador.h"
#include "gateway/internal/agent/update.h"
#include "gateway/internal/wire/msg.h"
#include "tests/unit/gateway/actualiza/update_test_support.h"
#include "tests/unit/gateway/agent/agent_test_support.h"
#include "win/sys/RegKey.h"
#include "win/ui/MessageBox.h"

namespace {

using namespace agenttest;
using updatetest::ReadFile;
using updatetest::Sha256Hex;
using updatetest::WriteFile;

struct Applied {
  std::string path, version, sha;
};

int Mode(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A pkexec first on PATH for the fixture's life: it records its arguments, one a line, and runs them
// as given, as the real one does once the user is authorised.
class RecordingPkexec {
 public:
  RecordingPkexec() {
    char tmpl[] = "/tmp/halvek-pkexec-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    WriteFile(dir_ / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "argv").string() + "'\nexec \"$@\"\n");
    fs::permissions(dir_ / "pkexec", fs::perms(0755));
    const char* path = std::getenv("PATH");
    saved_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir_.string() + ":" + saved_).c_str(), 1);
  }
  ~RecordingPkexec() {
    ::setenv("PATH", saved_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool Called() const { return fs::exists(dir_ / "argv"); }
  std::string Argv() const { return ReadFile(dir_ / "argv"); }
  void Clear() const { fs::remove(dir_ / "argv"); }

 private:
  fs::path dir_;
  std::string saved_;
};

class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(central_.Ok());
    ASSERT_TRUE(key_.Ok() && other_.Ok());
    installer_ = updatetest::StandInInstaller(record_);
  }

  // The entry's start as the system account, or only the call recorded (a declined box).
  enum class Start { RecordOnly, Real, SwapFirst };

  agent::Config Base() {
    agent::Config c = DoubleConfig(central_, root_.Path(), "StrovinUpdateTest", log_.Func());
    c.UpdateKey = key_.Public();
    c.UpdateDir = dir_.string();
    c.InstalledVersion = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return installed_;
    };
    c.ApplyUpdate = [this](const std::string& path, const std::string& version, const std::string& sha) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        applied_.push_back({path, version, sha});
      }
      if (start_ == Start::SwapFirst) WriteFile(path, installer_ + "echo swapped\n");
      if (start_ != Start::RecordOnly) strovin::ApplyUpdate(path, version, sha, true, &entryLog_);
    };
    c.UpdateNow = [this] { return wallBase_ + std::chrono::milliseconds(wallOffsetMs_.load()); };
    return c;
  }

  void StartWith(agent::Config c, agent::Services s = {}) {
    agent_ = StartAgent(std::move(c), std::move(s));
    ASSERT_TRUE(agent_);
    const auto welcome = central_.WaitFor("\"t\":\"welcome\"");
    ASSERT_TRUE(welcome);
    id_ = nlohmann::json::parse(SplitRecv(*welcome).second).value("id", "");
  }

  // The double answers "update" with this manifest and then these bytes.
  void Serve(const actualiza::Manifiesto& m, const std::string& bytes) {
    WriteFile(served_, bytes);
    wire::Msg answer;
    answer.T = "update";
    answer.Ver = m.version;
    answer.Sha = m.sha;
    answer.Size = m.size;
    answer.Sig = m.sig;
    ASSERT_TRUE(central_.Command("update " + served_.string() + " " + wire::EncodeMsg(answer)));
    ASSERT_TRUE(central_.WaitFor("cmd ok"));
  }
  void ServeGood(const std::string& version) {
    Serve(key_.Signed(version, Sha256Hex(installer_), static_cast<std::int64_t>(installer_.size())), installer_);
  }

  // The update task on this thread.
  void RunUpdate(const std::string& offered) {
    std::string installed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      installed = installed_;
    }
    agent::runUpdate(**agent_, (*agent_)->stopToken(), offered, installed);
  }

  std::vector<Applied> AppliedCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return applied_;
  }

  // The stand-in's record once it is complete; empty when it did not come within the bound.
  std::string WaitForRecord() {
    for (int i = 0; i < 400; ++i) {
      const std::string text = ReadFile(record_);
      if (!text.empty() && text.back() == '\n') return text;
      std::this_thread::sleep_for(25ms);
    }
    return {};
  }

  std::vector<std::string> FolderNames() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  RecordingPkexec pkexec_;  // first: PATH is restored only after every thread of the test ended
  TempRoot root_;
  win::FakeClock clock_{1'000'000};
  win::ScopedClock scoped_{clock_};
  CentralDouble central_;
  LogSink log_;
  strovin::Logger entryLog_{false, false};
  updatetest::SigningKey key_{root_.Path(), "update"};
  updatetest::SigningKey other_{root_.Path(), "other"};
  const fs::path dir_ = root_.Path() / "data" / "actualizacion";
  const fs::path served_ = root_.Path() / "served.bin";
  const fs::path record_ = root_.Path() / "record";
  std::string installer_;
  std::mutex mu_;
  std::string installed_ = "2.43";
  std::vector<Applied> applied_;
  std::atomic<Start> start_{Start::Real};
  const std::chrono::system_clock::time_point wallBase_ = std::chrono::system_clock::now();
  std::atomic<std::int64_t> wallOffsetMs_{0};
  std::unique_ptr<RunningAgent> agent_;
  std::string id_;
};

TEST_F(UpdateRoad, OfferedOverTheControlSessionInstallsSilently) {
  agent::Services s;
  s.checkUpdate = [](agent::Agent& a, const std::string& offered) { agent::considerUpdate(a, offered); };
  StartWith(Base(), s);
  ServeGood("2.44");
  ASSERT_TRUE(central_.Command("send " + id_ + " {\"t\":\"upd\",\"upd\":\"2.44\"}"));
  ASSERT_TRUE(log_.WaitFor("actualización 2.44 verificada; ejecutando el instalador"));
  EXPECT_TRUE(log_.WaitFor("actualización disponible: Orvane 2.44 (instalada 2.43)", 1, 0ms));

  const fs::path installer = dir_ / "Orvane_Setup-2.44.exe";
  EXPECT_EQ(WaitForRecord(), dir_.string() + "\n/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/SP-\n/LOG=" +
                                 installer.string() + ".log\n");
  ASSERT_EQ(AppliedCalls().size(), 1u);
  EXPECT_EQ(AppliedCalls()[0].path, installer.string());
  EXPECT_EQ(AppliedCalls()[0].version, "2.44");
  EXPECT_EQ(ReadFile(installer), installer_);
  EXPECT_EQ(Mode(installer), 0700);
  EXPECT_EQ(Mode(dir_), 0700);
  EXPECT_EQ(Mode(dir_ / "intento.json"), 0600);
  const auto record = nlohmann::json::parse(ReadFile(dir_ / "intento.json"));
  EXPECT_EQ(record.at("version"), "2.44");
  std::chrono::system_clock::time_point when;
  ASSERT_TRUE(agent::ParseRFC3339(record.at("cuando").get<std::string>(), when)) << record.dump();
  EXPECT_LT(std::chrono::abs(when - wallBase_), 1s);
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"Orvane_Setup-2.44.exe", "intento.json"}));
  EXPECT_EQ(entryLog_.Collected(), "");
}

// The program's agent hands every offered version to the update road with the entry's callbacks.
TEST_F(UpdateRoad, TheProgramsAgentFollowsOffers) {
  strovin::Logger programLog(false, false);
  strovin::AgentConfig cfg;
  cfg.server = central_.Address();
  cfg.fingerprint = central_.Pin();
  cfg.keyFile = (root_.Path() / "device.key").string();
  cfg.logger = &programLog;
  cfg.disableP2P = cfg.disableUPnP = true;
  cfg.updateKey = key_.Public();
  cfg.updateDir = dir_.string();
  const agent::Config base = Base();
  cfg.installedVersion = base.InstalledVersion;
  cfg.applyUpdate = base.ApplyUpdate;
  auto created = strovin::NewAgent(cfg);
  ASSERT_TRUE(created) << created.error().Message();
  std::shared_ptr<strovin::AgentRunner> runner = std::move(*created);
  auto ran = std::async(std::launch::async, [runner] { return runner->Run(); });
  const auto welcome = central_.WaitFor("\"t\":\"welcome\"");
  ASSERT_TRUE(welcome);
  const std::string id = nlohmann::json::parse(SplitRecv(*welcome).second).value("id", "");
  ServeGood("2.44");
  ASSERT_TRUE(central_.Command("send " + id + " {\"t\":\"upd\",\"upd\":\"2.44\"}"));
  EXPECT_FALSE(WaitForRecord().empty());
  runner->Stop();
  ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(ran.get());
  ASSERT_EQ(AppliedCalls().size(), 1u);
  EXPECT_EQ(AppliedCalls()[0].path, (dir_ / "Orvane_Setup-2.44.exe").string());
  EXPECT_NE(programLog.Collected().find("actualización 2.44 verificada; ejecutando el instalador"), std::string::npos);
}

TEST_F(UpdateRoad, RefusedDownloadsLeaveNoInstallerAndNoAttempt) {
  StartWith(Base());
  const std::string sha = Sha256Hex(installer_);
  const auto size = static_cast<std::int64_t>(installer_.size());
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    const char* name;
    actualiza::Manifiesto m;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"wrong key", other_.Signed("2.44", sha, size), installer_, "la firma del paquete no es válida"},
      {"one byte short", key_.Signed("2.44", sha, size), installer_.substr(1), "descarga incompleta o alterada"},
      {"size of more bytes", key_.Signed("2.44", Sha256Hex(installer_ + "x"), size + 1), installer_,
       "descarga incompleta o alterada"},
      {"wrong hash", key_.Signed("2.44", Sha256Hex("another installer"), size), installer_,
       "descarga incompleta o alterada"},
      {"too large", key_.Signed("2.44", sha, actualiza::kMaxInstaller + 1), installer_, "tamaño no válido"},
      {"upper-case sha", key_.Signed("2.44", upper, size), installer_, "sha256 no válido"},
      {"not newer", key_.Signed("2.43.0", sha, size), installer_,
       "el paquete (2.43.0) no es más nuevo que lo instalado (2.43)"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    Serve(c.m, c.bytes);
    RunUpdate("2.44");
    EXPECT_TRUE(log_.WaitFor("actualización: " + c.error, 1, 0ms)) << c.name;
    EXPECT_EQ(log_.Count("actualización: "), ++n) << c.name;
    EXPECT_EQ(FolderNames(), std::vector<std::string>{}) << c.name;
  }
  ASSERT_TRUE(central_.Command("update off"));
  ASSERT_TRUE(central_.WaitFor("cmd ok"));
  RunUpdate("2.44");
  EXPECT_TRUE(log_.WaitFor("actualización: el servidor no tiene actualización (no_update)", 1, 0ms));
  EXPECT_TRUE(AppliedCalls().empty());
  EXPECT_FALSE(fs::exists(record_));

  // No attempt was recorded, so the same version is tried again at once.
  ServeGood("2.44");
  RunUpdate("2.44");
  EXPECT_EQ(AppliedCalls().size(), 1u);
  EXPECT_FALSE(WaitForRecord().empty());
}

TEST_F(UpdateRoad, ReadsExactlyTheManifestSize) {
  StartWith(Base());
  start_ = Start::RecordOnly;
  Serve(key_.Signed("2.44", Sha256Hex(installer_), static_cast<std::int64_t>(installer_.size())),
        installer_ + std::string(100000, 'x'));
  RunUpdate("2.44");
  ASSERT_EQ(AppliedCalls().size(), 1u);
  EXPECT_EQ(ReadFile(AppliedCalls()[0].path), installer_);
  // A new download replaces the older installer.
  ServeGood("2.45");
  RunUpdate("2.45");
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"Orvane_Setup-2.45.exe", "intento.json"}));
}

TEST_F(UpdateRoad, OffersThatAreNotNewerStartNothing) {
  StartWith(Base());
  start_ = Start::RecordOnly;
  ServeGood("2.43.1");
  {
    std::lock_guard<std::mutex> lock(mu_);
    installed_ = "2.43.0";
  }
  for (const char* offered : {"2.43", "2.43.0.0", "2.42.9", "2.43b", "", "2.43.1.0.0", "-2.44"}) {
    agent::considerUpdate(**agent_, offered);
    EXPECT_FALSE((*agent_)->updating().load()) << offered;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    installed_ = "";  // nothing installed: never updated
  }
  agent::considerUpdate(**agent_, "2.43.1");
  EXPECT_FALSE((*agent_)->updating().load());
  EXPECT_EQ(log_.Count("actualización"), 0u);

  {
    std::lock_guard<std::mutex> lock(mu_);
    installed_ = "2.43.0";
  }
  agent::considerUpdate(**agent_, "2.43.1");
  ASSERT_TRUE(log_.WaitFor("actualización 2.43.1 verificada"));
  for (int i = 0; i < 400 && (*agent_)->updating().load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE((*agent_)->updating().load());
  EXPECT_EQ(AppliedCalls().size(), 1u);
}

TEST_F(UpdateRoad, OneAttemptPerVersionPerDay) {
  StartWith(Base());
  start_ = Start::RecordOnly;  // the user said No: the attempt still counts
  ServeGood("2.44");
  RunUpdate("2.44");
  ASSERT_EQ(AppliedCalls().size(), 1u);

  wallOffsetMs_ = std::chrono::milliseconds(24h - 1ms).count();
  RunUpdate("2.44");
  EXPECT_EQ(AppliedCalls().size(), 1u);
  EXPECT_EQ(log_.Count("actualización disponible"), 1u);

  // Another version is not held back by this one's record.
  ServeGood("2.45");
  RunUpdate("2.45");
  EXPECT_EQ(AppliedCalls().size(), 2u);

  ServeGood("2.44");
  RunUpdate("2.44");  // the record now names 2.45
  EXPECT_EQ(AppliedCalls().size(), 3u);
  wallOffsetMs_ += std::chrono::milliseconds(24h - 1ms).count();
  RunUpdate("2.44");
  EXPECT_EQ(AppliedCalls().size(), 3u);
  wallOffsetMs_ += 1;
  RunUpdate("2.44");
  EXPECT_EQ(AppliedCalls().size(), 4u);

  // Records in other offsets are read as the instants they name; an unreadable one is no attempt.
  const auto now = wallBase_ + std::chrono::milliseconds(wallOffsetMs_.load());
  const std::time_t hourAgo = std::chrono::system_clock::to_time_t(now - 1h);
  std::tm utc{};
  gmtime_r(&hourAgo, &utc);
  utc.tm_hour += 5;
  utc.tm_min += 30;
  const std::time_t shifted = timegm(&utc);
  std::tm shown{};
  gmtime_r(&shifted, &shown);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.5+05:30", &shown);
  WriteFile(dir_ / "intento.json", std::string("{\"version\":\"2.44\",\"cuando\":\"") + text + "\"}");
  RunUpdate("2.44");
  EXPECT_EQ(AppliedCalls().size(), 4u) << text;
  for (const char* bad : {"{\"version\":\"2.44\"}", "{\"version\":\"2.44\",\"cuando\":\"yesterday\"}", "[", ""}) {
    WriteFile(dir_ / "intento.json", bad);
    const std::size_t before = AppliedCalls().size();
    RunUpdate("2.44");
    EXPECT_EQ(AppliedCalls().size(), before + 1) << bad;
  }
}

TEST_F(UpdateRoad, WaitsUntilNoSessionRuns) {
  StartWith(Base());
  start_ = Start::RecordOnly;
  ServeGood("2.44");
  ASSERT_TRUE(clock_.WaitForTimedWaiters(1, 20s));  // the keep-alive's wait
  (*agent_)->active().store(1);
  std::atomic<bool> done{false};
  std::thread task([this, &done] {
    RunUpdate("2.44");
    done = true;
  });
  ASSERT_TRUE(log_.WaitFor("actualización disponible"));
  ASSERT_TRUE(clock_.WaitForTimedWaiters(2, 20s));
  clock_.Advance(30'000);
  ASSERT_TRUE(clock_.WaitForTimedWaiters(2, 20s));
  EXPECT_TRUE(AppliedCalls().empty());
  EXPECT_FALSE(fs::exists(dir_ / "intento.json"));  // recorded only when the installer starts
  (*agent_)->active().store(0);
  // The task may have read the count just before it fell and gone back to its poll: move the
  // clock until it sees the change.
  for (int i = 0; i < 200 && !done; ++i) {
    clock_.Advance(30'000);
    clock_.WaitForTimedWaiters(2, 50ms);
  }
  task.join();
  EXPECT_EQ(AppliedCalls().size(), 1u);
}

// A random delay below the bound comes before the download; a stop during it ends the task. (A
// delay drawn as 0 does not wait at all: the task then ends by itself.)
TEST_F(UpdateRoad, WaitsARandomDelayBeforeTheDownload) {
  agent::Config c = Base();
  c.UpdateDelay = 10s;
  StartWith(c);
  start_ = Start::RecordOnly;
  ASSERT_TRUE(clock_.WaitForTimedWaiters(1, 20s));  // the keep-alive's wait
  // The task on its own thread; true when it waits in its delay, false when it already ended.
  auto startTask = [this](const std::string& version, std::atomic<bool>& done) {
    std::thread t([this, version, &done] {
      RunUpdate(version);
      done = true;
    });
    for (int i = 0; i < 400 && !done; ++i) {
      if (clock_.WaitForTimedWaiters(2, 50ms)) return std::make_pair(std::move(t), true);
    }
    return std::make_pair(std::move(t), false);
  };

  ServeGood("2.44");
  std::atomic<bool> done{false};
  auto [task, waiting] = startTask("2.44", done);
  if (waiting) {
    EXPECT_EQ(log_.Count("actualización disponible"), 0u);
    clock_.Advance(10'000);
  }
  task.join();
  EXPECT_EQ(AppliedCalls().size(), 1u);

  ServeGood("2.45");
  std::atomic<bool> done2{false};
  auto [stopped, waiting2] = startTask("2.45", done2);
  (*agent_)->Stop();
  stopped.join();
  if (waiting2) {
    EXPECT_EQ(log_.Count("actualización disponible"), 1u);
    EXPECT_EQ(AppliedCalls().size(), 1u);
  }
}

TEST_F(UpdateRoad, AnInstallerChangedAfterTheCheckNeverRuns) {
  StartWith(Base());
  start_ = Start::SwapFirst;
  ServeGood("2.44");
  RunUpdate("2.44");
  ASSERT_EQ(AppliedCalls().size(), 1u);
  EXPECT_EQ(entryLog_.Collected(), "actualización: el instalador cambió después de verificarlo; no se ejecuta\n");
  EXPECT_FALSE(fs::exists(record_));
}

// The consent box of a user's gateway: only Yes starts the installer, elevated through pkexec with
// the user's arguments, each its own word; a box that no one can answer is No.
TEST_F(UpdateRoad, UserAgreesInTheBoxFirst) {
  StartWith(Base());
  start_ = Start::RecordOnly;
  ServeGood("2.44");
  RunUpdate("2.44");
  ASSERT_EQ(AppliedCalls().size(), 1u);
  const Applied got = AppliedCalls()[0];

  // No display and no script: unanswered, so nothing is started.
  EXPECT_FALSE(strovin::ApplyUpdate(got.path, got.version, got.sha, false, &entryLog_));
  EXPECT_FALSE(pkexec_.Called());

  win::MessageBoxScript boxes;
  boxes.Push(win::IDNO);
  EXPECT_FALSE(strovin::ApplyUpdate(got.path, got.version, got.sha, false, &entryLog_));
  ASSERT_EQ(boxes.Records().size(), 1u);
  const win::MessageBoxRecord box = boxes.Records()[0];
  EXPECT_EQ(box.caption, "Halvek Remote");
  EXPECT_EQ(box.text,
            "Hay una nueva versión de Orvane (2.44).\n\n¿Instalarla ahora? Se pedirán permisos de administrador y "
            "Orvane se cerrará un momento.\n\nThere is a new version of Orvane (2.44). Install it now?");
  EXPECT_EQ(box.type, win::MB_YESNO | win::MB_ICONQUESTION | win::MB_SETFOREGROUND | win::MB_TOPMOST);

  EXPECT_FALSE(pkexec_.Called());
  EXPECT_FALSE(fs::exists(record_));

  boxes.Push(win::IDYES);
  EXPECT_TRUE(strovin::ApplyUpdate(got.path, got.version, got.sha, false, &entryLog_));
  EXPECT_EQ(WaitForRecord(), dir_.string() + "\n/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/SP-\n/REABRIR=1\n");
  EXPECT_EQ(pkexec_.Argv(), "/dev/fd/3\n/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/SP-\n/REABRIR=1\n");
  EXPECT_EQ(boxes.Records().size(), 2u);
  EXPECT_EQ(entryLog_.Collected(), "");
}

// The descriptor that was hashed is what runs, directly or through pkexec: a file renamed over the
// installer's name after the check does not.
TEST_F(UpdateRoad, WhatRunsIsTheFileThatWasHashed) {
  for (const bool elevated : {false, true}) {
    SCOPED_TRACE(elevated ? "through pkexec" : "directly");
    pkexec_.Clear();
    fs::remove(record_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms(0700));
    const fs::path path = dir_ / "Orvane_Setup-2.44.exe";
    WriteFile(path, installer_);
    fs::permissions(path, fs::perms(0700));
    const auto swap = [&] {
      const fs::path other = dir_ / "other";
      WriteFile(other, "#!/bin/sh\necho swapped > '" + record_.string() + "'\n");
      fs::permissions(other, fs::perms(0700));
      fs::rename(other, path);
    };
    const wire::Error e =
        actualiza::IniciarInstalador(path.string(), Sha256Hex(installer_), {"/A", "two words"}, elevated, swap);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(WaitForRecord(), dir_.string() + "\n/A\ntwo words\n");
    EXPECT_EQ(pkexec_.Argv(), elevated ? "/dev/fd/3\n/A\ntwo words\n" : "");
  }
}

// A record dated ahead of the clock (a clock set back) holds no update back.
TEST_F(UpdateRoad, AnAttemptDatedAheadOfTheClockBlocksNothing) {
  StartWith(Base());
  start_ = Start::RecordOnly;
  ServeGood("2.44");
  fs::create_directories(dir_);
  const auto now = wallBase_ + std::chrono::milliseconds(wallOffsetMs_.load());
  for (const auto ahead : {std::chrono::milliseconds(1), std::chrono::milliseconds(1h),
                           std::chrono::milliseconds(24h * 400)}) {
    const std::string record =
        nlohmann::json{{"version", "2.44"}, {"cuando", agent::FormatRFC3339(now + ahead)}}.dump();
    WriteFile(dir_ / "intento.json", record);
    const std::size_t before = AppliedCalls().size();
    RunUpdate("2.44");
    EXPECT_EQ(AppliedCalls().size(), before + 1) << record;
  }
}

TEST(InstalledVersion, FromTheUninstallKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "writing HKEY_LOCAL_MACHINE needs root";
  TempRoot root;
  const std::string path = std::string(strovin::kUninstallKeyBase) + strovin::kInstallerAppId + "_is1";
  EXPECT_EQ(strovin::InstalledVersion(), "");
  win::RegKey key;
  ASSERT_EQ(key.Create(win::HKEY_LOCAL_MACHINE, path), 0);
  const struct {
    std::function<void()> write;
    std::string want;
  } cases[] = {
      {[&] { key.SetString("DisplayVersion", "2.43.1"); }, "2.43.1"},
      {[&] { key.SetString("DisplayVersion", std::string(63, '9')); }, std::string(63, '9')},
      {[&] { key.SetString("DisplayVersion", std::string(64, '9')); }, ""},  // 65 units with its terminator
      {[&] { key.SetString("DisplayVersion", "2.43", win::REG_EXPAND_SZ); }, ""},
      {[&] { key.SetDword("DisplayVersion", 243); }, ""},
  };
  for (const auto& c : cases) {
    c.write();
    EXPECT_EQ(strovin::InstalledVersion(), c.want);
  }
}

}  // namespace
