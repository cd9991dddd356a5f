// Resource ids of the control panel: dialogs, bitmaps, icon, menu, strings and controls.
#pragma once

// The dialog manager's ids, for the resource script, which sees only this header.
#ifndef IDOK
#define IDOK 1
#endif

// Dialogs.
#define IDD_ABOUTBOX 100
// These stay plain macros because the resource compiler reads defines but not C++ constants or
// enums.
#define IDD_VDACTL_DIALOG 102
#define IDD_LEVEL 142
#define IDD_SETTING 143
#define IDD_ABOUTTAB 144

// Strings, icon and menu.
#define IDS_ABOUTBOX 101
#define IDR_MAINFRAME 128
#define IDR_TRAYMENU 133

// Bitmaps.
#define IDB_MAIN_DISCONNECTED 134
#define IDB_MAIN_CONNECTED 135
#define IDB_PAGE_LEVEL 136
#define IDB_PAGE_SETTINGS 137
#define IDB_PAGE_ABOUT 138
#define IDB_ONTOP 139
#define IDB_MINIMISE 140
#define IDB_HIDE 141
#define IDB_ABOUT_BACKGROUND 145
#define IDB_LEVEL_BACKGROUND 146
#define IDB_SETTING_BACKGROUND 148
#define IDB_MUTE_OUT1 149
#define IDB_MUTE_OUT2 150
#define IDB_METER_CHANNEL 151
#define IDB_METER_LIT 152
#define IDB_FADER1_CHANNEL 153
#define IDB_FADER_THUMB 154
#define IDB_FADER_THUMB_ACTIVE 155
#define IDB_FADER2_CHANNEL 156
// The six rate bitmaps run in the same order as IDC_RATE_44 to IDC_RATE_192, 864 lower: 1023 - 864
// = 159, the 88 bitmap.
#define IDB_RATE_44 157
#define IDB_RATE_48 158
#define IDB_RATE_88 159
#define IDB_RATE_96 160
#define IDB_RATE_176 161
#define IDB_RATE_192 162
#define IDB_LATENCY_10 167
#define IDB_LOCK 168
#define IDB_RESET 172
#define IDB_LATENCY_48_2 173
#define IDB_LATENCY_48_4 174
#define IDB_LATENCY_48_6 175
#define IDB_LATENCY_48_8 176
// In this group 4 comes before 2, unlike the 48 and 192 groups, so look these up by name:
// IDB_LATENCY_96_2 + 1 is 181, the 6 bitmap.
#define IDB_LATENCY_96_4 179
#define IDB_LATENCY_96_2 180
#define IDB_LATENCY_96_6 181
#define IDB_LATENCY_96_8 182
#define IDB_LATENCY_192_2 185
#define IDB_LATENCY_192_4 186
#define IDB_LATENCY_192_6 187
#define IDB_LATENCY_192_8 188
#define IDB_ROUTE_L 191
#define IDB_ROUTE_R 192
#define IDB_ROUTE_X 193
#define IDB_ROUTE_ON 194
#define IDB_MUTE_IN1 195
#define IDB_MUTE_IN2 196

// Controls of the main window.
#define IDC_PAGE_LEVEL 1002
#define IDC_PAGE_SETTINGS 1003
#define IDC_PAGE_ABOUT 1004
#define IDC_ONTOP 1005
#define IDC_MINIMISE 1006
#define IDC_HIDE 1007

// Controls of the level page.
#define IDC_MUTE_OUT1 1006
#define IDC_MUTE_OUT2 1007
#define IDC_PEAK1 1008
#define IDC_PEAK2 1009
#define IDC_PEAK3 1010
#define IDC_PEAK4 1011
#define IDC_METER1 1012
#define IDC_METER2 1013
#define IDC_METER3 1014
#define IDC_METER4 1015
#define IDC_FADER1 1016
#define IDC_FADER2 1017
#define IDC_MUTE_IN1 1018
#define IDC_MUTE_IN2 1019

// Controls of the about page.
#define IDC_ABOUT_PRODUCT 1018
#define IDC_ABOUT_VERSION 1019
#define IDC_ABOUT_RELEASE 1020

// Controls of the settings page.
#define IDC_RATE_44 1021
#define IDC_RATE_48 1022
#define IDC_RATE_88 1023
#define IDC_RATE_96 1024
#define IDC_RATE_176 1025
#define IDC_RATE_192 1026
#define IDC_LATENCY_2 1027
#define IDC_LATENCY_4 1028
#define IDC_LATENCY_6 1029
#define IDC_LATENCY_8 1030
#define IDC_LATENCY_10 1031
#define IDC_LOCK 1032
#define IDC_RESET 1036
// Five sources into WAVE, then the same five into ASIO, 5 higher: IDC_IN2_TO_WAVE 1039 + 5 = 1044,
// IDC_IN2_TO_ASIO.
#define IDC_IN1_TO_WAVE 1037
#define IDC_CROSS_TO_WAVE 1038
#define IDC_IN2_TO_WAVE 1039
#define IDC_WAVE_TO_WAVE 1040
#define IDC_ASIO_TO_WAVE 1041
#define IDC_IN1_TO_ASIO 1042
#define IDC_CROSS_TO_ASIO 1043
#define IDC_IN2_TO_ASIO 1044
#define IDC_WAVE_TO_ASIO 1045
#define IDC_ASIO_TO_ASIO 1046

// Menu commands.
#define IDM_ABOUTBOX 0x0010
// Above 32767, so keep command ids unsigned: as a signed 16-bit value this is -32765.
#define ID_TRAY_OPEN 32771
#define ID_TRAY_EXIT 32772
#define ID_TRAY_LINK 32773
