// Dialogs from templates: creation in dialog units with WM_INITDIALOG, the modal loop serving
// another thread's sends and timers, EndDialog's result, keyboard navigation and item helpers.
#include "win/ui/Dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "res/Resources.h"
#include "res/dialogs.h"
#include "tests/unit/win/ui/FixtureDialogs.h"
#include "tests/unit/win/ui/UiTestSupport.h"
#include "win/display/Keys.h"
#include "win/res/Strings.h"
#include "win/ui/Errors.h"
#include "win/ui/MessageQueue.h"
#include "win/ui/Controls.h"
#include "win/ui/Timer.h"
#include "win/ui/WindowGeometry.h"

namespace {

using namespace win;

const DialogTemplate& ControlsDialog() {
  for (const DialogTemplate& d : fixtures::DialogTemplates()) {
    if (d.id == IDD_CONTROLS_TEST) return d;
  }
  std::abort();
}

struct Seen {
  std::vector<WPARAM> commands;
  HWND initFocus = nullptr;
  std::atomic<int> timers{0};
  std::atomic<int> pings{0};
};

// The dialog procedure records what reaches it; 0x8001 answers pings, IDOK ends with 77.
INT_PTR RecordingProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtr(dialog, DWLP_USER, lParam);
    auto* seen = reinterpret_cast<Seen*>(lParam);
    seen->initFocus = reinterpret_cast<HWND>(wParam);
    SetTimer(dialog, 5, 10);
    return TRUE;
  }
  auto* seen = reinterpret_cast<Seen*>(GetWindowLongPtr(dialog, DWLP_USER));
  if (seen == nullptr) return FALSE;
  switch (message) {
    case WM_COMMAND:
      seen->commands.push_back(wParam);
      if (LOWORD(wParam) == IDOK) EndDialog(dialog, 77);
      if (LOWORD(wParam) == IDCANCEL) EndDialog(dialog, IDCANCEL);
      return TRUE;
    case WM_TIMER:
      ++seen->timers;
      return TRUE;
    case WM_APP + 1:
      ++seen->pings;
      SetWindowLongPtr(dialog, DWLP_MSGRESULT, 1234);
      return TRUE;
    default:
      return FALSE;
  }
}

TEST(Dialog, TemplatePlacesControlsInDialogUnitsAndRunsInitDialog) {
  uitest::TempRoot root;
  uitest::Watchdog watchdog;
  Seen seen;
  HWND dialog = CreateDialogIndirectParam(ControlsDialog(), nullptr, RecordingProc, reinterpret_cast<LPARAM>(&seen));
  ASSERT_NE(dialog, nullptr);
  char caption[64];
  GetWindowText(dialog, caption, sizeof caption);
  EXPECT_STREQ(caption, "Every control");
  RECT client;
  GetClientRect(dialog, &client);
  EXPECT_EQ(client.right, 480);   // 320 units × 6 / 4
  EXPECT_EQ(client.bottom, 390);  // 240 units × 13 / 8
  HWND name = GetDlgItem(dialog, IDC_NAME);
  ASSERT_NE(name, nullptr);
  RECT place;
  GetLayerWindowRect(name, &place);
  EXPECT_EQ(place.left - client.left, 75);  // x 50
  EXPECT_EQ(place.right - place.left, 150);
  EXPECT_EQ(place.bottom - place.top, 23);  // 14 units
  // The first tab stop is the name field; WM_INITDIALOG's TRUE gave it the focus.
  EXPECT_EQ(seen.initFocus, name);
  EXPECT_EQ(GetFocus(), name);
  EXPECT_EQ(GetDlgItem(dialog, IDC_SHOWN) != nullptr, true);
  char shown[16];
  EXPECT_EQ(GetDlgItemText(dialog, IDC_SHOWN, shown, sizeof shown), 5u);
  EXPECT_STREQ(shown, "fixed");
  EXPECT_EQ(LOWORD(static_cast<DWORD_PTR>(SendMessage(dialog, DM_GETDEFID, 0, 0))), IDOK);
  DestroyWindow(dialog);
}

TEST(Dialog, TextsFollowTheInterfaceLanguage) {
  uitest::TempRoot root;
  SetUiLanguage(UiLanguage::Spanish);
  Seen seen;
  HWND dialog = CreateDialogIndirectParam(ControlsDialog(), nullptr, RecordingProc, reinterpret_cast<LPARAM>(&seen));
  SetUiLanguage(UiLanguage::English);
  ASSERT_NE(dialog, nullptr);
  char text[64];
  GetWindowText(dialog, text, sizeof text);
  EXPECT_STREQ(text, "Todos los controles");
  GetDlgItemText(dialog, IDCANCEL, text, sizeof text);
  EXPECT_STREQ(text, "Cancelar");
  DestroyWindow(dialog);
}

TEST(Dialog, ModalLoopServesAnotherThreadsSendAndTimersUntilEndDialog) {
  uitest::TempRoot root;
  uitest::Watchdog watchdog;
  Seen seen;
  std::atomic<INT_PTR> result{-5};
  std::thread modal([&] {
    // The owner is disabled while the dialog runs and enabled again afterwards.
    uitest::Handler handler;
    HWND owner = uitest::MakeWindow(&handler);
    result = DialogBoxIndirectParam(ControlsDialog(), owner, RecordingProc, reinterpret_cast<LPARAM>(&seen));
    EXPECT_TRUE(IsWindowEnabled(owner));
    DestroyWindow(owner);
  });
  // Find the dialog once it exists: it is this process's newest top-level window of the class.
  HWND dialog = nullptr;
  for (int i = 0; i < 2000 && dialog == nullptr; ++i) {
    dialog = FindWindow(kDialogClass, "Every control");
    if (dialog == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(dialog, nullptr);
  // A send from this thread is answered by the modal loop, with DWLP_MSGRESULT as the result.
  EXPECT_EQ(SendMessage(dialog, WM_APP + 1, 0, 0), 1234);
  EXPECT_FALSE(IsWindowEnabled(GetParent(dialog)));
  // Timers run in the modal loop too.
  for (int i = 0; i < 2000 && SendMessage(dialog, WM_APP + 1, 0, 0) == 1234 && seen.timers == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(seen.timers, 0);
  // Enter presses the default button, whose WM_COMMAND ends the dialog with 77.
  PostMessage(GetDlgItem(dialog, IDC_NAME), WM_KEYDOWN, VK_RETURN, 0);
  modal.join();
  EXPECT_EQ(result, 77);
  EXPECT_GE(seen.pings, 2);
  ASSERT_FALSE(seen.commands.empty());
  EXPECT_EQ(seen.commands.back(), MAKEWPARAM(IDOK, BN_CLICKED));
  EXPECT_FALSE(IsWindow(dialog));
}

// The application's accelerators under a modal dialog: its hook sees the dialog's keys before the
// dialog does, sends its command to the disabled owner, and what it handles reaches no control.
struct HookedDialog {
  std::string textAtOk;
};

INT_PTR HookedDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtr(dialog, DWLP_USER, lParam);
    HWND name = GetDlgItem(dialog, IDC_NAME);
    SetWindowText(name, "");
    // Typed into the name field: F5, "a", "b", then Enter for the default button.
    PostMessage(name, WM_KEYDOWN, VK_F1 + 4u, 0);
    PostMessage(name, WM_CHAR, 'a', 0);
    PostMessage(name, WM_CHAR, 'b', 0);
    PostMessage(name, WM_KEYDOWN, VK_RETURN, 0);
    return TRUE;
  }
  if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
    char text[16] = {};
    GetDlgItemText(dialog, IDC_NAME, text, sizeof text);
    reinterpret_cast<HookedDialog*>(GetWindowLongPtr(dialog, DWLP_USER))->textAtOk = text;
    EndDialog(dialog, 77);
    return TRUE;
  }
  return FALSE;
}

TEST(Dialog, TheApplicationsHookRunsInsideTheModalLoop) {
  uitest::TempRoot root;
  uitest::Watchdog watchdog;
  int ownerCommands = 0;
  std::vector<WPARAM> chars;
  uitest::Handler ownerProc = [&](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_SYSCOMMAND && w == 41 && !IsWindowEnabled(h)) ++ownerCommands;
    return DefWindowProc(h, m, w, l);
  };
  HWND owner = uitest::MakeWindow(&ownerProc);
  SetPreTranslateHook([&](MSG& msg) {
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_F1 + 4u) {
      SendMessage(owner, WM_SYSCOMMAND, 41, 0);
      return true;
    }
    if (msg.message != WM_CHAR) return false;
    chars.push_back(msg.wParam);
    return msg.wParam == 'a';
  });
  HookedDialog seen;
  const INT_PTR result =
      DialogBoxIndirectParam(ControlsDialog(), owner, HookedDialogProc, reinterpret_cast<LPARAM>(&seen));
  SetPreTranslateHook(nullptr);
  DestroyWindow(owner);
  EXPECT_EQ(result, 77) << "Enter, not the hook's, reached the default button";
  EXPECT_EQ(ownerCommands, 1);
  EXPECT_EQ(chars, (std::vector<WPARAM>{'a', 'b'}));
  EXPECT_EQ(seen.textAtOk, "b");
}

TEST(Dialog, ProgramModuleCarriesTheChatDialog) {
  uitest::TempRoot root;
  Seen seen;
  SetUiLanguage(UiLanguage::Spanish);
  HWND dialog = CreateDialogParam(&res::Module(), IDD_TEXTCHAT_DLG, nullptr, RecordingProc, reinterpret_cast<LPARAM>(&seen));
  SetUiLanguage(UiLanguage::English);
  ASSERT_NE(dialog, nullptr);
  char text[64];
  GetWindowText(dialog, text, sizeof text);
  EXPECT_STREQ(text, "Halvek Remote - Chat");
  GetDlgItemText(dialog, IDC_CHAT_SEND, text, sizeof text);
  EXPECT_STREQ(text, "&Enviar");
  // The placeholder and the hidden buttons are there but not visible; the input box takes Return.
  EXPECT_FALSE(IsLayerWindowVisible(GetDlgItem(dialog, IDC_CHAT_HISTORY_PLACE)));
  EXPECT_FALSE(IsLayerWindowVisible(GetDlgItem(dialog, IDOK)));
  HWND input = GetDlgItem(dialog, IDC_CHAT_INPUT);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(GetFocus(), input);
  MSG enter{input, WM_KEYDOWN, VK_RETURN, 0, 0};
  EXPECT_NE(SendMessage(input, WM_GETDLGCODE, VK_RETURN, reinterpret_cast<LPARAM>(&enter)) & DLGC_WANTALLKEYS, 0);
  DestroyWindow(dialog);
}

TEST(Dialog, MissingTemplateFails) {
  uitest::TempRoot root;
  const ResourceModule module({}, {}, fixtures::DialogTemplates(), fixtures::MenuTemplates());
  EXPECT_EQ(DialogBoxParam(&module, 12345, nullptr, RecordingProc, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(CreateDialogParam(&module, 12345, nullptr, RecordingProc, 0), nullptr);
}

TEST(Dialog, TabEscapeAndItemHelpers) {
  uitest::TempRoot root;
  uitest::Watchdog watchdog;
  Seen seen;
  HWND dialog = CreateDialogIndirectParam(ControlsDialog(), nullptr, RecordingProc, reinterpret_cast<LPARAM>(&seen));
  ASSERT_NE(dialog, nullptr);
  auto key = [&](WPARAM vk) {
    MSG msg{GetFocus(), WM_KEYDOWN, vk, 0, 0};
    EXPECT_TRUE(IsDialogMessage(dialog, &msg));
  };
  // Tab skips the label and the disabled and non-stop controls; the multi-line edit that wants
  // Return still passes Tab on.
  EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_NAME));
  key(VK_TAB);
  EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_NOTES));
  EnableWindow(GetDlgItem(dialog, IDC_SHOWN), FALSE);
  key(VK_TAB);
  EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_SECRET));
  key(VK_SHIFT);
  key(VK_TAB);
  EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDC_NOTES));
  // Escape is IDCANCEL.
  key(VK_ESCAPE);
  EXPECT_EQ(seen.commands.back(), MAKEWPARAM(IDCANCEL, BN_CLICKED));

  EXPECT_TRUE(SetDlgItemInt(dialog, IDC_NAME, static_cast<UINT>(-42), TRUE));
  BOOL ok = FALSE;
  EXPECT_EQ(static_cast<int>(GetDlgItemInt(dialog, IDC_NAME, &ok, TRUE)), -42);
  EXPECT_TRUE(ok);
  SetDlgItemText(dialog, IDC_NAME, "12x");
  GetDlgItemInt(dialog, IDC_NAME, &ok, FALSE);
  EXPECT_FALSE(ok);
  SetDlgItemText(dialog, IDC_NAME, "99999999999");
  GetDlgItemInt(dialog, IDC_NAME, &ok, FALSE);
  EXPECT_FALSE(ok);  // beyond 32 bits

  EXPECT_TRUE(CheckRadioButton(dialog, IDC_FAST, IDC_SLOW, IDC_SLOW));
  EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_SLOW), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_FAST), BST_UNCHECKED);
  // A click on the other radio button of the group moves the check.
  SendDlgItemMessage(dialog, IDC_FAST, BM_CLICK, 0, 0);
  EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_FAST), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_SLOW), BST_UNCHECKED);
  EXPECT_EQ(seen.commands.back(), MAKEWPARAM(IDC_FAST, BN_CLICKED));
  // WM_CLOSE does not destroy a dialog: it asks IDCANCEL.
  SendMessage(dialog, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(dialog));
  EXPECT_EQ(seen.commands.back(), MAKEWPARAM(IDCANCEL, BN_CLICKED));
  DestroyWindow(dialog);
}

}  // namespace
