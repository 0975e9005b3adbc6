@echo off
rem Installs the mirondel helper as the Windows service mirondelHelperService
rem (own process, automatic start, LocalSystem) and starts it. Run it from an
rem elevated prompt, from the folder the helper is to run from, for example
rem under C:\Program Files. Running it again brings an installation up to date.
rem Exit status: 0 done; 1 failed; 2 the service runs but a port of its table
rem could not be reserved (the helper then falls back to the next port).
setlocal EnableExtensions
set "SERVICE=mirondelHelperService"
set "EXE=%~dp0mirondel-helper.exe"
set "EVENT_SOURCE=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\%SERVICE%"
set "RESULT=0"
if not exist "%EXE%" goto :no_exe
call :check_folder
if errorlevel 1 exit /b 1

sc.exe query %SERVICE% >nul 2>&1
if errorlevel 1 goto :create
call :stop_service
if errorlevel 1 exit /b 1
sc.exe config %SERVICE% binPath= "\"%EXE%\"" type= own start= auto >nul 2>&1
if not errorlevel 1 goto :configure
rem A service manager without `config` (Wine's): register it anew.
sc.exe delete %SERVICE% >nul 2>&1
call :wait_gone
if errorlevel 1 exit /b 1
:create
sc.exe create %SERVICE% binPath= "\"%EXE%\"" type= own start= auto DisplayName= "mirondel helper" >nul
if errorlevel 1 goto :create_failed
:configure
call :sc description %SERVICE% "Loopback control API that launches, stops and watches the mirondel core"
if errorlevel 1 goto :configure_failed
rem The recovery actions (a restart after a crash or POST /shutdown) are the
rem helper's own: it sets them at every start.
rem The event source: Event Viewer takes the texts of the helper's events
rem from the message table in the executable.
reg.exe add "%EVENT_SOURCE%" /v EventMessageFile /t REG_EXPAND_SZ /d "%EXE%" /f >nul
if errorlevel 1 goto :configure_failed
reg.exe add "%EVENT_SOURCE%" /v TypesSupported /t REG_DWORD /d 7 /f >nul
if errorlevel 1 goto :configure_failed

rem The ports lie in Windows' dynamic range, where Hyper-V, WSL and Docker
rem reserve blocks of ports: reserve them for the helper first.
for %%P in (49890 50090 50190 50290 50390) do call :reserve %%P

sc.exe start %SERVICE% >nul
if errorlevel 1 goto :start_failed
call :wait_state RUNNING
if errorlevel 1 goto :start_failed
sc.exe query %SERVICE%
echo install: %SERVICE% is running from %EXE%
exit /b %RESULT%

:reserve
netsh int ipv4 add excludedportrange protocol=tcp startport=%1 numberofports=1 store=persistent >nul 2>&1
if not errorlevel 1 exit /b 0
rem Already reserved is what was wanted.
netsh int ipv4 show excludedportrange protocol=tcp | find " %1 " >nul
if not errorlevel 1 exit /b 0
echo install: port %1 could not be reserved (netsh int ipv4 add excludedportrange failed; is it in use?)
set "RESULT=2"
exit /b 0

:stop_service
sc.exe query %SERVICE% | find "STOPPED" >nul
if not errorlevel 1 exit /b 0
call :sc stop %SERVICE%
call :wait_state STOPPED
if errorlevel 1 echo install: %SERVICE% did not stop
exit /b %errorlevel%

:sc
rem sc.exe with these arguments. What a busy service manager refuses for a
rem moment (no answer in time, its database locked, a service between two
rem states, the call not served; Wine's sc.exe exits with 1 whatever the
rem reason) is tried again a second later, 5 tries at most; any other refusal
rem and the last one are reported with their error.
set /a "SC_TRIES=0"
:sc_again
set /a "SC_TRIES+=1"
sc.exe %* >nul 2>&1
set "SC_CODE=%errorlevel%"
if "%SC_CODE%"=="0" exit /b 0
set "SC_BUSY="
for %%E in (1 1053 1055 1061 1460 1722 1723) do if "%SC_CODE%"=="%%E" set "SC_BUSY=1"
if not defined SC_BUSY goto :sc_failed
if %SC_TRIES% geq 5 goto :sc_failed
ping -n 2 127.0.0.1 >nul
goto :sc_again
:sc_failed
echo install: sc.exe %1 %SERVICE% failed with error %SC_CODE% (%SC_TRIES% tries)
exit /b 1

:wait_state
rem Up to a minute, a look a second (loops of goto: Wine's cmd.exe mishandles
rem an exit from inside a for loop).
set /a "TRIES=0"
:wait_state_again
sc.exe query %SERVICE% | find "%1" >nul
if not errorlevel 1 exit /b 0
set /a "TRIES+=1"
if %TRIES% geq 60 exit /b 1
ping -n 2 127.0.0.1 >nul
goto :wait_state_again

:wait_gone
set /a "TRIES=0"
:wait_gone_again
sc.exe query %SERVICE% >nul 2>&1
if errorlevel 1 exit /b 0
set /a "TRIES+=1"
if %TRIES% geq 60 goto :not_gone
ping -n 2 127.0.0.1 >nul
goto :wait_gone_again
:not_gone
echo install: the former %SERVICE% could not be removed
exit /b 1

:check_folder
rem The service runs as LocalSystem and the loader looks in its folder first:
rem only a folder under Program Files, which other users cannot change, will
rem do (the helper checks its folder's permissions itself when it starts).
for %%I in ("%~dp0.") do set "DIR=%%~fI"
:check_folder_up
if /i "%DIR%"=="%ProgramFiles%" exit /b 0
for %%I in ("%DIR%\..") do set "UP=%%~fI"
if /i "%UP%"=="%DIR%" goto :folder_refused
set "DIR=%UP%"
goto :check_folder_up
:folder_refused
echo install: %~dp0 is not under %ProgramFiles%: other users may be able to change it; unpack the helper under %ProgramFiles%
exit /b 1

:no_exe
echo install: %EXE% is missing: run install.cmd from the unpacked folder
exit /b 1
:create_failed
echo install: sc.exe create %SERVICE% failed (an elevated prompt is needed)
exit /b 1
:configure_failed
echo install: %SERVICE% could not be configured
exit /b 1
:start_failed
sc.exe query %SERVICE%
echo install: %SERVICE% did not start
exit /b 1
