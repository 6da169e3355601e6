// The worker of runInWorker: runs one program and posts its result back
// ({ok: true, result} or {ok: false, error}).
import { load } from './index.js';

const isNode = typeof process === 'object' && process?.versions?.node !== undefined;

async function handle({ program, options }) {
  let reply;
  try {
    reply = { ok: true, result: (await load()).run(program, options) };
  } catch (e) {
    reply = { ok: false, error: String(e?.message ?? e) };
  }
  post(reply);
}

let post;
if (isNode) {
  const { parentPort } = await import('node:worker_threads');
  post = (m) => parentPort.postMessage(m);
  parentPort.once('message', handle);
} else {
  post = (m) => self.postMessage(m);
  self.onmessage = (e) => handle(e.data);
}
