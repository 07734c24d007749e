// Drives Debian's chromium through playwright-core for the browser suite (test_browser.py).
// Usage: node driver.mjs <scenario> '<json arguments>'. Prints one JSON line: what the browser
// saw, for the Python side to check. The browser reaches loopback and the test's own network
// (203.0.113.0/24) only: every other request goes to a closed loopback proxy and every host name
// but localhost fails to resolve.
import { chromium } from 'playwright-core';

const TEST_NET = '203.0.113.0/24';
const TEST_NET_HOSTS = '203.0.113.*';

async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // playwright-core starts every launch on a fresh temporary profile of its own.
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-default-apps', '--disable-domain-reliability',
      '--disable-client-side-phishing-detection', '--no-pings', '--metrics-recording-only',
      '--disable-breakpad', '--dns-prefetch-disable',
      `--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE ${TEST_NET_HOSTS}`,
      '--proxy-server=http://127.0.0.1:9', `--proxy-bypass-list=${TEST_NET}`,
    ],
  });
}

// A page that records what the browser reports: script errors, console errors (a script or an
// inline handler that the page's policy blocks shows up here), failed answers, dialogs and
// requests. The browser's own request for /favicon.ico (the interface has none) is left out.
async function watchedPage(context) {
  const page = await context.newPage();
  const seen = { errors: [], dialogs: [], requests: [], failed: [] };
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) seen.errors.push(m.text());
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !r.url().endsWith('/favicon.ico')) seen.failed.push(r.status() + ' ' + r.url());
  });
  page.on('request', (r) => seen.requests.push(r.method() + ' ' + r.url()));
  return { page, seen };
}

const scenarios = {
  // Every page of the interface, photographed: [name, path] pairs into args.out.
  async screenshots(browser, { base, out, pages }) {
    const context = await browser.newContext({ viewport: { width: 1000, height: 800 } });
    const result = {};
    for (const [name, path] of pages) {
      const { page, seen } = await watchedPage(context);
      const response = await page.goto(base + path, { waitUntil: 'load' });
      await page.screenshot({ path: `${out}/${name}.png`, fullPage: true });
      result[name] = { status: response.status(), title: await page.title(), errors: seen.errors,
                       failed: seen.failed.filter((f) => f !== response.status() + ' ' + response.url()) };
      await page.close();
    }
    return result;
  },

  // The semantic box's change script, before anything is saved.
  async semanticToggle(browser, { base }) {
    const context = await browser.newContext();
    const { page, seen } = await watchedPage(context);
    await page.goto(base + '/style');
    const state = async () => ({
      semantic: await page.isChecked('input[name="semantic_search"]'),
      rerankerDisabled: await page.isDisabled('#reranker'),
      opacity: await page.$eval('#ai-extras', (e) => getComputedStyle(e).opacity),
    });
    const states = [await state()];
    await page.click('input[name="semantic_search"]');
    states.push(await state());
    await page.click('#reranker');
    await page.click('input[name="semantic_search"]');
    states.push(await state());
    // Sent as the page stands now: semantic search off, the reranker box ticked but disabled.
    const requestsBefore = seen.requests.length;
    await Promise.all([page.waitForNavigation(), page.click('button:has-text("save")')]);
    return { states, posted: seen.requests.slice(requestsBefore), errors: seen.errors };
  },

  // Every field saved, then the page loaded anew.
  async roundTrip(browser, { base }) {
    const context = await browser.newContext();
    const { page, seen } = await watchedPage(context);
    await page.goto(base + '/style');
    await page.fill('input[name="site_name"]', 'Browser Wren');
    await page.check('input[name="sharing_enabled"]');
    await page.fill('input[name="transport_host"]', 'node.example.org');
    await page.fill('input[name="transport_port"]', '4965');
    await page.check('input[name="semantic_search"]');
    await page.check('#reranker');
    await page.fill('textarea[name="template"]', '<main>{{content}}</main>\n<footer>mine</footer>');
    await Promise.all([page.waitForNavigation(), page.click('button:has-text("save")')]);
    const message = await page.textContent('body');
    await page.goto(base + '/style');
    return {
      message,
      siteName: await page.inputValue('input[name="site_name"]'),
      sharing: await page.isChecked('input[name="sharing_enabled"]'),
      host: await page.inputValue('input[name="transport_host"]'),
      port: await page.inputValue('input[name="transport_port"]'),
      semantic: await page.isChecked('input[name="semantic_search"]'),
      reranker: await page.isChecked('#reranker'),
      rerankerDisabled: await page.isDisabled('#reranker'),
      opacity: await page.$eval('#ai-extras', (e) => getComputedStyle(e).opacity),
      template: await page.inputValue('textarea[name="template"]'),
      bookmarklet: await page.textContent('a[href^="javascript:"]'),
      errors: seen.errors,
    };
  },

  // The list page's select-all box and the bulk-delete confirmation. Boxes are ticked by their
  // page ids; the dialog is answered with args.accept.
  async selectAll(browser, { base, path }) {
    const context = await browser.newContext();
    const { page, seen } = await watchedPage(context);
    await page.goto(base + path);
    await page.check('#select-all');
    const ticked = await page.$$eval('input[name="ids"]', (b) => b.filter((x) => x.checked).length);
    const rows = await page.$$eval('input[name="ids"]', (b) => b.length);
    await page.uncheck('#select-all');
    const afterUntick = await page.$$eval('input[name="ids"]', (b) => b.filter((x) => x.checked).length);
    return { ticked, rows, afterUntick, errors: seen.errors };
  },

  async bulkDelete(browser, { base, ids, accept }) {
    const context = await browser.newContext();
    const { page, seen } = await watchedPage(context);
    await page.goto(base + '/pages');
    page.on('dialog', async (d) => {
      seen.dialogs.push({ type: d.type(), message: d.message() });
      if (accept) await d.accept(); else await d.dismiss();
    });
    for (const id of ids) await page.check(`input[name="ids"][value="${id}"]`);
    await page.click('summary');
    const before = seen.requests.length;
    await page.click('#bulk-delete');
    // A confirmed delete navigates; give a refused one the same time to show it sent nothing.
    await page.waitForLoadState('load');
    await page.waitForTimeout(500);
    return {
      dialogs: seen.dialogs,
      posted: seen.requests.slice(before).filter((r) => r.startsWith('POST ')),
      url: page.url(),
      errors: seen.errors,
    };
  },

  // How often the page loads itself again within args.seconds.
  async reloads(browser, { base, path, seconds }) {
    const context = await browser.newContext();
    const { page, seen } = await watchedPage(context);
    await page.goto(base + path);
    let loads = 0;
    page.on('load', () => { loads += 1; });
    await page.waitForTimeout(seconds * 1000);
    return { loads, errors: seen.errors };
  },

  // The bookmarklet as the owner uses it: taken from the settings page (or args.href) and
  // clicked on a page of another site. Returns the alert it shows.
  async bookmarklet(browser, { base, href, target }) {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    // Chromium asks the owner before a public site's page may reach this machine (local network
    // access); the owner says yes.
    await context.grantPermissions(['local-network-access']);
    const { page, seen } = await watchedPage(context);
    let link = href;
    if (!link) {
      await page.goto(base + '/style');
      link = await page.getAttribute('a[href^="javascript:"]', 'href');
    }
    await page.goto(target);
    await page.evaluate((h) => {
      const a = document.createElement('a');
      a.href = h;
      a.id = 'wrenlet-bookmarklet';
      a.textContent = 'bookmarklet';
      document.body.appendChild(a);
    }, link);
    // The alert holds the page until it is answered, so it is answered as it comes.
    const alerted = new Promise((resolve) => page.once('dialog', async (d) => {
      resolve({ type: d.type(), message: d.message() });
      await d.accept();
    }));
    await page.click('#wrenlet-bookmarklet', { noWaitAfter: true });
    const dialog = await Promise.race([alerted, page.waitForTimeout(30000).then(() => ({ type: 'none' }))]);
    await page.waitForTimeout(300);
    return { href: link, dialog, url: page.url(), title: await page.title(), errors: seen.errors };
  },
};

const [name, json] = process.argv.slice(2);
const browser = await launch();
try {
  const result = await scenarios[name](browser, JSON.parse(json || '{}'));
  process.stdout.write(JSON.stringify(result) + '\n');
} finally {
  await browser.close();
}
