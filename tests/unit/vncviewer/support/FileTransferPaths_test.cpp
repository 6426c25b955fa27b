// The file-transfer window's paths, size texts, item order and text filling.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vncviewer/support/FileTransferPaths.h"

namespace {

using namespace ftpaths;

TEST(FileTransferPaths, LocalPathsOnDriveC) {
  EXPECT_EQ(LocalFsPath("C:\\tmp\\a b\\"), "/tmp/a b/");
  EXPECT_EQ(LocalFsPath("c:\\"), "/");
  EXPECT_EQ(LocalFsPath("D:\\tmp"), std::nullopt);
  EXPECT_EQ(LocalFsPath("C:tmp"), std::nullopt);
  // A slash inside an element would turn into a separator on Linux and name another file.
  EXPECT_EQ(LocalFsPath("C:\\a/b"), std::nullopt);
  // The explicit length keeps the NUL in the string; a plain literal would end at "C:\a", a valid
  // path.
  EXPECT_EQ(LocalFsPath(std::string("C:\\a\0b", 6)), std::nullopt);
  EXPECT_EQ(ShownLocalPath("/home/u/Documents"), "C:\\home\\u\\Documents");
  EXPECT_EQ(ShownLocalPath("/a\\b"), std::nullopt);
  EXPECT_EQ(ShownLocalPath("relative"), std::nullopt);
}

// Results carry no trailing separator except at the root, and ".." at the root stays there:
// "~/../.." climbs from /home/ana to "C:\".
TEST(FileTransferPaths, TypedFoldersInLinuxAndDriveForms) {
  const struct {
    const char* typed;
    std::optional<std::string> shown;
  } cases[] = {
      {"/tmp/x", "C:\\tmp\\x"},
      {"/tmp/x/", "C:\\tmp\\x"},
      {"/", "C:\\"},
      {"//tmp///x", "C:\\tmp\\x"},
      {"/tmp/./a/../b", "C:\\tmp\\b"},
      {"/..", "C:\\"},
      {"~", "C:\\home\\ana"},
      {"~/", "C:\\home\\ana"},
      {"~/Documentos/informe 1", "C:\\home\\ana\\Documentos\\informe 1"},
      {"~/../..", "C:\\"},
      {"C:\\tmp\\x\\", "C:\\tmp\\x"},
      {"c:\\", "C:\\"},
      {"C:\\a\\..\\b", "C:\\b"},
      {"~ana/x", std::nullopt},  // another user's home is not looked up
      {"tmp/x", std::nullopt},
      {"", std::nullopt},
      {"D:\\x", std::nullopt},
      {"/a\\b", std::nullopt},  // a name with a backslash cannot be shown
  };
  for (const auto& c : cases) EXPECT_EQ(TypedLocalPath(c.typed, "/home/ana"), c.shown) << c.typed;
  EXPECT_EQ(TypedLocalPath("~/x", ""), std::nullopt) << "no home known";
  EXPECT_EQ(TypedLocalPath(std::string("/a\0b", 4), "/h"), std::nullopt);
}

TEST(FileTransferPaths, FoldersUpAndElements) {
  EXPECT_EQ(ParentFolder("C:\\a\\b\\"), "C:\\a\\");
  // With or without a trailing separator the same element is dropped, and the result always ends
  // in one.
  EXPECT_EQ(ParentFolder("C:\\a\\b"), "C:\\a\\");
  EXPECT_EQ(ParentFolder("C:\\a\\"), "C:\\");
  EXPECT_EQ(ParentFolder("C:\\"), std::nullopt);  // nothing above a drive root
  EXPECT_EQ(ParentFolder(""), std::nullopt);
  EXPECT_EQ(WithSeparator("C:\\a"), "C:\\a\\");
  EXPECT_EQ(WithSeparator("C:\\a\\"), "C:\\a\\");
  EXPECT_EQ(WithoutSeparator("C:\\a\\"), "C:\\a");
  EXPECT_EQ(LastElement("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(LastElement("C:\\a\\sub\\"), "sub");
}

// A unit changes only above its limit, so 1024 is still bytes and 1025 is Kb. Decimals are cut,
// not rounded: 1048575 / 1024 is 1023.999, shown as 1023.99.
TEST(FileTransferPaths, SizeTexts) {
  const struct {
    std::uint64_t size;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1024, "1024 bytes"},
      {1025, "1.00 Kb"},
      {1536, "1.50 Kb"},
      {1048575, "1023.99 Kb"},
      {1048576, "1024.00 Kb"},
      {1048577, "1.00 Mb"},
      {3 * 1048576 + 1048576 / 4, "3.25 Mb"},
      {1073741824, "1024.00 Mb"},
      {5ull << 30, "5.00 Gb"},
      {(5ull << 30) + (1ull << 29) + 1, "5.50 Gb"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.size), c.text) << c.size;
}

TEST(FileTransferPaths, DrivesThenFoldersThenFilesByNameIgnoringCase) {
  EXPECT_LT(CompareItems(kDriveAttribute, "Z:", kFolderAttribute, "a"), 0);
  // The kind decides before the name.
  EXPECT_LT(CompareItems(kFolderAttribute, "zeta", kFileAttribute, "alpha"), 0);
  // By byte value "Beta" would come first, since 'B' is 66 and 'a' is 97.
  EXPECT_LT(CompareItems(kFileAttribute, "alpha", kFileAttribute, "Beta"), 0);
  EXPECT_EQ(CompareItems(kFileAttribute, "Same", kFileAttribute, "same"), 0);
  EXPECT_LT(CompareItems(kFileAttribute, "ab", kFileAttribute, "abc"), 0);
  EXPECT_GT(CompareItems(kFolderAttribute, "b", kFolderAttribute, "A"), 0);
}

TEST(FileTransferPaths, FillTakesArgumentsInOrder) {
  EXPECT_EQ(Fill(" %s < %s > %s", {"File", "C:\\a", "sent"}), " File < C:\\a > sent");
  EXPECT_EQ(Fill("%s %d %s", {"Sending", "3", "files"}), "Sending 3 files");
  EXPECT_EQ(Fill("100%% %s", {"x"}), "100%% x");  // only %s and %d are filled
  // A placeholder with no argument left stays as it is.
  EXPECT_EQ(Fill("%s %s", {"one"}), "one %s");
  // Inserted text is not scanned again, so a file name holding "%s" takes no argument.
  EXPECT_EQ(Fill("%s", {"%s"}), "%s");
}

}  // namespace
