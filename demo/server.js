'use strict';
// The bundle's local web application: a small dependency-free server. It proves it is the
// instance just started by echoing the launch token from its health endpoint.
const http = require('http');

const port = Number(process.env.PORT || 3000);
const host = process.env.HOSTNAME || '127.0.0.1';
const token = process.env.VELKORA_LAUNCH_TOKEN || '';
// The start-up benchmark's timeline, in milliseconds since the epoch: the process's start, this
// script's, listening, the first health answer with the launch token, the first page request
// and the page's load event.
const times = { spawnedAt: Math.round(performance.timeOrigin), started: Date.now(), listeningAt: null,
                readyAt: null, pageAt: null, loadedAt: null };

const page = `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Velkora</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #0b1220; color: #cbd5e1; font-family: system-ui, sans-serif; }
  main { text-align: center; }
  h1 { font-weight: 600; margin: 0 0 .4em; }
  p { margin: .2em 0; color: #94a3b8; }
</style>
</head>
<body>
<main>
  <h1>Velkora</h1>
  <p>Your local workspace is running.</p>
  <p id="db"></p>
</main>
<script>
  document.getElementById('db').textContent = 'Database: ' + ${JSON.stringify(
      (process.env.LOCAL_DATABASE_URL || '').replace(/^file:.*\//, ''))};
  // Tells the server when the page has loaded; the start-up benchmark reads it.
  addEventListener('load', () => { fetch('/api/loaded', { method: 'POST' }).catch(() => {}); });
</script>
</body>
</html>
`;

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  if (req.method === 'GET' && url.pathname === '/api/health') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ ok: true, launch: token }));
    if (url.searchParams.has('launch')) times.readyAt = times.readyAt || Date.now();
    return;
  }
  if (req.method === 'POST' && url.pathname === '/api/loaded') {
    times.loadedAt = times.loadedAt || Date.now();
    res.writeHead(204);
    res.end();
    return;
  }
  if (req.method === 'GET' && url.pathname === '/api/loaded') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(times));
    return;
  }
  if (req.method === 'GET' && (url.pathname === '/' || url.pathname === '/index.html')) {
    times.pageAt = times.pageAt || Date.now();
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(page);
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('Not found\n');
});

server.listen(port, host, () => { times.listeningAt = Date.now(); });
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
