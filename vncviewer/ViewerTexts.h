// Interface texts of the viewer connection: those with a string-table number come from the
// tables of the interface language; the protocol's own texts stay as they are.
#pragma once

#include <string>

#include "morvex/uiHelpers.h"
#include "res/resource.h"

namespace viewertext {
// These are functions, not constants, so the text is looked up at each call and not once at
// program start. Being inline, they can be included by several source files without clashing
// definitions.
inline std::string Connecting() { return LoadUiString(IDS_VIEWER_CONNECTING); }
inline std::string Negotiating() { return LoadUiString(IDS_VIEWER_NEGOTIATING); }
inline std::string Authenticating() { return LoadUiString(IDS_VIEWER_AUTHENTICATING); }
// Takes its text from a status string, not from the IDS_VIEWER_ group like its neighbours, so a
// change to that table entry may show outside the viewer connection too.
inline std::string UnknownPeer() { return LoadUiString(IDS_STATUS_UNKNOWN); }
inline std::string NoServerAddress() { return LoadUiString(IDS_VIEWER_NO_SERVER_ADDRESS); }
inline std::string ConnectFailed() { return LoadUiString(IDS_VIEWER_CONNECT_FAILED); }
// A caption has its own string number, separate from the message it heads, so the two are
// translated independently.
inline std::string ConnectFailedCaption() { return LoadUiString(IDS_VIEWER_CONNECT_FAILED_CAPTION); }
inline std::string NagleError() { return LoadUiString(IDS_VIEWER_NAGLE_ERROR); }
inline std::string OldAuthScheme() { return LoadUiString(IDS_VIEWER_OLD_AUTH); }
inline std::string OldAuthCaption() { return LoadUiString(IDS_VIEWER_OLD_AUTH_CAPTION); }
inline std::string EmptyPassword() { return LoadUiString(IDS_VIEWER_EMPTY_PASSWORD); }
inline std::string AuthCanceled() { return LoadUiString(IDS_VIEWER_AUTH_CANCELED); }
inline std::string AuthFailed() { return LoadUiString(IDS_VIEWER_AUTH_FAILED); }
inline std::string AuthFailedCapsLock() { return LoadUiString(IDS_VIEWER_AUTH_FAILED_CAPS); }
inline std::string AuthTooMany() { return LoadUiString(IDS_VIEWER_AUTH_TOO_MANY); }
inline std::string AuthUnknownResult() { return LoadUiString(IDS_VIEWER_AUTH_UNKNOWN_RESULT); }
inline std::string UnknownScheme() { return LoadUiString(IDS_VIEWER_UNKNOWN_SCHEME); }
inline std::string InitialScreenLoading() { return LoadUiString(IDS_VIEWER_SCREEN_LOADING); }
inline std::string RemoteLocked() { return LoadUiString(IDS_VIEWER_REMOTE_LOCKED); }
inline std::string ConnectionLost() { return LoadUiString(IDS_VIEWER_CONNECTION_LOST); }
// These constants are compiled in and bypass LoadUiString, so they read the same in each interface
// language. This one and the next end in a line break that is part of the text; the others below
// carry none at the end.
constexpr char kInvalidProtocol[] = "Connection failed - Invalid protocol !\r\n";
constexpr char kIncompatibleEdition[] = "Connection failed - incompatible Halvek Remote version!\r\n";
constexpr char kNoIdea[] = "Can't use IDEA authentication any more!";
constexpr char kWriteError[] = "WriteExact: Socket error while writing.";
constexpr char kProgramCaption[] = "Halvek Remote";
// Asked before a swap of roles that the served machine requests.
constexpr char kSwapRequest[] =
    "Your partner asks to change the direction of the session.\r\nDo you agree?";
}  // namespace viewertext
