@echo off
rem Removes the mirondel helper service. A core the helper started outlives
rem every stop of the service, so the helper is first asked to stop it
rem (POST /stop on the port it answers on); then the service is stopped and
rem deleted, its event source and the port reservations removed. Run from an elevated prompt;
rem running it again changes nothing. Exit status: 0 done, 1 failed.
setlocal EnableExtensions
set "SERVICE=mirondelHelperService"
set "JS=%TEMP%\mirondel-helper-stop-core-%RANDOM%.js"

call :stop_core
if errorlevel 1 exit /b 1

sc.exe query %SERVICE% >nul 2>&1
if errorlevel 1 goto :ports
sc.exe query %SERVICE% | find "STOPPED" >nul
if not errorlevel 1 goto :delete
sc.exe stop %SERVICE% >nul
call :wait_state STOPPED
if errorlevel 1 goto :stop_failed
:delete
sc.exe delete %SERVICE% >nul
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
rem The helper's own answer names it (Server: mirondel-helper/...), so no
rem other program on one of the ports is sent a stop.
> "%JS%" echo var ports = [49890, 50090, 50190, 50290, 50390];
>>"%JS%" echo function request(method, url, timeout) {
>>"%JS%" echo   var r = new ActiveXObject("WinHttp.WinHttpRequest.5.1");
>>"%JS%" echo   r.SetTimeouts(2000, 2000, 2000, timeout);
>>"%JS%" echo   r.Open(method, url, false);
>>"%JS%" echo   r.Send();
>>"%JS%" echo   return r;
>>"%JS%" echo }
>>"%JS%" echo for (var i = 0; i ^< ports.length; ++i) {
>>"%JS%" echo   var base = "http://127.0.0.1:" + ports[i], server = "";
>>"%JS%" echo   try { server = request("GET", base + "/ping", 2000).GetResponseHeader("Server"); } catch (e) { continue; }
>>"%JS%" echo   if (server.indexOf("mirondel-helper/") != 0) continue;
>>"%JS%" echo   var status = 0;
>>"%JS%" echo   try { status = request("POST", base + "/stop", 600000).Status; } catch (e) { status = e.message; }
>>"%JS%" echo   if (status != 200) { WScript.Echo("uninstall: POST " + base + "/stop failed: " + status); WScript.Quit(1); }
>>"%JS%" echo   WScript.Echo("uninstall: the core is stopped (the helper answered on port " + ports[i] + ")");
>>"%JS%" echo   WScript.Quit(0);
>>"%JS%" echo }
>>"%JS%" echo WScript.Echo("uninstall: no helper answers, so there is no core to stop");
>>"%JS%" echo WScript.Quit(0);
cscript.exe //nologo "%JS%"
set "CODE=%errorlevel%"
del "%JS%" >nul 2>&1
if not "%CODE%"=="0" echo uninstall: the core could not be stopped; nothing was removed
exit /b %CODE%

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
