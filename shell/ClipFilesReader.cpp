// The clipboard reader child and its start. The answer comes back over a pipe that only the two
// processes hold, never through a file with a guessable name in a shared folder.
#include "shell/ClipFilesReader.h"

#include <cstdio>
#include <cstdlib>

#include "morvex/vncLog.h"
#include "win/display/ClipboardRead.h"
#include "win/sys/ChildOutput.h"
#include "win/sys/ProcessList.h"
#include "win/sys/Sessions.h"
#include "win/sys/Tokens.h"

namespace {

constexpr unsigned kReadMs = 5000;
constexpr unsigned kChildMs = 6000;
constexpr std::size_t kMaxAnswer = 4u << 20;
constexpr std::uint32_t kFailed = 0x80004005;

}  // namespace

int RunClipFilesReader(const std::string& /*unused*/) {
  std::vector<std::string> files;
  const win::DWORD result = win::ReadDisplayClipboardFiles({}, kReadMs, files);
  char head[16];
  std::snprintf(head, sizeof head, "%08lx\n", (unsigned long)result);
  std::string answer = head;
  for (const std::string& f : files)
    if (f.find('\n') == std::string::npos) answer.append(f).append("\n");  // one name a line
  const bool written = std::fwrite(answer.data(), 1, answer.size(), stdout) == answer.size();
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

bool RunClipFilesChild(win::ProcessStart start, std::vector<std::string>& names, std::uint32_t& result) {
  names.clear();
  result = kFailed;
  std::string answer;
  if (!win::RunForOutput(std::move(start), kChildMs, kMaxAnswer, answer)) return false;  // cut short: not believed
  const std::size_t at = answer.find('\n');
  if (at != 8) return false;
  result = std::uint32_t(std::strtoul(answer.substr(0, 8).c_str(), nullptr, 16));
  for (std::size_t from = at + 1; from < answer.size();) {
    const std::size_t stop = answer.find('\n', from);
    if (stop == std::string::npos) break;  // a last line without its end was cut
    if (stop > from) names.push_back(answer.substr(from, stop - from));
    from = stop + 1;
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
