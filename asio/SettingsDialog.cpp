/*
 * Builds a dialog template in memory, runs it as a modal dialog and passes the chosen latency
 * setting to the driver. The driver pointer travels as the dialog's creation parameter; Initialise
 * stores it in the window's user data, where Accept finds it again. The combo box's entry index is
 * also the index into kLatencySettings, so the entries must be added in the order of that table.
 */
#include "SettingsDialog.h"

#include "AsioDrv.h"
#include "AsioModule.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int IDD_ASIO_SETTINGS = 105;
constexpr int IDB_ASIO_BANNER = 106;
constexpr int IDC_BUFFER_SIZE = 1000;
constexpr ULONG kLatencySettings[] = {2, 4, 6, 8, 10};
constexpr int kDefaultEntry = 2; // latency setting 6
// These belong to the first four latency settings in order; the fifth, 10, gets the text added
// after the loop. Shown values are scaled by the rate, so setting 6 reads 256 Samples at 48000 and
// 512 at 96000.
constexpr int kFrameSizes[] = {64, 128, 256, 512};

// Dialog resource 105, laid out as the resource compiler would: the
// template, then each item on a 4-byte boundary.
class DialogTemplate {
public:
    DialogTemplate(DWORD style, short x, short y, short cx, short cy, const char* caption,
                   WORD pointSize, const char* font) {
        Put(DWORD(style));
        Put(DWORD(0));
        // Two DWORDs precede the item count, so it sits at word 4; Add raises it with each item.
        countAt_ = words_.size();
        Put(WORD(0));
        Put(WORD(x));
        Put(WORD(y));
        Put(WORD(cx));
        Put(WORD(cy));
        Put(WORD(0)); // no menu
        Put(WORD(0)); // the dialog class
        PutText(caption);
        Put(pointSize);
        PutText(font);
    }

    void Add(WORD atom, DWORD style, short x, short y, short cx, short cy, WORD id,
             const char* text, WORD resource = 0) {
        // Words are counted from the start of the template, so an odd count is 2 bytes off the
        // boundary: 21 words are padded to 22, which is byte 44.
        if (words_.size() % 2)
            words_.push_back(0);
        Put(DWORD(style | WS_CHILD | WS_VISIBLE));
        Put(DWORD(0));
        Put(WORD(x));
        Put(WORD(y));
        Put(WORD(cx));
        Put(WORD(cy));
        Put(id);
        // 0xFFFF says that a predefined class atom follows in place of a class name; the same mark
        // below introduces a resource number in place of text.
        Put(WORD(0xFFFF));
        Put(atom);
        if (resource) {
            Put(WORD(0xFFFF));
            Put(resource);
        } else {
            PutText(text);
        }
        Put(WORD(0)); // no creation data
        ++words_[countAt_];
    }

    LPCDLGTEMPLATEA Get() const { return reinterpret_cast<LPCDLGTEMPLATEA>(words_.data()); }

private:
    void Put(WORD value) { words_.push_back(value); }
    void Put(DWORD value) {
        words_.push_back(LOWORD(value));
        words_.push_back(HIWORD(value));
    }
    void PutText(const char* text) {
        // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9
        // becomes 0x00E9, not 0xFFE9.
        for (; *text; ++text)
            words_.push_back(WORD(static_cast<unsigned char>(*text)));
        words_.push_back(0);
    }

    std::vector<WORD> words_;
    size_t countAt_ = 0;
};

constexpr WORD kButton = 0x0080, kStatic = 0x0082, kComboBox = 0x0085;

const DialogTemplate& SettingsTemplate() {
    static const DialogTemplate dialog = [] {
        DialogTemplate d(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 214,
                         131, "ASIO Control Panel", 8, "MS Shell Dlg");
        d.Add(kStatic, SS_BITMAP, 7, 7, 200, 68, WORD(-1), nullptr, IDB_ASIO_BANNER);
        d.Add(kStatic, SS_LEFT, 7, 82, 36, 8, WORD(-1), "Buffer Size");
        d.Add(kComboBox, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 47, 80, 70, 57,
              IDC_BUFFER_SIZE, "");
        d.Add(kButton, BS_DEFPUSHBUTTON | WS_TABSTOP, 104, 110, 50, 14, IDOK, "OK");
        d.Add(kButton, BS_PUSHBUTTON | WS_TABSTOP, 157, 110, 50, 14, IDCANCEL, "CANCEL");
        return d;
    }();
    return dialog;
}

int RateMultiplier(ULONG rate) {
    switch (rate) {
    case 88200:
    case 96000:
        return 2;
    case 176400:
    case 192000:
        return 4;
    default:
        return 1;
    }
}

void Initialise(HWND dialog, AsioDrv* driver) {
    SetWindowLongPtrA(dialog, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(driver));
    RECT rect{};
    GetWindowRect(dialog, &rect);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    SetWindowPos(dialog, nullptr, (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOREDRAW);
    CDeviceInterface& device = ModuleDevice();
    // Zeroed first, and the getters leave 0 when a request fails. A closed device thus shows the
    // unscaled sizes, and latency 0 matches no setting, so the default entry 2 is selected.
    DeviceStatus status{};
    device.GetStatus(&status);
    ULONG latency = 0;
    device.GetLatency(&latency);
    const int multiplier = RateMultiplier(status.sampleRate);
    char text[32];
    for (int frames : kFrameSizes) {
        std::snprintf(text, sizeof text, "%d Samples", frames * multiplier);
        SendDlgItemMessageA(dialog, IDC_BUFFER_SIZE, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(text));
    }
    SendDlgItemMessageA(dialog, IDC_BUFFER_SIZE, CB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>("10 ms"));
    int entry = kDefaultEntry;
    for (int i = 0; i < int(std::size(kLatencySettings)); ++i)
        if (kLatencySettings[i] == latency)
            entry = i;
    SendDlgItemMessageA(dialog, IDC_BUFFER_SIZE, CB_SETCURSEL, WPARAM(entry), 0);
}

void Accept(HWND dialog) {
    // CB_GETCURSEL gives -1 with nothing selected; that falls back to entry 2, setting 6.
    const LRESULT entry = SendDlgItemMessageA(dialog, IDC_BUFFER_SIZE, CB_GETCURSEL, 0, 0);
    const ULONG setting = entry >= 0 && entry < LRESULT(std::size(kLatencySettings))
                              ? kLatencySettings[entry]
                              : kLatencySettings[kDefaultEntry];
    if (auto* driver = reinterpret_cast<AsioDrv*>(GetWindowLongPtrA(dialog, GWLP_USERDATA)))
        driver->ApplyLatency(setting);
    EndDialog(dialog, IDOK);
}

INT_PTR CALLBACK SettingsProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        Initialise(dialog, reinterpret_cast<AsioDrv*>(lParam));
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            Accept(dialog);
            return TRUE;
        }
        // Escape and the caption's close button arrive here as IDCANCEL too; the driver's setting
        // is left alone.
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

} // namespace

void ShowSettingsDialog(AsioDrv* driver) {
    // The call returns when the dialog has closed. There is no owner window, so none is disabled
    // meanwhile.
    DialogBoxIndirectParamA(ModuleInstance(), SettingsTemplate().Get(), nullptr, SettingsProc,
                            reinterpret_cast<LPARAM>(driver));
}
