; Korvanel-Setup.exe: the Windows installer that tools/package-windows.sh builds with NSIS.
; The packaging script writes payload.nsh beside the staged files: OUT_FILE, VERSION, STAGE and one
; HAVE_* define for each deliverable the build has, so that a build without the cameras or a plug-in
; still makes an installer that installs everything else.
;
; Where things go (64-bit registry and folders):
;   <LocalAppData>\Programs\Korvanel\Korvanel.exe and ui-kv\         the receiver the user starts
;   <ProgramData>\obs-studio\plugins\korvanel-receiver\bin\64bit\    the receiver plug-in
;   <ProgramData>\obs-studio\plugins\korvanel-receiver\data\bin\     kv_receiver.exe and ui-kv\
;   <ProgramData>\obs-studio\plugins\korvanel-projector\bin\64bit\   the projector plug-in
;   <ProgramFiles>\Korvanel\                                         cameras, broker, kv-vcam, uninstaller
; Command line: /S (also /SILENT, /VERYSILENT), /WAITPID=pid with /WAITCLOSE=seconds, /LOG=file, and
; the switches the OBS plug-in's update gives:
;   /ROLE=streaming      this PC's part (this installer has only the streaming PC's; another role stops)
;   /AUTOSTART=1 or 0    the "Korvanel (OBS)" value that starts OBS at sign-in is written, or removed
;   /WAITOBS=1           OBS is asked to close, and waited for (at most two minutes) before files are replaced
;   /RESTARTOBS=1        OBS is started again afterwards when it was running
; /SUPPRESSMSGBOXES and /NORESTART are taken: a silent install shows no message and never restarts.
; The uninstaller: /S, /REMOVEDATA (also deletes the data folder <LocalAppData>\Korvanel).
; Exit code 0; 3010 when a file in use is replaced at the next restart; 2 for another /ROLE.

Unicode true
Target amd64-unicode
!include "${STAGE}\payload.nsh"
!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
${StrStr}
${UnStrStr}

Name "Korvanel"
OutFile "${OUT_FILE}"
RequestExecutionLevel admin
InstallDir "$PROGRAMFILES64\Korvanel"
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Korvanel"
VIAddVersionKey /LANG=1033 "FileDescription" "Korvanel Live PC update"
VIAddVersionKey /LANG=1033 "CompanyName" "Korvanel"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Korvanel"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"

!ifdef SIGN_SCRIPT
  ; The uninstaller is written by the installer at install time, so it is signed here, as makensis
  ; makes it, rather than afterwards.
  !uninstfinalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
!endif

!define SOURCE_CLSID "{87433ACF-E2C6-4FCF-9121-69E9ED380A37}"
!define FILTER_CLSID "{CC4271B0-1BB8-4914-AC11-A417D1934FD3}"
!define VIDEO_INPUT_CATEGORY "{860BB310-5D01-11d0-BD3B-00A0C911CE86}"
!define BROKER "KorvanelCameraBroker"
!define SETUP_KEY "Software\Korvanel\Setup"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvanel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Korvanel Receiver"
!define OBS_RUN_VALUE "Korvanel (OBS)"
; How long OBS is given to close before its files are replaced at the next restart instead.
!define OBS_CLOSE_MS 120000

Var LogFile
Var ObsFolder
Var ProgramData
Var PluginsFolder
Var ProgramFolder
Var UserSid
Var Autostart
Var WaitObs
Var RestartObs
Var ObsClosed

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; One line into the /LOG file when one was asked for, and into the details list.
!macro Log TEXT
  DetailPrint "${TEXT}"
  ${If} $LogFile != ""
    Push $9
    FileOpen $9 $LogFile a
    ${If} $9 != ""
      FileSeek $9 0 END
      FileWrite $9 "${TEXT}$\r$\n"
      FileClose $9
    ${EndIf}
    Pop $9
  ${EndIf}
!macroend

; A file is written beside the old one and moved over it. A file in use (a plug-in OBS has loaded,
; a camera an app has open, a receiver that still runs) cannot be deleted, so it is replaced at the
; next restart and the installer answers 3010.
!macro PutFile SRC DIR NAME
  SetOutPath "${DIR}"
  File "/oname=${NAME}.kvnew" "${SRC}"
  ClearErrors
  Delete "${DIR}\${NAME}"
  Rename "${DIR}\${NAME}.kvnew" "${DIR}\${NAME}"
  ${If} ${Errors}
    ClearErrors
    Rename /REBOOTOK "${DIR}\${NAME}.kvnew" "${DIR}\${NAME}"
    !insertmacro Log "${DIR}\${NAME} is in use: it is replaced when Windows restarts"
  ${Else}
    !insertmacro Log "installed ${DIR}\${NAME}"
  ${EndIf}
!macroend

!macro PutPages DIR
  RMDir /r "${DIR}\ui-kv"
  SetOutPath "${DIR}\ui-kv"
  File /r "${STAGE}\ui-kv\*"
!macroend

!macro RegisterClass ROOT CLSID DLL NAME
  WriteRegStr ${ROOT} "Software\Classes\CLSID\${CLSID}" "" "${NAME}"
  WriteRegStr ${ROOT} "Software\Classes\CLSID\${CLSID}\InprocServer32" "" "${DLL}"
  WriteRegStr ${ROOT} "Software\Classes\CLSID\${CLSID}\InprocServer32" "ThreadingModel" "Both"
!macroend

; DirectShow apps list capture devices from the video input category.
!macro RegisterFilter ROOT
  WriteRegStr ${ROOT} "Software\Classes\CLSID\${VIDEO_INPUT_CATEGORY}\Instance\${FILTER_CLSID}" "FriendlyName" "Korvanel Game"
  WriteRegStr ${ROOT} "Software\Classes\CLSID\${VIDEO_INPUT_CATEGORY}\Instance\${FILTER_CLSID}" "CLSID" "${FILTER_CLSID}"
!macroend

; Folders shared with OBS or other plug-ins go only when nothing else is left in them.
; A file and the replacement that waits for a restart, if any.
!macro RemoveFile PATH
  Delete /REBOOTOK "${PATH}"
  Delete /REBOOTOK "${PATH}.kvnew"
!macroend

!macro RemoveEmpty DIR
  RMDir "${DIR}"
!macroend

; The sign-in user's SID, which the broker service is given so that it serves that user's session.
!macro UserSidInto VAR
  StrCpy ${VAR} ""
  System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r1) i .r0'
  ${If} $0 != 0
    System::Alloc 512
    Pop $2
    System::Call 'advapi32::GetTokenInformation(p r1, i 1, p r2, i 512, *i .r3) i .r0'
    ${If} $0 != 0
      System::Call '*$2(p .r4)'
      System::Call 'advapi32::ConvertSidToStringSidW(p r4, *p .r5) i .r0'
      ${If} $0 != 0
        System::Call '*$5(&w256 .s)'
        Pop ${VAR}
        System::Call 'kernel32::LocalFree(p r5)'
      ${EndIf}
    ${EndIf}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
!macroend

!macro StopBroker
  nsExec::ExecToStack '"$SYSDIR\sc.exe" stop ${BROKER}'
  Pop $0
  Pop $1
  StrCpy $3 0
  ${Do}
    nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${BROKER}'
    Pop $0
    Pop $1
    ${If} $0 != 0
      ${Break}
    ${EndIf}
    ${StrStr} $2 $1 "STOPPED"
    ${If} $2 != ""
      ${Break}
    ${EndIf}
    IntOp $3 $3 + 1
    ${If} $3 >= 60
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
!macroend

;  The id of a running OBS (a process whose program is obs64.exe) in $0, else 0.
Function FindObs
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $0 0
  System::Alloc 16384
  Pop $1
  System::Call 'psapi::EnumProcesses(p r1, i 16384, *i .r2) i .r3'
  ${If} $3 != 0
    IntOp $2 $2 / 4
    StrCpy $4 0
    ${DoWhile} $4 < $2
      IntOp $5 $4 * 4
      IntPtrOp $5 $1 + $5
      System::Call '*$5(i .r5)'
      ; PROCESS_QUERY_LIMITED_INFORMATION
      System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r5) p .r6'
      ${If} $6 P<> 0
        System::Call 'kernel32::QueryFullProcessImageNameW(p r6, i 0, w .r3, *i ${NSIS_MAX_STRLEN}) i .r0'
        System::Call 'kernel32::CloseHandle(p r6)'
        ${If} $0 != 0
          StrCpy $3 $3 "" -10
          ${If} $3 == "\obs64.exe"
            StrCpy $0 $5
            ${Break}
          ${EndIf}
        ${EndIf}
        StrCpy $0 0
      ${EndIf}
      IntOp $4 $4 + 1
    ${Loop}
  ${EndIf}
  System::Free $1
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; OBS holds the plug-ins open: it is asked to close (as its window's close button does) and waited
; for, at most OBS_CLOSE_MS; $ObsClosed says whether it was running and has closed.
Function CloseObs
  StrCpy $ObsClosed 0
  Call FindObs
  ${If} $0 == 0
    Return
  ${EndIf}
  !insertmacro Log "closing OBS Studio for the update"
  nsExec::ExecToStack '"$SYSDIR\taskkill.exe" /IM obs64.exe'
  Pop $1
  Pop $1
  System::Call 'kernel32::GetTickCount64() l .r2'
  System::Int64Op $2 + ${OBS_CLOSE_MS}
  Pop $2
  ${Do}
    Call FindObs
    ${If} $0 == 0
      StrCpy $ObsClosed 1
      !insertmacro Log "OBS Studio has closed"
      ${Break}
    ${EndIf}
    System::Call 'kernel32::GetTickCount64() l .r3'
    System::Int64Op $2 - $3
    Pop $4
    System::Int64Op $4 < 1
    Pop $5
    ${If} $5 != 0
      !insertmacro Log "OBS Studio is still running: the files it holds are replaced when Windows restarts"
      ${Break}
    ${EndIf}
    ; SYNCHRONIZE: the wait ends as soon as that OBS ends.
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r0) p .r6'
    ${If} $6 P<> 0
      System::Int64Op $4 > 1000
      Pop $5
      ${If} $5 != 0
        StrCpy $4 1000
      ${EndIf}
      System::Call 'kernel32::WaitForSingleObject(p r6, i r4) i .r5'
      System::Call 'kernel32::CloseHandle(p r6)'
    ${Else}
      Sleep 200
    ${EndIf}
  ${Loop}
FunctionEnd

Function .onInit
  SetRegView 64
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/SILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/VERYSILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  StrCpy $LogFile ""
  ${GetOptions} $R0 "/LOG=" $R1
  ${IfNot} ${Errors}
    ; The receiver passes the file name in quotes.
    StrCpy $2 $R1 1
    ${If} $2 == '"'
      StrCpy $R1 $R1 "" 1
      StrCpy $R1 $R1 -1
    ${EndIf}
    StrCpy $LogFile $R1
  ${EndIf}
  ; Only the streaming PC's part is in this installer.
  ClearErrors
  ${GetOptions} $R0 "/ROLE=" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 != "streaming"
    !insertmacro Log "This installer is for the streaming PC (/ROLE=streaming), not /ROLE=$R1: run the gaming PC's installer there"
    ${IfNot} ${Silent}
      MessageBox MB_OK|MB_ICONSTOP "This installer is for the streaming PC (/ROLE=streaming), not /ROLE=$R1: run the gaming PC's installer there."
    ${EndIf}
    SetErrorLevel 2
    Quit
  ${EndIf}
  StrCpy $Autostart ""
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART=" $R1
  ${IfNot} ${Errors}
    StrCpy $Autostart $R1 1
  ${EndIf}
  StrCpy $WaitObs 0
  ClearErrors
  ${GetOptions} $R0 "/WAITOBS=" $R1
  ${IfNot} ${Errors}
    StrCpy $WaitObs $R1 1
  ${EndIf}
  StrCpy $RestartObs 0
  ClearErrors
  ${GetOptions} $R0 "/RESTARTOBS=" $R1
  ${IfNot} ${Errors}
    StrCpy $RestartObs $R1 1
  ${EndIf}
  ; An update started by the receiver waits for it to end, so that its files can be replaced.
  ClearErrors
  ${GetOptions} $R0 "/WAITPID=" $R1
  ${IfNot} ${Errors}
    ClearErrors
    ${GetOptions} $R0 "/WAITCLOSE=" $R2
    ${If} ${Errors}
      StrCpy $R2 -1
    ${Else}
      IntOp $R2 $R2 * 1000
    ${EndIf}
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i $R1) p .R3'
    ${If} $R3 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p R3, i R2) i .R4'
      System::Call 'kernel32::CloseHandle(p R3)'
      ; Still running after the wait: its files are replaced at the next restart (exit code 3010).
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Korvanel"
  SetRegView 64
  SetShellVarContext current
  !insertmacro Log "Korvanel ${VERSION} setup"
  ; OBS's own record of its folder, else where its installer puts it by default.
  ReadRegStr $ObsFolder HKLM "SOFTWARE\OBS Studio" ""
  ${If} $ObsFolder == ""
    StrCpy $ObsFolder "$PROGRAMFILES64\obs-studio"
  ${EndIf}
  ${IfNot} ${FileExists} "$ObsFolder\bin\64bit\obs64.exe"
    !insertmacro Log "OBS Studio was not found at $ObsFolder: the plug-ins are installed and load once OBS is installed"
  ${EndIf}
  ReadEnvStr $ProgramData PROGRAMDATA
  ${If} $ProgramData == ""
    SetShellVarContext all
    StrCpy $ProgramData $APPDATA
    SetShellVarContext current
  ${EndIf}
  StrCpy $PluginsFolder "$ProgramData\obs-studio\plugins"
  StrCpy $ProgramFolder "$LOCALAPPDATA\Programs\Korvanel"

  !ifdef HAVE_BROKER
    ; The running service holds its program open.
    !insertmacro StopBroker
  !endif
  StrCpy $ObsClosed 0
  ${If} $WaitObs == 1
    Call CloseObs
  ${EndIf}

  !insertmacro PutFile "${STAGE}\Korvanel.exe" "$ProgramFolder" "Korvanel.exe"
  !insertmacro PutPages "$ProgramFolder"
  CreateShortCut "$SMPROGRAMS\Korvanel.lnk" "$ProgramFolder\Korvanel.exe" '--ffmpeg-dir "$ObsFolder\bin\64bit"'

  !ifdef HAVE_KV_RECEIVER
    !insertmacro PutFile "${STAGE}\kv_receiver.exe" "$PluginsFolder\korvanel-receiver\data\bin" "kv_receiver.exe"
    !insertmacro PutPages "$PluginsFolder\korvanel-receiver\data\bin"
  !endif
  !ifdef HAVE_RECEIVER_PLUGIN
    !insertmacro PutFile "${STAGE}\korvanel-receiver.dll" "$PluginsFolder\korvanel-receiver\bin\64bit" "korvanel-receiver.dll"
  !endif
  !ifdef HAVE_PROJECTOR_PLUGIN
    !insertmacro PutFile "${STAGE}\korvanel-projector.dll" "$PluginsFolder\korvanel-projector\bin\64bit" "korvanel-projector.dll"
  !endif
  !ifdef HAVE_VCAM
    !insertmacro PutFile "${STAGE}\kv-vcam.exe" "$INSTDIR" "kv-vcam.exe"
  !endif

  ; The cameras' classes: the machine's, where the camera service, every user's apps and the receiver
  ; look; the installing user's as well, which that user's own class look-ups see first.
  !ifdef HAVE_CAM_MF
    !insertmacro PutFile "${STAGE}\KorvanelCam.dll" "$INSTDIR" "KorvanelCam.dll"
    !insertmacro RegisterClass HKLM "${SOURCE_CLSID}" "$INSTDIR\KorvanelCam.dll" "Korvanel Game"
    !insertmacro RegisterClass HKCU "${SOURCE_CLSID}" "$INSTDIR\KorvanelCam.dll" "Korvanel Game"
  !endif
  !ifdef HAVE_CAM_DS
    !insertmacro PutFile "${STAGE}\KorvanelCamDS.dll" "$INSTDIR" "KorvanelCamDS.dll"
    !insertmacro RegisterClass HKLM "${FILTER_CLSID}" "$INSTDIR\KorvanelCamDS.dll" "Korvanel Game"
    !insertmacro RegisterClass HKCU "${FILTER_CLSID}" "$INSTDIR\KorvanelCamDS.dll" "Korvanel Game"
    !insertmacro RegisterFilter HKLM
    !insertmacro RegisterFilter HKCU
  !endif

  !ifdef HAVE_BROKER
    !insertmacro PutFile "${STAGE}\KorvanelCameraBroker.exe" "$INSTDIR" "KorvanelCameraBroker.exe"
    !insertmacro UserSidInto $UserSid
    ${If} $UserSid == ""
      !insertmacro Log "Your Windows account could not be read, so the camera service was not set up; run the installer again"
    ${Else}
      nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${BROKER}'
      Pop $0
      Pop $1
      ${If} $0 == 0
        nsExec::ExecToLog '"$SYSDIR\sc.exe" config ${BROKER} binPath= "\"$INSTDIR\KorvanelCameraBroker.exe\" $UserSid" start= auto'
      ${Else}
        nsExec::ExecToLog '"$SYSDIR\sc.exe" create ${BROKER} binPath= "\"$INSTDIR\KorvanelCameraBroker.exe\" $UserSid" start= auto DisplayName= "Korvanel Camera Broker"'
      ${EndIf}
      Pop $0
      ${If} $0 != 0
        !insertmacro Log "The camera service could not be set up (sc answered $0)"
      ${Else}
        nsExec::ExecToLog '"$SYSDIR\sc.exe" start ${BROKER}'
        Pop $0
        ${If} $0 != 0
          !insertmacro Log "The camera service is set up but did not start (sc answered $0): restart Windows, or run 'sc start ${BROKER}' as administrator"
        ${Else}
          !insertmacro Log "camera service ${BROKER} started"
        ${EndIf}
      ${EndIf}
    ${EndIf}
  !endif

  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ; What the uninstaller removes, also when OBS or the user folders have moved since.
  WriteRegStr HKLM "${SETUP_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${SETUP_KEY}" "ObsFolder" "$ObsFolder"
  WriteRegStr HKLM "${SETUP_KEY}" "PluginsFolder" "$PluginsFolder"
  WriteRegStr HKLM "${SETUP_KEY}" "ProgramFolder" "$ProgramFolder"
  WriteRegStr HKLM "${SETUP_KEY}" "CameraFolder" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Korvanel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Korvanel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$ProgramFolder\Korvanel.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; OBS at sign-in, as the user had it before the update.
  ${If} $Autostart == 1
    WriteRegStr HKCU "${RUN_KEY}" "${OBS_RUN_VALUE}" '"$ObsFolder\bin\64bit\obs64.exe"'
    !insertmacro Log "OBS Studio starts when you sign in"
  ${ElseIf} $Autostart == 0
    DeleteRegValue HKCU "${RUN_KEY}" "${OBS_RUN_VALUE}"
  ${EndIf}
  ${If} $RestartObs == 1
  ${AndIf} $ObsClosed == 1
  ${AndIf} ${FileExists} "$ObsFolder\bin\64bit\obs64.exe"
    ; OBS finds its own files from its program folder.
    SetOutPath "$ObsFolder\bin\64bit"
    Exec '"$ObsFolder\bin\64bit\obs64.exe"'
    !insertmacro Log "OBS Studio started again"
    SetOutPath "$INSTDIR"
  ${EndIf}
  IfRebootFlag 0 done
    !insertmacro Log "restart Windows to finish the update"
    SetErrorLevel 3010
  done:
  !insertmacro Log "Korvanel ${VERSION} installed"
SectionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext current
  ReadRegStr $PluginsFolder HKLM "${SETUP_KEY}" "PluginsFolder"
  ReadRegStr $ProgramFolder HKLM "${SETUP_KEY}" "ProgramFolder"
  ${If} $ProgramFolder == ""
    StrCpy $ProgramFolder "$LOCALAPPDATA\Programs\Korvanel"
  ${EndIf}

  nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${BROKER}'
  Pop $0
  Pop $1
  ${If} $0 == 0
    nsExec::ExecToStack '"$SYSDIR\sc.exe" stop ${BROKER}'
    Pop $0
    Pop $1
    nsExec::ExecToLog '"$SYSDIR\sc.exe" delete ${BROKER}'
    Pop $0
  ${EndIf}
  DeleteRegKey HKLM "Software\Classes\CLSID\${SOURCE_CLSID}"
  DeleteRegKey HKCU "Software\Classes\CLSID\${SOURCE_CLSID}"
  DeleteRegKey HKLM "Software\Classes\CLSID\${FILTER_CLSID}"
  DeleteRegKey HKCU "Software\Classes\CLSID\${FILTER_CLSID}"
  DeleteRegKey HKLM "Software\Classes\CLSID\${VIDEO_INPUT_CATEGORY}\Instance\${FILTER_CLSID}"
  DeleteRegKey HKCU "Software\Classes\CLSID\${VIDEO_INPUT_CATEGORY}\Instance\${FILTER_CLSID}"

  ; Start with Windows is the receiver's own: its value goes only when it starts one of these copies.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $0 != ""
    ${UnStrStr} $1 $0 "\korvanel-receiver\data\bin\kv_receiver.exe"
    ${UnStrStr} $2 $0 "$ProgramFolder\Korvanel.exe"
    ${If} $1 != ""
    ${OrIf} $2 != ""
      DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${EndIf}
  ${EndIf}

  DeleteRegValue HKCU "${RUN_KEY}" "${OBS_RUN_VALUE}"

  !insertmacro RemoveFile "$ProgramFolder\Korvanel.exe"
  RMDir /r "$ProgramFolder\ui-kv"
  RMDir "$ProgramFolder"
  RMDir "$LOCALAPPDATA\Programs"
  Delete "$SMPROGRAMS\Korvanel.lnk"
  ${If} $PluginsFolder != ""
    !insertmacro RemoveFile "$PluginsFolder\korvanel-receiver\data\bin\kv_receiver.exe"
    RMDir /r "$PluginsFolder\korvanel-receiver\data\bin\ui-kv"
    !insertmacro RemoveFile "$PluginsFolder\korvanel-receiver\bin\64bit\korvanel-receiver.dll"
    !insertmacro RemoveFile "$PluginsFolder\korvanel-projector\bin\64bit\korvanel-projector.dll"
    !insertmacro RemoveEmpty "$PluginsFolder\korvanel-receiver\data\bin"
    !insertmacro RemoveEmpty "$PluginsFolder\korvanel-receiver\data"
    !insertmacro RemoveEmpty "$PluginsFolder\korvanel-receiver\bin\64bit"
    !insertmacro RemoveEmpty "$PluginsFolder\korvanel-receiver\bin"
    !insertmacro RemoveEmpty "$PluginsFolder\korvanel-receiver"
    !insertmacro RemoveEmpty "$PluginsFolder\korvanel-projector\bin\64bit"
    !insertmacro RemoveEmpty "$PluginsFolder\korvanel-projector\bin"
    !insertmacro RemoveEmpty "$PluginsFolder\korvanel-projector"
  ${EndIf}
  !insertmacro RemoveFile "$INSTDIR\KorvanelCam.dll"
  !insertmacro RemoveFile "$INSTDIR\KorvanelCamDS.dll"
  !insertmacro RemoveFile "$INSTDIR\KorvanelCameraBroker.exe"
  !insertmacro RemoveFile "$INSTDIR\kv-vcam.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${SETUP_KEY}"
  DeleteRegKey /ifempty HKLM "Software\Korvanel"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ; Pairings, recordings and settings stay unless the user asks for them to go.
  ${GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/REMOVEDATA" $R1
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_DEFBUTTON2 "Also delete your pairings, recordings and settings in $LOCALAPPDATA\Korvanel?" /SD IDNO IDNO keep
  ${EndIf}
  RMDir /r "$LOCALAPPDATA\Korvanel"
  keep:
  IfRebootFlag 0 +2
    SetErrorLevel 3010
SectionEnd
