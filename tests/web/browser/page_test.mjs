// Drives the console's page in headless Chromium against a running console.
// Usage: node page_test.mjs <port> <log file> <screenshot dir> [token]
// With a token the console is expected to require it: the page is opened
// from the start line's address and every later request rides on the
// cookie it gets. Exits 0 when every check passes; prints each check as it
// goes.
import { chromium } from 'playwright-core';
import { appendFileSync } from 'node:fs';

const [port, logFile, shotDir, token] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}/`;
const failures = [];
const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
};
const pad = (n) => String(n).padStart(2, '0');
// page.waitForFunction evaluates its predicate from a string inside the
// page, which the page's policy forbids (no 'unsafe-eval'); page.evaluate
// runs through the debugging protocol, outside the policy. Polls until fn
// holds; throws after timeout ms, like waitForFunction.
const waitUntil = async (page, fn, timeout = 8000) => {
  const end = Date.now() + timeout;
  for (;;) {
    if (await page.evaluate(fn)) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  timeout: 30000,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  const page = await context.newPage();
  page.setDefaultTimeout(8000);
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));

  if (token) {
    const refused = await page.goto(base);
    check(refused.status() === 401 && (await page.textContent('body')).includes('需要访问令牌'),
      'without the token: 401 and where to find it');
    errors.length = 0;  // the refused page's own 401
  }
  const answer = await page.goto(token ? `${base}?token=${token}` : base);
  check((await page.title()) === 'Darv Web', 'title');
  const csp = answer.headers()['content-security-policy'] || '';
  check(csp.includes("script-src 'sha256-") && csp.includes("frame-ancestors 'none'") &&
    !csp.includes('unsafe'), `page policy (${csp})`);
  if (token) check(!page.url().includes('token'), `token gone from the address (${page.url()})`);

  // Log tab: newest first, with levels; a line added to the log shows at the top.
  await page.waitForSelector('#log-list .log-row');
  const first = await page.textContent('#log-list .log-row:first-child .log-msg');
  check(first === 'newest line', `initial log newest first (${first})`);
  check(await page.isVisible('#log-list .log-row.lv-WARN'), 'level rows coloured');
  await page.waitForTimeout(1200);  // the stream's first pass
  const d = new Date();
  const stamp = `${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  appendFileSync(logFile, `${stamp} [ERROR] appended <b>live</b> line\n`);
  await waitUntil(page, () => {
    const m = document.querySelector('#log-list .log-row:first-child .log-msg');
    return m && m.textContent.includes('appended');
  }, 6000).then(() => check(true, 'appended log line at the top'),
    () => check(false, 'appended log line at the top'));
  check(await page.textContent('#log-list .log-row:first-child .log-msg') === 'appended <b>live</b> line' &&
    (await page.$$('#log-list b')).length === 0, 'log text shown as text');
  await page.click('#log-levels [data-level="WARN"]');
  await waitUntil(page, () => document.querySelectorAll('#log-list .log-row').length === 1);
  check(true, 'level filter');

  // Status area.
  check(await page.textContent('#sync-count') === '5', 'sync count');
  check(!(await page.$eval('#dot-daemon', (e) => e.classList.contains('on'))), 'daemon dot red without PID file');
  check(await page.$eval('#dot-ssh', (e) => e.classList.contains('on')), 'ssh dot green');
  check(await page.isVisible('#outbox-stat') && await page.textContent('#outbox-count') === '1', 'queued outbox items shown');
  await page.screenshot({ path: `${shotDir}/web_logs.png` });

  // Archive tab: today's folder is chosen by itself.
  await page.click('[data-tab="archive"]');
  check(await page.isVisible('#panel-archive') && !(await page.isVisible('#panel-logs')), 'archive tab shown');
  await page.waitForSelector('#file-list .file-row');
  check(await page.inputValue('#sel-year') === String(d.getFullYear()), 'year chosen');
  check(await page.inputValue('#sel-month') === pad(d.getMonth() + 1), 'month chosen');
  check(await page.inputValue('#sel-day') === pad(d.getDate()), 'day chosen');
  const names = await page.$$eval('#file-list .file-name', (els) => els.map((e) => e.textContent));
  check(JSON.stringify(names) === JSON.stringify(['183136_note.md', '120000_shot.png', '090000_html.md']),
    `files sorted descending (${names})`);
  const meta = await page.textContent('#file-list .file-row:first-child .file-meta');
  check(meta.includes(' · ') && meta.includes('KB'), `file meta (${meta})`);

  await page.click('#file-list .file-row:first-child');
  await page.waitForSelector('#preview h1');
  const preview = await page.textContent('#preview');
  check(!preview.includes('content_hash') && preview.includes('Heading'), 'front matter removed');
  check(await page.textContent('#preview strong') === 'bold', 'markdown bold');
  check(await page.getAttribute('#preview a', 'href') === 'https://example.com/a?b=1&c=2', 'http link kept');
  check((await page.$$('#preview a')).length === 1 && preview.includes('and no link.'), 'non-http link not made');
  await page.click('#btn-copy-preview');
  await page.waitForSelector('#toast.show');
  check(await page.textContent('#toast') === '已复制', 'copy notice');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  check(copied.startsWith('---\n'), 'copy keeps front matter');
  await page.screenshot({ path: `${shotDir}/web_archive.png` });

  await page.click('#file-list .file-row:nth-child(3)');
  await waitUntil(page, () => document.querySelector('#preview').textContent.includes('onerror'));
  check((await page.$$('#preview img, #preview script')).length === 0, 'HTML in a previewed text stays text');
  await page.click('#file-list .file-row:nth-child(2)');
  await page.waitForSelector('#preview img');
  await page.click('#btn-copy-preview');
  await waitUntil(page, () => document.querySelector('#toast').textContent === '无文本内容');
  check(true, 'image preview has no text');

  // History tab.
  await page.click('[data-tab="history"]');
  await page.waitForSelector('#history-list .hist-row');
  check((await page.$$('#history-list .hist-row')).length === 5, 'history rows');
  check(await page.textContent('#history-list .hist-row:first-child .hist-preview') === 'newest <i>entry</i> second line',
    'history preview one line, text as text');
  await page.click('#hist-types [data-type="image"]');
  await waitUntil(page, () => document.querySelectorAll('#history-list .hist-row').length === 2);
  const badges = await page.$$eval('#history-list .badge', (els) => els.map((e) => e.textContent));
  check(badges.every((b) => b === '图片'), 'type filter');
  await page.click('#hist-types [data-type="all"]');
  await waitUntil(page, () => document.querySelectorAll('#history-list .hist-row').length === 5);
  await page.click('#history-list .hist-row:first-child');
  await page.waitForSelector('.hist-detail');
  await page.click('.hist-detail .copy-btn');
  check(await page.isVisible('.hist-detail'), 'detail stays open after copy');
  check((await page.evaluate(() => navigator.clipboard.readText())) === 'newest <i>entry</i>\nsecond line',
    'history copy');
  await page.screenshot({ path: `${shotDir}/web_history.png` });
  await page.click('#history-list .hist-row:first-child');
  check(!(await page.isVisible('.hist-detail')), 'detail closes');

  // Search tab: hits from the index as the user types, the match marked.
  await page.click('[data-tab="search"]');
  check(await page.evaluate(() => document.activeElement.id) === 'search-input', 'search box focused');
  await page.fill('#search-input', '狐狸');
  await waitUntil(page, () => document.querySelectorAll('#search-list .search-row').length === 2);
  const paths = await page.$$eval('#search-list .search-path', (els) => els.map((e) => e.textContent));
  const folder = `${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())}`;
  check(JSON.stringify(paths) === JSON.stringify([`${folder}/183136_note.md`, '2019/01/02/080000_old.md']),
    `search hits newest first (${paths})`);
  const marks = await page.$$eval('#search-list mark', (els) => els.map((e) => e.textContent));
  check(JSON.stringify(marks) === JSON.stringify(['狐狸', '狐狸']), `match marked (${marks})`);
  check(await page.textContent('#search-total') === '共 2 条', 'search total');
  check((await page.textContent('#search-list .search-row:nth-child(2) .search-snippet')).includes('<b>note</b>') &&
    (await page.$$('#search-list b')).length === 0, 'snippet text shown as text');
  await page.fill('#search-input', '狐狸 -tracks');
  await waitUntil(page, () => document.querySelectorAll('#search-list .search-row').length === 1);
  check(true, 'excluded word');
  await page.fill('#search-input', 'shot');
  await page.click('#search-types [data-type="image"]');
  await waitUntil(page, () => {
    const b = document.querySelectorAll('#search-list .search-row .badge');
    return b.length === 1 && b[0].textContent === '图片';
  });
  check((await page.$$('#search-list .copy-btn')).length === 0, 'image hit has no copy button');
  // An image found by the text read in it: its thumbnail (made by the
  // console) beside that text.
  await page.fill('#search-input', 'invoice');
  await waitUntil(page, () => {
    const img = document.querySelector('#search-list .search-row .search-thumb');
    const mark = document.querySelector('#search-list .search-row mark');
    return img && img.complete && img.naturalWidth > 0 && mark && mark.textContent === 'invoice';
  });
  check((await page.textContent('#search-list .search-row .search-snippet')).includes('Quarterly invoice overdue'),
    'image hit shows its recognised text');
  check((await page.$$eval('#search-list mark', (els) => els.map((e) => e.textContent))).join() === 'invoice',
    'match in the image text marked');
  await page.screenshot({ path: `${shotDir}/web_search_image.png` });
  await page.click('#search-types [data-type="all"]');
  await page.fill('#search-input', 'zzz no such words');
  await waitUntil(page, () => document.querySelector('#search-list .empty') &&
    document.querySelector('#search-list .empty').textContent === '没有找到匹配的内容');
  check(true, 'no hits message');
  await page.fill('#search-input', 'bold text');
  await page.waitForSelector('#search-list .search-row .copy-btn');
  await page.screenshot({ path: `${shotDir}/web_search.png` });
  await page.evaluate(() => navigator.clipboard.writeText('before'));
  await page.click('#search-list .search-row .copy-btn');
  let full = 'before';
  for (let i = 0; i < 50 && full === 'before'; i++) {
    await page.waitForTimeout(100);
    full = await page.evaluate(() => navigator.clipboard.readText());
  }
  check(full.startsWith('# Heading') && full.includes('- two') && !full.includes('content_hash'),
    `copy full text without front matter (${JSON.stringify(full.slice(0, 20))})`);
  // A hit opens its file in the archive view.
  await page.click('#search-list .search-row .search-main');
  await page.waitForSelector('#preview h1');
  check(await page.isVisible('#panel-archive'), 'hit opens the archive tab');
  check(await page.inputValue('#sel-day') === pad(d.getDate()), 'hit chooses its day');
  check(await page.textContent('#file-list .file-row.selected .file-name') === '183136_note.md', 'hit row selected');
  check(await page.textContent('#preview-name') === '183136_note.md', 'hit previewed');

  // Forgetting, once confirmed: a history entry and a search hit leave the
  // page (and, as the console checks, the history and the index); what the
  // forgetting could not do shows below its row.
  let dismissNext = false;
  const dialogs = [];
  page.on('dialog', async (dlg) => {
    dialogs.push(dlg.message());
    await (dismissNext ? dlg.dismiss() : dlg.accept());
  });
  await page.click('[data-tab="history"]');
  await waitUntil(page, () => document.querySelectorAll('#history-list .hist-row').length === 5);
  const histRow = (text) => page.locator('#history-list .hist-row', { hasText: text });
  dismissNext = true;
  await histRow('entry 3').locator('.forget-btn').click();
  await page.waitForTimeout(300);
  check(dialogs.length === 1 && dialogs[0].includes('彻底删除') &&
    (await page.$$('#history-list .hist-row')).length === 5, 'forget asks first; declined, nothing goes');
  dismissNext = false;
  await histRow('entry 3').locator('.forget-btn').click();
  await waitUntil(page, () => document.querySelectorAll('#history-list .hist-row').length === 4 &&
    !document.querySelector('#history-list').textContent.includes('entry 3'));
  check(await page.textContent('#toast') === '已删除', 'forgotten history entry leaves the list');
  await histRow('entry 2').locator('.forget-btn').click();
  await page.waitForSelector('#history-list .forget-error');
  check((await page.textContent('#history-list .forget-error')).includes('permission denied') &&
    (await page.$$('#history-list .hist-row')).length === 4 &&
    await page.isEnabled('#history-list .hist-row:nth-child(2) .forget-btn'),
  'a failed forget shows why and keeps its row');
  // The browser reports the refused request itself as an error.
  const refusedForget = errors.findIndex((e) => e.includes('status of 500'));
  if (refusedForget >= 0) errors.splice(refusedForget, 1);
  await page.screenshot({ path: `${shotDir}/web_forget.png` });
  await page.click('[data-tab="search"]');
  await page.fill('#search-input', '狐狸');
  await waitUntil(page, () => document.querySelectorAll('#search-list .search-row').length === 2);
  await page.click('#search-list .search-row:first-child .forget-btn');
  await waitUntil(page, () => document.querySelectorAll('#search-list .search-row').length === 1);
  check(await page.textContent('#search-list .search-path') === '2019/01/02/080000_old.md' &&
    await page.textContent('#search-total') === '共 1 条' && await page.isVisible('#panel-search'),
  'forgotten search hit leaves the list, the tab stays');
  await page.fill('#search-input', '快速');
  await waitUntil(page, () => document.querySelector('#search-list .empty') &&
    document.querySelector('#search-list .empty').textContent === '没有找到匹配的内容');
  check(true, 'forgotten file no longer found');

  // Back to the log tab; then the narrow layout.
  await page.click('[data-tab="logs"]');
  check(await page.isVisible('#panel-logs'), 'log tab again');
  await page.setViewportSize({ width: 390, height: 800 });
  const tabsRow = await page.$eval('#tabs', (e) => getComputedStyle(e).flexDirection);
  check(tabsRow === 'row', 'narrow screen: tabs in a row');
  await page.screenshot({ path: `${shotDir}/web_narrow.png` });

  check(errors.length === 0, `no console errors ${JSON.stringify(errors)}`);
} catch (e) {
  check(false, `exception: ${e && e.stack ? e.stack : e}`);
} finally {
  await browser.close();
}
console.log(failures.length ? `${failures.length} check(s) failed` : 'all checks passed');
process.exit(failures.length ? 1 : 0);
