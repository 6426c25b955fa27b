// The clipboard reader child (mode -halvekclipfiles) as the service starts it: the program reads
// the user's X clipboard file list (xclip owning text/uri-list on an Xvfb display) and answers
// over the pipe it was given; a child that says nothing in time is ended, a garbled answer is not
// believed.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "shell/ClipFilesReader.h"
#include "tests/peers/support/Process.h"
#include "tests/peers/support/Programs.h"
#include "tests/peers/support/TempDir.h"
#include "tests/peers/support/XvfbServer.h"
#include "tests/support/TempRoot.h"

// POSIX leaves it to the program to declare environ; no header has to do it.
extern char** environ;

namespace {

using peers::Millis;

// Copies this process's environment without its DISPLAY entry and appends the given one, so the
// child finds exactly one. The match is at the start of the entry only: "WAYLAND_DISPLAY=:0"
// contains the text too, but is kept.
std::vector<std::string> EnvironmentWith(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) env.emplace_back(*e);
  env.push_back("DISPLAY=" + display);
  return env;
}

win::ProcessStart Reader(const std::string& display) {
  win::ProcessStart start;
  start.program = HALVEK_ORVANE;
  start.args = {"-halvekclipfiles"};
  start.environment = EnvironmentWith(display);
  return start;
}

class ClipFilesReaderChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peers::FindProgram("xclip").empty() || peers::FindProgram("Xvfb").empty()) GTEST_SKIP() << "no xclip or Xvfb";
    xvfb_ = std::make_unique<peers::XvfbServer>(64, 64);
  }
  // The returned process is the clipboard's owner, since -quiet keeps xclip in the foreground. A
  // test holds on to it for as long as the reader needs the selection.
  std::unique_ptr<peers::Process> Copy(const char* target, const std::string& content) {
    const std::string file = dir_.File("copy");
    // The temporary stream is closed at the end of this statement, so the whole content is on disk
    // before xclip opens the file.
    std::ofstream(file, std::ios::binary) << content;
    auto p = std::make_unique<peers::Process>(
        std::vector<std::string>{"xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i", file},
        std::vector<std::string>{"DISPLAY=" + xvfb_->display()});
    // xclip owns the selection once it answers a read.
    for (int i = 0; i < 100; ++i) {
      // A read that succeeds proves the target is being served. After 100 failed reads the process
      // is returned all the same, and the test's own expectations then fail.
      if (peers::Run({"xclip", "-selection", "clipboard", "-o", "-t", target}, {"DISPLAY=" + xvfb_->display()},
                     Millis(5000)).exitCode == 0)
        break;
    }
    return p;
  }
  peers::TempDir dir_;
  std::unique_ptr<peers::XvfbServer> xvfb_;
};

TEST_F(ClipFilesReaderChild, ReadsTheUsersFileListOverItsPipe) {
  auto copy = Copy("text/uri-list", "file:///home/u/a%20b.txt\r\nfile:///home/u/dir\r\n");
  std::vector<std::string> names;
  // Starts at a value other than the expected 0, so the check below passes only if the call wrote
  // the result.
  std::uint32_t result = 1;
  ASSERT_TRUE(RunClipFilesChild(Reader(xvfb_->display()), names, result));
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"/home/u/a b.txt", "/home/u/dir"}));
}

TEST_F(ClipFilesReaderChild, NoFilesOnTheClipboardGiveNoNames) {
  std::vector<std::string> names;
  // Starts as success, so the failure code 0x80004005 (E_FAIL) has to come from the call.
  std::uint32_t result = 0;
  EXPECT_FALSE(RunClipFilesChild(Reader(xvfb_->display()), names, result)) << "nobody owns the clipboard";
  EXPECT_EQ(result, 0x80004005u);
  // Now the clipboard has an owner, but one that offers text and no text/uri-list.
  auto text = Copy("UTF8_STRING", "only text");
  EXPECT_FALSE(RunClipFilesChild(Reader(xvfb_->display()), names, result));
  EXPECT_EQ(result, 0x80004005u);
  EXPECT_TRUE(names.empty());
}

TEST_F(ClipFilesReaderChild, SilentOrGarbledChildrenAreNotBelieved) {
  struct Case { const char* name; std::string script; bool found; std::vector<std::string> names; };
  // An answer is a line with the result in hex, then one name a line. "zz" is not hex, so its name
  // is not taken. "/b" lacks its newline and is dropped while "/a" stays. The last case answers in
  // full but does not exit, and counts as not found. The exec makes sleep take the shell's place,
  // so ending the child ends the sleep as well.
  const Case cases[] = {
      {"no result line", "printf 'zz\\n/a\\n'", false, {}},
      {"a cut last line", "printf '00000000\\n/a\\n/b'", true, {"/a"}},
      {"silent past its time", "exec sleep 30", false, {}},
      {"answer, then lingering", "printf '00000000\\n/a\\n'; exec sleep 30", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::ProcessStart start;
    start.program = "/bin/sh";
    start.args = {"-c", c.script};
    std::vector<std::string> names;
    std::uint32_t result = 0;
    EXPECT_EQ(RunClipFilesChild(start, names, result), c.found);
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
