'use strict';
// Headless Chromium's view of a GIF: the canvas after every frame, as RGBA
// bytes one frame after another on stdout. A server on 127.0.0.1 gives the
// page and the GIF; the page decodes it with the browser's ImageDecoder and
// POSTs the frames back. Real time, not a virtual time budget: on a busy
// machine a budget ran out before the decoder answered.
// Usage: node test/tools/chromium-frames.js FILE.gif
const fs = require('node:fs');
const http = require('node:http');
const { launchChromium } = require('./chromium');

const SECONDS = 120;

const PAGE = `<!doctype html><body><script>
(async () => {
  let result;
  try {
    const bytes = new Uint8Array(await (await fetch('/gif')).arrayBuffer());
    const decoder = new ImageDecoder({ data: bytes, type: 'image/gif' });
    await decoder.tracks.ready;
    const frames = [];
    for (let i = 0; i < decoder.tracks.selectedTrack.frameCount; i++) {
      const { image } = await decoder.decode({ frameIndex: i });
      const canvas = new OffscreenCanvas(image.displayWidth, image.displayHeight);
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
      let text = '';
      for (let j = 0; j < data.length; j++) text += String.fromCharCode(data[j]);
      frames.push(btoa(text));
      image.close();
    }
    result = { frames };
  } catch (error) {
    result = { error: String(error) };
  }
  await fetch('/result', { method: 'POST', body: JSON.stringify(result) });
})();
</script></body>`;

async function main(file) {
  const gif = fs.readFileSync(file);
  let settle;
  const answered = new Promise((resolve) => (settle = resolve));
  const server = http.createServer((request, response) => {
    if (request.method === 'POST' && request.url === '/result') {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', () => {
        response.writeHead(204).end();
        settle(JSON.parse(body));
      });
      return;
    }
    if (request.url === '/gif') {
      response.writeHead(200, { 'Content-Type': 'image/gif' }).end(gif);
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html' }).end(PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { exited, close } = launchChromium([`http://127.0.0.1:${server.address().port}/`]);
  const timer = setTimeout(() => settle({ error: `no answer in ${SECONDS} s` }), SECONDS * 1000);
  try {
    const result = await Promise.race([answered, exited.then((code) => ({ error: `Chromium exited (${code})` }))]);
    if (result.error) throw new Error(result.error);
    process.stdout.write(Buffer.concat(result.frames.map((frame) => Buffer.from(frame, 'base64'))));
  } finally {
    clearTimeout(timer);
    server.close();
    await close();
  }
}

main(process.argv[2]).catch((error) => {
  process.stderr.write(`${error.message}\n`);
  process.exitCode = 1;
});
