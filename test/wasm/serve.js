'use strict';
// Serves the package folder on 127.0.0.1 to headless Chromium, which opens
// one page; the page POSTs its result as JSON to /result. With `isolated`,
// every answer carries the COOP and COEP headers that make the page
// cross-origin isolated (SharedArrayBuffer, so threads). `files` maps more
// URL paths to files. Used by test/wasm/browser-test.js and bench/browser.js.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { launchChromium } = require('../tools/chromium');

const root = path.join(__dirname, '..', '..');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.wasm': 'application/wasm' };
const PAGE_SECONDS = Number(process.env.VELMORA_BROWSER_SECONDS ?? 120);
const ISOLATION = { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' };

// Serves the package folder; settles with the page's POST to /result.
function serve({ isolated, page, files = {} }) {
  let settle;
  const result = new Promise((resolve) => (settle = resolve));
  const server = http.createServer((request, response) => {
    const headers = isolated ? { ...ISOLATION } : {};
    if (request.method === 'POST' && request.url === '/result') {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        response.writeHead(204, headers).end();
        settle(JSON.parse(body));
      });
      return;
    }
    const url = new URL(request.url, 'http://127.0.0.1');
    const extra = files[url.pathname];
    const file = extra ?? path.resolve(root, url.pathname === '/' ? page : url.pathname.slice(1));
    if ((!extra && !file.startsWith(root + path.sep)) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404, headers).end();
      return;
    }
    response.writeHead(200, { ...headers, 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, result })));
}

async function runPage({ isolated, scratch, page, files }) {
  const { server, result } = await serve({ isolated, page, files });
  const log = process.env.VELMORA_BROWSER_LOG ? ['--enable-logging=stderr', '--v=0'] : [];
  const { exited, close } = launchChromium([...log, `http://127.0.0.1:${server.address().port}/`],
    { stdio: ['ignore', 'ignore', log.length ? 'inherit' : 'ignore'], scratch });
  const timeout = new Promise((_, reject) => {
    setTimeout(() => reject(new Error(`the page did not answer in ${PAGE_SECONDS} s`)), PAGE_SECONDS * 1000).unref();
  });
  try {
    return await Promise.race([result, timeout, exited.then((code) => ({ error: `Chromium exited (${code})` }))]);
  } finally {
    server.close();
    await close();
  }
}

module.exports = { runPage };
