// Frames of a remote-desktop session's PipeWire streams: one thread loop, one consumer stream per
// monitor, shared-memory buffers of 32-bit video copied into a framebuffer of the whole layout.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "win/display/RemoteDesktop.h"
#include "win/display/ScreenTypes.h"

namespace win {

// The layout's pixels as 0x00RRGGBB values, rows of width, and the cursor the streams report.
struct RemoteFrame {
  std::mutex mutex;
  std::condition_variable arrived;
  RECT bounds{};  // the layout's bounding rectangle; the framebuffer's (0, 0) is its top-left
  std::vector<DWORD> pixels;
  std::vector<bool> delivered;  // per stream: a first frame came
  POINT cursor{};               // in the layout's coordinates
  bool cursorKnown = false;     // a stream reported a position
  bool cursorVisible = true;
  CursorImage cursorImage;
  bool cursorShape = false;  // a bitmap came
};

struct FrameEvents {
  std::function<void(const RECT&)> changed;  // layout coordinates
  std::function<void()> cursor;
};

class PipeWireFrames {
 public:
  // Connects to the PipeWire daemon (fd >= 0: that connection, owned from then on) and consumes
  // every stream into frame, which must outlive this object. Null when PipeWire cannot be reached.
  static std::unique_ptr<PipeWireFrames> Start(int fd, const std::vector<RemoteStream>& streams,
                                               std::shared_ptr<RemoteFrame> frame, FrameEvents events);
  ~PipeWireFrames();
  PipeWireFrames(const PipeWireFrames&) = delete;
  PipeWireFrames& operator=(const PipeWireFrames&) = delete;

  struct Impl;

 private:
  explicit PipeWireFrames(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace win
