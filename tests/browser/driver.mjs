// Drives Debian's chromium through playwright-core for the browser suite (test_browser.py).
// Usage: node driver.mjs <scenario> '<json arguments>'. Prints one JSON line: what the browser
// saw, for the Python side to check. The browser reaches loopback and the test's own network
// (203.0.113.0/24) only: every other request goes to a closed loopback proxy and every host name
// but localhost fails to resolve.
import { readFileSync } from 'node:fs';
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
// requests. Unless options.strict, the browser's own request for /favicon.ico is left out; a
// strict page also records requests that got no answer at all.
async function watchedPage(context, { strict = false } = {}) {
  const page = await context.newPage();
  const seen = { errors: [], dialogs: [], requests: [], failed: [] };
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('console', (m) => {
    // A resource that failed to load is reported below, with its address.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) seen.errors.push(m.text());
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && (strict || !r.url().endsWith('/favicon.ico'))) seen.failed.push(r.status() + ' ' + r.url());
  });
  if (strict) page.on('requestfailed', (r) => seen.failed.push(r.failure().errorText + ' ' + r.url()));
  page.on('request', (r) => seen.requests.push(r.method() + ' ' + r.url()));
  return { page, seen };
}

// Everything the walk looks at on one page once it has loaded: the rendering mode, the title,
// whether the page is wider than the window, what went wrong while loading, and a screenshot.
// The page's own answer is left out of the failed requests: its status is checked on its own.
async function inspect(page, seen, response, shot, icons) {
  const t0 = Date.now();
  const layout = await page.evaluate(() => ({
    compatMode: document.compatMode,
    title: document.title,
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth: window.innerWidth,
    icons: [...document.querySelectorAll('link[rel~="icon"]')].map((l) => l.href),
  }));
  // Headless chromium does not fetch a page's icon, so the icons the page names and the one
  // browsers ask for unasked are fetched here, each once per context.
  for (const href of [...layout.icons, new URL('/favicon.ico', response.url()).href]) {
    if (!icons.has(href)) {
      const r = await page.request.get(href).catch((e) => ({ status: () => String(e) }));
      icons.set(href, r.status());
    }
    if (icons.get(href) !== 200) seen.failed.push(icons.get(href) + ' ' + href);
  }
  delete layout.icons;
  const t1 = Date.now();
  await page.screenshot({ path: shot, fullPage: true });
  const own = response.status() + ' ' + response.url();
  return { status: response.status(), url: response.url(), ...layout, errors: [...seen.errors],
           failed: seen.failed.filter((f) => f !== own), ms: { inspect: t1 - t0, shot: Date.now() - t1 } };
}

// axe-core's rules on the page as it stands. The source is evaluated through the driver's own
// channel, which the page's Content-Security-Policy does not govern, so the policy stays on for
// the rest of the walk (a script the policy refuses must still show up as a console error).
async function axeViolations(page, axeSource) {
  await page.evaluate(axeSource);
  // Tap targets of at least 24 CSS px (WCAG 2.2's 2.5.8) are asked of the interface, a rule axe
  // leaves off by default.
  const result = await page.evaluate(() => window.axe.run(document, {
    resultTypes: ['violations'], rules: { 'target-size': { enabled: true } },
  }));
  return result.violations.map((v) => ({
    id: v.id, impact: v.impact, help: v.help, count: v.nodes.length,
    targets: v.nodes.slice(0, 4).map((n) => n.target.join(' ')),
  }));
}

// Opens one entry of the walk: a plain address, or a form at an address filled in and sent
// (args.fill: selector -> value; args.submit: the button's selector). Returns the answer of the
// last navigation.
async function open(page, seen, base, entry) {
  const first = await page.goto(base + entry.path, { waitUntil: 'load' });
  if (!entry.fill) return first;
  for (const [selector, value] of Object.entries(entry.fill)) await page.fill(selector, value);
  // The server's answer to bad input is what is looked at, so the browser's own checks stand aside.
  await page.$eval(entry.submit, (b) => { if (b.form) b.form.noValidate = true; });
  // What went wrong on the form itself is the form's entry's business.
  seen.errors.length = 0;
  seen.failed.length = 0;
  const [response] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(entry.submit)]);
  return response;
}

// Whether the element is greyed out: marked so, and drawn in another colour than the page's text.
function dimmed(e) {
  return e.classList.contains('dimmed') && getComputedStyle(e).color !== getComputedStyle(document.body).color;
}

const scenarios = {
  // Every entry of args.pages ({name, path, fill?, submit?}) at every width in args.widths and in
  // both colour schemes, one browser context per width and scheme. Screenshots go to
  // args.out/<name>-<width>-<scheme>.png; returns result[name]["<width>-<scheme>"].
  async walk(browser, { base, out, pages, widths }) {
    const axeSource = readFileSync(new URL('./node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
    const result = {};
    for (const width of widths) {
      for (const scheme of ['light', 'dark']) {
        const context = await browser.newContext({ viewport: { width, height: 800 }, colorScheme: scheme });
        const icons = new Map();
        for (const entry of pages) {
          const { page, seen } = await watchedPage(context, { strict: true });
          const key = `${width}-${scheme}`;
          try {
            const t0 = Date.now();
            const response = await open(page, seen, base, entry);
            const t1 = Date.now();
            const seenHere = await inspect(page, seen, response, `${out}/${entry.name}-${key}.png`, icons);
            const t2 = Date.now();
            seenHere.axe = await axeViolations(page, axeSource);
            Object.assign(seenHere.ms, { open: t1 - t0, axe: Date.now() - t2 });
            (result[entry.name] ||= {})[key] = seenHere;
          } catch (e) {
            (result[entry.name] ||= {})[key] = { broken: String(e) };
          }
          await page.close();
        }
        await context.close();
      }
    }
    return result;
  },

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

  // The search box's keys. For each case ({path, focus?, keys}) the page is opened, the element
  // at args.focus (or nothing) is focused, args.keys pressed, and whatever page then stands is
  // described: its address, the focused element's name and value.
  async searchKeys(browser, { base, cases }) {
    const context = await browser.newContext();
    const out = [];
    for (const c of cases) {
      const { page, seen } = await watchedPage(context);
      await page.goto(base + c.path, { waitUntil: 'load' });
      const focused = () => page.evaluate(() => {
        const e = document.activeElement;
        return e && e !== document.body ? { name: e.getAttribute('name'), value: e.value ?? null } : null;
      });
      const onLoad = await focused();
      if (c.focus) await page.focus(c.focus);
      else await page.evaluate(() => document.activeElement && document.activeElement.blur());
      await page.keyboard.press(c.keys);
      // A key that leads elsewhere has started its navigation by now; it is waited out.
      await page.waitForTimeout(300);
      await page.waitForLoadState('load');
      out.push({ onLoad, url: page.url(), after: await focused(), errors: seen.errors });
      await page.close();
    }
    return out;
  },

  // The semantic box's change script, before anything is saved.
  async semanticToggle(browser, { base }) {
    const context = await browser.newContext();
    const { page, seen } = await watchedPage(context);
    await page.goto(base + '/style');
    const state = async () => ({
      semantic: await page.isChecked('input[name="semantic_search"]'),
      rerankerDisabled: await page.isDisabled('#reranker'),
      dimmed: await page.$eval('#ai-extras', dimmed),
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
    await page.check('input[name="sharing_enabled"][value="1"]');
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
      sharing: await page.isChecked('input[name="sharing_enabled"][value="1"]'),
      host: await page.inputValue('input[name="transport_host"]'),
      port: await page.inputValue('input[name="transport_port"]'),
      semantic: await page.isChecked('input[name="semantic_search"]'),
      reranker: await page.isChecked('#reranker'),
      rerankerDisabled: await page.isDisabled('#reranker'),
      dimmed: await page.$eval('#ai-extras', dimmed),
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
