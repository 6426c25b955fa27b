// The session note: when a technician closes a longer session through the gateway, a small window
// asks what was done; a saved note goes to the gateway with the partner's history. The question
// can be switched off for good (HalvekNoNotes).
#pragma once

#include <functional>
#include <string>

#include "win/ui/Messages.h"

namespace sessionnote {

constexpr const char* kWindowClass = "HalvekSessionNote";
constexpr const char* kNoNotesValue = "HalvekNoNotes";
constexpr const char* kSettingsKey = "Software\\Orvane";
constexpr int kSaveId = 101, kSkipId = 102, kNoAskId = 103, kEditId = 104;
constexpr int kMaxNote = 2000;

// The gateway client's one-shot pipe message (text, closing tag); the application installs it.
using Sender = std::function<bool(const std::string& text, const std::string& tag)>;
void SetSender(Sender sender);

}  // namespace sessionnote

// The window, modal on the calling thread; nothing when the partner text is empty or notes are off.
void ShowSessionNote(const std::string& partner);
// "HalvekNote:" with the partner text (without one leading '#'), a tab and the note, tag HK_CONN_OUT.
bool SendSessionNote(const std::string& partner, const std::string& note);
bool SessionNotesOff();
// The window alone on the calling thread with a note typed in, for pictures (no loop, nothing sent).
win::HWND CreateSessionNotePicture(const std::string& partner, const std::string& note);
