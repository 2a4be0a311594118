; The per-user installer of Cuvara for 64-bit Windows: the portable folder under
; %LOCALAPPDATA%\Programs\Cuvara, a Start menu shortcut and an uninstall entry for this user, no administrator
; rights. The uninstaller removes exactly the files this installer wrote (and folders it leaves empty): the
; user's data folder, with the cellar of models, is never touched, wherever the program was installed.
; Made by deps/windows/installer.cmake, which defines FILES_NSH and REMOVE_NSH (the lists of the portable
; folder's files), SIZE_KB, ICON and OUT_FILE.
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Cuvara"

Name "Cuvara"
OutFile "${OUT_FILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\Cuvara"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "1.3.0.0"
VIAddVersionKey "ProductName" "Cuvara"
VIAddVersionKey "ProductVersion" "1.3.0"
VIAddVersionKey "FileVersion" "1.3.0"
VIAddVersionKey "FileDescription" "Cuvara setup"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Cuvara"
  !include "${FILES_NSH}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Cuvara.lnk" "$INSTDIR\Cuvara.exe" "" "$INSTDIR\Cuvara.exe" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Cuvara"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "1.3.0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Cuvara.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\Cuvara.lnk"
  !include "${REMOVE_NSH}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
