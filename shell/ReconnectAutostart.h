// After a restart outside the service the program comes back at the user's next log-in through a
// one-shot autostart entry of the session (XDG autostart), which the next start removes again.
#pragma once

#include <string>
#include <vector>

namespace restart {

inline constexpr const char* kAutostartEntry = "halvek-reconectar.desktop";

// The session's autostart folder: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart; empty
// without either.
std::string AutostartFolder();
// $XDG_CONFIG_HOME/autostart/<entry>, else ~/.config/autostart/<entry>; empty without either.
std::string ReconnectAutostartPath();
// Writes the entry (owner-only) that starts program with arguments, each word quoted as the entry
// format asks, run without a shell; false when it cannot be written or a word holds a line break.
bool WriteReconnectAutostart(const std::string& program, const std::vector<std::string>& arguments = {});
// At the program's start: the entry and the RunOnce value of a past restart go.
void ForgetReconnectStart();

// One Exec word of a desktop entry: in double quotes, the quoted form's reserved characters escaped,
// then written as the entry format's string value ('\' doubled, '%' doubled).
std::string DesktopExecWord(const std::string& word);

}  // namespace restart
