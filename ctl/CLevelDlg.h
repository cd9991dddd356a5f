// The level meters page: four meters with peak-hold readouts, the two output faders and the
// four mute buttons.
#pragma once

#include "controls/CBitmapPushButton.h"
#include "controls/CBitmapSlider.h"
#include "controls/CLevelMeter.h"
#include "controls/CTextButton.h"

#include "CPageDlg.h"

#include <afxwin.h>

class CVdaCtlDlg;

class CLevelDlg : public CPageDlg {
public:
    static constexpr int MeterRange = 64;
    static constexpr int FaderRange = 64;

    explicit CLevelDlg(CVdaCtlDlg* main);
    // From the main window's apply: the faders and mutes whose fields changed.
    void Refresh();
    // From the main window's poll: the meters and the held peaks.
    void UpdateMeters();

    int m_heldPeak[4] = {-64, -64, -64, -64};
    CLevelMeter m_meter[4];
    CTextButton m_peak[4];
    CBitmapSlider m_fader[2];
    CBitmapPushButtonEx m_muteIn1, m_muteIn2, m_muteOut1, m_muteOut2;

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnMuteOut1();
    void OnMuteOut2();
    void OnMuteIn1();
    void OnMuteIn2();
    void OnPeak1() { ResetPeak(0); }
    void OnPeak2() { ResetPeak(1); }
    void OnPeak3() { ResetPeak(2); }
    void OnPeak4() { ResetPeak(3); }
    LRESULT OnFaderMoving(WPARAM id, LPARAM position);
    LRESULT OnFaderMoved(WPARAM, LPARAM) { return 0; }
    DECLARE_MESSAGE_MAP()

private:
    void ResetPeak(int meter);
    void ShowDb(int readout, int db);
    void ToggleMute(ULONG& field, ULONG& partner);
};
