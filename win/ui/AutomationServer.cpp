// The requests of the automation socket: windows and controls, their text and state, clicks,
// choices, menus, message boxes, tray icons and window pictures.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <chrono>
#include <string>
#include <thread>

#include "win/core/LastError.h"
#include "win/gdi/WindowPicture.h"
#include "win/ui/AutomationRequests.h"
#include "win/ui/Paint.h"
#include "win/ui/CommonControls.h"
#include "win/ui/ControlBase.h"
#include "win/ui/Menu.h"
#include "win/ui/Tray.h"
#include "win/ui/WindowGeometry.h"

namespace win::detail {

namespace {

using nlohmann::json;

// Turns one parsed JSON request into one JSON reply. HandleAutomationRequest checks that the
// request is an object and turns exceptions into replies, and Handle picks a branch by the "op"
// string. The branches that act on a window find it through Target, after the ops that need none
// have been tried. Windows may belong to other threads, so their state is read and set with timed
// sends, while clicks and closes are posted. Pending message boxes are shared with the threads
// that wait on them through Boxes() and its lock.
constexpr UINT kSendLimitMs = 5000;

json Fail(const std::string& why) { return {{"ok", false}, {"error", why}}; }

// A handle travels in JSON as a plain unsigned number; Target casts it back.
std::uint64_t Number(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }

// The window a request names: "hwnd", or the control "id" of the dialog "hwnd".
HWND Target(const json& request) {
  // The JSON parser stores a non-negative whole number as unsigned, so a negative number, a string
  // or a fraction ends here like a missing field.
  if (!request.contains("hwnd") || !request["hwnd"].is_number_unsigned()) return nullptr;
  auto hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(request["hwnd"].get<std::uint64_t>()));
  // The number comes from the client and the window may be gone by now, so it is checked before
  // any other call uses it.
  if (!IsWindow(hwnd)) return nullptr;
  // Null when the dialog has no such control. An "id" that is not an integer is ignored, and the
  // target is then the window itself.
  if (request.contains("id") && request["id"].is_number_integer()) return GetDlgItem(hwnd, request["id"].get<int>());
  return hwnd;
}

// The records of describes still running when their sender gave up (rare: a window thread
// busy for the whole time-out), kept for the window's late write.
void KeepLateRecord(std::unique_ptr<json> record) {
  static std::mutex lock;
  // The vector is never deleted, so its records also outlive the destruction of statics at exit.
  // Nothing tells when a late write has happened, hence no record is taken out again.
  static auto* kept = new std::vector<std::unique_ptr<json>>;
  std::lock_guard<std::mutex> guard(lock);
  kept->push_back(std::move(record));
}

// Reads the common fields directly. With withState the window's own thread is asked to fill in a
// record by kAutoDescribe, and that record is merged over the common fields.
json Describe(HWND hwnd, bool withState) {
  RECT rect;
  GetLayerWindowRect(hwnd, &rect);
  // The rectangle is given as edges, not as a size: a window at 10,20 that is 100 wide and 30 high
  // gives [10, 20, 110, 50].
  json out = {{"hwnd", Number(hwnd)},
              {"class", ClassOf(hwnd)},
              {"id", GetDlgCtrlID(hwnd)},
              {"visible", IsLayerWindowVisible(hwnd)},
              {"enabled", IsWindowEnabled(hwnd) != FALSE},
              {"rect", {rect.left, rect.top, rect.right, rect.bottom}},
              {"thread", GetWindowThreadProcessId(hwnd, nullptr)}};
  if (HWND parent = GetParent(hwnd)) out["parent"] = Number(parent);
  if (withState) {
    // On the heap, so that ownership can pass to KeepLateRecord; a local object would be gone when
    // this call returns.
    auto state = std::make_unique<json>(json::object());
    DWORD_PTR handled = 0;
    if (SendMessageTimeout(hwnd, kAutoDescribe, 0, reinterpret_cast<LPARAM>(state.get()), SMTO_NORMAL, kSendLimitMs,
                           &handled)) {
      // A key the control sets itself replaces the common one of the same name.
      out.update(*state);
    } else {
      // A describe that was running at the time-out still writes into its record later: the
      // record is then kept rather than freed under it. A window that went never saw it.
      if (GetLastError() == ERROR_TIMEOUT) KeepLateRecord(std::move(state));
      // Tells the client that the control's state is missing here, which is not the same as a
      // control that has none to give.
      out["busy"] = true;
    }
  }
  // Must come after the merge, as the tested key can only come from the control's own state. Its
  // presence counts, not its value.
  if (!out.contains("password")) out["text"] = TextOf(hwnd);
  return out;
}

// Callback of the window enumerations; returning FALSE would end them at the first window.
BOOL Collect(HWND hwnd, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(hwnd);
  return TRUE;
}

// A missing field and one that is no string both give the empty string, so callers need no type
// check of their own.
std::string Text(const json& request, const char* key) {
  return request.contains(key) && request[key].is_string() ? request[key].get<std::string>() : "";
}

// The list stays flat: an item's place in the tree shows only in its depth and in the order of the
// items.
json MenuItems(const std::vector<MenuItemInfo>& items) {
  json out = json::array();
  for (const MenuItemInfo& i : items) {
    out.push_back({{"id", i.id}, {"text", i.text}, {"depth", i.depth},
                   {"checked", (i.flags & MF_CHECKED) != 0}, {"grayed", (i.flags & MF_GRAYED) != 0},
                   {"popup", (i.flags & MF_POPUP) != 0}, {"separator", (i.flags & MF_SEPARATOR) != 0},
                   {"ownerdraw", (i.flags & MF_OWNERDRAW) != 0}});
  }
  return out;
}

// Pending paints run on the windows' own thread once its queue is idle: give them a moment, so
// the picture shows what the window would.
void WaitForPaints(HWND hwnd) {
  // At most 200 rounds of 10 ms, about two seconds. After that the function returns all the same,
  // and the picture shows what is there.
  for (int round = 0; round < 200; ++round) {
    // Collected anew in each round, since children may come and go while the window's thread
    // works.
    std::vector<HWND> windows{hwnd};
    EnumChildWindows(hwnd, Collect, reinterpret_cast<LPARAM>(&windows));
    bool pending = false;
    // Without a rectangle and with FALSE this only asks: the update region stays as it is, and no
    // background is erased.
    for (HWND w : windows) pending = pending || GetUpdateRect(w, nullptr, FALSE) != FALSE;
    if (!pending) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The order of the branches matters: those above the Target call work without a window, those
// below rely on hwnd not being null.
json Handle(const json& request) {
  const std::string op = Text(request, "op");
  if (op == "windows") {
    std::vector<HWND> list;
    EnumWindows(Collect, reinterpret_cast<LPARAM>(&list));
    json out = json::array();
    // Without state no message is sent, so a busy window thread does not hold up this list.
    for (HWND hwnd : list) out.push_back(Describe(hwnd, false));
    return {{"ok", true}, {"windows", out}};
  }
  if (op == "boxes") {
    AutomationBoxes& boxes = Boxes();
    std::lock_guard<std::mutex> guard(boxes.lock);
    json out = json::array();
    for (const PendingBox& box : boxes.pending) {
      // Answering does not take a box out of the list, so the answered ones are passed over here.
      if (!box.answer) {
        out.push_back({{"box", box.id}, {"text", box.record.text}, {"caption", box.record.caption},
                       {"type", box.record.type}, {"owner", Number(box.record.owner)}});
      }
    }
    return {{"ok", true}, {"boxes", out}};
  }
  if (op == "answer") {
    if (!request.contains("box") || !request["box"].is_number_integer() || !request.contains("answer") ||
        !request["answer"].is_number_integer()) {
      return Fail("answer needs box and answer");
    }
    AutomationBoxes& boxes = Boxes();
    std::lock_guard<std::mutex> guard(boxes.lock);
    for (PendingBox& box : boxes.pending) {
      // The first answer counts: a second one for the same box finds no match and gets "no such
      // box".
      if (box.id == request["box"].get<int>() && !box.answer) {
        box.answer = request["answer"].get<int>();
        // Runs with boxes.lock held, so deliver must not take that lock itself: the mutex is not
        // recursive.
        if (box.deliver) box.deliver(*box.answer);
        // The boxes share one condition variable, so all waiters are woken; waking just one could
        // pick the thread of another box.
        boxes.answered.notify_all();
        return {{"ok", true}};
      }
    }
    return Fail("no such box");
  }
  if (op == "menus") {
    json out = json::array();
    for (const OpenMenuInfo& menu : GetOpenMenus()) {
      out.push_back({{"owner", Number(menu.owner)}, {"thread", menu.threadId}, {"items", MenuItems(menu.items)}});
    }
    return {{"ok", true}, {"menus", out}};
  }
  if (op == "pick_menu") {
    if (!request.contains("command") || !request["command"].is_number_unsigned()) return Fail("pick_menu needs command");
    // May be null when the request names no window; unlike in the branches below, that is passed
    // on and not refused.
    HWND owner = Target(request);
    return PickMenuItem(owner, request["command"].get<UINT>()) ? json{{"ok", true}} : Fail("no open menu has that item");
  }
  if (op == "tray") {
    json out = json::array();
    for (const TrayIconInfo& icon : GetTrayIcons()) {
      out.push_back({{"hwnd", Number(icon.hwnd)}, {"uid", icon.id}, {"tip", icon.tip},
                     {"balloon_title", icon.balloonTitle}, {"balloon", icon.balloonText}});
    }
    return {{"ok", true}, {"icons", out}};
  }

  // From here on a window is required. An unknown op without a valid window therefore ends as "no
  // such window", not as "unknown op".
  HWND hwnd = Target(request);
  if (hwnd == nullptr) return Fail("no such window");
  if (op == "get") return {{"ok", true}, {"window", Describe(hwnd, true)}};
  if (op == "controls") {
    std::vector<HWND> list;
    // Goes through nested children too, not just the direct ones.
    EnumChildWindows(hwnd, Collect, reinterpret_cast<LPARAM>(&list));
    json out = json::array();
    for (HWND child : list) {
      // A combo box's edit field is the combo box's own part, described with it.
      if (HWND parent = GetParent(child); parent != nullptr && detail::ClassOf(parent) == WC_COMBOBOX) continue;
      // Each child has its own time limit, so waits add up: three controls of a busy thread can
      // take 15 seconds.
      out.push_back(Describe(child, true));
    }
    return {{"ok", true}, {"controls", out}};
  }
  if (op == "set_text") {
    // A request without "text" sets the empty string.
    const std::string text = Text(request, "text");
    DWORD_PTR result = 0;
    if (!SendMessageTimeout(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_NORMAL, kSendLimitMs, &result)) {
      return Fail("the window did not answer");
    }
    return {{"ok", true}};
  }
  if (op == "type") {
    const std::string text = Text(request, "text");
    DWORD_PTR result = 0;
    if (!SendMessageTimeout(hwnd, kAutoType, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_NORMAL, kSendLimitMs, &result)) {
      return Fail("the window did not answer");
    }
    // A result of zero means that the control did not take the message as typing.
    return result != 0 ? json{{"ok", true}} : Fail("the window takes no typing");
  }
  if (op == "click") {
    // Posted: a click may open a modal dialog or box, which must not hold this reply.
    const WPARAM command = request.contains("command") && request["command"].is_number_unsigned()
                               ? request["command"].get<WPARAM>() : 0;
    // A posted message brings back no result, so the disabled state has to be asked for
    // beforehand.
    if (!IsWindowEnabled(hwnd)) return Fail("the window is disabled");
    // A reply of ok means that the click is queued, not that the window has handled it.
    return PostMessage(hwnd, kAutoClick, command, 0) ? json{{"ok", true}} : Fail("cannot post");
  }
  // Reads the state first and clicks only when it differs: asking for BST_CHECKED on a box that is
  // already checked replies ok and leaves it alone, where a blind click would clear it.
  if (op == "check") {
    const UINT want = request.contains("state") && request["state"].is_number_unsigned() ? request["state"].get<UINT>() : BST_CHECKED;
    DWORD_PTR now = 0;
    if (!SendMessageTimeout(hwnd, BM_GETCHECK, 0, 0, SMTO_NORMAL, kSendLimitMs, &now)) return Fail("the window did not answer");
    if (now == want) return {{"ok", true}};
    return PostMessage(hwnd, kAutoClick, 0, 0) ? json{{"ok", true}} : Fail("cannot post");
  }
  if (op == "select") {
    if (!request.contains("index") || !request["index"].is_number_integer()) return Fail("select needs index");
    DWORD_PTR result = 0;
    // The index passes through int, so a negative one survives the trip: the trackbar casts wParam
    // back to int and clamps it.
    if (!SendMessageTimeout(hwnd, kAutoSelect, static_cast<WPARAM>(request["index"].get<int>()), 0, SMTO_NORMAL,
                            kSendLimitMs, &result)) {
      return Fail("the window did not answer");
    }
    return result != 0 ? json{{"ok", true}} : Fail("no such item");
  }
  if (op == "menu_click") {
    if (!request.contains("command") || !request["command"].is_number_unsigned()) return Fail("menu_click needs command");
    const UINT command = request["command"].get<UINT>();
    if (ClickMenuItem(hwnd, command)) return {{"ok", true}};
    // SC_SIZE is the lowest of the platform's system commands, so an ordinary command id below it
    // fails after the first try.
    if (command >= SC_SIZE && GetSystemMenu(hwnd, FALSE) != nullptr && ClickMenuItem(hwnd, command)) return {{"ok", true}};
    return Fail("no such menu item, or it is greyed");
  }
  if (op == "menu") {
    HMENU bar = GetMenu(hwnd);
    // A window without a menu bar gives an empty list, not an error.
    return {{"ok", true}, {"items", bar != nullptr ? MenuItems(DescribeMenu(bar)) : json::array()}};
  }
  if (op == "tray_click") {
    // Only the presence of the fields is tested; a wrong type makes get throw, and
    // HandleAutomationRequest replies "bad request".
    if (!request.contains("uid") || !request.contains("mouse")) return Fail("tray_click needs uid and mouse");
    return ClickTrayIcon(hwnd, request["uid"].get<UINT>(), request["mouse"].get<UINT>()) ? json{{"ok", true}}
                                                                                         : Fail("no such icon");
  }
  if (op == "close") return PostMessage(hwnd, WM_CLOSE, 0, 0) ? json{{"ok", true}} : Fail("cannot post");
  if (op == "picture") {
    const std::string path = Text(request, "path");
    // A relative path would depend on this process's current folder, which the client need not
    // share.
    if (path.empty() || path[0] != '/') return Fail("picture needs an absolute path");
    WaitForPaints(hwnd);
    const WindowPictureWriter writer = PictureWriter();
    // A writer that has been set takes the place of the built-in one; there is no second try with
    // the other when it fails.
    const bool saved = writer ? writer(hwnd, path) : SaveWindowPicture(hwnd, path);
    return saved ? json{{"ok", true}} : Fail("cannot save the picture");
  }
  return Fail("unknown op");
}

}  // namespace

json HandleAutomationRequest(const json& request) {
  try {
    // Without this test an array or a bare number would get the misleading "no such window".
    if (!request.is_object()) return Fail("a request is an object");
    return Handle(request);
  } catch (const std::exception& e) {  // a field of the wrong type
    return Fail(std::string("bad request: ") + e.what());
  }
}

}  // namespace win::detail
