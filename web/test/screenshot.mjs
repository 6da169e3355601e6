// Makes the README's picture of the playground: a program run with the step
// view on, stopped at a step with values on the stack and a continuation
// waiting. Usage: node web/test/screenshot.mjs [out.png] (default
// doc/playground.png); ZORP_MOCK=1 as for the page tests.
import { join } from 'node:path';
import { browser, root, serve, sitedir } from './pagesite.mjs';

const outfile = process.argv[2] || join(root, 'doc', 'playground.png');
const srv = await serve(sitedir());
const br = await browser();
try {
  const page = await br.newPage({ viewport: { width: 1200, height: 900 }, deviceScaleFactor: 1 });
  await page.goto(srv.url + 'index.html');
  await page.waitForFunction(() => window.playground && window.playground.ready());
  await page.fill('#program', '((Hello, )S):^!(world!)S');
  await page.check('#steps');
  await page.click('#run');
  await page.waitForFunction(() => window.playground.ended() > 0);
  // The first such step, or else the middle one.
  const n = await page.evaluate(() => window.playground.steps());
  let at = Math.ceil(n / 2);
  for (let i = 1; i <= n; i++) {
    await page.fill('#slider', String(i));
    if (await page.$$eval('#conts .box', (b) => b.length) > 0 &&
        await page.$$eval('#stack .box', (b) => b.length) > 1) { at = i; break; }
  }
  await page.fill('#slider', String(at));
  await page.screenshot({ path: outfile, fullPage: true });
  console.log(`wrote ${outfile} (step ${at} of ${n})`);
} finally {
  await br.close();
  await srv.close();
}
