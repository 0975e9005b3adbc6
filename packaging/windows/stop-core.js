// Asks the helper to stop its core (POST /stop on the port it answers on).
// uninstall.cmd runs it with cscript.exe before removing the service; the MSI
// calls stop_core() from its own copy on removal, in the installer's script
// host, which has no WScript and shows no window. The helper's own answer
// names it (Server: mirondel-helper/...), so no other program on one of the
// ports is sent a stop. cscript's exit status: 0 stopped or no helper
// answers, 1 failed.
var ports = [49890, 50090, 50190, 50290, 50390];
function request(method, url, timeout) {
  var r = new ActiveXObject("WinHttp.WinHttpRequest.5.1");
  r.SetTimeouts(2000, 2000, 2000, timeout);
  r.Open(method, url, false);
  r.Send();
  return r;
}
// true when no core is left to stop; each outcome is told through `say`.
function ask_helper(say) {
  for (var i = 0; i < ports.length; ++i) {
    var base = "http://127.0.0.1:" + ports[i], server = "";
    try { server = request("GET", base + "/ping", 2000).GetResponseHeader("Server"); } catch (e) { continue; }
    if (server.indexOf("mirondel-helper/") != 0) continue;
    var status = 0;
    try { status = request("POST", base + "/stop", 600000).Status; } catch (e) { status = e.message; }
    if (status != 200) { say("uninstall: POST " + base + "/stop failed: " + status); return false; }
    say("uninstall: the core is stopped (the helper answered on port " + ports[i] + ")");
    return true;
  }
  say("uninstall: no helper answers, so there is no core to stop");
  return true;
}
// The MSI's entry: 1 goes on with the removal, 3 ends it before anything is
// removed. Each outcome goes to the installer's log.
function stop_core() {
  var log = function (text) {
    try {
      var record = Session.Installer.CreateRecord(0);
      record.StringData(0) = text;
      Session.Message(0x04000000, record);
    } catch (e) {}
  };
  return ask_helper(log) ? 1 : 3;
}
if (typeof WScript != "undefined") WScript.Quit(ask_helper(function (text) { WScript.Echo(text); }) ? 0 : 1);
