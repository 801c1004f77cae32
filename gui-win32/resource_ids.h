// SPDX-License-Identifier: MIT
// The numbers of the window's resources and controls, shared by the resource
// script and the code. Macros only: the resource compiler reads nothing else.
#pragma once

// Dialog templates.
#define ID_MAIN_DIALOG 102
#define ID_DOWNLOAD_DIALOG 135
#define ID_LINE_DIALOG 136

// The program's icon, and the charger pictures of the two dialogs (icons too:
// they keep the pictures' colours at any depth and scale to the control).
#define ID_PROGRAM_ICON 128
#define ID_MAIN_PICTURE 134
#define ID_DOWNLOAD_PICTURE 138

// Texts of the start-up.
#define ID_TEXT_OLE_FAILED 100

// Main dialog controls (IDOK is Update, IDCANCEL is Exit).
#define ID_PATH_EDIT 1002
#define ID_OPEN_BUTTON 1003
#define ID_DEVICE_LIST 1004
#define ID_PROGRESS 1005
#define ID_INCLUDE_COM 1006
#define ID_VERSION_TEXT 1008
#define ID_TYPE_TEXT 1009
#define ID_MEMO_TEXT 1010
#define ID_FILE_MESSAGE 1011
#define ID_MEMO_LABEL 1012
#define ID_VERSION_LABEL 1013
#define ID_TYPE_LABEL 1014
#define ID_STATUS_TEXT 1015
#define ID_DOWNLOAD_BUTTON 1016
#define ID_NEW_RELEASE_LINK 1023
#define ID_SERIAL_NUMBER_CHECK 1025
#define ID_SERIAL_NUMBER_EDIT 1026
#define ID_SET_SERIAL_NUMBER 1027
#define ID_MAIN_PICTURE_CONTROL 1030

// Download dialog controls (IDOK is Download, IDCANCEL is Exit).
#define ID_SAVE_AS_EDIT 1002
#define ID_UPDATE_LIST 1004
#define ID_BROWSE_BUTTON 1016
#define ID_DOWNLOAD_STATUS 1022
#define ID_RELEASE_NOTES_LINK 1024
#define ID_DOWNLOAD_PICTURE_CONTROL 1031

// Line dialog controls (IDOK keeps the setting, IDCANCEL leaves it).
#define ID_LINE_URL_EDIT 1301
#define ID_LINE_TOKEN_FILE_EDIT 1302
#define ID_LINE_BROWSE_BUTTON 1303
#define ID_LINE_NOTE_TEXT 1304
#define ID_LINE_WAITING_TEXT 1305
#define ID_LINE_LAST_PUSH_TEXT 1306
#define ID_LINE_REFUSED_TEXT 1307

// Station window controls (the window is built in code: station_window.cpp).
#define ID_STATION_PATH_EDIT 1102
#define ID_STATION_BROWSE_BUTTON 1103
#define ID_STATION_VERSION_TEXT 1108
#define ID_STATION_TYPE_TEXT 1109
#define ID_STATION_MEMO_TEXT 1110
#define ID_STATION_FILE_MESSAGE 1111
#define ID_STATION_MODEL_EDIT 1120
#define ID_STATION_SLOTS_BUTTON 1121
#define ID_STATION_SLOTS_TEXT 1122
#define ID_STATION_STOP_AFTER_EDIT 1123
#define ID_STATION_STOP_AFTER_SPIN 1124
#define ID_STATION_AGAIN_CHECK 1125
#define ID_STATION_EXPORT_BUTTON 1126
#define ID_STATION_START_BUTTON 1127
#define ID_STATION_LINE_BUTTON 1128
#define ID_STATION_TALLY_TEXT 1130
#define ID_STATION_NOTE_TEXT 1131
// The area of the tiles; in it, the n-th charger's tile (n from 0, in order
// of arrival) is ID_STATION_TILE_FIRST + n.
#define ID_STATION_TILE_AREA 1140
#define ID_STATION_TILE_FIRST 1200
// A tile's controls, the same in every tile.
#define ID_TILE_LABEL_TEXT 1
#define ID_TILE_SERIAL_TEXT 2
#define ID_TILE_PROGRESS 3
#define ID_TILE_STATE_TEXT 4
#define ID_TILE_DETAIL_TEXT 5
