// The clipboard reader child and its start. The answer comes back over a pipe that only the two
// processes hold, never through a file with a guessable name in a shared folder.
#include "morvex/shell/ClipFilesReader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "morvex/vncLog.h"
#include "win/core/UniqueFd.h"
#include "win/display/ClipboardRead.h"
#include "win/sys/SysErrors.h"
#include "win/sys/ProcessList.h"
#include "win/sys/Sessions.h"
#include "win/sys/Tokens.h"

namespace {

constexpr unsigned kReadMs = 5000;
constexpr int kChildMs = 6000;
constexpr std::size_t kMaxAnswer = 4u << 20;
constexpr std::uint32_t kFailed = 0x80004005;

bool WriteAll(int fd, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t n = write(fd, data.data() + at, data.size() - at);
    if (n <= 0) return false;
    at += std::size_t(n);
  }
  return true;
}

}  // namespace

int RunClipFilesReader(const std::string& /*unused*/) {
  std::vector<std::string> files;
  const win::DWORD result = win::ReadDisplayClipboardFiles({}, kReadMs, files);
  char head[16];
  std::snprintf(head, sizeof head, "%08lx\n", (unsigned long)result);
  std::string answer = head;
  for (const std::string& f : files)
    if (f.find('\n') == std::string::npos) answer.append(f).append("\n");  // one name a line
  return WriteAll(1, answer) ? 0 : 1;
}

bool RunClipFilesChild(win::ProcessStart start, std::vector<std::string>& names, std::uint32_t& result) {
  names.clear();
  result = kFailed;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  win::UniqueFd readEnd(fds[0]);
  start.stdoutFd = fds[1];
  win::Process child;
  const win::DWORD started = child.Start(start);
  close(fds[1]);  // the child's copy alone keeps the pipe open
  if (started != 0) return false;
  std::string answer;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p = {readEnd.get(), POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    char piece[4096];
    const ssize_t n = read(readEnd.get(), piece, sizeof piece);
    if (n <= 0) break;
    if (answer.size() + std::size_t(n) > kMaxAnswer) break;
    answer.append(piece, std::size_t(n));
  }
  // Its answer ends with its output; it has the rest of its time to exit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (child.Wait(win::DWORD(std::max<long long>(0, left.count()))) == win::WAIT_TIMEOUT) {
    child.Terminate(1);
    child.Wait(1000);
    return false;  // cut short: its answer is not believed
  }
  std::size_t at = answer.find('\n');
  if (at == std::string::npos || at != 8) return false;
  result = std::uint32_t(std::strtoul(answer.substr(0, 8).c_str(), nullptr, 16));
  for (std::size_t start_ = at + 1; start_ < answer.size();) {
    std::size_t stop = answer.find('\n', start_);
    if (stop == std::string::npos) break;  // a last line without its end was cut
    if (stop > start_) names.push_back(answer.substr(start_, stop - start_));
    start_ = stop + 1;
  }
  return !names.empty();
}

bool ReadClipFilesAsUser(std::vector<std::string>& names, std::uint32_t& result) {
  names.clear();
  result = kFailed;
  const win::DWORD session = win::WTSGetActiveConsoleSessionId();
  if (session == win::kNoConsoleSession) return false;
  win::Token token;
  if (!win::WTSQueryUserToken(session, &token)) return false;
  win::ProcessStart start;
  start.program = win::CurrentImagePath();
  start.args = {"-halvekclipfiles"};
  start.environment = win::CreateEnvironmentBlock(token, false);
  start.session = session;
  start.uid = token.Uid();
  start.gid = token.Gid();
  start.groups = token.Groups();
  const bool found = RunClipFilesChild(std::move(start), names, result);
  vnclog.Print(LL_DETAIL, VNCLOG("clipboard files read as the user: %08lx, %d names"), (unsigned long)result,
               int(names.size()));
  return found;
}
