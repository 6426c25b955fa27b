// The process's one client of the local gateway Strovin: finds and starts the program, keeps the
// standby channel on its pipe (the RFB port goes out, the own ID comes back), asks for outgoing
// sessions (a loopback tunnel port and token), sends one-shot notices and tells Strovin to quit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "win/sys/PipeConnection.h"
#include "win/sys/GatewayReason.h"
#include "win/sys/Process.h"

// What the client needs of the rest of the program. Empty members do the least: no port (nothing
// registered), no display of the ID, no boxes, no quit.
struct StrovinHooks {
  std::function<int()> serverPort;                          // the RFB server's port; 0 when none runs
  std::function<void(const std::string&)> ownIdChanged;     // a new own ID (session value 2)
  std::function<void(const std::string&)> errorBox;         // no Strovin beside a no-save program
  std::function<void()> requestQuit;                        // the server's quit flag
  std::function<void(const std::string&)> missingGateway;   // the once-only box about a missing Strovin
};

// Waits and limits; the tests shorten them or drive them with their own clock.
struct StrovinTimings {
  std::uint64_t startSpacingMs = 30000;   // at most one start of Strovin per this span
  std::uint64_t afterStartMs = 500;       // pause after a restart of a hung one
  std::uint64_t busyWaitMs = 2000;        // a busy pipe is waited for once
  std::uint64_t afterCloseMs = 200;       // the close record is given time to arrive
  std::uint64_t connectAnswerMs = 60000;  // for the answer to a connect record
  std::uint64_t connectPollMs = 20;
  std::uint64_t shutdownWaitMs = 1000;
  std::uint64_t killWaitMs = 1000;        // for Strovin to end after the quit command
  int failuresBeforeRestart = 3;          // failed openings while its mutex exists
};

struct StrovinClock {
  std::function<std::uint64_t()> now;                // milliseconds
  std::function<void(std::uint64_t)> sleep;
  static StrovinClock System();
};

// Where and how this process runs (from the process mode unless a test says otherwise).
struct StrovinEnvironment {
  bool noSave = false;
  bool lumaro = false;
  bool lumaroCustomTexts = false;
  bool oneShotPartner = false;
  bool root = false;            // a root process starts only the machine-wide or own-folder Strovin
  std::string programFolder;    // this program's folder, with a trailing '/'
  static StrovinEnvironment ForProcess();
};

// What one gateway tick of the main window shows in its ID field.
struct StrovinTickView {
  std::string id;                    // the own ID, when known
  int stringId = 0;                  // else this text: 40500, 40501, 40510 or 3068
  bool idControlsEnabled = false;
  std::uint32_t restartTimerMs = 0;  // non-zero: the tick's timer runs with this period from now
  std::string reason;                // the started Strovin's own reason for not running, when it gave one
};

class StrovinClient {
 public:
  static constexpr std::int32_t kGetSettings = -2000, kVar = -2001, kConnect = -2002, kClose = -2003,
                                kHello = -2005;
  static constexpr std::uint32_t kMaxPayload = 65536;
  static constexpr std::size_t kMaxOwnId = 63, kMaxPath = 259;
  static constexpr const char* kPipeName = "\\\\.\\pipe\\Strovin";
  static constexpr const char* kInstanceMutex = "StrovinInstance";
  static constexpr const char* kControlWindow = "StrovinControl";
  static constexpr const char* kGateKey = "SOFTWARE\\Orvane\\Gate";

  // The process-wide object, made on first use with the process's environment; nullptr after
  // DestroyInstance. The first call comes from the main thread before other threads use it.
  static StrovinClient* Instance();
  // The same object when it exists, never making one (for shut-down).
  static StrovinClient* Existing();
  static void SetInstanceHooks(StrovinHooks hooks);  // before the first Instance()
  // SendOneShot on the process's object, from any thread; false when there is none.
  static bool SendOneShotToExisting(const std::string& text, const std::string& tag);
  static void DestroyInstance();

  StrovinClient(StrovinHooks hooks, StrovinEnvironment env, StrovinTimings timings = {},
                StrovinClock clock = StrovinClock::System());
  ~StrovinClient();
  StrovinClient(const StrovinClient&) = delete;
  StrovinClient& operator=(const StrovinClient&) = delete;

  void LocateGateway();
  bool IsGatewayRunning() const;
  // True when a process was started.
  bool StartGateway();
  void KillGatewayProcess(bool doNotRestart);

  // A connection with hello written, or null. The server must be the located Strovin.
  std::unique_ptr<win::PipeConnection> OpenPipe();
  static std::string BuildHelloText();
  bool CheckPipeServer(win::PipeConnection& connection) const;

  bool SendFrame(win::PipeConnection* connection, std::int32_t code, std::string_view text);
  static bool ReadFrame(win::PipeConnection& connection, std::int32_t& code, std::string& text);
  static long FrameAvailable(win::PipeConnection& connection);

  void SetVariable(const std::string& key, const std::string& value);
  std::string OwnId() const;
  std::uint64_t GetNumericID() const;
  std::string GetVersion() const;
  bool HasProtocol() const;

  bool RegisterStandby();
  bool ReadStandbyFrames();
  bool Poll();
  // One step of the main window's gateway timer (main thread).
  StrovinTickView Tick();
  void SendHostMode();
  bool SendOneShot(const std::string& text, const std::string& tag = "");
  void CloseStandby(const std::string& tag = "");
  void CloseGateway();
  void ShowGatewayOptions() const;
  void ShowGatewayStatus() const;
  void ReportMissingGateway();
  void WaitShutdown();
  void Shutdown();

  static bool IsGatewayTarget(std::string_view text);
  // A connected loopback socket to the partner's tunnel, or -1 with reason set.
  int ConnectToPartner(const std::string& target, std::string& reason);
  static int ConnectErrorStringId(std::string_view reason);

  bool Located() const { return located_; }
  bool StandbyOpen() const { return standbyOpen_; }
  bool StartedGateway() const { return startedGateway_; }
  bool MissingReported() const { return missingReported_; }
  std::string GatewayPath() const;
  void SetGatewayPathForTest(const std::string& path);  // also marks it located

 private:
  void DropStandbyHandle();
  std::string ReadGatePath(void* rootKey) const;
  static std::string GatewaySignature(const std::string& path);
  bool StartedGatewayFailed();  // under startLock_
  std::string StartedGatewayReason();

  StrovinHooks hooks_;
  StrovinEnvironment env_;
  StrovinTimings timings_;
  StrovinClock clock_;

  mutable std::mutex lock_;
  std::map<std::string, std::string> vars_;
  std::string ownId_;
  std::string gatewayPath_;
  std::shared_ptr<win::PipeConnection> standby_;
  std::mutex startLock_;
  win::Process started_;
  std::unique_ptr<win::GatewayReason> startedReason_;  // where the started one says why it cannot run
  std::uint64_t lastStart_ = 0;
  bool everStarted_ = false;
  std::string failedSignature_;  // of a Strovin that ended with an error at its start; not started again

  std::atomic<bool> located_{false};
  std::atomic<bool> standbyOpen_{false};
  std::atomic<bool> registering_{false};
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> polling_{false};
  std::atomic<bool> doNotRestart_{false};
  std::atomic<bool> missingReported_{false};
  std::atomic<bool> startedGateway_{false};
  std::atomic<bool> answeredSinceStart_{false};
  std::atomic<bool> shutdownWaited_{false};
  int failureCount_ = 0;
  std::atomic<int> registeredPort_{0};  // the port the standby channel told Strovin
};
