// Asks the helper to stop its core (POST /stop on the port it answers on);
// uninstall.cmd runs it before removing the service. The helper's own answer
// names it (Server: mirondel-helper/...), so no other program on one of the
// ports is sent a stop. Exit status: 0 stopped or no helper answers, 1 failed.
var ports = [49890, 50090, 50190, 50290, 50390];
function request(method, url, timeout) {
  var r = new ActiveXObject("WinHttp.WinHttpRequest.5.1");
  r.SetTimeouts(2000, 2000, 2000, timeout);
  r.Open(method, url, false);
  r.Send();
  return r;
}
for (var i = 0; i < ports.length; ++i) {
  var base = "http://127.0.0.1:" + ports[i], server = "";
  try { server = request("GET", base + "/ping", 2000).GetResponseHeader("Server"); } catch (e) { continue; }
  if (server.indexOf("mirondel-helper/") != 0) continue;
  var status = 0;
  try { status = request("POST", base + "/stop", 600000).Status; } catch (e) { status = e.message; }
  if (status != 200) { WScript.Echo("uninstall: POST " + base + "/stop failed: " + status); WScript.Quit(1); }
  WScript.Echo("uninstall: the core is stopped (the helper answered on port " + ports[i] + ")");
  WScript.Quit(0);
}
WScript.Echo("uninstall: no helper answers, so there is no core to stop");
WScript.Quit(0);
