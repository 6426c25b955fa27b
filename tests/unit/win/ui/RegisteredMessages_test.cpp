// Registered window messages: numbers by name, shared with other processes through the root folder.
#include "win/ui/RegisteredMessages.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/ui/Errors.h"

// Checks that a message name is given one number, held in a table under the root folder, whichever
// process asks for it. Each test sets up its own TempRoot before the first registration, so
// numbers start afresh and exact values can be expected. Tests that need other processes pair
// StartChild with FinishChild: the first hands back a pid and the read end of a pipe, the second
// drains and closes that pipe and reaps the child. Numbers come back in the order of the names
// sent, so results are matched by position.
extern char** environ;

namespace {

using namespace win;

// Starts the child program with the names; gives its pid and the read end of its output.
std::pair<pid_t, int> StartChild(const std::vector<std::string>& names) {
  int out[2];
  if (pipe(out) != 0) return {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  std::string program = HALVEK_REGISTER_CHILD;
  argv.push_back(program.data());
  // argv needs writable char pointers, so the names are copied. All copies exist before the first
  // pointer is taken, as a growing vector could move the strings and leave pointers dangling.
  std::vector<std::string> copies = names;
  for (std::string& name : copies) argv.push_back(name.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go, or the read loop in FinishChild would never see end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return {-1, -1};
  }
  return {pid, out[0]};
}

// Reads the child's numbers and waits for it to exit successfully.
std::vector<UINT> FinishChild(std::pair<pid_t, int> child) {
  std::string text;
  char buffer[4096];
  // Reading to end of file comes before waitpid: a child blocked on a full pipe would never exit
  // if we waited first.
  ssize_t n;
  while ((n = read(child.second, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(child.second);
  int status = 0;
  EXPECT_EQ(waitpid(child.first, &status, 0), child.first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<UINT> numbers;
  std::istringstream lines(text);
  for (UINT value; lines >> value;) numbers.push_back(value);
  return numbers;
}

TEST(RegisteredMessages, ANameKeepsItsNumberWithoutRegardToCase) {
  uitest::TempRoot root;
  const UINT draw = RegisterWindowMessage("Orvane.Update.DrawRect");
  const UINT copy = RegisterWindowMessage("Orvane.Update.CopyRect");
  EXPECT_EQ(draw, kFirstRegisteredMessage);  // a fresh table starts at the first number
  EXPECT_EQ(copy, kFirstRegisteredMessage + 1);
  EXPECT_EQ(RegisterWindowMessage("orvane.update.drawrect"), draw);
  EXPECT_EQ(RegisterWindowMessage("ORVANE.UPDATE.COPYRECT"), copy);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "sessions" / "window-messages"));
}

TEST(RegisteredMessages, InvalidNamesGiveZero) {
  uitest::TempRoot root;
  const std::string longest(kMaxRegisteredMessageName, 'x');
  EXPECT_NE(RegisterWindowMessage(longest.c_str()), 0u);
  const std::string tooLong(kMaxRegisteredMessageName + 1, 'x');
  for (const char* bad : {static_cast<const char*>(nullptr), "", tooLong.c_str(), "two\nlines", "tab\there"}) {
    // Cleared on each round, so an error left by the previous name cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(RegisterWindowMessage(bad), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST(RegisteredMessages, AChildProcessGetsTheSameNumbers) {
  uitest::Watchdog watchdog;
  uitest::TempRoot root;
  const UINT mine = RegisterWindowMessage("Morvex.AddClient.Message");
  const std::vector<UINT> child = FinishChild(StartChild({"Morvex.ServiceHelper.Message", "morvex.addclient.message"}));
  ASSERT_EQ(child.size(), 2u);
  EXPECT_EQ(child[1], mine);
  EXPECT_NE(child[0], mine);
  // Here the number travels the other way: the child was first to register this name and the
  // parent must find it.
  EXPECT_EQ(RegisterWindowMessage("Morvex.ServiceHelper.Message"), child[0]);
}

TEST(RegisteredMessages, ConcurrentProcessesAgreeOnEveryName) {
  uitest::Watchdog watchdog(std::chrono::seconds(60));
  uitest::TempRoot root;
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) names.push_back("Halvek.Test.Name" + std::to_string(i));
  // Each child registers the names starting at a different place, all at the same time.
  std::vector<std::vector<std::string>> orders;
  std::vector<std::pair<pid_t, int>> children;
  for (std::size_t c = 0; c < 4; ++c) {
    // Rotates the list by six names per child: child 1 asks for Name6 to Name23, then Name0 to
    // Name5.
    std::vector<std::string> order(names.begin() + static_cast<long>(c * 6), names.end());
    order.insert(order.end(), names.begin(), names.begin() + static_cast<long>(c * 6));
    orders.push_back(order);
    children.push_back(StartChild(order));
    ASSERT_GT(children.back().first, 0);
  }
  std::map<std::string, UINT> agreed;
  for (std::size_t c = 0; c < children.size(); ++c) {
    const std::vector<UINT> numbers = FinishChild(children[c]);
    ASSERT_EQ(numbers.size(), names.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      // emplace leaves an existing entry alone, so the first child read sets the number and the
      // others are compared with it.
      auto [it, inserted] = agreed.emplace(orders[c][i], numbers[i]);
      EXPECT_EQ(it->second, numbers[i]) << orders[c][i];
    }
  }
  std::set<UINT> distinct;
  for (auto& [name, number] : agreed) {
    distinct.insert(number);
    EXPECT_EQ(RegisterWindowMessage(name.c_str()), number);
  }
  // Count, lowest and highest together prove a run without gaps: 24 different numbers from 49152
  // to 49175.
  EXPECT_EQ(distinct.size(), names.size());
  EXPECT_EQ(*distinct.begin(), kFirstRegisteredMessage);
  EXPECT_EQ(*distinct.rbegin(), kFirstRegisteredMessage + names.size() - 1);
}

TEST(RegisteredMessages, AFullTableKeepsItsNamesAndTakesNoMore) {
  uitest::TempRoot root;
  std::filesystem::create_directories(root.path() / "sessions");
  {
    // One name per line, the line's position giving its number: 16384 lines, from 49152 to 65535.
    // The inner block closes the stream, so the table is written out before the first lookup.
    std::ofstream table(root.path() / "sessions" / "window-messages");
    for (UINT n = kFirstRegisteredMessage; n <= kLastRegisteredMessage; ++n) table << "Name" << n << '\n';
  }
  EXPECT_EQ(RegisterWindowMessage("Name65535"), kLastRegisteredMessage);
  EXPECT_EQ(RegisterWindowMessage("Name49152"), kFirstRegisteredMessage);
  SetLastError(0);
  EXPECT_EQ(RegisterWindowMessage("OneTooMany"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST(RegisteredMessages, FailsWhenTheRootCannotHoldTheTable) {
  uitest::TempRoot root;
  const std::filesystem::path file = root.path() / "not-a-folder";
  std::ofstream(file) << "x";
  // The root is now a regular file, so no sessions folder can be made beneath it.
  setenv("HALVEK_ROOT", file.c_str(), 1);
  SetLastError(0);
  EXPECT_EQ(RegisterWindowMessage("Orvane.PasteFiles"), 0u);
  EXPECT_NE(GetLastError(), 0u);
}

}  // namespace
