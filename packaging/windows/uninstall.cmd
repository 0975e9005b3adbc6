@echo off
rem Removes the mirondel helper service. A core the helper started outlives
rem every stop of the service, so the helper is first asked to stop it
rem (POST /stop on the port it answers on); then the service is stopped and
rem deleted and the port reservations removed. Run from an elevated prompt;
rem running it again changes nothing. Exit status: 0 done, 1 failed.
setlocal EnableExtensions
set "SERVICE=mirondelHelperService"
rem The script that asks the helper ships beside this file: nothing is
rem written anywhere, so nothing another user planted first can be run.
set "JS=%~dp0stop-core.js"

call :stop_core
if not exist "%JS%" goto :no_js
cscript.exe //nologo //E:jscript "%JS%"
set "CODE=%errorlevel%"
if not "%CODE%"=="0" echo uninstall: the core could not be stopped; nothing was removed
exit /b %CODE%
:no_js
echo uninstall: %JS% is missing: run uninstall.cmd from the helper's folder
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
