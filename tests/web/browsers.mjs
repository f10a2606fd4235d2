// The two browsers the page is tested in, behind one small interface: Chromium through
// playwright-core, Firefox ESR through puppeteer-core (WebDriver BiDi). Both trust the
// test server's certificate by accepting it (the test CA is not in their profiles).
export const CHROMIUM = process.env.TOVREL_CHROMIUM || '/usr/bin/chromium';
export const FIREFOX = process.env.TOVREL_FIREFOX || '/usr/bin/firefox-esr';

// `extraArgs`: more Chromium switches (the benchmark marks its processes with one).
export async function launch(kind, extraArgs = []) {
  if (kind === 'chromium') {
    const { chromium } = await import('playwright-core');
    const browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
    });
    return {
      async newPage({ deviceScaleFactor = 2 } = {}) {
        // Two device pixels a CSS pixel here, one in Firefox: the picture and the pointer's
        // place are checked on both kinds of screen.
        const context = await browser.newContext({
          ignoreHTTPSErrors: true,
          viewport: { width: 1400, height: 800 },
          deviceScaleFactor,
        });
        await context.grantPermissions(['clipboard-read', 'clipboard-write']);
        const page = await context.newPage();
        page.setDefaultTimeout(20000);
        return wrapPlaywright(page, context);
      },
      close: () => browser.close(),
    };
  }
  const puppeteer = (await import('puppeteer-core')).default;
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: FIREFOX,
    headless: true,
    acceptInsecureCerts: true,
    defaultViewport: { width: 1400, height: 800 },
    // The test's clipboard calls come without a user's gesture.
    extraPrefsFirefox: { 'dom.events.testing.asyncClipboard': true, 'dom.events.asyncClipboard.readText': true },
  });
  return {
    async newPage() {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      page.setDefaultTimeout(20000);
      return wrapPuppeteer(page, context);
    },
    close: () => browser.close(),
  };
}

// What the tests use of a page, alike in both. `errors` collects the page's uncaught errors
// and console errors (a request the policy blocks, a file that is missing).
function wrapPlaywright(page, context) {
  return {
    raw: page,
    errors: collectErrors((f) => {
      page.on('pageerror', f);
      page.on('console', (m) => m.type() === 'error' && f(m.text()));
    }),
    goto: (url) => page.goto(url),
    reload: () => page.reload(),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitFor: (fn, arg) => page.waitForFunction(fn, arg, { timeout: 20000 }),
    fill: (sel, v) => page.fill(sel, v),
    click: (sel) => page.click(sel),
    mouseClick: (x, y) => page.mouse.click(x, y),
    type: (text) => page.keyboard.type(text),
    press: (key) => page.keyboard.press(key),
    setFile: (sel, file) => page.setInputFiles(sel, file),
    close: () => context.close(),
  };
}

function wrapPuppeteer(page, context) {
  return {
    raw: page,
    errors: collectErrors((f) => {
      page.on('pageerror', f);
      page.on('console', (m) => m.type() === 'error' && f(m.text()));
    }),
    goto: (url) => page.goto(url),
    reload: () => page.reload(),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitFor: (fn, arg) => page.waitForFunction(fn, { timeout: 20000 }, arg),
    fill: async (sel, v) => {
      await page.$eval(sel, (el) => (el.value = ''));
      await page.type(sel, v);
    },
    click: (sel) => page.click(sel),
    mouseClick: (x, y) => page.mouse.click(x, y),
    type: (text) => page.keyboard.type(text),
    // "Control+V" as Playwright writes a chord.
    press: async (chord) => {
      const keys = chord.length > 1 ? chord.split('+') : [chord];
      for (const k of keys.slice(0, -1)) await page.keyboard.down(k);
      await page.keyboard.press(keys.at(-1));
      for (const k of keys.slice(0, -1).reverse()) await page.keyboard.up(k);
    },
    setFile: async (sel, file) => (await page.$(sel)).uploadFile(file),
    close: () => context.close(),
  };
}

function collectErrors(on) {
  const errors = [];
  on((e) => errors.push(String(e)));
  return errors;
}
