// The settings page: latency, sample rate with its lock, the ten routing switches, and reset.
#pragma once

#include "controls/CBitmapPushButton.h"

#include "CPageDlg.h"

#include <afxwin.h>

class CVdaCtlDlg;

class CSettingDlg : public CPageDlg {
public:
    explicit CSettingDlg(CVdaCtlDlg* main);
    // From the main window's apply: the buttons of the fields that changed.
    void Refresh();

    CBitmapPushButtonEx m_latency[5];
    CBitmapPushButtonEx m_rate[6];
    CBitmapPushButtonEx m_lock;
    CBitmapPushButtonEx m_reset;
    CBitmapPushButtonEx m_route[10];

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    DECLARE_MESSAGE_MAP()

private:
    void SetLatency(ULONG latency);
    void SetRate(ULONG rate);
    void ToggleLock();
    void Reset();
    void ToggleRoute(int index);
};
