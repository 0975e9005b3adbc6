@echo off
rem Removes the mirondel helper service. A core the helper started outlives
rem every stop of the service, so the helper is first asked to stop it
rem (POST /stop on the port it answers on); then the service is stopped and
rem deleted, its event source and the port reservations removed. Run from an elevated prompt;
rem running it again changes nothing. Exit status: 0 done, 1 failed.
setlocal EnableExtensions
set "SERVICE=mirondelHelperService"
rem The script that asks the helper ships beside this file: nothing is
rem written anywhere, so nothing another user planted first can be run.
set "JS=%~dp0stop-core.js"

call :stop_core
if errorlevel 1 exit /b 1

sc.exe query %SERVICE% >nul 2>&1
if errorlevel 1 goto :ports
sc.exe query %SERVICE% | find "STOPPED" >nul
if not errorlevel 1 goto :delete
call :sc stop %SERVICE%
call :wait_state STOPPED
if errorlevel 1 goto :stop_failed
:delete
call :sc delete %SERVICE%
if errorlevel 1 goto :delete_failed
set /a "TRIES=0"
:delete_again
sc.exe query %SERVICE% >nul 2>&1
if errorlevel 1 goto :ports
set /a "TRIES+=1"
if %TRIES% geq 60 goto :delete_failed
ping -n 2 127.0.0.1 >nul
goto :delete_again

:ports
set "RESULT=0"
reg.exe delete "HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\%SERVICE%" /f >nul 2>&1
reg.exe query "HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\%SERVICE%" >nul 2>&1
if errorlevel 1 goto :event_source_gone
echo uninstall: the event source %SERVICE% could not be removed
set "RESULT=1"
:event_source_gone
for %%P in (49890 50090 50190 50290 50390) do call :release %%P
if "%RESULT%"=="0" echo uninstall: %SERVICE% is removed
exit /b %RESULT%

:release
netsh int ipv4 delete excludedportrange protocol=tcp startport=%1 numberofports=1 store=persistent >nul 2>&1
if not errorlevel 1 exit /b 0
rem Not reserved (any more) is what was wanted.
netsh int ipv4 show excludedportrange protocol=tcp | find " %1 " >nul
if errorlevel 1 exit /b 0
echo uninstall: the reservation of port %1 could not be removed
set "RESULT=1"
exit /b 0

:stop_core
if not exist "%JS%" goto :no_js
cscript.exe //nologo "%JS%"
set "CODE=%errorlevel%"
if not "%CODE%"=="0" echo uninstall: the core could not be stopped; nothing was removed
exit /b %CODE%
:no_js
echo uninstall: %JS% is missing: run uninstall.cmd from the helper's folder
exit /b 1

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
echo uninstall: sc.exe %1 %SERVICE% failed with error %SC_CODE% (%SC_TRIES% tries)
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

:stop_failed
echo uninstall: %SERVICE% did not stop
exit /b 1
:delete_failed
echo uninstall: %SERVICE% could not be deleted
exit /b 1
