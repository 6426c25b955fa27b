// Validity of key files, choice among origins, filling a folder and the careful file writes.
#include "gateway/internal/maquina/maquina.h"

#include <unistd.h>

#include <ctime>
#include <regex>

#include "gateway/internal/maquina/files.h"
#include "tests/unit/gateway/maquina/maquina_test_support.h"

namespace maquina {
namespace {

using namespace maquinatest;

// Checks the rules for key files and the file handling built on them, on a temporary root. The
// validity rules come first, since they decide both which origin Elegir may pick and whether
// Migrar leaves a folder alone. Migrar is then followed from the chosen origin, or from none, to
// the keys and the origin record it leaves behind. The last tests cover the lower layer: replacing
// a file through a temporary one, finishing an interrupted record and reading only small regular
// files.
TEST(KeyValidity, DeviceKeyAndIdentity) {
  struct Case {
    std::string text;
    // Both checks trim the surrounding white space first. A device key then needs at least 32
    // characters of any kind, so 31 padded to 35 still fails. An identity needs exactly 64 hex
    // digits in either case: 63 and 66 fail by length, and 62 digits followed by "ag" fail because
    // g is not a hex digit.
    bool device, identity;
  } cases[] = {
      {std::string(31, 'x'), false, false},
      {std::string(32, 'x'), true, false},
      {"  " + std::string(31, 'x') + " \n", false, false},
      {"\t" + std::string(40, '#') + "\r\n", true, false},
      {Key('a'), true, true},
      {"  " + std::string(64, 'F') + "\n", true, true},  // upper case with a line end
      {std::string(63, 'a'), true, false},
      {std::string(66, 'a'), true, false},
      {std::string(62, 'a') + "ag", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceKeyValida(c.text), c.device) << c.text;
    EXPECT_EQ(identidadValida(c.text), c.identity) << c.text;
  }
}

// Has no check for root, unlike the fixture for the machine folder: these tests look at contents
// and modes, not at owners.
class MaquinaFiles : public ::testing::Test {
 protected:
  TempRoot root;
  fs::path At(const std::string& rel) const { return root.path() / rel; }
};

TEST_F(MaquinaFiles, LastUseIsTheNewestOfTheThreeFiles) {
  fs::create_directories(At("empty"));
  // A folder with none of the files gives the zero time, which sorts as older than any real use.
  EXPECT_EQ(UltimoUso(At("empty").string()), Time{});

  WriteText(At("o/device.key"), Key('1'));
  WriteText(At("o/strovin.log.1"), "x");
  WriteText(At("o/other.txt"), "x");
  SetAgeDays(At("o/device.key"), 20);
  // The rotated log is newer than the key at 20 days, so it sets the folder's last use.
  SetAgeDays(At("o/strovin.log.1"), 3);
  SetAgeDays(At("o/other.txt"), 0);  // not one of the three
  const auto age = std::chrono::system_clock::now() - UltimoUso(At("o").string());
  // Three days is 72 hours, and the result may lie between 71 and 73. Counting other.txt would
  // give an age near zero and break the lower bound.
  EXPECT_GT(age, std::chrono::hours(24 * 3 - 1));
  EXPECT_LT(age, std::chrono::hours(24 * 3 + 1));
}

TEST_F(MaquinaFiles, ChoiceByPriorityThenLastUse) {
  for (const char* name : {"sys", "old", "new"}) WriteText(At(std::string(name) + "/device.key"), Key('1'));
  SetAgeDays(At("sys/device.key"), 50);
  SetAgeDays(At("old/device.key"), 20);
  SetAgeDays(At("new/device.key"), 1);
  WriteText(At("bad/device.key"), std::string(31, 'x'));
  const std::string sys = At("sys").string(), old = At("old").string(), fresh = At("new").string(),
                    bad = At("bad").string(), none = At("none").string();

  // The folder without a key and the one with 31 characters drop out first, although their
  // priority is 0. Priority is then compared before age, so sys at 50 days beats fresh at 1 day.
  EXPECT_EQ(Elegir({{none, 0}, {bad, 0}, {old, 1}, {sys, 0}, {fresh, 1}}), sys);
  // With equal priorities the last use decides, and the order in the list does not matter.
  EXPECT_EQ(Elegir({{sys, 1}, {old, 1}, {fresh, 1}}), fresh);
  // With no usable origin the answer is an empty string, which Migrar's tests show leads to new
  // keys.
  EXPECT_EQ(Elegir({{none, 0}, {bad, 0}}), "");
  EXPECT_EQ(Elegir({}), "");
}

// On a case-sensitive file system these are two real folders with different keys. The lower-case
// one is both newer and better placed, so only skipping it as a repeat can explain the results.
TEST_F(MaquinaFiles, ChoiceLooksAtEachFolderOnceWhateverItsCase) {
  WriteText(At("Ana/device.key"), Key('1'));
  WriteText(At("ana/device.key"), Key('2'));
  SetAgeDays(At("Ana/device.key"), 30);
  const std::string upper = At("Ana").string(), lower = At("ana").string();
  // The second mention is skipped even with a better priority.
  EXPECT_EQ(Elegir({{upper, 1}, {lower, 0}}), upper);
  // Paths are normalised just for the comparison. The chosen one comes back exactly as it was
  // given, with its "/./" still at the end.
  EXPECT_EQ(Elegir({{upper + "/./", 1}, {lower, 0}}), upper + "/./");
  // The first mention counts even when it is not usable.
  EXPECT_EQ(Elegir({{At("ANA").string(), 1}, {lower, 0}}), "");
}

TEST_F(MaquinaFiles, ChoiceIgnoresAKeyThatIsALink) {
  // A hundred characters would pass as a device key, so the empty answer is due to the link and
  // not to the content.
  WriteText(At("secret"), std::string(100, 's'));
  fs::create_directories(At("user"));
  fs::create_symlink(At("secret"), At("user/device.key"));
  EXPECT_EQ(Elegir({{At("user").string(), 0}}), "");
}

// Builds the moment from local time, because the origin record is written in local time, and the
// expected text then holds in any time zone.
Time LocalTimePoint(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value lets mktime work out whether summer time applies. Zero would claim that it
  // does not, and could shift the result by an hour.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

TEST_F(MaquinaFiles, FillingWithoutOriginMakesNewKeysAndSaysSo) {
  // None of the three levels exists yet, so the call must make the parents too. The check on "a"
  // below shows that they get the same private mode.
  const std::string dir = At("a/b/Gate").string();
  const Migration m = Migrar(dir, {{At("none").string(), 0}}, LocalTimePoint(2026, 3, 4, 5, 6, 7));
  ASSERT_FALSE(m.error) << m.error.Message();
  EXPECT_TRUE(m.wrote);
  EXPECT_EQ(m.source, "");
  EXPECT_TRUE(std::regex_match(ReadText(dir + "/device.key"), std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(ReadText(dir + "/identity.key"), std::regex("[0-9a-f]{64}")));
  // The two keys must be generated separately, not be one value written twice.
  EXPECT_NE(ReadText(dir + "/device.key"), ReadText(dir + "/identity.key"));
  EXPECT_EQ(ReadText(dir + "/origen.txt"), "ID nuevo generado el 2026-03-04 05:06:07\r\n");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(At("a")), 0700u);
  // Private modes are the rule at this level. The machine folder tests expect wider ones, which
  // are therefore applied outside Migrar.
  EXPECT_EQ(ModeOf(dir + "/device.key"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/identity.key"), 0600u);
  EXPECT_FALSE(fs::exists(dir + "/device.key.tmp"));
}

TEST_F(MaquinaFiles, FillingCopiesTheBestOriginExactly) {
  // Trimming serves only to judge validity. Stripping the spaces or the line end while copying
  // would make the two files differ.
  const std::string storedKey = "  " + std::string(40, 'k') + "\r\n";  // kept byte for byte
  const std::string storedSeed = std::string(64, 'C') + "\n";
  WriteText(At("good/device.key"), storedKey);
  WriteText(At("good/identity.key"), storedSeed);
  const std::string dir = At("Gate").string();
  const Time now = LocalTimePoint(2025, 12, 31, 23, 59, 58);
  const Migration m = Migrar(dir, {{At("good").string(), 1}}, now);
  ASSERT_FALSE(m.error) << m.error.Message();
  EXPECT_TRUE(m.wrote);
  EXPECT_EQ(m.source, At("good").string());
  EXPECT_EQ(ReadText(dir + "/device.key"), storedKey);
  EXPECT_EQ(ReadText(dir + "/identity.key"), storedSeed);
  EXPECT_EQ(ReadText(dir + "/origen.txt"), "copiado de " + At("good").string() + " el 2025-12-31 23:59:58\r\n");

  // A folder that already has a valid key is left alone.
  WriteText(At("good/device.key"), std::string(40, 'z'));
  // The origin now holds a different valid key, so a second copy would be visible. An existing
  // valid key ends the work without error, with wrote false and no source.
  const Migration again = Migrar(dir, {{At("good").string(), 1}}, now);
  EXPECT_FALSE(again.error);
  EXPECT_FALSE(again.wrote);
  EXPECT_EQ(again.source, "");
  EXPECT_EQ(ReadText(dir + "/device.key"), storedKey);
}

TEST_F(MaquinaFiles, AnInvalidIdentityAtTheOriginIsReplaced) {
  WriteText(At("o/device.key"), Key('d'));
  // At 63 digits the identity is one short, while the device key beside it is fine. The device key
  // is still copied, just the identity is made anew, and the origin itself is not corrected.
  WriteText(At("o/identity.key"), std::string(63, 'e'));
  const std::string dir = At("Gate").string();
  const Migration m = Migrar(dir, {{At("o").string(), 0}}, std::chrono::system_clock::now());
  ASSERT_FALSE(m.error) << m.error.Message();
  EXPECT_EQ(ReadText(dir + "/device.key"), Key('d'));
  const std::string seed = ReadText(dir + "/identity.key");
  EXPECT_TRUE(std::regex_match(seed, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(ReadText(At("o/identity.key")), std::string(63, 'e'));
}

TEST_F(MaquinaFiles, FillingFailsWhenTheFolderCannotBeMade) {
  // A plain file stands where a parent folder is needed, so creating the folder must fail whatever
  // rights the caller has.
  WriteText(At("file"), "x");
  const Migration m = Migrar(At("file/Gate").string(), {}, std::chrono::system_clock::now());
  EXPECT_TRUE(m.error);
  EXPECT_FALSE(m.wrote);
}

TEST_F(MaquinaFiles, WritesReplaceThroughAPrivateTemporaryFile) {
  const std::string path = At("k").string();
  WriteText(path, "old");
  // The old file is readable by others. The final 0600 shows that the mode comes from the new
  // temporary file and is not taken over from the one it replaces.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // A stale temporary that is a link is removed, never written through.
  WriteText(At("victim"), "victim");
  fs::create_symlink(At("victim"), path + ".tmp");
  ASSERT_FALSE(escribir(path, "new"));
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadText(At("victim")), "victim");
  // symlink_status looks at the name itself, so a leftover link would be noticed without being
  // followed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));

  // A failed move removes the temporary file and reports the move.
  fs::create_directories(At("dir/inside"));
  // A file cannot be renamed over a folder, so the write gets as far as the move and fails there.
  const wire::Error err = escribir(At("dir").string(), "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("rename ", 0), 0u) << err.Message();
  EXPECT_FALSE(fs::exists(At("dir.tmp")));
  // Without the parent folder even the temporary file cannot be created, and escribir does not
  // make the folder for its caller.
  EXPECT_TRUE(escribir(At("missing/k").string(), "x"));
}

// The folder is flushed after the rename, so the new name itself survives a power cut.
TEST_F(MaquinaFiles, TheFolderIsFlushedAfterTheRename) {
  std::vector<std::string> synced;
  const std::string path = At("k").string();
  SetFolderSyncObserver([&](const std::string& folder) {
    synced.push_back(folder);
    // The observer runs at the moment of the flush. If the rename had not happened yet, path would
    // not hold the new text.
    EXPECT_EQ(ReadText(path), "new") << "the folder was flushed before the rename";
  });
  const wire::Error err = escribir(path, "new");
  // Removed before the first ASSERT, since a failing one returns from the test and would leave an
  // observer holding references to dead locals.
  SetFolderSyncObserver(nullptr);
  ASSERT_FALSE(err) << err.Message();
  // Exactly one flush is expected, and it is for the folder that holds the file.
  EXPECT_EQ(synced, std::vector<std::string>{At("k").parent_path().string()});
}

// A kill during the origin record's first write left only its temporary file: the next start,
// which finds a valid key and fills nothing, finishes the record.
TEST_F(MaquinaFiles, AnInterruptedFirstOriginRecordIsFinishedAtTheNextStart) {
  struct Case {
    std::string tmp, origin;  // origin "" : the record as the temporary file's time makes it
    std::string expected;
  };
  const std::string whole = "copiado de /x el 2025-01-02 03:04:05\r\n";
  // A complete temporary record is used as it stands. A cut one keeps its text up to " el " and
  // gets a new time, so "copiado de /x el 2025-01" loses its partial date, and "ID nuevo gen", cut
  // before that word, has it added. An origin record already in place wins over any leftover.
  const Case cases[] = {
      {whole, "", whole},
      {"copiado de /x el 2025-01", "", "copiado de /x el "},
      {"ID nuevo gen", "", "ID nuevo gen el "},
      {"half", "ID nuevo generado el 2024-05-06 07:08:09\r\n", "ID nuevo generado el 2024-05-06 07:08:09\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmp);
    const std::string dir = At("Gate" + std::to_string(n++)).string();
    fs::create_directories(dir);
    WriteText(dir + "/device.key", Key('d'));
    WriteText(dir + "/identity.key", std::string(64, 'a'));
    WriteText(dir + "/origen.txt.tmp", c.tmp);
    if (!c.origin.empty()) WriteText(dir + "/origen.txt", c.origin);
    // The key is valid and the list is empty, so nothing is filled and wrote stays false even when
    // the record is finished.
    const Migration m = Migrar(dir, {}, std::chrono::system_clock::now());
    EXPECT_FALSE(m.error);
    EXPECT_FALSE(m.wrote);
    const std::string record = ReadText(dir + "/origen.txt");
    // Only the two cut records carry a time unknown beforehand. There, expected serves as the
    // start of a pattern, so any special regex character in a new case would need escaping.
    if (c.origin.empty() && c.expected != whole) {
      // The cut time is replaced by the temporary file's own.
      EXPECT_TRUE(std::regex_match(record, std::regex(c.expected + "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\r\n"))) << record;
    } else {
      EXPECT_EQ(record, c.expected);
    }
    // With a record already present, the test makes no demand on the leftover temporary file.
    if (c.origin.empty()) {
      EXPECT_FALSE(fs::exists(dir + "/origen.txt.tmp"));
    }
  }
}

TEST_F(MaquinaFiles, BoundedReadsRefuseLinksAndLongFiles) {
  WriteText(At("small"), "abc");
  // One byte over the limit is the smallest size that must be refused.
  WriteText(At("big"), std::string(kMaxKeyFile + 1, 'b'));
  fs::create_symlink(At("small"), At("link"));
  ::mkfifo(At("fifo").c_str(), 0600);
  // Asserted first, because the next line dereferences the result.
  ASSERT_TRUE(ReadSmallFile(At("small").string()).ok());
  EXPECT_EQ(*ReadSmallFile(At("small").string()), "abc");
  EXPECT_FALSE(ReadSmallFile(At("big").string()).ok());
  EXPECT_FALSE(ReadSmallFile(At("link").string()).ok());
  // Opening a pipe that has no writer normally blocks, so a reader that did not guard against it
  // would hang here instead of failing.
  EXPECT_FALSE(ReadSmallFile(At("fifo").string()).ok());
  EXPECT_FALSE(ReadSmallFile(At("nothing").string()).ok());
}

}  // namespace
}  // namespace maquina
