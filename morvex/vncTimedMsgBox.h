// A message box shown from a thread of its own, so that the caller goes on after a short wait
// instead of waiting for the user.
#pragma once

#include <omnithread.h>

#include <string>

#include "win/types.h"

// Shows one box without owner (type plus MB_SETFOREGROUND and MB_SERVICE_NOTIFICATION) and ends;
// a detached thread, so the object and its copies of the texts go when the box is answered.
class vncTimedMsgBoxThread : public omni_thread {
 public:
  // Makes and starts one; false (nothing left behind) when no thread could be started.
  static bool Start(const std::string& text, const std::string& caption, win::UINT type);
  // Threads made and not yet ended (their copies not yet freed).
  static int Alive();

 protected:
  ~vncTimedMsgBoxThread() override;  // by omnithread when run returns

 private:
  vncTimedMsgBoxThread(std::string text, std::string caption, win::UINT type);
  void run(void*) override;

  std::string text_;
  std::string caption_;
  win::UINT type_;
};

// An information box with copies of both texts on its own thread; returns after 1000 ms on the
// layer's clock whether or not the box is still open.
void ShowTimedMsgBox(const std::string& text, const std::string& caption);
