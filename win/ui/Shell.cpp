// The desktop's handler is told the address and left running on its own: it is not waited for
// (a mail program may stay open), and the process layer reaps it once it ends.
#include "win/ui/Shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "win/core/LastError.h"
#include "win/sys/Process.h"

namespace win {
namespace {

constexpr std::size_t kMaxAddress = 8192;
constexpr const char* kHandler = "xdg-open";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && StartsWithNoCase(a, b); }

// The header fields of "mailto:to?name=value&name=value".
bool MailFieldsAllowed(std::string_view query) {
  static constexpr std::string_view kFields[] = {"to", "cc", "bcc", "subject", "body"};
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = field.find('=');
    if (eq == std::string_view::npos) continue;  // a '&' inside a text: no field of its own
    const std::string_view name = field.substr(0, eq);
    bool known = false;
    for (std::string_view f : kFields) known = known || EqualNoCase(name, f);
    // Other names are headers a mail program may act on (attach, from...): a text must not add them.
    if (!known) return false;
  }
  return true;
}

}  // namespace

bool IsOpenableAddress(std::string_view address) {
  if (address.empty() || address.size() > kMaxAddress) return false;
  for (const char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  if (StartsWithNoCase(address, "mailto:")) {
    const std::size_t q = address.find('?');
    return q == std::string_view::npos || MailFieldsAllowed(address.substr(q + 1));
  }
  std::size_t rest = 0;
  if (StartsWithNoCase(address, "https://")) {
    rest = 8;
  } else if (StartsWithNoCase(address, "http://")) {
    rest = 7;
  } else {
    return false;
  }
  const std::string_view tail = address.substr(rest);
  const std::size_t hostEnd = tail.find_first_of("/?#");
  const std::string_view host = tail.substr(0, hostEnd);
  return !host.empty() && host.find(' ') == std::string_view::npos &&
         address.find(' ') == std::string_view::npos;
}

std::intptr_t ShellExecute(HWND, const char* verb, const char* file, const char*, const char*, int) {
  if (verb != nullptr && std::strcmp(verb, "open") != 0) {
    SetLastError(static_cast<DWORD>(SE_ERR_NOASSOC));
    return SE_ERR_NOASSOC;
  }
  if (file == nullptr || !IsOpenableAddress(file)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return SE_ERR_ACCESSDENIED;
  }
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  ProcessStart start;
  start.program = kHandler;
  start.args = {file};
  start.stdinFd = start.stdoutFd = devNull;
  start.newSession = true;  // not ended with this process's group or terminal
  Process handler;
  const DWORD rc = handler.Start(start);
  if (devNull >= 0) close(devNull);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return rc == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF : static_cast<std::intptr_t>(rc <= 32 ? rc : SE_ERR_ACCESSDENIED);
  }
  return kShellExecuteDone;
}

}  // namespace win
