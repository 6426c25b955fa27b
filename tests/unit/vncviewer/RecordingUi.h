// A headless stand-in for a viewer session's windows that records what the session asked of them.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vncviewer/ClientConnectionUi.h"
#include "tests/support/HeadlessUi.h"

namespace viewertest {

// Answers a session's questions from values the test sets beforehand, and turns its notifications
// into counters, flags and lists. A test fills in the password and caps-lock state, lets the
// session run, then compares what was recorded.
class RecordingUi : public testsupport::HeadlessUi {
 public:
  std::optional<std::string> AskPassword() override {
    ++passwordAsks;
    return password;
  }
  bool CapsLockOn() override { return capsLock; }
  void NotifyIncompatiblePartner() override { ++incompatibleNotices; }
  void SetFrameTitle(const std::string& t) override { title = t; }
  void HideFrame() override { frameHidden = true; }
  void PostFrameMessage(unsigned message, unsigned long wParam) override {
    // A test that walks the posted messages takes this same lock, since a message arriving
    // meanwhile can move the vector's elements.
    std::lock_guard g(lock);
    posted.emplace_back(message, wParam);
  }

  void SessionEnded(const std::string& logHost, const std::tm&, const std::tm&) override {
    endedSessions.push_back(logHost);
  }

  std::optional<std::string> password;  // nothing: the dialog is cancelled
  bool capsLock = false;
  int passwordAsks = 0;
  int incompatibleNotices = 0;
  std::string title;
  bool frameHidden = false;
  std::mutex lock;
  std::vector<std::pair<unsigned, unsigned long>> posted;
  std::vector<std::string> endedSessions;
};

}  // namespace viewertest
