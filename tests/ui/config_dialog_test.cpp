// The configuration dialog and the about box of the built plug-in, driven as a user drives
// them: what the dialog shows of the stored settings, what OK, Cancel, Esc and the close box
// store, and the conversion jobs run from its buttons, with their progress, messages and Stop.
#include "spindle/image/forms.h"
#include "spindle/image/image.h"
#include "tests/support/iso_fixtures.h"
#include "tests/support/plugin.h"
#include "tests/support/scratch.h"
#include "tests/support/ui_win32.h"
#include "tests/support/zv1_image.h"
#include "tests/ui/config_images.h"
#include "tests/ui/config_win32.h"
#include "tests/ui/method_rows.h"

#include <commctrl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using Messages = std::vector<std::string>;

// Control numbers of the configuration dialog. They hold for that template alone: in the about box
// 1000 is the name line and 1001 the credits.
constexpr int editIso = 1000, buttonSelect = 1001, buttonCompress = 1002, buttonDecompress = 1003,
              comboMethod = 1004, progressBar = 1005, buttonStop = 1006, checkBlockDump = 1007;

// The labels of the method rows.
std::vector<std::string> expectedMethodRows() {
    std::vector<std::string> labels;
    for (const MethodRow& row : expectedMethods())
        labels.push_back(row.label);
    return labels;
}
// Built once, before any test runs, and compared with the combo box rows as a whole, so a missing,
// extra or reordered row fails.
const std::vector<std::string> methodRows = expectedMethodRows();

// EnumWindows hands its callback a single LPARAM, so the text to look for and the window found
// travel together behind one pointer.
struct MessageSearch {
    const std::string* text;
    HWND found;
};

// EnumWindows callback for findOwnMessage. It returns FALSE to end the enumeration at the first
// match and TRUE to go on to the next top-level window.
BOOL CALLBACK matchOwnMessage(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<MessageSearch*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char caption[64] = {};
    GetWindowTextA(window, caption, sizeof caption);
    // The cheap tests come first, so messageBoxText is asked only of visible windows of this
    // process with the right caption. A box of another process with the same caption is passed
    // over.
    if (process == GetCurrentProcessId() && IsWindowVisible(window) &&
        std::string(caption) == "Spindle Msg" && messageBoxText(window) == *search->text) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// A visible "Spindle Msg" box of this process showing `text`; none on timeout. Tells apart
// boxes that are up at the same time, which the caption alone cannot.
HWND findOwnMessage(const std::string& text, int timeoutMs) {
    DWORD deadline = GetTickCount() + DWORD(timeoutMs);
    for (;;) {
        // Each pass starts with an empty result, because a box may come up between two
        // enumerations. The search is made before the clock is looked at, so even a timeout of 0
        // gets one full pass.
        MessageSearch search{&text, nullptr};
        EnumWindows(matchOwnMessage, reinterpret_cast<LPARAM>(&search));
        if (search.found || GetTickCount() >= deadline)
            return search.found;
        Sleep(10);
    }
}

// Fixture that loads the plug-in afresh for each test, with an empty settings store before and
// after. Tests fill the store with storeSettings, drive a dialog with runDialog or runConfigure,
// and compare stored() before and after to prove that nothing was written.
class Dialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        storeClear();
        plugin = std::make_unique<LoadedPlugin>("spindle");
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test
        // calls through a null export.
        ASSERT_NE(plugin->library, nullptr);
        configure = plugin->get<DialogExport>("CDVDconfigure");
        about = plugin->get<DialogExport>("CDVDabout");
        ASSERT_TRUE(configure && about);
    }
    void TearDown() override {
        // Unloads the library; configure and about point into it and must not be called after
        // this.
        plugin.reset();
        storeClear();
    }

    // A store as an earlier session left it.
    void storeSettings(const std::string& isoFile, const std::string& folder, uint32_t blockDump) {
        storeWriteBinary("IsoFile", pathValue(isoFile));
        storeWriteBinary("CurrentWorkingFolder", pathValue(folder));
        storeWriteDword("BlockDump", blockDump);
    }
    struct Stored {
        // An absent value is kept apart from an empty one, so the comparison also notices a value
        // that was created or deleted.
        std::optional<std::vector<uint8_t>> isoFile, folder, blockDump;
        bool operator==(const Stored&) const = default;
    };
    Stored stored() {
        return {storeRead("IsoFile"), storeRead("CurrentWorkingFolder"), storeRead("BlockDump")};
    }

    DialogOutcome runConfigure(const std::function<void(DialogUser&)>& script) {
        return runDialog(configure, "CDVDconfigure", IDCANCEL, script);
    }

    std::unique_ptr<LoadedPlugin> plugin;
    DialogExport configure = nullptr;
    DialogExport about = nullptr;
};

TEST_F(Dialogs, ExportedByNameAndOrdinal) {
    // A host may bind an export by name or by number, so ordinals 19 and 21 must lead to the same
    // addresses as the names.
    EXPECT_EQ(libraryOrdinal(plugin->library, 19), reinterpret_cast<void*>(configure));
    EXPECT_EQ(libraryOrdinal(plugin->library, 21), reinterpret_cast<void*>(about));
}

// The controls of both templates: kind, text and the styles that decide how they act (the
// window system moves some others, such as scroll bars and borders, off the control itself).
struct ControlCase {
    int id;
    const char* windowClass;
    const char* text;
    LONG styles; // all of these set
};

struct Control {
    std::string windowClass, text;
    LONG style;
};

// The platform may draw a bordered control with a 3D edge instead of WS_BORDER.
LONG bordered(HWND control) {
    // Folds the two extended edge styles into WS_BORDER, so that one bit in a ControlCase matches
    // however the border is drawn.
    LONG style = GetWindowLongA(control, GWL_STYLE);
    if (GetWindowLongA(control, GWL_EXSTYLE) & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE))
        style |= WS_BORDER;
    return style;
}

// Every child of `dialog` with this control number, in template order.
std::vector<Control> controlsWithId(HWND dialog, int id) {
    std::vector<Control> found;
    // Walks all the children because GetDlgItem gives only the first one with a number, and the
    // controls without a number share 0xFFFF.
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (GetDlgCtrlID(child) != id)
            continue;
        char windowClass[64] = {}, text[256] = {};
        GetClassNameA(child, windowClass, sizeof windowClass);
        GetWindowTextA(child, text, sizeof text);
        found.push_back({windowClass, text, bordered(child)});
    }
    return found;
}

// True when one control with the number matches in class, text and styles. Class names are
// compared without case, as the window system does. Styles are a subset test: extra bits are
// accepted, and a case with styles 0 asks only for class and text.
bool hasControl(HWND dialog, const ControlCase& c) {
    for (const Control& control : controlsWithId(dialog, c.id))
        if (_stricmp(control.windowClass.c_str(), c.windowClass) == 0 && control.text == c.text &&
            (control.style & c.styles) == c.styles)
            return true;
    return false;
}

// What a control that was not found looks like, for the failure message.
std::string describe(HWND dialog, const ControlCase& c) {
    std::string text = std::to_string(c.id) + " \"" + c.text + "\" found:";
    for (const Control& control : controlsWithId(dialog, c.id))
        text += " [" + control.windowClass + " \"" + control.text + "\" " +
                std::to_string(control.style) + "]";
    return text;
}

TEST_F(Dialogs, TemplatesHoldTheirControls) {
    const int none = 0xFFFF; // controls without a number
    // The text of a drop-down list is its selected row, so the combo box entry also checks which
    // row the dialog opens on.
    const ControlCase configureControls[] = {
        {IDOK, "Button", "OK", BS_DEFPUSHBUTTON | WS_TABSTOP},
        {IDCANCEL, "Button", "Cancel", WS_TABSTOP},
        {editIso, "Edit", "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {buttonSelect, "Button", "Select Iso", WS_TABSTOP},
        {buttonCompress, "Button", "Compress Iso", WS_TABSTOP},
        {buttonDecompress, "Button", "Decompress Iso", WS_TABSTOP},
        {comboMethod, "ComboBox", ".Z  - compress faster", CBS_DROPDOWNLIST | WS_TABSTOP},
        {progressBar, "msctls_progress32", "Progress1", PBS_SMOOTH},
        {none, "Static", "Compression Method:", 0},
        {buttonStop, "Button", "Stop", WS_TABSTOP},
        {none, "Button", "", BS_GROUPBOX},
        {none, "Button", "Options", BS_GROUPBOX},
        {checkBlockDump, "Button", "Enable Block Dump => \"ISO name.dump\"",
         BS_AUTOCHECKBOX | WS_TABSTOP},
    };
    // Filled inside the script and checked after the dialog has closed. Gathering every mismatch
    // first lets one failure show them all.
    std::vector<std::string> missing;
    LONG comboStyle = 0;
    DialogOutcome out = runConfigure([&](DialogUser& user) {
        for (const ControlCase& c : configureControls)
            if (!hasControl(user.dialog, c))
                missing.push_back(describe(user.dialog, c));
        // Read on its own because this check is for a style bit that must be absent, and
        // hasControl can only ask for bits that are set.
        comboStyle = GetWindowLongA(GetDlgItem(user.dialog, comboMethod), GWL_STYLE);
        user.command({IDCANCEL});
    });
    ASSERT_TRUE(out.shown);
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_EQ(comboStyle & CBS_SORT, 0); // rows stay in table order

    const ControlCase aboutControls[] = {
        {IDOK, "Button", "OK", BS_DEFPUSHBUTTON},
        {1000, "Static", "Spindle Driver", 0},
        {none, "Button", "", BS_GROUPBOX},
    };
    size_t statics = 0;
    std::string credits;
    // The list is used again for the about box and must start empty there.
    missing.clear();
    out = runDialog(about, "CDVDabout", IDOK, [&](DialogUser& user) {
        for (const ControlCase& c : aboutControls)
            if (!hasControl(user.dialog, c))
                missing.push_back(describe(user.dialog, c));
        // Adds 1 for each static without a number that has text. Group boxes share the number
        // 0xFFFF but are of class Button, so they do not count.
        for (const Control& control : controlsWithId(user.dialog, none))
            statics += control.windowClass == "Static" && !control.text.empty();
        credits = controlText(user.dialog, 1001);
        user.click(IDOK);
    });
    ASSERT_TRUE(out.shown);
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_EQ(statics, 1u); // the author line
    // The credits name every storage form of the table and the libraries.
    for (const IsoForm& form : isoForms())
        EXPECT_NE(credits.find(form.name), std::string::npos) << form.name << " in " << credits;
    for (const char* library : {"zlib", "libbzip2", "libdeflate", "liblz4"})
        EXPECT_NE(credits.find(library), std::string::npos) << library << " in " << credits;
}

// The controls whose text does not fit them: a static text that wraps past its height (the
// label "Compression Method:" once showed as "Compression"), a button, check box or group
// box caption wider than its control. Measured in the control's own font, as the window system
// of the machine draws it.
std::vector<std::string> clippedLabels(HWND dialog) {
    std::vector<std::string> clipped;
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char windowClass[64] = {}, text[512] = {};
        GetClassNameA(child, windowClass, sizeof windowClass);
        GetWindowTextA(child, text, sizeof text);
        bool isStatic = _stricmp(windowClass, "Static") == 0;
        // Edit, combo and progress controls are skipped, since their text is content or is not
        // drawn as a label. Controls without text have nothing to clip.
        if (text[0] == '\0' || (!isStatic && _stricmp(windowClass, "Button") != 0))
            continue;
        RECT client{};
        GetClientRect(child, &client);
        HDC dc = GetDC(child);
        // A fresh DC carries the system font, so the control's own font must be selected before
        // measuring. The old object goes back in before the DC is released.
        HGDIOBJ old = SelectObject(dc, HGDIOBJ(SendMessageA(child, WM_GETFONT, 0, 0)));
        LONG style = GetWindowLongA(child, GWL_STYLE);
        LONG kind = style & BS_TYPEMASK;
        // Room for the text beside what the control draws itself.
        LONG room = client.right;
        // The client area starts at 0, so its right edge is the whole width, and each kind of
        // button gives up part of it. With a 3D edge of 2 pixels, a push button loses 2 * 2 + 4 =
        // 8.
        if (!isStatic && (kind == BS_AUTOCHECKBOX || kind == BS_CHECKBOX))
            room -= GetSystemMetrics(SM_CXMENUCHECK) + 4;
        else if (!isStatic && kind == BS_GROUPBOX)
            room -= 16;
        else if (!isStatic)
            room -= 2 * GetSystemMetrics(SM_CXEDGE) + 4;
        // The width given here is where DT_WORDBREAK wraps. DT_CALCRECT draws nothing: it sets the
        // bottom to the height needed, and for a single line sets the right edge to the text's
        // width.
        RECT needed{0, 0, room, 0};
        UINT format = DT_CALCRECT | (isStatic ? DT_WORDBREAK : DT_SINGLELINE);
        DrawTextA(dc, text, -1, &needed, format);
        SelectObject(dc, old);
        ReleaseDC(child, dc);
        // A static may fail in two ways: too many wrapped lines for its height, or one word wider
        // than the room, which pushes the right edge out. Buttons have a single line, so only the
        // width counts.
        bool fits = isStatic ? needed.bottom <= client.bottom && needed.right <= room
                             : needed.right <= room;
        if (!fits)
            clipped.push_back(std::string(text) + " needs " + std::to_string(needed.right) + "x" +
                              std::to_string(needed.bottom) + ", has " + std::to_string(room) +
                              "x" + std::to_string(client.bottom));
    }
    return clipped;
}

TEST_F(Dialogs, EveryLabelShowsWhole) {
    std::vector<std::string> configureClipped, aboutClipped;
    DialogOutcome out = runConfigure([&](DialogUser& user) {
        configureClipped = clippedLabels(user.dialog);
        user.command({IDCANCEL});
    });
    ASSERT_TRUE(out.shown);
    out = runDialog(about, "CDVDabout", IDOK, [&](DialogUser& user) {
        aboutClipped = clippedLabels(user.dialog);
        user.click(IDOK);
    });
    ASSERT_TRUE(out.shown);
    EXPECT_EQ(configureClipped, std::vector<std::string>{});
    EXPECT_EQ(aboutClipped, std::vector<std::string>{});
}

// ---- What the dialog shows and stores ----

TEST_F(Dialogs, ShowsTheStoredSettings) {
    struct Case {
        std::string isoFile;
        uint32_t blockDump;
        bool ticked;
    };
    // The number 0x100 has a zero low byte, so the box is ticked only if the whole stored value is
    // tested against zero. The long name is 3 + 248 + 4 = 255 characters, the most the dialog
    // takes.
    const Case cases[] = {
        {"C:\\images\\disc.iso", 1, true},
        {"", 0, false},
        {"D:\\" + std::string(248, 'n') + ".iso", 0x100, true}, // 255 characters
    };
    for (const Case& c : cases) {
        storeSettings(c.isoFile, "C:\\images", c.blockDump);
        // Starts at -1, which neither expected limit equals, so a script that never ran cannot
        // pass for a range of 0 to 100.
        int rangeLow = -1, rangeHigh = -1;
        DialogOutcome out = runConfigure([&](DialogUser& user) {
            PBRANGE range{};
            // The control fills both limits through the pointer; the FALSE only chooses which of
            // the two is returned.
            SendDlgItemMessageA(user.dialog, progressBar, PBM_GETRANGE, FALSE, LPARAM(&range));
            rangeLow = range.iLow;
            rangeHigh = range.iHigh;
            user.command({IDCANCEL});
        });
        SCOPED_TRACE(c.isoFile);
        ASSERT_TRUE(out.shown);
        EXPECT_FALSE(out.forcedClosed);
        EXPECT_EQ(out.closed.editText, c.isoFile);
        EXPECT_EQ(out.closed.checked, c.ticked);
        EXPECT_EQ(out.closed.comboRows, methodRows);
        EXPECT_EQ(out.closed.comboSelection, 0);
        EXPECT_EQ(out.closed.progress, 0);
        EXPECT_EQ(rangeLow, 0);
        EXPECT_EQ(rangeHigh, 100);
        EXPECT_TRUE(out.messages.empty());
    }
}

TEST_F(Dialogs, MethodOpensOnTheFirstRowEveryTime) {
    storeSettings("C:\\disc.iso", "", 0);
    // The method is not a stored setting: whether the dialog is left by OK or Cancel, the next one
    // opens on row 0 again.
    for (int leaveWith : {IDOK, IDCANCEL}) {
        DialogOutcome first = runConfigure([&](DialogUser& user) {
            user.selectRow(comboMethod, 1);
            user.command({leaveWith});
        });
        EXPECT_EQ(first.closed.comboSelection, 1);
        DialogOutcome second = runConfigure([](DialogUser& user) { user.command({IDCANCEL}); });
        EXPECT_EQ(second.closed.comboSelection, 0);
        EXPECT_EQ(second.closed.comboRows, methodRows); // rows are not added twice
    }
}

TEST_F(Dialogs, OkStoresTheTypedNameAndTheCheckBox) {
    struct Case {
        std::string typed;
        uint32_t storedBlockDump;
        bool click; // toggles the check box
        uint32_t expectedBlockDump;
    };
    // A click toggles what the store held: 1 becomes 0, and 0 becomes 1. The last case holds 7 and
    // is not clicked, yet 1 is expected, because OK writes the state of the box and not the old
    // number. The third name is 3 + 252 = 255 characters.
    const Case cases[] = {
        {"D:\\games\\new.iso", 1, true, 0},
        {"", 0, true, 1},
        {"E:\\" + std::string(252, 'p'), 0, false, 0}, // 255 characters
        {"F:\\kept.iso", 7, false, 1},
    };
    for (const Case& c : cases) {
        storeSettings("C:\\old\\previous-long-name.iso", "C:\\old", c.storedBlockDump);
        DialogOutcome out = runConfigure([&](DialogUser& user) {
            user.setText(editIso, c.typed);
            if (c.click)
                user.click(checkBlockDump);
            user.command({IDOK});
        });
        SCOPED_TRACE(c.typed);
        EXPECT_FALSE(out.forcedClosed);
        EXPECT_TRUE(out.messages.empty());
        DWORD type = 0;
        auto isoFile = storeRead("IsoFile", &type);
        ASSERT_TRUE(isoFile);
        EXPECT_EQ(type, DWORD(REG_BINARY));
        // The value has one fixed size whatever the name's length: 255 characters and a closing
        // zero. The empty name is stored at the same size.
        EXPECT_EQ(isoFile->size(), 256u);
        EXPECT_EQ(pathText(*isoFile), c.typed);
        // OK writes the name and the check box; the working folder must stay as it was.
        EXPECT_EQ(storeRead("CurrentWorkingFolder"), pathValue("C:\\old"));
        auto blockDump = storeRead("BlockDump", &type);
        EXPECT_EQ(type, DWORD(REG_DWORD));
        // A registry DWORD is read back as its four bytes, lowest first, so 1 is {1, 0, 0, 0}.
        std::vector<uint8_t> expected = {uint8_t(c.expectedBlockDump), 0, 0, 0};
        EXPECT_EQ(blockDump, expected);
    }
}

TEST_F(Dialogs, OkRefusesANameLongerThan255Characters) {
    storeSettings("C:\\disc.iso", "C:\\", 1);
    Stored before = stored();
    // One character over the limit that OkStoresTheTypedNameAndTheCheckBox reaches.
    std::string tooLong = "E:\\" + std::string(253, 'p'); // 256 characters
    bool openAfterMessage = false;
    DialogOutcome out = runConfigure([&](DialogUser& user) {
        user.setText(editIso, tooLong);
        // Changes the check box as well, so that a refusal that still stored BlockDump would show
        // in the comparison with `before`.
        user.click(checkBlockDump);
        user.command({IDOK});
        EXPECT_EQ(user.nextMessage(), "The image name is longer than 255 characters");
        user.settle({});
        // Looked at after the message has been taken: a refused OK must leave the dialog open,
        // with the typed name still there to be shortened.
        openAfterMessage = IsWindowVisible(user.dialog);
        user.command({IDCANCEL});
    });
    EXPECT_TRUE(openAfterMessage);
    EXPECT_EQ(out.closed.editText, tooLong);
    EXPECT_EQ(stored(), before);
}

TEST_F(Dialogs, CancelEscAndTheCloseBoxStoreNothing) {
    enum Way { CancelButton, EscKey, CloseBox };
    for (Way way : {CancelButton, EscKey, CloseBox}) {
        storeSettings("C:\\disc.iso", "C:\\", 0);
        Stored before = stored();
        DialogOutcome out = runConfigure([&](DialogUser& user) {
            // Changes the name, the check box and the method, so that leaving the dialog has
            // something it could wrongly store.
            user.setText(editIso, "D:\\other.iso");
            user.click(checkBlockDump);
            user.selectRow(comboMethod, 1);
            switch (way) {
                case CancelButton:
                    user.click(IDCANCEL);
                    break;
                case EscKey:
                    // The dialog's message loop turns the Esc key into IDCANCEL, so the key has to
                    // pass through the queue to the focused control.
                    user.post({{user.focus(), WM_KEYDOWN, VK_ESCAPE, 0}});
                    break;
                case CloseBox:
                    closeBox(user.dialog);
                    break;
            }
        });
        SCOPED_TRACE(way);
        EXPECT_FALSE(out.forcedClosed);
        EXPECT_EQ(out.closed.editText, "D:\\other.iso");
        EXPECT_EQ(stored(), before);
    }
}

TEST_F(Dialogs, SelectIsoThenCancelKeepsTheStore) {
    fs::path dir = testScratchDir();
    fs::path picked = dir / "picked.iso";
    writeFileBytes(picked, cdIsoOfBlocks(20));
    storeSettings("C:\\disc.iso", "C:\\", 0);
    Stored before = stored();
    std::string shown;
    DialogOutcome out = runConfigure([&](DialogUser& user) {
        user.command({buttonSelect});
        HWND chooser = findOwnWindow("Open", 15000);
        // Inside the lambda this returns from the script only; the checks after runConfigure still
        // run.
        ASSERT_NE(chooser, nullptr);
        Sleep(200); // let the chooser fill its controls
        // The file name field has one of two numbers, depending on which form of the chooser the
        // system shows. The first one present gets the path.
        for (int id : {0x47C /* file name combo box */, 0x480 /* file name edit */}) {
            if (HWND field = GetDlgItem(chooser, id)) {
                SendMessageA(field, WM_SETTEXT, 0, LPARAM(picked.string().c_str()));
                break;
            }
        }
        pressButton(chooser, IDOK);
        waitForWindowGone(chooser, 15000);
        user.settle({});
        // Read while the dialog is open: the picked path must reach the edit, while Cancel still
        // keeps it out of the store.
        shown = controlText(user.dialog, editIso);
        user.command({IDCANCEL});
    });
    EXPECT_EQ(shown, picked.string());
    EXPECT_EQ(stored(), before);
}

TEST_F(Dialogs, AboutBoxClosesOnOkAndEnterOnly) {
    // Esc and the close box leave it open; then OK or Enter closes it.
    for (bool enter : {false, true}) {
        bool openAfterEsc = false, openAfterCloseBox = false;
        std::string name;
        DialogOutcome out = runDialog(about, "CDVDabout", IDOK, [&](DialogUser& user) {
            name = controlText(user.dialog, 1000);
            // Esc and the close box are tried one after the other on the same open box, each
            // followed by a look at the window. Only then does the closing step run, so the box
            // must outlive both.
            user.settle({{user.focus(), WM_KEYDOWN, VK_ESCAPE, 0}});
            openAfterEsc = IsWindowVisible(user.dialog);
            user.settle({{user.dialog, WM_CLOSE, 0, 0}});
            openAfterCloseBox = IsWindowVisible(user.dialog);
            // Enter goes to the focused control as a key, and the dialog's default button, OK,
            // answers it.
            if (enter)
                user.post({{user.focus(), WM_KEYDOWN, VK_RETURN, 0}});
            else
                user.click(IDOK);
        });
        SCOPED_TRACE(enter ? "Enter" : "OK");
        ASSERT_TRUE(out.shown);
        EXPECT_EQ(name, "Spindle Driver");
        EXPECT_TRUE(openAfterEsc);
        EXPECT_TRUE(openAfterCloseBox);
        EXPECT_FALSE(out.forcedClosed);
    }
}

// ---- The conversion jobs ----

class Jobs : public Dialogs {
  protected:
    void SetUp() override {
        // Must come first: it clears the store, which would wipe the settings written below.
        Dialogs::SetUp();
        dir = testScratchDir();
        // A name that no job uses, so expectStoreUntouched can tell it from any name a job puts in
        // the edit.
        storeSettings("C:\\stored.iso", "C:\\", 0);
    }

    // Types `source`, picks the method row, then posts the commands in one batch; takes the
    // job's message box when `expectMessage`; leaves with Cancel.
    DialogOutcome runJob(const fs::path& source, int row, std::initializer_list<int> commands,
                         bool expectMessage = true) {
        // Commands after the first wait in the queue until the running job pumps messages, which
        // is how a test gets Stop, OK or Cancel into the middle of a job. Pass expectMessage as
        // false for a job that ends silently, since there is no box to take.
        return runConfigure([&](DialogUser& user) {
            user.setText(editIso, source.string());
            user.selectRow(comboMethod, row);
            user.command(commands);
            if (expectMessage)
                user.nextMessage();
            user.command({IDCANCEL});
        });
    }

    // Jobs change the name in memory only: the store keeps what it held.
    void expectStoreUntouched() { EXPECT_EQ(pathText(*storeRead("IsoFile")), "C:\\stored.iso"); }

    // Emptied for each test, so folderNames(dir) lists exactly what the test and its job left
    // there.
    fs::path dir;
};

struct MethodCase {
    int row;
    const char* suffix;
    uint32_t flag;
};

// Every row of the combo box: the forms with an encoder, CSO and ZSO (which write their index
// last) and any form added to the table later included.
TEST_F(Jobs, CompressWithEachMethod) {
    fs::path source = dir / "disc.iso";
    writeFileBytes(source, cdIsoOfBlocks(1000));
    std::vector<MethodCase> methods;
    // The row number is the count of cases gathered so far, so it follows the combo box order from
    // 0.
    for (const MethodRow& row : expectedMethods())
        methods.push_back({int(methods.size()), isoFormOf(row.flag).suffix, row.flag});
    for (MethodCase c : methods) {
        // A Stop given before the job has no effect: the job clears it.
        DialogOutcome out = runJob(source, c.row, {buttonStop, buttonCompress});
        // Compress adds the suffix to the full name, as in disc.iso.Z2, so the targets of all the
        // methods can stand beside the one source.
        fs::path target = source.string() + c.suffix;
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(out.messages, Messages{"Iso image compressed OK"});
        EXPECT_EQ(out.closed.editText, target.string());
        EXPECT_EQ(out.closed.progress, 99); // floor(100 * 999 / 1000)
        EXPECT_TRUE(out.closed.compressEnabled && out.closed.decompressEnabled);
        // The container's bytes differ from the source, so both files are opened through the image
        // reader and compared block by block.
        ImageBlocks from = readImageBlocks(source);
        ImageBlocks to = readImageBlocks(target);
        EXPECT_EQ(to.flags, c.flag);
        EXPECT_EQ(to.blocks, 1000u);
        EXPECT_EQ(to.blocksize, from.blocksize);
        EXPECT_EQ(to.blockofs, from.blockofs);
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // source's count.
        ASSERT_EQ(to.raw.size(), from.raw.size());
        for (size_t lsn = 0; lsn < from.raw.size(); ++lsn)
            ASSERT_EQ(to.raw[lsn], from.raw[lsn]) << "block " << lsn;
        expectStoreUntouched();
    }
}

TEST_F(Jobs, DecompressGivesBackThePlainImage) {
    // The plain sample lives in its own folder, and each case works in another, so disc.iso in a
    // work folder can only come from the job.
    fs::path originals = dir / "originals";
    fs::create_directories(originals);
    std::vector<uint8_t> iso = cdIsoBytes();
    writeFileBytes(originals / "disc.iso", iso);
    struct Case {
        const char* name;
        uint32_t flag;
    };
    for (Case c : {Case{"disc.iso.Z", IMGF_Z}, Case{"disc.iso.Z2", IMGF_Z2},
                   Case{"disc.iso.BZ2", IMGF_BZ2}}) {
        fs::path work = dir / c.name;
        fs::create_directories(work);
        fs::path source = work / c.name;
        // The system reads Z V1 but has no writer for it, so this case gets its container from the
        // test helper.
        if (c.flag == IMGF_Z)
            writeZV1(source, iso);
        else
            writeContainer(originals / "disc.iso", source, c.flag);
        DialogOutcome out = runJob(source, 0, {buttonDecompress});
        // Decompress drops the last suffix: disc.iso.BZ2 gives disc.iso.
        fs::path target = work / "disc.iso";
        SCOPED_TRACE(c.name);
        EXPECT_EQ(out.messages, Messages{"Iso image decompressed OK"});
        EXPECT_EQ(out.closed.editText, target.string());
        // The last report comes from the last block, number N - 1 of N, rounded down. An image of
        // 40 blocks would end at 100 * 39 / 40 = 97.
        EXPECT_EQ(out.closed.progress, int(100 * (iso.size() / 2048 - 1) / (iso.size() / 2048)));
        // The Z V1 container holds raw sectors of 2352 bytes, so its plain image has that sector
        // size and cannot equal the 2048-byte ISO. It is compared through the reader, the others
        // byte for byte.
        if (c.flag == IMGF_Z) {
            ImageBlocks from = readImageBlocks(source);
            ImageBlocks to = readImageBlocks(target);
            EXPECT_EQ(to.blocksize, 2352u);
            EXPECT_EQ(to.raw, from.raw);
        } else {
            EXPECT_EQ(readFileBytes(target), iso);
        }
        expectStoreUntouched();
    }
}

TEST_F(Jobs, DecompressRefusesAPlainImage) {
    fs::path source = dir / "disc.iso";
    writeFileBytes(source, cdIsoOfBlocks(40));
    DialogOutcome out = runJob(source, 0, {buttonDecompress});
    EXPECT_EQ(out.messages, Messages{source.string() + " is not a compressed image"});
    EXPECT_EQ(out.closed.editText, source.string());
    EXPECT_TRUE(out.closed.compressEnabled && out.closed.decompressEnabled);
    // The refusal comes before any target is created.
    EXPECT_EQ(folderNames(dir), std::vector<std::string>{"disc.iso"});
}

// A container of an image without a data volume could not be opened again: refused, nothing
// written, the name left as it was.
TEST_F(Jobs, ZeroBlockSourceIsRefused) {
    fs::path source = dir / "empty.iso";
    // A file of no bytes, so there is no volume descriptor to find.
    writeFileBytes(source, {});
    DialogOutcome out = runJob(source, 0, {buttonCompress});
    EXPECT_EQ(out.messages, Messages{"Cannot compress: " + source.string() +
                                     " holds no ISO 9660 volume: a container of it could not be "
                                     "opened again"});
    EXPECT_EQ(out.closed.editText, source.string());
    EXPECT_TRUE(out.closed.compressEnabled && out.closed.decompressEnabled);
    EXPECT_EQ(folderNames(dir), std::vector<std::string>{"empty.iso"});
}

TEST_F(Jobs, StopDuringTheFirstBlock) {
    fs::path source = dir / "disc.iso";
    writeFileBytes(source, cdIsoOfBlocks(1000));
    // The job's first message pump, after block 0, dispatches Stop and Cancel.
    DialogOutcome out = runJob(source, 0, {buttonCompress, buttonStop, IDCANCEL}, false);
    EXPECT_TRUE(out.messages.empty());
    EXPECT_EQ(out.closed.editText, source.string());
    // The only block done is number 0, and 100 * 0 / 1000 is 0.
    EXPECT_EQ(out.closed.progress, 0);
    EXPECT_TRUE(out.closed.compressEnabled && out.closed.decompressEnabled);
    // A stopped job leaves no target and no temporary behind.
    EXPECT_EQ(folderNames(dir), std::vector<std::string>{"disc.iso"});
    expectStoreUntouched();
}

TEST_F(Jobs, OkDuringAJobStoresTheNameOfThatMoment) {
    fs::path source = dir / "disc.iso";
    writeFileBytes(source, cdIsoOfBlocks(200));
    DialogOutcome out = runConfigure([&](DialogUser& user) {
        user.setText(editIso, source.string());
        user.command({buttonCompress, IDOK}); // OK arrives in the job's first pump
    });
    // The dialog closed only after the job had finished and shown its message.
    EXPECT_EQ(out.messages, Messages{"Iso image compressed OK"});
    // The edit gets the target's name only when the job ends. OK was handled during the job, so
    // the store holds the source's name while the edit ends on the target's.
    EXPECT_EQ(out.closed.editText, source.string() + ".Z2");
    EXPECT_EQ(pathText(*storeRead("IsoFile")), source.string());
    // A Z2 table takes 4 bytes a block, so 200 blocks give 800 bytes.
    EXPECT_EQ(fs::file_size(source.string() + ".Z2.table"), 200u * 4);
}

// The buttons are enabled again before the final message, so a job started while that message
// is shown runs: here it decompresses the target the first job has just named in the edit.
TEST_F(Jobs, AnotherJobRunsWhileTheFinalMessageIsShown) {
    fs::path source = dir / "disc.iso";
    writeFileBytes(source, cdIsoOfBlocks(40));
    bool secondShown = false;
    runConfigure([&](DialogUser& user) {
        user.setText(editIso, source.string());
        user.selectRow(comboMethod, 0);
        user.command({buttonCompress});
        // Searched by text because both message boxes carry the same caption and are open
        // together. If it never comes, the script returns early and secondShown stays false, which
        // fails the test.
        HWND first = findOwnMessage("Iso image compressed OK", 60000);
        if (!first)
            return;
        user.command({buttonDecompress});
        HWND second = findOwnMessage("Iso image decompressed OK", 20000);
        secondShown = second != nullptr;
        // The second job runs inside the first box's message loop, so its box is nested in the
        // first and is closed before it.
        if (second)
            pressButton(second, IDOK);
        pressButton(first, IDOK);
        user.command({IDCANCEL});
    });
    EXPECT_TRUE(secondShown);
    // The second job writes to disc.iso, the very file the first job read, so the image and its
    // container must still hold the same sectors.
    EXPECT_EQ(readImageBlocks(source).raw, readImageBlocks(dir / "disc.iso.Z2").raw);
}

TEST_F(Jobs, LeftoverTableEndsCompressWithoutAMessage) {
    fs::path source = dir / "disc.iso";
    writeFileBytes(source, cdIsoOfBlocks(40));
    // Two bytes that no job would write, so a table that was replaced or extended is noticed.
    writeFileBytes(source.string() + ".Z2.table", {9, 9});
    DialogOutcome out = runJob(source, 0, {buttonCompress, IDCANCEL}, false);
    EXPECT_TRUE(out.messages.empty());
    EXPECT_EQ(out.closed.editText, source.string());
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(folderNames(dir), (std::vector<std::string>{"disc.iso", "disc.iso.Z2.table"}));
    EXPECT_EQ(readFileBytes(source.string() + ".Z2.table"), (std::vector<uint8_t>{9, 9}));
}

TEST_F(Jobs, NameLongerThan255CharactersIsRefused) {
    // 3 + 253 = 256 characters, one too many. Both job buttons must refuse it with the message
    // that OK gives, and leave the edit as typed.
    std::string tooLong = "E:\\" + std::string(253, 'p');
    for (int command : {buttonCompress, buttonDecompress}) {
        DialogOutcome out = runConfigure([&](DialogUser& user) {
            user.setText(editIso, tooLong);
            user.command({command});
            user.nextMessage();
            user.command({IDCANCEL});
        });
        EXPECT_EQ(out.messages, Messages{"The image name is longer than 255 characters"});
        EXPECT_EQ(out.closed.editText, tooLong);
    }
}
} // namespace
