// The update thread of one served viewer: sleeps until the viewer has something it asked for,
// collects it under the update lock and writes updates, resize messages, clipboard and notices.
#pragma once

#include <cstdint>
#include <memory>

#include <omnithread.h>

#include "morvex/vncClient.h"
#include "morvex/vncLock.h"

class vncClientUpdateThread : public omni_thread {
 public:
  // Makes and starts the thread for the client (the server's default factory); null on failure.
  // The handle stops the thread and waits for its end when it is destroyed.
  static std::unique_ptr<vncClient::UpdateThread> Create(vncClient& client);

  // Called with the update lock held.
  bool Init(vncClient* client);
  void Wake();
  // Entered with the update lock held once; returns when the thread is back in its wait.
  void EnableUpdates(bool on);
  void Kill();
  // With the update lock held, after Kill: returns once no EnableUpdates waits on the thread any
  // more (the thread object goes with its end).
  void AwaitEnablers();

  // Whether the body is still running (false once it left its loop, also through an exception).
  bool Running() const { return m_running; }
  std::uint64_t UpdatesSent() const { return m_updatesSent; }

 private:
  class Handle;
  vncClientUpdateThread();
  ~vncClientUpdateThread() override;  // join deletes it

  void* run_undetached(void*) override;
  std::uint32_t ThreadBody();
  bool Pass();          // one pass under the update lock; false when the thread must stop
  void WaitForWork();   // under the update lock
  bool NothingToSend();
  void ContinuousUpdates();

  vncClient* m_client = nullptr;
  std::unique_ptr<vncCondition> m_sync;  // bound to the update lock; the wake condition is the client's
  bool m_active = false;
  bool m_enabled = false;
  bool m_running = false;
  bool m_broken = false;  // a write failed and closed the socket: nothing more can be sent
  std::uint64_t m_enableGeneration = 0;  // raised by EnableUpdates
  std::uint64_t m_syncedGeneration = 0;  // the generation seen when the thread last went to sleep
  int m_enablers = 0;                    // EnableUpdates calls waiting on m_sync

  // State of the body.
  std::unique_ptr<rfb::SimpleUpdateTracker> m_tracker;
  rfb::UpdateRegion m_updateRegion;  // the requested area taken for the current pass
  std::uint64_t m_updatesSent = 0;
  std::uint64_t m_cursorShapesSeen = 0;  // the buffer's cursor-shape change count last taken
};
