// The options a viewer session reads, copied at its construction; stands for the application's
// viewer options until they exist.
#pragma once

#include <cstdint>
#include <string>

#include "rfb/encodingConstants.h"

// Session kinds as the options hold them.
constexpr int kKindTeamwork = 1;
constexpr int kKindWatching = 2;  // watching a presentation: no toolbar, empty title
constexpr int kKindRemoteControl = 3;
constexpr int kKindFileTransferOnly = 4;
constexpr int kKindPresentation = 130;  // ask the partner to swap roles and watch this side
constexpr int kKindNoSwapBit = 128;

// The largest framebuffer a server may announce (width x height x 4 bytes): room for 8K screens.
constexpr std::uint64_t kDefaultMaxFramebufferBytes = std::uint64_t{1} << 30;

struct SessionOptions {
  std::string password;  // from the command string; empty when none
  int sessionKind = kKindRemoteControl;
  bool showToolbar = true;
  int preferredEncoding = rfb::ZRLEEncoding;
  int compressLevel = 6;
  int qualityLevel = 6;
  bool remoteCursorShapes = false;  // the second cursor flag
  bool viewOnly = false;
  int scaleNumerator = 1;
  int scaleDenominator = 1;
  int colourMode = 0;             // 0 the server's format, 1..6 the 8-bit formats
  int serverScale = 1;            // 1..9: the server scales its picture down by this
  bool removeWallpaper = false;   // ask the partner to hide its wallpaper
  bool blackScreen = false;       // ask the partner to blank its screen
  bool disableRemoteInput = false;  // ask the partner to lock its local input
  bool autoScale = false;         // client-side scaling to the window
  bool ignoreCursorShapes = false;  // the first cursor flag: shapes are read and dropped
  bool fullScreen = false;
  bool clientScaling = false;     // the picture is shown at scaleNumerator/scaleDenominator
  int scalePercent = 100;         // the scale while autoscaling is off
  int localCursorStyle = 2;       // 0 resource cursor 2011, 2 the standard arrow, else cursor 111
  int preset = 0;                 // 0 automatic, 1 quality, 2 speed, 3 custom
  bool quickOptionGiven = false;  // the command string chose the preset
  int compressionChoice = 2;
  std::string host;
  int port = 0;
  // Bounds every framebuffer (ServerInit, resizes) and the data one rectangle may announce;
  // beyond it the connection ends.
  std::uint64_t maxFramebufferBytes = kDefaultMaxFramebufferBytes;
  // The loading notice's text in a new framebuffer; off for sessions whose framebuffer no one
  // sees (the text is drawn with the font layer, the costliest part of a new framebuffer).
  bool loadingNotice = true;

  // The main window's connection-mode choice: 1 presentation, 3 file transfer, else remote control.
  void SetSessionKindFromChoice(int choice) {
    sessionKind = choice == 1 ? kKindPresentation : choice == 3 ? kKindFileTransferOnly : kKindRemoteControl;
  }
};
