// strovin.json, cuenta.txt, the update key, the agent's settings per mode and the data folders.
#include <cstdlib>

#include <gtest/gtest.h>

#include "gateway/cmd/strovin/DataFolders.h"
#include "gateway/cmd/strovin/Entry.h"
#include "gateway/cmd/strovin/FileConfig.h"
#include "gateway/cmd/strovin/Logger.h"
#include "gateway/internal/wire/codec.h"
#include "strovin_test_support.h"

namespace {

using namespace strovintest;
using strovin::FileConfig;

// upnp is already true without its key, so upnpWritten is what tells a written choice from the
// default.
TEST(FileConfig, DefaultsAndValues) {
  auto empty = strovin::ParseFileConfig("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->requireE2E);
  EXPECT_EQ(empty->p2pListen, ":5940");
  EXPECT_TRUE(empty->upnp);
  EXPECT_FALSE(empty->upnpWritten);
  EXPECT_FALSE(empty->disableP2P);
  EXPECT_EQ(empty->server, "");

  // One document for several rules: server comes twice, Fingerprint has a capital, and the unknown
  // key extra, with an array and an object inside, must be passed over without an error.
  auto full = strovin::ParseFileConfig(R"({"server":"h:1","Fingerprint":"ab","require_e2e":false,"p2p_listen":"",
      "disable_p2p":true,"upnp":false,"update_key":"k","tecnico":" t ","cuenta":"c","extra":[1,{"x":2}],
      "server":"h:2"})");
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(full->server, "h:2");  // a later duplicate wins
  EXPECT_EQ(full->fingerprint, "ab");  // keys match without regard to case
  EXPECT_FALSE(full->requireE2E);
  EXPECT_EQ(full->p2pListen, "");
  EXPECT_TRUE(full->disableP2P);
  EXPECT_FALSE(full->upnp);
  EXPECT_TRUE(full->upnpWritten);
  EXPECT_EQ(full->updateKey, "k");
  // The spaces survive parsing; MakeAgentConfig trims them later, as FilledPerMode shows with "
  // tec " becoming "tec".
  EXPECT_EQ(full->tecnico, " t ");
  EXPECT_EQ(full->cuenta, "c");

  // null counts as not written: require_e2e keeps its true, upnp is not marked as written, and a
  // document that is just null is accepted too.
  auto nulls = strovin::ParseFileConfig(R"({"require_e2e":null,"server":null,"upnp":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_TRUE(nulls->requireE2E);
  EXPECT_FALSE(nulls->upnpWritten);
  EXPECT_TRUE(strovin::ParseFileConfig("null").ok());
}

// No value is converted to the wanted type: the text "true" is no bool and the number 5938 is no
// string. The message names the kind found, the key and the type wanted. A trailing comma and an
// empty text are syntax errors.
TEST(FileConfig, StrictTypes) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"require_e2e":"true"})", "json: cannot decode string into \"require_e2e\" of type bool"},
      {R"({"upnp":1})", "json: cannot decode number into \"upnp\" of type bool"},
      {R"({"server":5938})", "json: cannot decode number into \"server\" of type string"},
      {R"({"cuenta":["a"]})", "json: cannot decode array into \"cuenta\" of type string"},
      {R"("text")", "json: cannot decode string into fileConfig"},
      {R"({"server":"a",})", "parse_error"},
      {"", "parse_error"},
  };
  for (const auto& c : cases) {
    auto r = strovin::ParseFileConfig(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.json << ": " << r.error().Message();
  }
}

// A missing file is a normal start and gives the defaults, but a file that is there with a wrong
// type is an error, so a mistake in it does not silently turn into defaults.
TEST(FileConfig, MissingFileGivesDefaults) {
  TempTree tree;
  auto r = strovin::LoadFileConfig(tree.Bin() / "strovin.json");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->requireE2E);
  WriteFile(tree.Bin() / "strovin.json", "{\"upnp\":\"no\"}");
  EXPECT_FALSE(strovin::LoadFileConfig(tree.Bin() / "strovin.json").ok());
}

// The token comes from cuenta.txt when something is left of it after trimming, otherwise from the
// trimmed cuenta of strovin.json. A file that is missing, empty or blank gives "desde-json".
TEST(FileConfig, AccountToken) {
  TempTree tree;
  FileConfig cfg;
  cfg.cuenta = "  desde-json \n";
  struct Case {
    const char* file;  // null: no cuenta.txt
    std::string token;
  } cases[] = {
      {nullptr, "desde-json"},
      {"  abc \r\n", "abc"},
      {" \t\n ", "desde-json"},
      {"", "desde-json"},
  };
  for (const auto& c : cases) {
    fs::remove(tree.Bin() / "cuenta.txt");
    if (c.file != nullptr) WriteFile(tree.Bin() / "cuenta.txt", c.file);
    EXPECT_EQ(strovin::AccountToken(tree.Bin(), cfg), c.token) << (c.file ? c.file : "none");
  }
  // The limit of 200 bytes counts after trimming: this file holds 202 bytes and its 200 letters
  // pass. With 201 letters the file is ignored as a whole, not cut to fit.
  WriteFile(tree.Bin() / "cuenta.txt", " " + std::string(200, 'a') + "\n");
  EXPECT_EQ(strovin::AccountToken(tree.Bin(), cfg), std::string(200, 'a'));
  WriteFile(tree.Bin() / "cuenta.txt", std::string(201, 'a'));
  EXPECT_EQ(strovin::AccountToken(tree.Bin(), cfg), "desde-json");
}

TEST(FileConfig, UpdateKey) {
  const std::vector<std::uint8_t> key(32, 7);
  const std::string text = wire::EncodeBase64(key);
  auto ok = strovin::DecodeUpdateKey(" " + text + "\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, key);
  // Padded base64 takes 44 characters for 31, 32 and 33 bytes alike, so the length has to be
  // checked after decoding. Empty text and characters outside the alphabet give the same message.
  for (const std::string& bad : {std::string(""), wire::EncodeBase64(std::vector<std::uint8_t>(31, 1)),
                                wire::EncodeBase64(std::vector<std::uint8_t>(33, 1)), std::string("!!!!")}) {
    auto r = strovin::DecodeUpdateKey(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "update_key no válida");
  }
}

TEST(AgentConfig, FilledPerMode) {
  FileConfig cfg;
  cfg.server = "h:1";
  cfg.fingerprint = "f";
  cfg.tecnico = " tec ";
  cfg.upnp = false;
  cfg.upnpWritten = true;
  const std::vector<std::uint8_t> key(32, 1);
  strovin::Logger log(false, false);

  auto normal = strovin::MakeAgentConfig(cfg, false, false, "/d", "/i", "acct", &log, key);
  EXPECT_EQ(normal.server, "h:1");
  // The key files go to the machine folder "/i", the known hosts to the data folder "/d".
  EXPECT_EQ(normal.keyFile, "/i/device.key");
  EXPECT_EQ(normal.identityFile, "/i/identity.key");
  EXPECT_EQ(normal.knownHostsFile, "/d/known_hosts.json");
  EXPECT_TRUE(normal.requireE2E);
  EXPECT_EQ(normal.p2pListen, ":5940");
  EXPECT_FALSE(normal.disableP2P);
  EXPECT_TRUE(normal.disableUPnP);
  EXPECT_EQ(normal.tag, "");
  EXPECT_EQ(normal.accountToken, "acct");
  EXPECT_TRUE(normal.allowWake);
  ASSERT_TRUE(normal.inventory);
  EXPECT_FALSE(normal.inventory().Hostname.empty());
  EXPECT_EQ(normal.updateKey, key);
  EXPECT_EQ(normal.updateDir, "/d/actualizacion");
  EXPECT_EQ(normal.updateDelay, std::chrono::seconds(120));
  EXPECT_EQ(normal.logger, &log);

  // Turned on so that disableUPnP below comes from the mode and not from the file. This mode also
  // drops the account token and the update key it was given, while tecnico, unused in the normal
  // mode, becomes the tag.
  cfg.upnp = true;
  auto lumaro = strovin::MakeAgentConfig(cfg, true, false, "/d", "/d", "acct", &log, key);
  EXPECT_TRUE(lumaro.disableP2P);
  EXPECT_TRUE(lumaro.disableUPnP);
  EXPECT_EQ(lumaro.tag, "tec");
  EXPECT_EQ(lumaro.accountToken, "");
  EXPECT_FALSE(lumaro.allowWake);
  EXPECT_FALSE(lumaro.inventory);
  EXPECT_TRUE(lumaro.updateKey.empty());
  EXPECT_EQ(lumaro.updateDir, "");

  auto portable = strovin::MakeAgentConfig(cfg, false, true, "/d", "/d", "acct", &log, key);
  EXPECT_FALSE(portable.disableUPnP);
  EXPECT_TRUE(portable.allowWake);
  EXPECT_TRUE(portable.inventory);
  EXPECT_TRUE(portable.updateKey.empty());
}

// Saves the three variables before a test and puts them back after it, since the environment
// belongs to the whole process. One that was unset is unset again, not left empty.
class DataFolders : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const char* s = std::getenv(v);
      saved_.emplace_back(v, s ? std::optional<std::string>(s) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Normal uses XDG_CONFIG_HOME, else HOME/.config; Lumaro does the same with XDG_CACHE_HOME and
// HOME/.cache; Portable ignores them. A relative XDG_CONFIG_HOME such as "rel" leads to the
// program's folder even with HOME set, not to HOME/.config.
TEST_F(DataFolders, ChoicePerModeAndEnvironment) {
  using strovin::Mode;
  struct Case {
    const char* home;
    const char* config;
    const char* cache;
    Mode mode;
    const char* dir;
  } cases[] = {
      {"/h", nullptr, nullptr, Mode::Normal, "/h/.config/Strovin"},
      {"/h", "/x", nullptr, Mode::Normal, "/x/Strovin"},
      {"/h", "rel", nullptr, Mode::Normal, "/exe"},
      {nullptr, nullptr, nullptr, Mode::Normal, "/exe"},
      {"/h", nullptr, nullptr, Mode::Lumaro, "/h/.cache/HalvekVoradur"},
      {"/h", nullptr, "/c", Mode::Lumaro, "/c/HalvekVoradur"},
      {nullptr, nullptr, nullptr, Mode::Lumaro, "/exe"},
      {"/h", "/x", "/c", Mode::Portable, "/exe"},
  };
  for (const auto& c : cases) {
    if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
    if (c.config) setenv("XDG_CONFIG_HOME", c.config, 1); else unsetenv("XDG_CONFIG_HOME");
    if (c.cache) setenv("XDG_CACHE_HOME", c.cache, 1); else unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(strovin::ChooseDataDir(c.mode, "/exe"), fs::path(c.dir)) << c.dir;
  }
}

// The old folder moves to the new name only when three things hold: the two names belong together,
// the target does not exist yet, and the old one is a folder. Each row that is not moved breaks
// one of them.
TEST_F(DataFolders, Migration) {
  TempTree tree;
  const fs::path base = tree.Home();
  struct Case {
    const char* target;
    const char* old;
    bool targetExists;
    bool oldIsFile;
    bool moved;
  } cases[] = {
      {"Strovin", "FennikGate", false, false, true},
      {"HalvekVoradur", "FennikVoradur", false, false, true},
      {"Strovin", "FennikGate", true, false, false},
      {"Strovin", "FennikGate", false, true, false},
      {"Otro", "FennikGate", false, false, false},
      {"Strovin", "FennikVoradur", false, false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(base);
    fs::create_directories(base);
    const fs::path target = base / c.target, old = base / c.old;
    if (c.oldIsFile) {
      WriteFile(old, "f");
    } else {
      fs::create_directories(old);
      WriteFile(old / "device.key", "k");
    }
    if (c.targetExists) fs::create_directories(target);
    strovin::MigrateOldDataDir(target);
    EXPECT_EQ(fs::exists(old), !c.moved) << c.target << " " << c.old;
    EXPECT_EQ(fs::exists(target / "device.key"), c.moved) << c.target << " " << c.old;
  }
  // Two parents are missing here, and the outermost one must get mode 0700 too, not what the umask
  // would leave.
  const fs::path deep = base / "a" / "b" / "Strovin";
  ASSERT_TRUE(strovin::MakeDataDir(deep));
  EXPECT_EQ(fs::status(deep).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(base / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(strovin::MakeDataDir(deep));
  // A plain file in the place of a parent makes the call return false rather than throw.
  WriteFile(base / "file", "x");
  EXPECT_FALSE(strovin::MakeDataDir(base / "file" / "Strovin"));
}

}  // namespace
