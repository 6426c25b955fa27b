// A PipeWire daemon of a test's own (private runtime folder; a session manager where streams must
// be linked) and a video source node on it that paints a known picture, as a compositor's screen
// cast would: BGRx frames in shared memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/peers/support/Process.h"
#include "tests/peers/support/TempDir.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_source;
struct spa_pod;

namespace peers {

class PipeWireDaemon {
 public:
  // Throws std::runtime_error when pipewire (or wireplumber) cannot be started.
  explicit PipeWireDaemon(bool sessionManager);
  ~PipeWireDaemon();
  PipeWireDaemon(const PipeWireDaemon&) = delete;
  PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

  const std::string& RuntimeDir() const { return dir_.path(); }
  std::string Socket() const { return dir_.File("pipewire-0"); }
  // A new connection to the daemon (the caller owns it), or -1.
  int Connect() const;
  // What the daemon and the session manager wrote, for a failure's message.
  std::string Log() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> daemon_, manager_;
};

class PipeWireSource {
 public:
  // Throws std::runtime_error when the node does not come up within a few seconds.
  PipeWireSource(const PipeWireDaemon& daemon, int width, int height);
  ~PipeWireSource();
  PipeWireSource(const PipeWireSource&) = delete;
  PipeWireSource& operator=(const PipeWireSource&) = delete;

  std::uint32_t NodeId() const { return nodeId_; }
  // The picture's pixel (0x00RRGGBB) at x, y; shifted moves the pattern (a change of the picture).
  static std::uint32_t Pixel(int x, int y, int shift);
  void SetShift(int shift);
  // Frames taken by a consumer so far.
  unsigned FramesSent() const;

 private:
  void Teardown();
  static void OnProcess(void* self);
  static void OnParamChanged(void* self, std::uint32_t id, const spa_pod* param);
  static void OnTimer(void* self, std::uint64_t expirations);

  int width_, height_;
  std::uint32_t nodeId_ = 0;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_source* timer_ = nullptr;
  struct Listener;
  std::unique_ptr<Listener> listener_;
  int shift_ = 0;        // under the loop's lock
  unsigned frames_ = 0;  // under the loop's lock
};

// Whether a Video/Source node of that id is on the PipeWire connection fd (which it takes).
bool PipeWireNodeVisible(int fd, std::uint32_t node);

}  // namespace peers
