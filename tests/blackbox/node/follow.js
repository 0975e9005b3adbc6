// Follows the helper's event stream with the `eventsource` package, as a
// browser's EventSource would, and prints every event and every connection
// change as one JSON line: {type, id, data}.
//   node follow.js URL [HOST]   HOST: the Host field to send (through a proxy)
'use strict';
const EventSource = require('eventsource');

const [url, host] = process.argv.slice(2);
const source = new EventSource(url, host ? { headers: { Host: host } } : {});
const print = (line) => process.stdout.write(JSON.stringify(line) + '\n');

for (const type of ['log', 'core', 'gap', 'end']) {
  source.addEventListener(type, (e) => print({ type, id: e.lastEventId, data: e.data }));
}
source.onopen = () => print({ type: 'open' });
source.onerror = (e) => print({ type: 'error', status: (e && e.status) || null });
