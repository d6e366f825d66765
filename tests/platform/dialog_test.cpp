// The dialog layer on a dialog of the test program's own (the module handle is none in a
// program, so the template comes from the program): start and command callbacks, every control
// helper, the result, and the message pump re-entering the dialog during long work.
#include "platform/dialog.h"
#include "tests/support/ui_win32.h"

#include <commctrl.h>
#include <gtest/gtest.h>
#include <string>

namespace {
// This and the control IDs below must match the dialog template in the test program's own
// resources.
constexpr int DIALOG = 200;
constexpr int EDIT = 1000, WORK = 1002, COMBO = 1004, PROGRESS = 1005, STOP = 1006, TICK = 1007;

// One session is passed to dialogRun as the context, and both callbacks reach it through that
// pointer. The test reads it after dialogRun has returned.
struct Session {
    // Set by the callbacks.
    int starts = 0;
    std::string text, shortText;
    uint32_t shortCount = 0;
    bool ticked = false;
    // This is neither a row number nor the -1 that Windows uses for no selection, so a value that
    // was never set can be recognised.
    int row = -2;
    int pumpRounds = 0;
    bool stopped = false;
    bool stopSeenDuringWork = false;
};

bool start(PlatformDialog* dialog, void* context) {
    auto* session = static_cast<Session*>(context);
    ++session->starts;
    dialogComboAdd(dialog, COMBO, "first row");
    dialogComboAdd(dialog, COMBO, "second row");
    dialogComboSelect(dialog, COMBO, 0);
    dialogTextSet(dialog, EDIT, "C:\\images\\game.iso");
    dialogCheckSet(dialog, TICK, true);
    dialogProgressSet(dialog, PROGRESS, 40);
    // Disabling and then enabling shows that the second call undoes the first; a button that was
    // enabled from the start would prove nothing.
    dialogEnable(dialog, WORK, false);
    dialogEnable(dialog, WORK, true);
    dialogEnable(dialog, STOP, false);
    return true;
}

// True means the command was dealt with; false leaves it to the dialog layer. OK, Work and Stop
// are handled, and Cancel falls to the default branch.
bool command(PlatformDialog* dialog, int id, void* context) {
    auto* session = static_cast<Session*>(context);
    switch (id) {
        case DIALOG_ID_OK: {
            char text[256];
            dialogTextGet(dialog, EDIT, text, sizeof text);
            session->text = text;
            // Five bytes hold four characters and the terminator, so "D:\other.iso" is cut to
            // "D:\o" and the count is 4.
            char shortText[5];
            session->shortCount = dialogTextGet(dialog, EDIT, shortText, sizeof shortText);
            session->shortText = shortText;
            session->ticked = dialogCheckGet(dialog, TICK);
            session->row = dialogComboSelection(dialog, COMBO);
            // The controls are read before the dialog is ended. The 42 comes back as the result of
            // dialogRun and differs from both -1 for failure and the tests' starting value of -5.
            dialogEnd(dialog, 42);
            return true;
        }
        case WORK:
            // Long work: the pump lets the Stop command in while it runs.
            dialogEnable(dialog, STOP, true);
            session->stopped = false;
            // The bound ends the loop after about ten seconds at the least (2000 rounds of 5 ms)
            // if Stop never gets through, so a failure does not hang the test.
            for (int round = 0; round < 2000 && !session->stopped; ++round) {
                dialogProgressSet(dialog, PROGRESS, static_cast<uint32_t>(round % 100));
                // A waiting Stop command is delivered inside this call: it enters this same
                // function a second time and sets the flag that the loop tests next.
                dialogPumpMessages();
                ++session->pumpRounds;
                Sleep(5);
            }
            session->stopSeenDuringWork = session->stopped;
            return true;
        case STOP:
            session->stopped = true;
            return true;
        default:
            return false;
    }
}

constexpr DialogProcs procs{start, command};

TEST(DialogLayer, ControlsStartCommandsAndResult) {
    Session session;
    // The starting values are the opposite of what is expected or impossible, so a reading that
    // was never taken fails the checks.
    struct Seen {
        std::string edit;
        LRESULT rows = 0, selected = -1, position = -1;
        bool ticked = false, workEnabled = false, stopEnabled = true;
    } seen;
    intptr_t result = -5;
    ASSERT_TRUE(callWithWindow(
        "Dialog layer test", [&] { result = dialogRun(DIALOG, &procs, &session); },
        [&](HWND dialog) {
            seen.edit = controlText(dialog, EDIT);
            seen.rows = SendDlgItemMessageA(dialog, COMBO, CB_GETCOUNT, 0, 0);
            seen.selected = SendDlgItemMessageA(dialog, COMBO, CB_GETCURSEL, 0, 0);
            seen.position = SendDlgItemMessageA(dialog, PROGRESS, PBM_GETPOS, 0, 0);
            seen.ticked = checkBoxTicked(dialog, TICK);
            seen.workEnabled = IsWindowEnabled(GetDlgItem(dialog, WORK));
            seen.stopEnabled = IsWindowEnabled(GetDlgItem(dialog, STOP));
            // The user changes everything, then presses OK.
            SetDlgItemTextA(dialog, EDIT, "D:\\other.iso");
            // The start callback ticked the box, so this click clears it and the session must
            // report false.
            pressButton(dialog, TICK);
            SendDlgItemMessageA(dialog, COMBO, CB_SETCURSEL, 1, 0);
            pressButton(dialog, IDOK);
        }));
    EXPECT_EQ(session.starts, 1);
    EXPECT_EQ(seen.edit, "C:\\images\\game.iso");
    EXPECT_EQ(seen.rows, 2);
    EXPECT_EQ(seen.selected, 0);
    EXPECT_EQ(seen.position, 40);
    EXPECT_TRUE(seen.ticked);
    EXPECT_TRUE(seen.workEnabled);
    EXPECT_FALSE(seen.stopEnabled);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(session.text, "D:\\other.iso");
    // A bounded read keeps size - 1 characters and the terminator.
    EXPECT_EQ(session.shortText, "D:\\o");
    EXPECT_EQ(session.shortCount, 4u);
    EXPECT_FALSE(session.ticked);
    EXPECT_EQ(session.row, 1);
}

TEST(DialogLayer, UnhandledCancelKeepsTheDialogOpenUntilEnded) {
    // The procedure above leaves Cancel unhandled: Esc and the close box do not end the dialog.
    Session session;
    intptr_t result = -5;
    bool openAfterCancel = false;
    ASSERT_TRUE(callWithWindow(
        "Dialog layer test", [&] { result = dialogRun(DIALOG, &procs, &session); },
        [&](HWND dialog) {
            pressEscape(dialog);
            closeBox(dialog);
            pressButton(dialog, IDCANCEL);
            // This gives the dialog time to act on the three attempts before its window is looked
            // at.
            Sleep(300);
            openAfterCancel = IsWindow(dialog) && IsWindowVisible(dialog);
            // OK still works and yields 42, which shows that the dialog was ended by it and not by
            // one of the cancels.
            pressButton(dialog, IDOK);
        }));
    EXPECT_TRUE(openAfterCancel);
    EXPECT_EQ(result, 42);
}

TEST(DialogLayer, PumpReentersTheDialogDuringWork) {
    Session session;
    intptr_t result = -5;
    ASSERT_TRUE(callWithWindow(
        "Dialog layer test", [&] { result = dialogRun(DIALOG, &procs, &session); },
        [&](HWND dialog) {
            // Posted, as a click arrives: the work runs inside the dialog's thread meanwhile.
            PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(WORK, BN_CLICKED), 0);
            // At 5 ms or more a round, this leaves time for some rounds of work, but far fewer
            // than 2000, before Stop arrives.
            Sleep(200);
            PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(STOP, BN_CLICKED), 0);
            // The work loop should have returned before OK arrives; otherwise the pump would
            // deliver OK, and end the dialog, in the middle of the work.
            Sleep(200);
            PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        }));
    EXPECT_TRUE(session.stopSeenDuringWork);
    EXPECT_GT(session.pumpRounds, 0);
    // Fewer rounds than the bound means that Stop ended the loop and not the count.
    EXPECT_LT(session.pumpRounds, 2000);
    EXPECT_EQ(result, 42);
}

TEST(DialogLayer, MissingTemplateReportsFailure) {
    Session session;
    // No template has this ID. The failure is reported as -1, and the start callback must not have
    // run.
    EXPECT_EQ(dialogRun(999, &procs, &session), -1);
    EXPECT_EQ(session.starts, 0);
}

TEST(DialogLayer, PumpReturnsAtOnceOnAnEmptyQueue) {
    MSG message;
    // Messages left on this thread by earlier tests are removed first, so that the next call
    // really meets an empty queue.
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    // A pump that waited for a message would hang here.
    dialogPumpMessages();
    // A thread message belongs to no window, and the pump has to take it off the queue all the
    // same.
    PostThreadMessageA(GetCurrentThreadId(), WM_APP, 0, 0);
    dialogPumpMessages();
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE));
}
} // namespace
