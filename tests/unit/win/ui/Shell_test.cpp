// Opening addresses: a recording xdg-open on PATH gets each allowed address as its one argument,
// exactly as given (shell characters included); refused addresses start nothing.
#include "win/ui/Shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/RecordingOpener.h"
#include "win/core/LastError.h"

namespace {

TEST(Shell, OpensAllowedAddressesAsOneArgumentAndRefusesTheRest) {
  testsupport::RecordingOpener opener;
  ASSERT_TRUE(opener.Ready());
  // An upper-case scheme, a mailto with no recipient and an encoded line break (%0D%0A) in a body
  // are all accepted. The $(...), backquotes and quotes would change or split the argument if a
  // shell ever handled the line.
  const std::vector<std::string> allowed = {
      "https://example.org/help?x=1&y=2",
      "HTTP://example.org",
      "mailto:?subject=Halvek Remote session&body=Hello,%0D%0Aplease $(touch /tmp/x); `id` 'quoted' \"too\"",
      "mailto:someone@example.org",
      "mailto:a@example.org?cc=b@example.org&Subject=x&body=a & b",
  };
  // Among these are other schemes, text starting with a dash that a command could take for an
  // option, attachment fields in either case, control characters, web addresses with no host, and
  // one over 9000 characters long.
  const std::vector<std::string> refused = {
      "",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "--help",
      "-mailto:x",
      " mailto:x",
      "mailto:?subject=x&attach=/home/user/.ssh/id_rsa",
      "mailto:?subject=x&body=y&ATTACHMENT=/etc/shadow",
      "mailto:?subject=x%0A&body=line\nX-Header: y",
      "mailto:?body=bell\a",
      "mailto:?body=del\x7f",
      "https://",
      "https:///path",
      "https://exa mple.org/",
      "https://example.org/ -x",
      "http:example.org",
      "ftp://example.org/",
      std::string("mailto:") + std::string(9000, 'a'),
  };
  // The refused addresses go first, so a handler started by one of them would add to the calls
  // counted at the end.
  for (const std::string& address : refused) {
    EXPECT_EQ(win::ShellExecute(nullptr, "open", address.c_str(), nullptr, nullptr, 0), win::SE_ERR_ACCESSDENIED)
        << address;
    EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  }
  std::vector<std::string> expected;
  for (const std::string& address : allowed) {
    // By the Win32 convention a result above 32 means success. The null verb must work like
    // "open".
    EXPECT_GT(win::ShellExecute(nullptr, nullptr, address.c_str(), nullptr, nullptr, 0), 32) << address;
    expected.push_back(address);
  }
  const auto calls = opener.WaitForCalls(expected.size());
  ASSERT_EQ(calls.size(), expected.size());
  std::vector<std::string> got;
  for (const auto& call : calls) {
    ASSERT_EQ(call.args.size(), 1u);
    got.push_back(call.args[0]);
  }
  // The handlers are separate processes and may record in any order, so both lists are sorted
  // before comparing.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(opener.Calls().size(), expected.size()) << "no refused address started the handler";
}

TEST(Shell, OtherVerbsAndAMissingHandlerFail) {
  EXPECT_EQ(win::ShellExecute(nullptr, "print", "https://example.org/", nullptr, nullptr, 0), win::SE_ERR_NOASSOC);
  const char* path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string old = path != nullptr ? path : "";
  setenv("PATH", "/nonexistent-halvek-folder", 1);
  const auto rc = win::ShellExecute(nullptr, "open", "https://example.org/", nullptr, nullptr, 0);
  // PATH belongs to the whole process, so it is put back before anything is checked.
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(rc, win::SE_ERR_FNF);
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

}  // namespace
