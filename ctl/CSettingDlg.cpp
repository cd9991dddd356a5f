/*
 * Runs the settings page: latency, sample rate, rate lock, routing and reset. Tables tie each
 * key's control id to a bitmap, a place and a value, and OnCommand searches them to turn a click
 * into an action. Actions edit the main window's m_mixer and call its Apply; latency and rate are
 * first tried on the device and read back. Refresh then sets the keys from the difference between
 * m_mixer and m_applied.
 */
#include "CSettingDlg.h"

#include "CVdaCtlDlg.h"
#include "res/resource.h"

#include <cstddef>

namespace {

struct Key {
    int id;
    UINT bitmap;
    int x, y, width, height;
};

// Parallel to LatencyKeys and m_latency: the key at index i asks for the value at index i.
constexpr ULONG Latencies[5] = {2, 4, 6, 8, 10};
const Key LatencyKeys[5] = {{IDC_LATENCY_2, IDB_LATENCY_48_2, 37, 55, 60, 27},
                            {IDC_LATENCY_4, IDB_LATENCY_48_4, 102, 55, 60, 27},
                            {IDC_LATENCY_6, IDB_LATENCY_48_6, 169, 55, 60, 27},
                            {IDC_LATENCY_8, IDB_LATENCY_48_8, 234, 55, 60, 27},
                            {IDC_LATENCY_10, IDB_LATENCY_10, 343, 55, 60, 27}};
// The order matters: the rates stand in pairs, and Refresh halves the index to find the row of
// LatencyFamilies. A new rate must keep this pairing and have its entry in RateKeys.
constexpr ULONG Rates[6] = {44100, 48000, 88200, 96000, 176400, 192000};
const Key RateKeys[6] = {
    {IDC_RATE_44, IDB_RATE_44, 38, 146, 60, 27},    {IDC_RATE_48, IDB_RATE_48, 102, 146, 60, 27},
    {IDC_RATE_88, IDB_RATE_88, 168, 146, 60, 27},   {IDC_RATE_96, IDB_RATE_96, 234, 146, 60, 27},
    {IDC_RATE_176, IDB_RATE_176, 300, 146, 66, 27}, {IDC_RATE_192, IDB_RATE_192, 368, 146, 60, 27}};
const Key LockKey{IDC_LOCK, IDB_LOCK, 168, 115, 171, 25};
const Key ResetKey{IDC_RESET, IDB_RESET, 32, 354, 177, 24};
const Key RouteKeys[10] = {{IDC_IN1_TO_WAVE, IDB_ROUTE_L, 197, 197, 19, 18},
                           {IDC_CROSS_TO_WAVE, IDB_ROUTE_X, 218, 197, 19, 18},
                           {IDC_IN2_TO_WAVE, IDB_ROUTE_R, 239, 197, 19, 18},
                           {IDC_WAVE_TO_WAVE, IDB_ROUTE_ON, 197, 219, 19, 18},
                           {IDC_ASIO_TO_WAVE, IDB_ROUTE_ON, 197, 241, 19, 18},
                           {IDC_IN1_TO_ASIO, IDB_ROUTE_L, 197, 265, 19, 18},
                           {IDC_CROSS_TO_ASIO, IDB_ROUTE_X, 218, 265, 19, 18},
                           {IDC_IN2_TO_ASIO, IDB_ROUTE_R, 239, 265, 19, 18},
                           {IDC_WAVE_TO_ASIO, IDB_ROUTE_ON, 197, 287, 19, 18},
                           {IDC_ASIO_TO_ASIO, IDB_ROUTE_ON, 197, 309, 19, 18}};

// The routing switch each routing key shows, in the order of RouteKeys.
ULONG MixerSettings::*const RouteFields[10] = {
    &MixerSettings::in1ToWave,     &MixerSettings::inCrossToWave, &MixerSettings::in2ToWave,
    &MixerSettings::waveOutToWave, &MixerSettings::asioOutToWave, &MixerSettings::in1ToAsio,
    &MixerSettings::inCrossToAsio, &MixerSettings::in2ToAsio,     &MixerSettings::waveOutToAsio,
    &MixerSettings::asioOutToAsio};

// The first four latency keys show the period of the rate's family.
const UINT LatencyFamilies[3][4] = {
    {IDB_LATENCY_48_2, IDB_LATENCY_48_4, IDB_LATENCY_48_6, IDB_LATENCY_48_8},
    {IDB_LATENCY_96_2, IDB_LATENCY_96_4, IDB_LATENCY_96_6, IDB_LATENCY_96_8},
    {IDB_LATENCY_192_2, IDB_LATENCY_192_4, IDB_LATENCY_192_6, IDB_LATENCY_192_8}};

// Returns -1 for a rate without a key; callers must test for it before using the result as an
// index.
int RateIndex(ULONG rate) {
    for (int i = 0; i < 6; ++i)
        if (Rates[i] == rate)
            return i;
    return -1;
}

// Only moves the button, as SWP_NOSIZE discards the two zeros; width and height go to SetBitmap.
void Skin(CBitmapPushButtonEx& button, const Key& key) {
    button.SetBitmap(key.bitmap, key.width, key.height);
    button.SetWindowPos(nullptr, key.x, key.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

} // namespace

BEGIN_MESSAGE_MAP(CSettingDlg, CPageDlg)
END_MESSAGE_MAP()

CSettingDlg::CSettingDlg(CVdaCtlDlg* main) : CPageDlg(IDD_SETTING, IDB_SETTING_BACKGROUND, main) {}

void CSettingDlg::DoDataExchange(CDataExchange* exchange) {
    for (int i = 0; i < 5; ++i)
        DDX_Control(exchange, LatencyKeys[i].id, m_latency[i]);
    for (int i = 0; i < 6; ++i)
        DDX_Control(exchange, RateKeys[i].id, m_rate[i]);
    for (int i = 0; i < 10; ++i)
        DDX_Control(exchange, RouteKeys[i].id, m_route[i]);
    DDX_Control(exchange, IDC_LOCK, m_lock);
    DDX_Control(exchange, IDC_RESET, m_reset);
}

BOOL CSettingDlg::OnInitDialog() {
    // The keys get their windows in this call, so it has to precede every Skin.
    CPageDlg::OnInitDialog();
    for (int i = 0; i < 5; ++i)
        Skin(m_latency[i], LatencyKeys[i]);
    for (int i = 0; i < 6; ++i)
        Skin(m_rate[i], RateKeys[i]);
    for (int i = 0; i < 10; ++i)
        Skin(m_route[i], RouteKeys[i]);
    Skin(m_lock, LockKey);
    Skin(m_reset, ResetKey);
    return TRUE;
}

// Handles clicks by table lookup instead of message-map entries. The base class is not called, so
// an ON_BN_CLICKED entry for a key of this page would not be reached, and Enter or Escape does not
// close the page through CDialog's default handlers.
BOOL CSettingDlg::OnCommand(WPARAM wParam, LPARAM) {
    if (HIWORD(wParam) != BN_CLICKED)
        return FALSE;
    int id = LOWORD(wParam);
    for (int i = 0; i < 5; ++i)
        if (LatencyKeys[i].id == id) {
            SetLatency(Latencies[i]);
            return TRUE;
        }
    for (int i = 0; i < 6; ++i)
        if (RateKeys[i].id == id) {
            SetRate(Rates[i]);
            return TRUE;
        }
    for (int i = 0; i < 10; ++i)
        if (RouteKeys[i].id == id) {
            ToggleRoute(i);
            return TRUE;
        }
    if (id == IDC_LOCK) {
        ToggleLock();
        return TRUE;
    }
    if (id == IDC_RESET) {
        Reset();
        return TRUE;
    }
    return FALSE;
}

// Needs m_applied to hold the earlier values still, since a key's check changes only where the two
// blocks differ. The latency bitmaps are the exception and are set on every call with a known
// rate.
void CSettingDlg::Refresh() {
    const MixerSettings& m = m_pMain->m_mixer;
    const MixerSettings& a = m_pMain->m_applied;
    if (m.sampleRate != a.sampleRate)
        for (int i = 0; i < 6; ++i)
            m_rate[i].SetCheck(Rates[i] == m.sampleRate);
    // For example, 88200 has index 2 and 2 / 2 = 1 picks the 96 row, while 192000 has index 5 and
    // 5 / 2 = 2 picks the 192 row. An unknown rate leaves the bitmaps as they are.
    int family = RateIndex(m.sampleRate);
    if (family >= 0) {
        // Stops at four because the fifth latency key has one bitmap for all rates.
        for (int i = 0; i < 4; ++i) {
            m_latency[i].SetBitmap(LatencyFamilies[family / 2][i], 60, 27);
            m_latency[i].Invalidate();
        }
    }
    if (m.latency != a.latency)
        for (int i = 0; i < 5; ++i)
            m_latency[i].SetCheck(Latencies[i] == m.latency);
    if (m.rateLock != a.rateLock)
        m_lock.SetCheck(m.rateLock == 0);
    for (int i = 0; i < 10; ++i)
        if (m.*RouteFields[i] != a.*RouteFields[i])
            m_route[i].SetCheck(m.*RouteFields[i] == 1);
}

// The device is asked first, and m_mixer takes the value only when reading it back confirms it. A
// failed call ends here without Apply.
void CSettingDlg::SetLatency(ULONG latency) {
    CDeviceInterface& device = m_pMain->m_device;
    if (!device.SetLatency(latency, 1)) {
        AfxMessageBox("Error in changing latency", MB_OK);
        return;
    }
    ULONG current = 0;
    if (!device.GetLatency(&current)) {
        AfxMessageBox("Error in getting latency", MB_OK);
        return;
    }
    // A set that succeeds may still leave the old latency in force, for instance 6 after asking
    // for 2. m_mixer then keeps its value and the user is told to close the player.
    if (current == latency)
        m_pMain->m_mixer.latency = latency;
    else
        AfxMessageBox("Can't change latency. If a Music Player is playing. Please stop and close a "
                      "Music Player and then try again.",
                      MB_OK);
    m_pMain->Apply();
}

void CSettingDlg::SetRate(ULONG rate) {
    MixerSettings& m = m_pMain->m_mixer;
    // A rateLock of 0 means locked, so the click has no effect.
    if (m.rateLock == 0)
        return;
    // Has to precede SetMixer, which is given the whole block and not just a rate.
    m.sampleRate = rate;
    DeviceStatus status{};
    if (!m_pMain->m_device.SetMixer(&m) || !m_pMain->m_device.GetStatus(&status)) {
        AfxMessageBox("Error in changing Sampling rate", MB_OK);
        return;
    }
    // Success of the calls does not prove the change, so the rate the device reports decides.
    if (status.sampleRate != rate) {
        AfxMessageBox("Can't change Sampling Rate. If a Music Player is playing. Please stop and "
                      "close a Music Player and then try again.",
                      MB_OK);
        // Goes back to the last applied rate, so that the Apply below does not ask for the refused
        // one again.
        m.sampleRate = m_pMain->m_applied.sampleRate;
    }
    m_pMain->Apply();
}

void CSettingDlg::ToggleLock() {
    m_pMain->m_mixer.rateLock = m_pMain->m_mixer.rateLock ? 0 : 1;
    m_pMain->Apply();
}

void CSettingDlg::Reset() {
    // Replaces the whole block, mutes, faders and routing included. Fields that
    // DefaultMixerSettings does not name become 0, so a reset also leaves the rate locked. Latency
    // 6 and rate 44100 go straight to Apply, without the checks of SetLatency and SetRate.
    m_pMain->m_mixer = DefaultMixerSettings();
    m_pMain->Apply();
}

void CSettingDlg::ToggleRoute(int index) {
    // A reference into m_mixer through the member pointer, so the write below changes the main
    // window's block itself. The index must be 0 to 9, as OnCommand's loop ensures.
    ULONG& field = m_pMain->m_mixer.*RouteFields[index];
    field = field ? 0 : 1;
    m_pMain->Apply();
}
