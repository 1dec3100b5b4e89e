// The web interface as an administrator's browser sees it: chromium, headless, with the daemon as
// its proxy for every origin (loopback ones too), logs in through the form, follows the menu,
// saves and loads the configuration, edits a section live and logs out. One daemon and one
// browser serve the whole file; the tests run in order and share the browser's session.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import puppeteer from 'puppeteer-core';

import { Daemon, eventually, startOrigin } from './daemon.mjs';

const BASE = 'http://quorvelin.invalid';
const USER = 'admin';
const PASSWORD = 'br0wser-Pw';
// Every wait of the file ends by this deadline; a daemon built with the sanitizers answers
// several times slower than a plain one.
const TIMEOUT_MS = 20000;

const sourceDir = process.env.QV_SOURCE_DIR || path.resolve(import.meta.dirname, '..', '..');
const daemonPath = process.env.QV_DAEMON_PATH || path.join(sourceDir, 'build', 'quorvelin');
const artifacts =
  process.env.QV_ARTIFACTS || path.join(path.dirname(daemonPath), 'browser-artifacts');

// The pages the menu must offer and what each shows below the menu. The prefetch queue has
// nothing to show but the frame and the menu; /config is the section editor, which may not be
// there yet.
const MENU_PAGES = {
  '/connections': 'Transferring Total Active Connections: ',
  '/dnscache': 'Hostname',
  '/headers': 'Unfiltered',
  '/pipeline': 'Request pipeline',
  '/cache': 'Cache information',
  '/pool': 'Idle Outbound Connections in Pool',
  '/prefetch': null,
  '/log': 'Regular expression match',
  '/stats': 'requests',
  '/save': 'Save settings',
  '/load': 'Load settings',
  '/ldap': 'Enter the Login Attributes to identify DN',
  '/password': 'Generate Encrypted Password',
  '/vostrine': 'Enter the comma separated list of domains to identify Vostrine',
  '/urlbl': 'Search URL blacklist',
};
const OPTIONAL_PAGES = { '/config': 'Select a Section to Configure' };
const SCREENSHOTS = new Set(['/connections', '/stats', '/pipeline', '/cache', '/log', '/config']);

let top; // the temporary folder; the daemon's configuration folder is top/conf
let daemon;
let origin;
let browser;
let page;
let menuPaths = [];
const pageErrors = [];

before(async () => {
  top = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-browser-'));
  const conf = path.join(top, 'conf');
  fs.mkdirSync(conf);
  fs.mkdirSync(artifacts, { recursive: true });
  console.log(`screenshots: ${artifacts}`);
  origin = await startOrigin();
  daemon = await Daemon.start({
    binary: daemonPath, sourceDir, dir: conf, rights: 'interface,proxy', user: USER,
    password: PASSWORD,
  });
  assert.ok(daemon.ready, `the daemon did not come to listen:\n${daemon.read('stdout')}`);
  browser = await puppeteer.launch({
    executablePath: process.env.QV_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: path.join(top, 'chromium'),
    args: [
      `--proxy-server=127.0.0.1:${daemon.port}`,
      // Without it chromium goes straight to loopback origins, past the proxy.
      '--proxy-bypass-list=<-loopback>',
      // The interface is plain http: an attempt at https first would only add a failed
      // CONNECT through the proxy to every navigation.
      // Nor may the browser's own services (autofill, the password leak check, sign-in,
      // updates) send requests of their own through the proxy under test, or anywhere.
      '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,' +
        'AutofillServerCommunication,PasswordLeakDetection,OptimizationHints,MediaRouter',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-client-side-phishing-detection',
      '--no-pings',
      '--no-sandbox',
      '--disable-dev-shm-usage',
      '--no-first-run',
    ],
  });
  page = await browser.newPage();
  page.setDefaultTimeout(TIMEOUT_MS);
  page.setDefaultNavigationTimeout(TIMEOUT_MS);
  await page.setViewport({ width: 1280, height: 900 });
  page.on('pageerror', (error) => pageErrors.push(`${page.url()}: ${error.message}`));
});

after(async () => {
  if (browser) await browser.close();
  if (origin) await new Promise((resolve) => origin.server.close(resolve));
  if (daemon) {
    const problems = await daemon.stop();
    assert.deepEqual(problems, [], problems.join('\n'));
    // Neither the password nor a cookie may reach a log.
    const logs = ['native.log', 'access.log', 'extended.log'].map((f) => daemon.read(f)).join('');
    assert.ok(!logs.includes(PASSWORD), 'the interface password is in a log');
    assert.ok(!logs.includes('wrong-Pw-7'), 'a mistyped password is in a log');
  }
  if (top) fs.rmSync(top, { recursive: true, force: true });
});

// --- what the page shows -------------------------------------------------------------------

function loginFormShown() {
  return page.evaluate(() => document.body.innerText.includes('Web interface login') &&
    document.querySelector('input[name="username"]') !== null &&
    document.querySelector('input[name="password"]') !== null);
}

// The page's text below the menu: what the page itself wrote.
function contentText() {
  return page.evaluate(() => {
    const body = document.body.cloneNode(true);
    body.querySelectorAll('table.menu').forEach((menu) => menu.remove());
    return body.innerText;
  });
}

async function menuLinks() {
  return page.$$eval('table.menu a', (links) => links.map((a) => new URL(a.href).pathname));
}

async function screenshot(name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

// Runs `action` (a click that submits or follows a link) and waits for the page it leads to.
async function navigating(action) {
  const [response] = await Promise.all([page.waitForNavigation(), action()]);
  return response;
}

async function submit(formSelector = 'form') {
  return navigating(() => page.click(`${formSelector} input[type="submit"]`));
}

async function setField(selector, value) {
  await page.$eval(selector, (input, v) => { input.value = v; }, value);
}

async function loginCookie() {
  const cookies = await page.cookies(BASE);
  return cookies.find((c) => c.name === 'login');
}

async function logIn(password = PASSWORD) {
  await page.goto(`${BASE}/`);
  assert.ok(await loginFormShown(), 'no login form on the interface\'s first page');
  await setField('input[name="username"]', USER);
  await setField('input[name="password"]', password);
  return submit();
}

function testUrl(name) {
  return `http://127.0.0.1:${origin.port}/${name}`;
}

// --- the tests -------------------------------------------------------------------------------

test('a wrong password shows the login form again and sets no cookie', async () => {
  await page.goto(`${BASE}/`);
  await screenshot('login');
  const response = await logIn('wrong-Pw-7');
  assert.equal(response.status(), 200);
  assert.ok(await loginFormShown(), await contentText());
  assert.equal(await loginCookie(), undefined);
  assert.deepEqual(await menuLinks(), []);
});

test('logging in through the form gives an HttpOnly cookie and the menu', async () => {
  const response = await logIn();
  assert.equal(response.status(), 200);
  assert.ok(!(await loginFormShown()), await contentText());
  const cookie = await loginCookie();
  assert.ok(cookie, 'no login cookie after a good login');
  assert.ok(cookie.httpOnly, 'the login cookie is readable by scripts');
  assert.equal(cookie.sameSite, 'Strict');
  menuPaths = await menuLinks();
  assert.ok(menuPaths.length > 0, 'no menu after the login');
});

test('every menu page answers 200 with its heading and keeps the session', async () => {
  const missing = Object.keys(MENU_PAGES).filter((p) => !menuPaths.includes(p));
  assert.deepEqual(missing, [], `pages missing from the menu ${JSON.stringify(menuPaths)}`);
  const headings = { ...MENU_PAGES, ...OPTIONAL_PAGES };
  for (const name of menuPaths) {
    // Followed from the page before, as an administrator clicks through: each page carries the
    // menu again.
    const response = await navigating(() => page.click(`table.menu a[href="${name.slice(1)}"]`));
    assert.equal(new URL(page.url()).pathname, name);
    assert.equal(response.status(), 200, name);
    assert.ok(!(await loginFormShown()), `${name} shows the login form again`);
    assert.deepEqual(await menuLinks(), menuPaths, `${name} has another menu`);
    const heading = headings[name];
    const text = await contentText();
    if (heading) {
      assert.ok(text.includes(heading), `${name} does not show "${heading}":\n${text}`);
    } else if (heading === undefined) {
      assert.fail(`${name} is in the menu but this test does not know what it shows`);
    }
    if (SCREENSHOTS.has(name)) await screenshot(name.slice(1));
  }
  assert.deepEqual(pageErrors, [], 'script errors on the pages');
});

test('a test URL goes through the proxy to the origin', async () => {
  const response = await page.goto(testUrl('through'));
  assert.equal(response.status(), 200);
  assert.equal(await page.evaluate(() => document.body.innerText.trim()),
    'origin page for /through');
  // Through the proxy, not past it: the daemon logged the request.
  assert.ok(await eventually(() => daemon.read('access.log').includes(testUrl('through')), 10),
    `not in the access log:\n${daemon.read('access.log')}`);
});

test('/save writes a plain name and /load reads it back', async () => {
  await page.goto(`${BASE}/save`);
  await setField('input[name="filename"]', 'browser-saved.xml');
  await submit();
  assert.ok((await contentText()).includes('File saved'), await contentText());
  const saved = daemon.file('browser-saved.xml');
  assert.ok(fs.existsSync(saved), 'no file where the page said it saved');
  assert.ok(fs.readFileSync(saved, 'utf8').includes(`<interface_user>${USER}</interface_user>`));

  await page.goto(`${BASE}/load`);
  await setField('input[name="filename"]', 'browser-saved.xml');
  await submit();
  assert.ok((await contentText()).includes('File loaded'), await contentText());
  // The loaded rules are running: the session and the proxied URL still work.
  await page.goto(`${BASE}/connections`);
  assert.ok(!(await loginFormShown()), 'the loaded configuration lost the login');
});

test('a name outside the configuration folder is refused and nothing is written', async () => {
  const conf = path.dirname(daemon.file('x'));
  const before = fs.readdirSync(conf).sort();
  for (const name of ['../x', `${top}/x`, 'sub/x']) {
    await page.goto(`${BASE}/save`);
    await setField('input[name="filename"]', name);
    await submit();
    const text = await contentText();
    assert.ok(text.includes(`Refused: "${name}"`), `${name}: ${text}`);
    assert.ok(text.includes('nothing was changed'), text);
  }
  assert.ok(!fs.existsSync(path.join(top, 'x')), 'a refused name wrote the file anyway');
  // The logs grow; no other file may appear.
  assert.deepEqual(fs.readdirSync(conf).sort(), before);
});

// The section editor: its steps run once the page /config is in the menu.
function editorMissing(t) {
  if (menuPaths.includes('/config')) return false;
  t.skip('the section editor (/config) is not in the menu yet');
  return true;
}

// Opens the edit dialog of the one access rule the daemon runs with.
async function openAccessRuleDialog() {
  // As an administrator gets there: the section is chosen in the page's own form, which carries
  // the session's form token (a typed-in query without it reaches the page with no parameters).
  await page.goto(`${BASE}/config`);
  await page.select('select[name="section"]', 'access');
  await submit('form:has(select[name="section"])');
  const edit = await page.$$eval('a', (links) => links
    .filter((a) => a.textContent.trim() === 'Edit' && a.href.includes('subsection=allow'))
    .map((a) => a.getAttribute('href')));
  assert.equal(edit.length, 1, 'not one Edit link for the access rule');
  await navigating(() => page.click(`a[href="${edit[0]}"]`));
  await page.waitForSelector('form input[name="action"][value="edit"]');
}

// The checkbox that gives the rule the proxy right, whatever the field's position.
async function proxyRightBox() {
  const names = await page.$$eval('input[type="checkbox"]', (boxes) => boxes.map((b) => b.name));
  const name = names.find((n) => /^F\d+_proxy$/.test(n));
  assert.ok(name, `no proxy right among the checkboxes ${JSON.stringify(names)}`);
  return `input[name="${name}"]`;
}

async function setProxyRight(on) {
  await openAccessRuleDialog();
  const box = await proxyRightBox();
  if ((await page.$eval(box, (b) => b.checked)) !== on) await page.click(box);
  await submit('form:has(input[name="action"][value="edit"])');
  assert.ok(!(await contentText()).includes('must be'), await contentText());
}

async function testUrlReachesOrigin(name) {
  const response = await page.goto(testUrl(name));
  const text = await page.evaluate(() => document.body.innerText);
  return response.status() === 200 && text.includes(`origin page for /${name}`);
}

test('an access rule edited in the section editor refuses the test URL at once', async (t) => {
  if (editorMissing(t)) return;
  assert.ok(await testUrlReachesOrigin('before-edit'));
  await setProxyRight(false);
  await screenshot('config');
  assert.ok(!(await testUrlReachesOrigin('after-edit')), 'the rule without the proxy right ' +
    'still lets the test URL through');
  // The interface right stays, so the editor is still there to give the right back.
  await setProxyRight(true);
  assert.ok(await testUrlReachesOrigin('restored'));
});

test('a wrong value in the section editor is reported and changes nothing', async (t) => {
  if (editorMissing(t)) return;
  await openAccessRuleDialog();
  const addresses = 'form input[type="text"][value="127.0.0.1"]';
  await setField(addresses, 'not-an-address');
  await submit('form:has(input[name="action"][value="edit"])');
  const text = await contentText();
  assert.ok(text.includes('must be'), `no message for the wrong value:\n${text}`);
  await openAccessRuleDialog();
  assert.ok(await page.$(addresses), 'the rule\'s addresses changed after a refused edit');
  assert.ok(await testUrlReachesOrigin('after-wrong-value'));
});

test('/logout ends the session', async () => {
  await page.goto(`${BASE}/logout`);
  assert.ok((await contentText()).includes('You are logged out'), await contentText());
  assert.ok(await loginFormShown());
  assert.equal(await loginCookie(), undefined, 'the browser kept the cookie after /logout');
  await page.goto(`${BASE}/connections`);
  assert.ok(await loginFormShown(), '/connections without the session');
});

test('a login cookie past its expiry brings back the login form', async () => {
  await logIn();
  const cookie = await loginCookie();
  assert.ok(cookie);
  await page.goto(`${BASE}/connections`);
  assert.ok(!(await loginFormShown()));
  const client = await page.createCDPSession();
  await client.send('Network.setCookie', {
    name: cookie.name, value: cookie.value, domain: cookie.domain, path: cookie.path,
    httpOnly: true, sameSite: 'Strict', expires: Math.floor(Date.now() / 1000) - 60,
  });
  await client.detach();
  assert.equal(await loginCookie(), undefined, 'the expired cookie is still sent');
  await page.goto(`${BASE}/connections`);
  assert.ok(await loginFormShown(), 'the interface answered without a login');
});
