// The one box of files through the clipboard (a paste or copy refused or too large), captioned
// "Halvek Remote" over the session's frame. Modeless, so the window thread keeps running the
// transfer's timers while it is shown; OK closes it.
#pragma once

#include "win/ui/Messages.h"

// The string's text in a box owned by frame (null: none); the box's window, or null.
win::HWND ShowClipFilesNotice(win::HWND frame, unsigned stringId);
