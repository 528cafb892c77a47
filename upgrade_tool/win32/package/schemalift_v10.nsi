; The installer of the Windows delivery: the window, the command line, dbdat.exe, the password
; program and the instructions into Program Files (x86), a Start-menu folder, and an
; uninstaller registered with Windows. Built by the main build (upgrade_tool/win32/windows.cmake):
;   makensis -INPUTCHARSET UTF8 -DVERSION=10.0.2022.1212 -DBIN_DIR=build/bin
;            -DINSTRUCTIONS=build/dist/使用说明.txt -DOUT_FILE=setup.exe schemalift_v10.nsi
;
; Silent use: setup.exe /S [/D=DIR] installs; uninstall.exe /S removes the files and keeps the
; tool's settings key, uninstall.exe /S /REMOVESETTINGS removes that key too.
Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT_NAME "云杉管理软件V10 数据库升级"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\schemalift_v10"
; The tool's own settings (odbc_driver, the protected log_pass, ...), in the 32-bit view as the
; 32-bit tool reads them; the installer is 32-bit too, so it sees the same view.
!define SETTINGS_KEY "Software\schemalift_v10"
!define MENU_DIR "$SMPROGRAMS\云杉V10 数据库升级"

Name "${PRODUCT_NAME}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES32\schemalift_v10"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
LoadLanguageFile "${NSISDIR}\Contrib\Language files\SimpChinese.nlf"

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=2052 "CompanyName" "云杉"
VIAddVersionKey /LANG=2052 "LegalCopyright" "云杉"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT_NAME}：安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}/schemalift_v10.exe"
  File "${BIN_DIR}/schemalift.exe"
  File "${BIN_DIR}/dbdat.exe"
  File "${BIN_DIR}/schemalift_v10_set_password.exe"
  File "${INSTRUCTIONS}"
  ; The stored-program package comes with each V10 release, apart from the tool: taken from
  ; beside the installer when the administrator put it there.
  ${If} ${FileExists} "$EXEDIR\db.dat"
    CopyFiles /SILENT "$EXEDIR\db.dat" "$INSTDIR\db.dat"
    ${If} ${FileExists} "$EXEDIR\db.dat.sha256"
      CopyFiles /SILENT "$EXEDIR\db.dat.sha256" "$INSTDIR\db.dat.sha256"
    ${EndIf}
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; A shortcut's working directory is the output path when it is made: the window applies the
  ; db.dat of the directory it is started in, so that is the install directory.
  CreateDirectory "${MENU_DIR}"
  SetOutPath "$INSTDIR"
  CreateShortCut "${MENU_DIR}\数据库升级.lnk" "$INSTDIR\schemalift_v10.exe"
  CreateShortCut "${MENU_DIR}\使用说明.lnk" "$INSTDIR\使用说明.txt"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "云杉"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\schemalift_v10.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "${MENU_DIR}\数据库升级.lnk"
  Delete "${MENU_DIR}\使用说明.lnk"
  RMDir "${MENU_DIR}"
  Delete "$INSTDIR\schemalift_v10.exe"
  Delete "$INSTDIR\schemalift.exe"
  Delete "$INSTDIR\dbdat.exe"
  Delete "$INSTDIR\schemalift_v10_set_password.exe"
  Delete "$INSTDIR\使用说明.txt"
  Delete "$INSTDIR\db.dat"
  Delete "$INSTDIR\db.dat.sha256"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: whatever else the administrator put there stays.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; The settings key holds the protected password: removed only when asked (the run reports
  ; under %ProgramData%\schemalift_v10\reports are the record of upgrades done and stay).
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    DeleteRegKey HKLM "${SETTINGS_KEY}"
  ${Else}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "是否同时删除本工具的设置（注册表 HKEY_LOCAL_MACHINE\SOFTWARE\schemalift_v10，其中有加密的登录密码）？" \
      /SD IDNO IDNO keep_settings
    DeleteRegKey HKLM "${SETTINGS_KEY}"
    keep_settings:
  ${EndIf}
SectionEnd
