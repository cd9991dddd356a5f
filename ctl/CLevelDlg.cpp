/*
 * Runs the level page, which shows peaks and edits the output attenuations and the mutes. User
 * actions change the main window's m_mixer and then call its Apply; in the other direction,
 * Refresh brings the controls into line with m_mixer, and UpdateMeters shows the main window's
 * m_peakDisplay. Meters and readouts share one index, 0 to 3, and the two faders belong to
 * readouts 2 and 3.
 */
#include "CLevelDlg.h"

#include "CVdaCtlDlg.h"
#include "res/resource.h"

namespace {

// The four tables are parallel: entry i of each belongs to m_meter[i] or m_peak[i], and to
// m_heldPeak[i] and the main window's m_peakDisplay[i].
const int MeterIds[4] = {IDC_METER1, IDC_METER2, IDC_METER3, IDC_METER4};
const int PeakIds[4] = {IDC_PEAK1, IDC_PEAK2, IDC_PEAK3, IDC_PEAK4};
const POINT MeterAt[4] = {{75, 104}, {164, 104}, {290, 104}, {381, 104}};
const POINT PeakAt[4] = {{51, 65}, {141, 65}, {276, 65}, {366, 65}};
constexpr SIZE PeakSize{56, 21};

} // namespace

BEGIN_MESSAGE_MAP(CLevelDlg, CPageDlg)
ON_BN_CLICKED(IDC_MUTE_OUT1, OnMuteOut1)
ON_BN_CLICKED(IDC_MUTE_OUT2, OnMuteOut2)
ON_BN_CLICKED(IDC_MUTE_IN1, OnMuteIn1)
ON_BN_CLICKED(IDC_MUTE_IN2, OnMuteIn2)
ON_STN_CLICKED(IDC_PEAK1, OnPeak1)
ON_STN_CLICKED(IDC_PEAK2, OnPeak2)
ON_STN_CLICKED(IDC_PEAK3, OnPeak3)
ON_STN_CLICKED(IDC_PEAK4, OnPeak4)
ON_MESSAGE(WM_BITMAPSLIDER_MOVING, OnFaderMoving)
ON_MESSAGE(WM_BITMAPSLIDER_MOVED, OnFaderMoved)
END_MESSAGE_MAP()

CLevelDlg::CLevelDlg(CVdaCtlDlg* main) : CPageDlg(IDD_LEVEL, IDB_LEVEL_BACKGROUND, main) {}

void CLevelDlg::DoDataExchange(CDataExchange* exchange) {
    for (int i = 0; i < 4; ++i) {
        DDX_Control(exchange, MeterIds[i], m_meter[i]);
        DDX_Control(exchange, PeakIds[i], m_peak[i]);
    }
    DDX_Control(exchange, IDC_FADER1, m_fader[0]);
    DDX_Control(exchange, IDC_FADER2, m_fader[1]);
    DDX_Control(exchange, IDC_MUTE_IN1, m_muteIn1);
    DDX_Control(exchange, IDC_MUTE_IN2, m_muteIn2);
    DDX_Control(exchange, IDC_MUTE_OUT1, m_muteOut1);
    DDX_Control(exchange, IDC_MUTE_OUT2, m_muteOut2);
}

BOOL CLevelDlg::OnInitDialog() {
    // Attaches the controls through DoDataExchange; the calls below need their windows to exist.
    CPageDlg::OnInitDialog();

    m_muteIn1.SetBitmap(IDB_MUTE_IN1, 35, 35);
    m_muteIn2.SetBitmap(IDB_MUTE_IN2, 35, 35);
    m_muteOut1.SetBitmap(IDB_MUTE_OUT1, 35, 35);
    m_muteOut2.SetBitmap(IDB_MUTE_OUT2, 35, 35);
    for (int i = 0; i < 4; ++i) {
        m_meter[i].SetBitmapChannel(IDB_METER_CHANNEL, IDB_METER_LIT);
        m_meter[i].SetVertical(TRUE);
        m_meter[i].SetRange(0, MeterRange);
        // The meter scale is inverted, so the top of the range stands for a displayed peak of 0.
        m_meter[i].SetPos(MeterRange);
        // The two zeros are not a size: SWP_NOSIZE makes the call ignore them.
        m_meter[i].SetWindowPos(nullptr, MeterAt[i].x, MeterAt[i].y, 0, 0,
                                SWP_NOSIZE | SWP_NOZORDER);
    }
    const UINT channels[2] = {IDB_FADER1_CHANNEL, IDB_FADER2_CHANNEL};
    const POINT faderAt[2] = {{311, 96}, {401, 96}};
    for (int i = 0; i < 2; ++i) {
        m_fader[i].SetBitmapChannel(channels[i], 0, TRUE, RGB(255, 255, 255));
        m_fader[i].SetBitmapThumb(IDB_FADER_THUMB, IDB_FADER_THUMB_ACTIVE, TRUE,
                                  RGB(255, 255, 255));
        m_fader[i].SetVertical(TRUE);
        m_fader[i].SetRange(0, FaderRange);
        m_fader[i].SetWindowPos(nullptr, faderAt[i].x, faderAt[i].y, 0, 0,
                                SWP_NOSIZE | SWP_NOZORDER);
    }
    for (int i = 0; i < 4; ++i) {
        m_peak[i].SetFormat(CTextButton::FormatCentred);
        m_peak[i].SetText("-64 dB");
        m_peak[i].SetWindowPos(nullptr, PeakAt[i].x, PeakAt[i].y, PeakSize.cx, PeakSize.cy,
                               SWP_NOZORDER);
    }
    return TRUE;
}

// Touches only controls whose field differs between m_mixer and m_applied, so it has to run while
// m_applied still holds the earlier values. If the two were made equal first, nothing would be
// updated.
void CLevelDlg::Refresh() {
    const MixerSettings& m = m_pMain->m_mixer;
    const MixerSettings& a = m_pMain->m_applied;
    if (m.unit10Attenuation1 != a.unit10Attenuation1)
        m_fader[0].SetPos(static_cast<int>(m.unit10Attenuation1));
    if (m.unit10Attenuation2 != a.unit10Attenuation2)
        m_fader[1].SetPos(static_cast<int>(m.unit10Attenuation2));
    if (m.unit10Mute1 != a.unit10Mute1)
        m_muteOut1.SetCheck(m.unit10Mute1 == 1);
    if (m.unit10Mute2 != a.unit10Mute2)
        m_muteOut2.SetCheck(m.unit10Mute2 == 1);
    if (m.unit11Mute1 != a.unit11Mute1)
        m_muteIn1.SetCheck(m.unit11Mute1 == 1);
    if (m.unit11Mute2 != a.unit11Mute2)
        m_muteIn2.SetCheck(m.unit11Mute2 == 1);
}

void CLevelDlg::ShowDb(int readout, int db) {
    CString text;
    text.Format("%d dB", db);
    m_peak[readout].SetText(text);
}

// A displayed peak of 50 sets the meter to 64 - 50 = 14 and gives 50 - 64 = -14 dB. The readout
// changes only when that exceeds the held value, so with -20 held it becomes -14, and a later -30
// leaves it alone.
void CLevelDlg::UpdateMeters() {
    for (int i = 0; i < 4; ++i) {
        int shown = m_pMain->m_peakDisplay[i];
        m_meter[i].SetPos(MeterRange - shown);
        int held = shown - MeterRange;
        if (held > m_heldPeak[i]) {
            m_heldPeak[i] = held;
            ShowDb(i, held);
        }
    }
}

// Returns to the floor of -64 dB, from which the next poll with a displayed peak above 0 raises
// the readout again.
void CLevelDlg::ResetPeak(int meter) {
    m_heldPeak[meter] = -MeterRange;
    ShowDb(meter, -MeterRange);
}

// Any non-zero field counts as muted and becomes 0. With linked controls the partner takes the new
// value instead of being toggled itself, so unequal mutes come together: field 0 and partner 1 end
// as 1 and 1.
void CLevelDlg::ToggleMute(ULONG& field, ULONG& partner) {
    field = field ? 0 : 1;
    if (m_pMain->m_mixer.linkControls == 1)
        partner = field;
    m_pMain->Apply();
}

void CLevelDlg::OnMuteOut1() {
    ToggleMute(m_pMain->m_mixer.unit10Mute1, m_pMain->m_mixer.unit10Mute2);
}
void CLevelDlg::OnMuteOut2() {
    ToggleMute(m_pMain->m_mixer.unit10Mute2, m_pMain->m_mixer.unit10Mute1);
}
void CLevelDlg::OnMuteIn1() {
    ToggleMute(m_pMain->m_mixer.unit11Mute1, m_pMain->m_mixer.unit11Mute2);
}
void CLevelDlg::OnMuteIn2() {
    ToggleMute(m_pMain->m_mixer.unit11Mute2, m_pMain->m_mixer.unit11Mute1);
}

// The message's WPARAM names the fader; other ids are ignored. The position is read from the
// control, and Apply runs for every movement message, so nothing remains to be done when the fader
// is released.
LRESULT CLevelDlg::OnFaderMoving(WPARAM id, LPARAM) {
    int self = id == IDC_FADER1 ? 0 : id == IDC_FADER2 ? 1 : -1;
    if (self < 0)
        return 0;
    int other = 1 - self;
    MixerSettings& m = m_pMain->m_mixer;
    ULONG* fields[2] = {&m.unit10Attenuation1, &m.unit10Attenuation2};
    int p = m_fader[self].GetPos();
    *fields[self] = static_cast<ULONG>(p);
    // Turns an attenuation into a gain that is never positive: position 20 reads as -20 dB, and 0
    // stays 0.
    int db = p <= 0 ? p : -p;
    // Replaces only the text of readout 2 or 3. m_heldPeak keeps its value, so a higher peak or a
    // click on the readout overwrites the fader's figure.
    ShowDb(2 + self, db);
    // Linked faders take the same absolute position; an earlier difference between them is lost.
    if (m.linkControls == 1) {
        m_fader[other].SetPos(p);
        *fields[other] = static_cast<ULONG>(p);
        ShowDb(2 + other, db);
    }
    m_pMain->Apply();
    return 0;
}
