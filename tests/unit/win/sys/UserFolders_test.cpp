// XDG user folders from a user-dirs.dirs file (a Spanish desktop's among them) and the network
// shares of a mounts table and a gvfs folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win/sys/UserFolders.h"

namespace {

namespace fs = std::filesystem;

// HALVEK_FIXTURES has to be defined as a string when this is compiled. The tests read
// user-dirs.es.dirs and mounts below this folder.
const std::string kFixtures = std::string(HALVEK_FIXTURES) + "/userfolders";

// If mkdtemp fails the path stays empty, so tests assert on it before use; File would otherwise
// write straight under "/".
struct TempFolder {
  TempFolder() {
    char pattern[] = "/tmp/halvek-dirs-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path = pattern;
  }
  // remove_all deletes a symbolic link itself and does not follow it. The gvfs test depends on
  // that, as it puts a link to "/" in its folder. The error_code form keeps the destructor from
  // throwing.
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Replaces a file of the same name, which lets the table of cases reuse one name. The temporary
  // stream is closed at the end of its statement, so the content is on disk before the path is
  // returned.
  std::string File(const std::string& name, const std::string& content) const {
    std::ofstream(path + "/" + name) << content;
    return path + "/" + name;
  }
  std::string path;
};

// The home folder is an argument, so the results do not depend on the account that runs the test.
TEST(UserFolders, ASpanishDesktopsFoldersComeFromItsUserDirs) {
  const std::string file = kFixtures + "/user-dirs.es.dirs";
  EXPECT_EQ(win::ReadUserDir(file, "/home/ana", "DOCUMENTS"), "/home/ana/Documentos");
  EXPECT_EQ(win::ReadUserDir(file, "/home/ana", "DESKTOP"), "/home/ana/Escritorio");
  EXPECT_EQ(win::ReadUserDir(file, "/home/ana", "PICTURES"), "/home/ana/Imágenes");
}

TEST(UserFolders, ValuesAsXdgUserDirReadsThem) {
  TempFolder dir;
  ASSERT_FALSE(dir.path.empty());
  // Both folders are asked for in every case, so an entry for one is also shown not to disturb the
  // other. Without a usable entry DOCUMENTS falls back to the home itself and DESKTOP to its
  // Desktop folder. Relative, unquoted and unterminated values count as unusable, as does $HOMEX,
  // and the last of two good entries wins.
  struct Case {
    const char* content;
    const char* documents;
    const char* desktop;
  } cases[] = {
      {"", "/h", "/h/Desktop"},  // no entries: the defaults
      {"XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n", "/srv/docs", "/h/Desktop"},
      {"  XDG_DESKTOP_DIR=\"$HOME/Mi \\\"mesa\\\"\"\n", "/h", "/h/Mi \"mesa\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/h", "/h/Desktop"},  // $HOME alone: the home itself
      {"# XDG_DOCUMENTS_DIR=\"$HOME/commented\"\n", "/h", "/h/Desktop"},
      {"XDG_DOCUMENTS_DIR=\"relative\"\nXDG_DESKTOP_DIR=$HOME/unquoted\n", "/h", "/h/Desktop"},
      {"XDG_DOCUMENTS_DIR=\"$HOMEX/a\"\nXDG_DOCUMENTS_DIRS=\"/b\"\n", "/h", "/h/Desktop"},
      {"XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"/second\"\n", "/second", "/h/Desktop"},
      {"XDG_DOCUMENTS_DIR=\"/unterminated\n", "/h", "/h/Desktop"},
  };
  for (const Case& c : cases) {
    const std::string file = dir.File("user-dirs.dirs", c.content);
    EXPECT_EQ(win::ReadUserDir(file, "/h", "DOCUMENTS"), c.documents) << c.content;
    EXPECT_EQ(win::ReadUserDir(file, "/h", "DESKTOP"), c.desktop) << c.content;
  }
  // A missing file gives the same default as an empty one.
  EXPECT_EQ(win::ReadUserDir(dir.path + "/none", "/h", "DESKTOP"), "/h/Desktop");
  // With no home there is nothing to build a default on; the result is empty and not "/Desktop".
  EXPECT_EQ(win::ReadUserDir(dir.path + "/none", "", "DESKTOP"), "");

  EXPECT_EQ(win::UserDirsFile("/h", nullptr), "/h/.config/user-dirs.dirs");
  EXPECT_EQ(win::UserDirsFile("/h", "/cfg"), "/cfg/user-dirs.dirs");
  EXPECT_EQ(win::UserDirsFile("/h", "cfg"), "/h/.config/user-dirs.dirs") << "only an absolute setting counts";
}

// The gvfs folder gets two real folders, which must be listed, and a plain file and a link, which
// must not.
TEST(UserFolders, NetworkSharesFromTheMountsAndGvfs) {
  TempFolder gvfs;
  ASSERT_FALSE(gvfs.path.empty());
  fs::create_directory(gvfs.path + "/smb-share:server=nas,share=fotos");
  fs::create_directory(gvfs.path + "/sftp:host=example.org");
  gvfs.File("not-a-mount", "x");
  // The link leads to a real folder, so a check that follows links would wrongly count it as a
  // share.
  fs::create_directory_symlink("/", gvfs.path + "/link");

  std::vector<win::NetworkShare> shares = win::ListNetworkShares(kFixtures + "/mounts", gvfs.path);
  std::vector<std::string> names, paths;
  for (const win::NetworkShare& s : shares) {
    names.push_back(s.name);
    paths.push_back(s.path);
  }
  // Three from the mounts fixture and two from the gvfs folder. It is an ASSERT because the lines
  // below index up to 3 and step three places into the vectors.
  ASSERT_EQ(shares.size(), 5u);
  // The mounts in their order, each once, names unescaped; local disks and gvfs's own mount left out.
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3),
            (std::vector<std::string>{"/mnt/nas", "/media/Compartido Oficina", "/home/u/remoto"}));
  EXPECT_EQ(names[0], "/mnt/nas");
  // Folder listings come in no fixed order, so the gvfs names are sorted before comparing.
  std::vector<std::string> gvfsNames(names.begin() + 3, names.end());
  std::sort(gvfsNames.begin(), gvfsNames.end());
  EXPECT_EQ(gvfsNames, (std::vector<std::string>{"sftp:host=example.org", "smb-share:server=nas,share=fotos"}));
  // Holds whichever gvfs entry came first: name and path at one index belong to the same share.
  EXPECT_EQ(paths[3], gvfs.path + "/" + names[3]);

  EXPECT_TRUE(win::ListNetworkShares(gvfs.path + "/missing", gvfs.path + "/missing").empty());
}

}  // namespace
