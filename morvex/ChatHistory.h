// The chat window's pieces that both program halves share: the chat dialog's ids, the coloured
// history control, appending entries to it, and the label rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win/gdi/GdiTypes.h"
#include "win/ui/Messages.h"

// Dialog 147 and its controls; the history control is made over the hidden placeholder.
constexpr win::UINT kChatDialogId = 147;
constexpr int kChatHistoryPlaceId = 2130;
constexpr int kChatInputId = 1161;
constexpr int kChatSendId = 1133;
constexpr int kChatMinimizeId = 2015;
constexpr int kChatHistoryId = 1163;

// Message 11's length field: control codes, and the longest text a reader accepts.
constexpr std::uint32_t kChatCodeOpen = 0xFFFFFFFF;
constexpr std::uint32_t kChatCodeClose = 0xFFFFFFFE;
constexpr std::uint32_t kChatCodeFinished = 0xFFFFFFFD;
constexpr std::uint32_t kChatCodeClear = 0;
constexpr std::size_t kChatBufferSize = 16384;      // text buffers; a received text fills it whole
constexpr std::size_t kChatMaxSendLength = 16383;   // a sender never sends more
constexpr std::size_t kChatLabelSize = 128;         // 127 characters and the terminating zero

constexpr win::COLORREF kChatOwnColour = win::RGB(0, 0, 255);
constexpr win::COLORREF kChatPartnerColour = win::RGB(255, 0, 0);
constexpr win::COLORREF kChatTextColour = win::RGB(0, 0, 0);

// Results of CreateChatHistoryControl.
constexpr int kChatHistoryMade = 3;
constexpr int kChatHistoryFailed = 4;

// Makes the history (id 1163, "RichEdit20A", or "EDIT" when that cannot be made) over the
// placeholder 2130 of dialog and shows it. kChatHistoryMade, or kChatHistoryFailed when neither.
int CreateChatHistoryControl(win::HWND dialog);

// Sets the character format of history's selection: face "MS Sans Serif", 117 twips, colour.
// Does nothing without a control.
void SetChatTextColour(win::HWND history, win::COLORREF colour);

// Appends "<label>: " in colour (skipped for an empty label) and text in black, replacing the
// whole history by a dashed line first when it is about full; then scrolls to the bottom.
void AppendChatHistory(win::HWND history, const std::string& text, const std::string& label,
                       win::COLORREF colour);
void ScrollChatHistoryToBottom(win::HWND history);
void ClearChatHistory(win::HWND history);

// A label as kept: at most 127 characters; a longer one keeps its first 124 and "...".
std::string ChatLabel(const std::string& name);
// The label's history prefix "<label>: ", at most 131 characters.
std::string ChatLabelPrefix(const std::string& label);
