; The Windows installer: 64-bit, per user (no elevation), a Start-menu entry for the desktop
; client, the engine beside it, and an uninstaller registered with Windows.
; makensis -DVERSION=x.y.z -DSTAGE=<folder with the programs> -DOUT=<setup.exe> tovrel.nsi
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE is not defined"
!endif
!ifndef OUT
  !define OUT "tovrel-${VERSION}-setup.exe"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tovrel"

Name "Tovrel ${VERSION}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\Tovrel"
InstallDirRegKey HKCU "Software\Tovrel" "InstallDir"
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Tovrel"
  SetOutPath "$INSTDIR"
  File /nonfatal "${STAGE}\tovrel.exe"
  File "${STAGE}\tovrel-engine.exe"
  SetOutPath "$INSTDIR\resources"
  File /nonfatal /r "${STAGE}\resources\*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Tovrel"
  IfFileExists "$INSTDIR\tovrel.exe" 0 +2
    CreateShortcut "$SMPROGRAMS\Tovrel\Tovrel.lnk" "$INSTDIR\tovrel.exe"

  WriteRegStr HKCU "Software\Tovrel" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tovrel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tovrel developers"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes what the installer put there and nothing else: the credentials under APPDATA stay.
Section "Uninstall"
  Delete "$INSTDIR\tovrel.exe"
  Delete "$INSTDIR\tovrel-engine.exe"
  RMDir /r "$INSTDIR\resources"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Tovrel\Tovrel.lnk"
  RMDir "$SMPROGRAMS\Tovrel"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\Tovrel"
SectionEnd
