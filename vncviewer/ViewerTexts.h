// Interface texts of the viewer connection, by their string-table number, until the tables carry them.
#pragma once

namespace viewertext {
constexpr char kConnecting[] = "Connecting...";                      // 254
constexpr char kNegotiating[] = "Negotiating protocol version";      // 255
constexpr char kAuthenticating[] = "Authenticating...";              // 256
constexpr char kUnknownPeer[] = "unknown";                           // 40148
constexpr char kNoServerAddress[] = "Failed to get server address !";  // 40193
constexpr char kConnectFailed[] = "Failed to connect to partner!";     // 40195
constexpr char kConnectFailedCaption[] = "Connection failed";          // 40238
constexpr char kNagleError[] = "Error disabling Nagle's algorithm";    // 40197
constexpr char kOldAuthScheme[] =
    "Sorry - this server uses an older authentication scheme\n\rwhich is no longer supported.";  // 40198
constexpr char kOldAuthCaption[] = "Protocol Version error";  // 40199
constexpr char kEmptyPassword[] = "Empty password";           // 40200
constexpr char kAuthCanceled[] = "Authentication canceled";   // 40201
constexpr char kAuthFailed[] = "Halvek Remote authentication failed!";  // 40204
constexpr char kAuthFailedCapsLock[] =
    "Halvek Remote authentication failed!\r\nWARNING: Caps Lock is on.\r\n"
    "Having Caps Lock on may cause you to enter your password incorrectly.";  // 152
constexpr char kAuthTooMany[] = "Halvek Remote authentication failed - too many tries!";  // 40205
constexpr char kAuthUnknownResult[] = "Unknown  authentication result!";                 // 40206
constexpr char kUnknownScheme[] = "Unknown authentication scheme!";                      // 40207
constexpr char kInitialScreenLoading[] = "Please wait - Initial screen loading...";       // 40209
constexpr char kInvalidProtocol[] = "Connection failed - Invalid protocol !\r\n";
constexpr char kIncompatibleEdition[] = "Connection failed - incompatible Halvek Remote version!\r\n";
constexpr char kNoIdea[] = "Can't use IDEA authentication any more!";
constexpr char kWriteError[] = "WriteExact: Socket error while writing.";
constexpr char kProgramCaption[] = "Halvek Remote";
// Asked before a swap of roles that the served machine requests.
constexpr char kSwapRequest[] =
    "Your partner asks to change the direction of the session.\r\nDo you agree?";
}  // namespace viewertext
