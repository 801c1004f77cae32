; SPDX-License-Identifier: MIT
; The Windows installer: velmorin.exe and velmorin-cli.exe in the program
; files folder, the Start-menu entries (the window and the station window),
; the install folder on the user's PATH and a desktop shortcut if chosen, and
; an uninstaller that Apps & Features lists with the version and the size.
; A copy already installed is upgraded where it stands. Built by makensis
; with the files' folder and the version defined:
;   makensis -DVERSION=0.1.0 -DSTAGE=dir -DOUTFILE=velmorin-setup.exe velmorin.nsi
; Silent installs (/S) take the components' defaults (PATH on, no desktop
; shortcut); /NOPATH and /DESKTOP change them.
; A 64-bit installer for 64-bit programs (it also runs where no 32-bit layer is).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE (the folder with the files to install) is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "velmorin-setup.exe"
!endif

!include "LogicLib.nsh"
!include "Sections.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

!define PRODUCT "velmorin"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velmorin"
; The user's own environment, where the install folder joins PATH.
!define ENVIRONMENT_KEY "Environment"
; The uninstall key's note of the PATH entry this installer added, so that
; the uninstaller takes away that entry and no other.
!define PATH_ENTRY_VALUE "PathEntry"

Name "velmorin ${VERSION}"
Caption "velmorin ${VERSION} Setup"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\velmorin"
InstallDirRegKey HKLM "Software\velmorin" "InstallDir"
Icon "${STAGE}\velmorin.ico"
UninstallIcon "${STAGE}\velmorin.ico"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "velmorin"
VIAddVersionKey "FileDescription" "Firmware update tool for Kestrion chargers"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright (c) 2026 The velmorin developers (MIT)"
ShowInstDetails show

; The folder of a copy already installed, empty when there is none.
Var InstalledCopy

Page license
Page components
Page directory SkipDirectoryForUpgrade
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles
LicenseData "${STAGE}\LICENSE.txt"
ComponentText "Choose what the installer sets up besides the programs."

Section "velmorin (the programs)" SectionPrograms
  SectionIn RO
  SetShellVarContext all
  ${If} $InstalledCopy != ""
    DetailPrint "Upgrading the copy installed in $INSTDIR"
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${STAGE}\velmorin.exe"
  File "${STAGE}\velmorin-cli.exe"
  File "${STAGE}\velmorin.ico"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\README.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; The programs start in the user's profile, not in the install folder,
  ; which a standard user cannot write to.
  SetOutPath "$PROFILE"
  CreateShortcut "$SMPROGRAMS\velmorin.lnk" "$INSTDIR\velmorin.exe" "" "$INSTDIR\velmorin.ico"
  CreateShortcut "$SMPROGRAMS\velmorin Station.lnk" "$INSTDIR\velmorin.exe" "--station" \
                 "$INSTDIR\velmorin.ico"
  WriteRegStr HKLM "Software\velmorin" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "velmorin"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The velmorin developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velmorin.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; Apps & Features shows the size in KiB of what lies in the folder now.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Add velmorin-cli to the PATH (a new console finds it)" SectionPath
  Call AddInstallFolderToPath
SectionEnd

Section /o "Desktop shortcut" SectionDesktop
  SetShellVarContext all
  SetOutPath "$PROFILE"
  CreateShortcut "$DESKTOP\velmorin.lnk" "$INSTDIR\velmorin.exe" "" "$INSTDIR\velmorin.ico"
SectionEnd

Function .onInit
  ; A copy already installed is upgraded where it stands, whatever folder
  ; /D or the directory page would give: a second copy would leave the
  ; first orphaned, its uninstall entry and PATH entry pointing elsewhere.
  ; A key left behind by a copy whose folder is gone counts for nothing.
  ReadRegStr $InstalledCopy HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $InstalledCopy != ""
  ${AndIf} ${FileExists} "$InstalledCopy\uninstall.exe"
    StrCpy $INSTDIR $InstalledCopy
  ${Else}
    StrCpy $InstalledCopy ""
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOPATH" $1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SectionPath}
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/DESKTOP" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SectionDesktop}
  ${EndIf}
FunctionEnd

Function SkipDirectoryForUpgrade
  ${If} $InstalledCopy != ""
    Abort
  ${EndIf}
FunctionEnd

; PATH entries are compared as Windows compares folders: without regard to
; case and to a trailing backslash.
; In: $R0 the entry, $R1 the folder. Out: $R2 "1" when they name the same
; folder, else "0".
!macro DEFINE_SAME_FOLDER un
Function ${un}SameFolder
  Push $R3
  StrCpy $R3 $R0 1 -1
  ${If} $R3 == "\"
    StrCpy $R3 $R0 -1
  ${Else}
    StrCpy $R3 $R0
  ${EndIf}
  ${If} $R3 == $R1
    StrCpy $R2 "1"
  ${Else}
    StrCpy $R2 "0"
  ${EndIf}
  Pop $R3
FunctionEnd
!macroend
!insertmacro DEFINE_SAME_FOLDER ""
!insertmacro DEFINE_SAME_FOLDER "un."

; Walks the entries of the PATH list $R5 (separated by ';', empty ones
; included) and compares each with the folder $R1.
; Out: $R6 the list without the entries that name $R1, every other entry
; and separator kept as it was; $R7 "1" when some entry named $R1.
!macro DEFINE_PATH_WITHOUT un
Function ${un}PathWithout
  Push $R0
  Push $R2
  Push $R3
  Push $R4
  Push $R8
  Push $R9
  StrCpy $R6 ""
  StrCpy $R7 "0"
  StrCpy $R0 ""  ; the entry being read
  StrCpy $R3 0   ; the position
  StrLen $R4 $R5
  StrCpy $R9 "0" ; "1" once an entry is kept
  ${Do}
    ${If} $R3 < $R4
      StrCpy $R8 $R5 1 $R3
    ${Else}
      StrCpy $R8 ";"
    ${EndIf}
    ${If} $R8 == ";"
      Call ${un}SameFolder
      ${If} $R2 == "1"
        StrCpy $R7 "1"
      ${ElseIf} $R9 == "1"
        StrCpy $R6 "$R6;$R0"
      ${Else}
        StrCpy $R6 $R0
        StrCpy $R9 "1"
      ${EndIf}
      StrCpy $R0 ""
    ${Else}
      StrCpy $R0 "$R0$R8"
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${LoopUntil} $R3 > $R4
  Pop $R9
  Pop $R8
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R0
FunctionEnd
!macroend
!insertmacro DEFINE_PATH_WITHOUT ""
!insertmacro DEFINE_PATH_WITHOUT "un."

; Reads the user's PATH into $R5. Out: $R9 "absent" (no such value),
; "read", or "unsafe": there is a value the installer cannot hold whole
; (longer than its strings, or not a string), which it then leaves alone
; rather than write back cut short.
!macro DEFINE_READ_USER_PATH un
Function ${un}ReadUserPath
  Push $0
  Push $1
  ClearErrors
  ReadRegStr $R5 HKCU "${ENVIRONMENT_KEY}" "Path"
  ${If} ${Errors}
    StrCpy $R9 "absent"
    StrCpy $0 0
    ${Do}
      EnumRegValue $1 HKCU "${ENVIRONMENT_KEY}" $0
      ${If} $1 == ""
        ${Break}
      ${EndIf}
      ${If} $1 == "Path"
        StrCpy $R9 "unsafe"
        ${Break}
      ${EndIf}
      IntOp $0 $0 + 1
    ${Loop}
  ${Else}
    StrLen $0 $R5
    ${If} $0 >= ${NSIS_MAX_STRLEN_SAFE}
      StrCpy $R9 "unsafe"
    ${Else}
      StrCpy $R9 "read"
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
!macroend
; The longest PATH the installer reads and writes whole.
!define /math NSIS_MAX_STRLEN_SAFE ${NSIS_MAX_STRLEN} - 2
!insertmacro DEFINE_READ_USER_PATH ""
!insertmacro DEFINE_READ_USER_PATH "un."

; Tells running programs (Explorer first) that the environment changed, so
; that a console opened afterwards has the new PATH.
!macro ANNOUNCE_ENVIRONMENT
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
!macroend

Function AddInstallFolderToPath
  Call ReadUserPath
  ${If} $R9 == "unsafe"
    DetailPrint "PATH is too long for the installer to change safely; add $INSTDIR to it by hand."
    Return
  ${EndIf}
  StrCpy $R1 $INSTDIR
  Call PathWithout
  ${If} $R7 == "1"
    ; Already on PATH: an upgrade keeps the note of an entry it made; an
    ; entry the user made stays the user's.
    DetailPrint "$INSTDIR is on PATH already"
    Return
  ${EndIf}
  ${If} $R5 == ""
    StrCpy $R6 $INSTDIR
  ${Else}
    StrCpy $R8 $R5 1 -1
    ${If} $R8 == ";"
      ; The closing separator stays last, so that taking the entry away
      ; gives back PATH as it was.
      StrCpy $R6 "$R5$INSTDIR;"
    ${Else}
      StrCpy $R6 "$R5;$INSTDIR"
    ${EndIf}
  ${EndIf}
  StrLen $R8 $R6
  ${If} $R8 >= ${NSIS_MAX_STRLEN_SAFE}
    DetailPrint "PATH is too long for the installer to change safely; add $INSTDIR to it by hand."
    Return
  ${EndIf}
  ; An expandable string, as Windows keeps PATH (entries may name %VARIABLES%).
  WriteRegExpandStr HKCU "${ENVIRONMENT_KEY}" "Path" $R6
  WriteRegStr HKLM "${UNINSTALL_KEY}" "${PATH_ENTRY_VALUE}" $INSTDIR
  DetailPrint "Added $INSTDIR to PATH"
  !insertmacro ANNOUNCE_ENVIRONMENT
FunctionEnd

Function un.RemoveInstallFolderFromPath
  ClearErrors
  ReadRegStr $R1 HKLM "${UNINSTALL_KEY}" "${PATH_ENTRY_VALUE}"
  ${If} ${Errors}
  ${OrIf} $R1 == ""
    Return  ; the installer added no entry
  ${EndIf}
  Call un.ReadUserPath
  ${If} $R9 != "read"
    ${If} $R9 == "unsafe"
      DetailPrint "PATH is too long for the uninstaller to change safely; take $R1 from it by hand."
    ${EndIf}
    Return
  ${EndIf}
  Call un.PathWithout
  ${If} $R7 != "1"
    Return
  ${EndIf}
  ${If} $R6 == ""
    DeleteRegValue HKCU "${ENVIRONMENT_KEY}" "Path"
  ${Else}
    WriteRegExpandStr HKCU "${ENVIRONMENT_KEY}" "Path" $R6
  ${EndIf}
  DetailPrint "Took $R1 from PATH"
  !insertmacro ANNOUNCE_ENVIRONMENT
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  Call un.RemoveInstallFolderFromPath
  Delete "$SMPROGRAMS\velmorin.lnk"
  Delete "$SMPROGRAMS\velmorin Station.lnk"
  Delete "$DESKTOP\velmorin.lnk"
  Delete "$INSTDIR\velmorin.exe"
  Delete "$INSTDIR\velmorin-cli.exe"
  Delete "$INSTDIR\velmorin.ico"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\velmorin"
SectionEnd
