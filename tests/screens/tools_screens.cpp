// The technician tools window: its three pages with what a served machine answers.
#include "tests/screens/Screens.h"
#include "tests/unit/vncviewer/RecordingUi.h"
#include "vncviewer/ClientConnection.h"
#include "vncviewer/support/ToolsWindow.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/Window.h"

namespace {

// One process per line in four tab-separated fields. Rows ending in 0 and in 1 are mixed so that
// both values appear in the picture.
constexpr char kProcesses[] =
    "1\tsystemd\t12288\t0\n"
    "412\tsshd\t7340\t0\n"
    "977\tOrvane\t48212\t1\n"
    "1204\tfirefox-esr\t389120\t1\n"
    "1290\tbash\t5120\t1\n"
    "1333\tcron\t2816\t0\n"
    "1502\tXorg\t91544\t1\n"
    "2048\tlibreoffice\t201732\t1\n";
// The rows vary the last two fields on purpose: running, stopped and starting, with auto, manual,
// disabled and other.
constexpr char kServices[] =
    "cron\tRegular background program processing daemon\trunning\tauto\n"
    "ssh\tOpenBSD Secure Shell server\trunning\tauto\n"
    "cups\tCUPS Scheduler\tstopped\tmanual\n"
    "halveksvc\tHalvek Remote service\trunning\tauto\n"
    "bluetooth\tBluetooth service\tstopped\tdisabled\n"
    "rsync\tfast remote file copy program daemon\tstarting\tother\n";

// Pages count from 0. The first is pictured without a selection, then the scene selects 1 and 2.
void SelectPage(win::HWND tools, int page) {
  win::SendMessage(win::GetDlgItem(tools, 200), win::detail::kAutoSelect, static_cast<win::WPARAM>(page), 0);
}

}  // namespace

HALVEK_SCREEN(viewer_tools) {
  viewertest::RecordingUi ui;
  ClientConnection conn(VNCOptions{}, 0, "192.0.2.10", 5900, ui);
  ShowToolsWindow(conn);
  const win::HWND tools = ToolsWindowHandle();
  if (tools == nullptr) return;
  // Replies are handed straight to the window, with no peer involved. The second argument goes
  // with the kind of answer: 1 for processes, 3 for services, 5 for a command's output.
  ToolsWindowOnReply(conn, 1, 0, kProcesses);
  ctx.Capture(tools, "viewer_tools_processes");
  SelectPage(tools, 1);
  ToolsWindowOnReply(conn, 3, 0, kServices);
  ctx.Capture(tools, "viewer_tools_services");
  SelectPage(tools, 2);
  win::SetWindowText(win::GetDlgItem(tools, 204), "df -h /");
  // Each command is entered and clicked before its reply is delivered, the order a real session
  // has.
  win::SendMessage(win::GetDlgItem(tools, 210), win::BM_CLICK, 0, 0);
  ToolsWindowOnReply(conn, 5, 0, "Filesystem      Size  Used Avail Use% Mounted on\n"
                                 "/dev/sda1        47G   18G   27G  40% /\n\r\n[0]");
  win::SetWindowText(win::GetDlgItem(tools, 204), "cat /etc/nonexistent");
  win::SendMessage(win::GetDlgItem(tools, 210), win::BM_CLICK, 0, 0);
  // The failing command is answered with 2 and no text, where the other replies carry 0.
  ToolsWindowOnReply(conn, 5, 2, "");
  // Entered but not sent, so the picture shows a command still waiting in the input.
  win::SetWindowText(win::GetDlgItem(tools, 204), "uptime");
  ctx.Capture(tools, "viewer_tools_command");
  // The window was opened for conn, so it is closed before conn and ui go out of scope.
  CloseToolsWindow(conn);
}
