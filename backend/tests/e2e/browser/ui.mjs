// Drives Debian's chromium through the logger's web UI, for the *Browser gtest suite.
// Usage: node ui.mjs <scenario> <config.json>. The config names the web UI's folder (whose
// node_modules holds playwright-core), the artefact folder for screenshots, and what the
// scenario needs. Every check that fails throws with a sentence saying what was expected;
// the figures measured on the way are printed as one JSON line prefixed "RESULT ".
import { createRequire } from 'node:module';
import { existsSync, mkdirSync, readFileSync, statSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [scenario, configPath] = process.argv.slice(2);
const config = JSON.parse(readFileSync(configPath, 'utf8'));
const { chromium } = createRequire(join(config.webDir, 'package.json'))('playwright-core');
mkdirSync(config.artefacts, { recursive: true });

const local = 'http://127.0.0.1:9157';
const remote = 'http://127.0.0.2:9157';
const desktop = { width: 1280, height: 800 };
const phone = { width: 390, height: 844 };
const wallSize = { width: 1920, height: 1080 };
const result = {};
const consoleErrors = [];

function check(condition, text) {
  if (!condition) throw new Error(text);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-extensions',
    '--autoplay-policy=no-user-gesture-required',
  ],
});

// A browser context of its own (its own cookies), whose pages report every console error.
async function openContext(viewport = desktop, options = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true, ...options });
  context.on('page', watch);
  return context;
}

function watch(page) {
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(`${page.url()}: ${m.text()}`));
  page.on('pageerror', (e) => consoleErrors.push(`${page.url()}: ${e.message}`));
}

async function shot(page, name) {
  await page.screenshot({ path: join(config.artefacts, `${name}.png`), fullPage: true });
}

const card = (page, id) => page.locator(`[data-channel="${id}"]`);

// axe-core's checks in the page as it stands: no serious or critical violation (contrast,
// names, labels, roles). What it found of lesser impact is kept in the figures.
const axeSource = readFileSync(join(config.webDir, 'node_modules/axe-core/axe.min.js'), 'utf8');
result.axe = {};
async function accessible(page, screen) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () =>
    (await window.axe.run(document, { resultTypes: ['violations'] })).violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.slice(0, 3).map((n) => `${n.target.join(' ')}${n.failureSummary ? ` (${n.failureSummary.split('\n').slice(1).join(' ').trim()})` : ''}`),
    })));
  const serious = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  check(serious.length === 0, `axe-core should find no serious violation on the ${screen} screen, found:\n${serious.map((v) => `${v.impact} ${v.id}: ${v.nodes.join(' | ')}`).join('\n')}`);
  result.axe[screen] = violations.map((v) => `${v.impact} ${v.id}`);
}

// Loads the dashboard in a new tab and then reloads it a few times, measuring each time in
// the page's own clock when the first channel card appeared (from the start of navigation).
async function timedDashboardLoad(page, origin) {
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (document.querySelector('[data-channel]')) {
        window.__dashboardShownAt = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  const shownAt = async () => {
    await page.waitForSelector('[data-channel]');
    return page.evaluate(() => window.__dashboardShownAt);
  };
  await page.goto(`${origin}/`);
  result.firstLoadMs = await shownAt();
  result.firstLoadSteps = await page.evaluate(() =>
    performance.getEntriesByType('resource').map((r) => `${new URL(r.name).pathname} ${Math.round(r.startTime)}-${Math.round(r.responseEnd)}`));
  // What the first load of a page without a video costs: its page and its scripts and style
  // sheets as they came over the wire (compressed); the stream and video players stay away.
  const scripts = await page.evaluate(() => [
    ...performance.getEntriesByType('navigation').map((n) => ({ path: '/', bytes: n.encodedBodySize })),
    ...performance.getEntriesByType('resource')
      .filter((r) => /\.(js|css)$/.test(new URL(r.name).pathname))
      .map((r) => ({ path: new URL(r.name).pathname, bytes: r.encodedBodySize })),
  ]);
  result.firstLoadBytes = scripts.reduce((sum, r) => sum + r.bytes, 0);
  check(!scripts.some((r) => /hls|mpegts|VideoPlayer/.test(r.path)), `the first load should not fetch a stream or video player: ${scripts.map((r) => r.path).join(', ')}`);
  check(result.firstLoadBytes < 60 * 1024, `the first load should stay under 60 KB compressed, is ${result.firstLoadBytes} bytes: ${scripts.map((r) => `${r.path} ${r.bytes}`).join(', ')}`);
  const reloads = [];
  for (let i = 0; i < 5; i++) {
    await page.reload();
    reloads.push(await shownAt());
  }
  reloads.sort((a, b) => a - b);
  result.reloadMedianMs = reloads[2];
}

// The meters of a channel: with `moving`, their values must change over time; otherwise
// they must only be there, resting or not, whether level events arrive or not.
async function expectMeters(page, id, moving) {
  const meters = card(page, id).getByTestId('meters');
  await meters.getByTestId('peak-L').waitFor();
  if (!moving) return;
  const seen = new Set();
  const deadline = Date.now() + 8000;
  while (Date.now() < deadline && seen.size < 3) {
    if ((await meters.getAttribute('data-live')) === 'yes')
      seen.add(`${await card(page, id).getByTestId('peak-L').getAttribute('data-value')}|${await card(page, id).getByTestId('lufs').textContent()}`);
    await page.waitForTimeout(250);
  }
  check(seen.size >= 3, `the meters of ${id} should change over time, saw ${[...seen].join(', ') || 'no level data'}`);
}

async function startAndStop(page, id) {
  const channel = card(page, id);
  // By keyboard: the switch is reachable and works with Enter.
  await channel.getByTestId('toggle').focus();
  await page.keyboard.press('Enter');
  await channel.getByTestId('state').filter({ hasText: 'Recording' }).waitFor({ timeout: 10000 });
  check(await channel.evaluate((e) => e.classList.contains('is-recording')), `the card of ${id} should be marked as recording`);
  // The state can arrive by the event stream before the start's own answer frees the switch.
  await channel.getByTestId('toggle').filter({ hasText: /^Stop recording$/ }).waitFor({ timeout: 10000 })
    .catch(() => check(false, 'the switch should offer to stop'));
  await channel.getByTestId('recording-since').waitFor();
  check(/^\d\d:\d\d:\d\d$/.test(await channel.getByTestId('recording-since').textContent()), 'the card should say since when it records');
  await shot(page, `dashboard-recording-${id}`);
  if (config.recordSeconds) await page.waitForTimeout(config.recordSeconds * 1000);
  // A stop asks first, naming the channel; "Keep recording" leaves it recording.
  const name = (await channel.getByTestId('name').evaluate((e) => e.firstChild.textContent)).trim();
  const confirm = channel.getByTestId('confirm-stop');
  await channel.getByTestId('toggle').click();
  await confirm.waitFor();
  check((await confirm.textContent()).startsWith(`Stop recording ${name}?`), `the stop should ask first, naming ${name}: "${await confirm.textContent()}"`);
  await confirm.getByRole('button', { name: 'Keep recording' }).click();
  await confirm.waitFor({ state: 'detached' });
  check((await channel.getByTestId('state').textContent()).includes('Recording'), 'keeping the recording should leave it recording');
  await channel.getByTestId('toggle').click();
  await confirm.getByRole('button', { name: `Stop ${name}` }).evaluate((b) => new Promise((done) => {
    const focused = () => (document.activeElement === b ? done() : requestAnimationFrame(focused));
    focused();
  }));
  await page.keyboard.press('Enter'); // the confirmation has the focus
  await channel.getByTestId('state').filter({ hasText: 'Standby' }).waitFor({ timeout: 10000 });
  await channel.getByTestId('toggle').filter({ hasText: /^Start recording$/ }).waitFor({ timeout: 10000 })
    .catch(() => check(false, 'the switch should offer to start again'));
}

async function openManual(page) {
  const [manual] = await Promise.all([page.waitForEvent('popup'), page.getByRole('link', { name: 'Manual' }).click()]);
  await manual.waitForLoadState();
  check((await manual.locator('h1').textContent()).includes('user manual'), 'the English manual should open');
  await shot(manual, 'manual-en');
  await manual.getByRole('link', { name: 'Deutsch' }).click();
  await manual.waitForLoadState();
  check((await manual.locator('html').getAttribute('lang')) === 'de', 'the language links should lead to the German manual');
  await shot(manual, 'manual-de');
  // Each feature of the screens has its section in every language, with words in it.
  const features = ['live-listening', 'stream-preview', 'alarm-banner', 'offline', 'no-input', 'lost-audio', 'full-disk', 'wall-display', 'clip-export', 'span-export', 'video-playback', 'updates'];
  for (const lang of ['en', 'de', 'es', 'fr', 'it', 'nl', 'pt']) {
    await manual.goto(`${new URL(manual.url()).origin}/manual/user_manual_${lang}.html`);
    const sections = await manual.evaluate((ids) => ids.map((id) => {
      const s = document.getElementById(id);
      return { id, heading: s?.querySelector('h2')?.textContent ?? '', words: (s?.textContent ?? '').split(/\s+/).length };
    }), features);
    for (const { id, heading, words } of sections)
      check(heading && words > 40, `the ${lang} manual should have a section on ${id} (heading "${heading}", ${words} words)`);
    check((await manual.locator('html').getAttribute('lang')) === lang, `the ${lang} manual should say its language`);
  }
  await manual.close();
}

// While the program was away the browser logged its failed attempts to reach it; nothing
// else may have been logged since `before`.
function onlyFailedConnectionsSince(before, when) {
  const away = consoleErrors.splice(before);
  const unexpected = away.filter((e) => !/ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|ERR_SOCKET_NOT_CONNECTED|ERR_EMPTY_RESPONSE|status of 401/.test(e));
  check(unexpected.length === 0, `only failed connections should be logged ${when}, logged:\n${unexpected.join('\n')}`);
}

// The program restarts (the test restarts it when asked through a file): the machine's own
// page reconnects its live stream by itself, and the remote page, whose session the program
// kept in its data folder, stays signed in on the screen it was on and works as before.
async function survivesRestart(localPage, remotePage) {
  // The remote page waits on another screen than the first, to see it come back there.
  await remotePage.goto(`${remote}/#/archive`);
  await remotePage.getByTestId('archive-channel').waitFor();
  await localPage.goto(`${local}/`);
  const badge = localPage.getByTestId('connection');
  const remoteBadge = remotePage.getByTestId('connection');
  await badge.filter({ hasText: 'Live' }).waitFor();
  await remoteBadge.filter({ hasText: 'Live' }).waitFor();
  const before = consoleErrors.length;
  const away = Promise.all([badge, remoteBadge].map((b) => b.filter({ hasText: /Connecting|Offline/ }).waitFor({ timeout: 20000 })))
    .then(() => true, () => false);
  await askTheTest(localPage, 'restart');
  const back = Date.now();
  check(await away, 'both pages should notice the logger went away');
  await badge.filter({ hasText: 'Live' }).waitFor({ timeout: 20000 });
  result.reconnectMs = Date.now() - back;
  await card(localPage, config.channel).getByTestId('toggle').waitFor();
  await remoteBadge.filter({ hasText: 'Live' }).waitFor({ timeout: 20000 })
    .catch(() => check(false, 'the remote page should come back live by itself'));
  check(await remotePage.getByRole('button', { name: 'Log in' }).count() === 0, 'the remote page should stay signed in across the restart');
  check(new URL(remotePage.url()).hash === '#/archive', `the page should still be on #/archive, is on ${remotePage.url()}`);
  await remotePage.getByTestId('archive-channel').waitFor();
  onlyFailedConnectionsSince(before, 'during the restart');
  await shot(remotePage, 'remote-after-restart');
  await remotePage.goto(`${remote}/`);
  await card(remotePage, config.channel).waitFor();
  check(await remotePage.getByRole('button', { name: 'Log in' }).count() === 0, 'a reload after the restart should need no login');
}

// The archive: channel and day, the segment in the list and on the timeline, playback with a
// moving playhead over a drawn waveform, seeking by a click, and the download.
async function segmentRow(page, id, segmentTime) {
  await page.goto(`${remote}/#/archive`);
  await page.getByTestId('archive-channel').locator(`option[value="${id}"]`).waitFor({ state: 'attached' });
  await page.getByTestId('archive-channel').selectOption(id);
  const row = page.locator(`tr[data-segment="${segmentTime}"]`);
  await row.waitFor({ timeout: 10000 });
  return row;
}

async function playFromArchive(page, id, segmentTime) {
  const row = await segmentRow(page, id, segmentTime);
  const day = await page.getByTestId('archive-day').locator('option:checked').textContent();
  check(/\(\d+ segments?\)/.test(day), `the day picker should show the day's count, showed "${day}"`);
  check((await page.getByTestId('timeline').locator('.timeline-segment').count()) >= 1, 'the timeline should show the segment');
  await row.getByRole('button', { name: /^Play/ }).click();
  const player = page.getByTestId('player');
  await player.waitFor();
  await page.waitForFunction(() => {
    const a = document.querySelector('[data-testid=player] audio');
    return a && !a.paused && a.currentTime > 0.3;
  }, null, { timeout: 15000 });
  // Watched in the page: on a busy machine the round trips between two looks can outlast a
  // short segment's playback, or its media pipeline can stall for a while. A segment that
  // ended already plays again from its start.
  const watched = await page.evaluate(() => new Promise((done) => {
    const a = document.querySelector('[data-testid=player] audio');
    const position = () => Number(document.querySelector('[data-testid=playhead]').dataset.position);
    if (a.ended) {
      a.currentTime = 0;
      a.play().catch(() => undefined);
    }
    const from = a.currentTime;
    const since = performance.now();
    const look = () => {
      const at = position();
      // Moved, and showing where the player is.
      if (at > from + 0.05 && Math.abs(at - a.currentTime) < 0.5) return done({ moved: true });
      if (performance.now() - since > 10000) return done({ moved: false, from, at, player: a.currentTime, paused: a.paused, readyState: a.readyState });
      requestAnimationFrame(look);
    };
    look();
  }));
  check(watched.moved, `the playhead should follow the player while it plays: ${JSON.stringify(watched)}`);
  const canvas = page.getByTestId('waveform').locator('canvas');
  await page.waitForFunction(() => document.querySelector('[data-testid=waveform] canvas')?.dataset.drawn === 'yes');
  const inked = await canvas.evaluate((c) => {
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < data.length; i += 4) n += data[i] > 0 ? 1 : 0;
    return n / (c.width * c.height);
  });
  check(inked > 0.05, `the waveform should be drawn (${(inked * 100).toFixed(1)} % of the canvas inked)`);
  result.waveformInked = inked;
  await shot(page, 'archive-playing');
  const box = await page.getByTestId('waveform').boundingBox();
  await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
  const after = await page.evaluate(() => {
    const a = document.querySelector('[data-testid=player] audio');
    return a.currentTime / a.duration;
  });
  check(after > 0.6 && after < 0.9, `a click at three quarters of the waveform should seek there (went to ${after.toFixed(2)})`);
  await wallClockOfPlayer(page, segmentTime, box);
  await downloadSelection(page, result);
  const href = await row.getByRole('link', { name: 'Download' }).getAttribute('href');
  const download = await page.request.get(`${remote}${href}`);
  check(download.status() === 200, `the download should answer 200, answered ${download.status()}`);
  result.downloadBytes = (await download.body()).length;
  await page.setViewportSize(phone);
  await shot(page, 'archive-phone');
  await page.setViewportSize(desktop);
}

// The player's clock is the segment's start (from its name) plus the position, paused so
// that the two are read at one instant; the pointer's time is the start plus the time under it.
async function wallClockOfPlayer(page, segmentTime, box) {
  const [h, m, sec] = segmentTime.split('-').map(Number);
  const start = h * 3600 + m * 60 + sec;
  const clock = (seconds) => [Math.floor(seconds / 3600) % 24, Math.floor(seconds / 60) % 60, Math.floor(seconds) % 60].map((n) => String(n).padStart(2, '0')).join(':');
  const { position, duration } = await page.evaluate(() => {
    const a = document.querySelector('[data-testid=player] audio');
    a.pause();
    return { position: a.currentTime, duration: a.duration };
  });
  await page.getByTestId('wall-clock').filter({ hasText: clock(start + position) }).waitFor({ timeout: 3000 }).catch(async () => {
    throw new Error(`the player's clock should say ${clock(start + position)} (start plus ${position.toFixed(2)} s), says "${await page.getByTestId('wall-clock').textContent()}"`);
  });
  await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
  const under = await page.getByTestId('cursor-time').textContent();
  const expected = [clock(start + duration * 0.25 - 0.5), clock(start + duration * 0.25), clock(start + duration * 0.25 + 0.5)];
  check(expected.includes(under), `the time under the pointer should be about ${expected[1]}, is ${under}`);
  await page.evaluate(() => document.querySelector('[data-testid=player] audio').play());
}

// Drags across the second quarter of the waveform and downloads that stretch as a clip.
async function dragSelection(page, from, to) {
  const box = await page.getByTestId('waveform').boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width * from, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * to, y, { steps: 8 });
  await page.mouse.up();
}

async function downloadSelection(page, figures) {
  await dragSelection(page, 0.25, 0.5);
  const times = await page.getByTestId('selection-times').textContent();
  // The segment is as long as the recording ran, which a busy machine stretches: the drag's
  // times are judged against the length the player knows.
  const duration = await page.evaluate(() => document.querySelector('[data-testid=player] audio').duration);
  const shown = /^Selection (\d+):(\d\d\.\d) \u2013 (\d+):(\d\d\.\d) \((\d+):(\d\d\.\d)\)$/.exec(times);
  const secs = (m, s) => Number(m) * 60 + Number(s);
  const near = (value, want) => Math.abs(value - want) <= Math.max(0.3, duration * 0.05);
  check(shown && near(secs(shown[1], shown[2]), duration * 0.25) && near(secs(shown[3], shown[4]), duration * 0.5)
          && near(secs(shown[5], shown[6]), duration * 0.25),
        `the selection should show its times (a quarter to a half of ${duration.toFixed(1)} s), showed "${times}"`);
  check(await page.getByTestId('selection').isVisible(), 'the selection should be drawn over the waveform');
  await shot(page, 'archive-selection');
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 15000 }),
    page.getByTestId('download-selection').click(),
  ]);
  figures.clipName = download.suggestedFilename();
  figures.clipBytes = statSync(await download.path()).size;
  check((await page.getByTestId('export-error').count()) === 0, 'a good selection should show no error');
}

// A selection of a segment that has gone from the archive since it was opened: the reason
// is shown, and nothing is downloaded.
async function refusedSelection(page, segmentPath) {
  await page.locator(`tr[data-segment="${config.segmentTime}"]`).getByRole('button', { name: /^Play/ }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid=waveform] canvas')?.dataset.drawn === 'yes');
  await dragSelection(page, 0.1, 0.3);
  unlinkSync(segmentPath);
  const errorsBefore = consoleErrors.length;
  let downloads = 0;
  page.on('download', () => downloads++);
  await page.getByTestId('download-selection').click();
  const error = page.getByTestId('export-error');
  await error.waitFor({ timeout: 10000 });
  const text = await error.textContent();
  check(text === 'The selection cannot be downloaded: Segment not found', `the refusal should be shown, showed "${text}"`);
  await shot(page, 'archive-selection-refused');
  check(downloads === 0, 'a refused selection should download nothing');
  // The refusal's own answer is the one console error the browser logs here.
  const logged = consoleErrors.splice(errorsBefore);
  check(logged.every((e) => e.includes('status of 404')), `only the refused request should log an error: ${logged}`);
}

async function access() {
  const outsider = await openContext();
  const page = await outsider.newPage();
  await page.goto(`${remote}/`);
  await page.getByTestId('needs-password').waitFor();
  await shot(page, 'login-no-password');

  const machine = await openContext();
  const admin = await machine.newPage();
  await admin.goto(`${local}/#/access`);
  await admin.getByLabel('Password', { exact: true }).fill(config.password);
  await admin.getByLabel('Repeat it').fill(config.password);
  await admin.getByRole('button', { name: 'Set password' }).click();
  await admin.getByText('Password set.').waitFor();
  // The note and the access state come from two answers: the state may follow the note.
  const remoteAccess = admin.getByTestId('remote-access');
  await remoteAccess.filter({ hasText: /^A password is set/ }).waitFor({ timeout: 10000 }).catch(async () =>
    check(false, `the access screen should say a password is set, says "${await remoteAccess.textContent()}"`));
  await shot(admin, 'access');

  await page.reload();
  await page.getByLabel('Password').fill(config.password);
  await shot(page, 'login');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForSelector('[data-channel]');
  await remotePasswordForm(page);
  // Done with; the pages below share its session.
  await page.close();

  const fresh = await outsider.newPage();
  await timedDashboardLoad(fresh, remote);
  check(await fresh.evaluate(() => crossOriginIsolated), 'the page should be cross-origin isolated');
  result.crossOriginIsolated = true;
  await fresh.getByTestId('connection').filter({ hasText: 'Live' }).waitFor();

  for (const id of config.failingChannels ?? []) {
    const error = card(fresh, id).getByTestId('channel-error');
    await error.waitFor();
    check((await error.textContent()).trim() !== '', `the card of ${id} should show why it failed`);
    check((await card(fresh, id).getByTestId('state').textContent()) === 'Error', `the card of ${id} should be marked as failed`);
  }
  await expectMeters(fresh, config.channel, false);
  await skipLink(fresh);
  await shot(fresh, 'dashboard');
  await fresh.setViewportSize(phone);
  await shot(fresh, 'dashboard-phone');
  await fresh.setViewportSize(desktop);

  await startAndStop(fresh, config.channel);
  await survivesRestart(admin, fresh);
  await openManual(fresh);

  // The recording embed mode shows the dashboard alone.
  await fresh.goto(`${remote}/api?mode=recording`);
  await card(fresh, config.channel).waitFor();
  check((await fresh.locator('header.top').count()) === 0, 'the recording embed mode should show no page frame');
  await shot(fresh, 'dashboard-embedded');
  await fresh.goto(`${remote}/`);

  await fresh.getByRole('button', { name: 'Log out' }).click();
  await fresh.getByRole('button', { name: 'Log in' }).waitFor();
  await shot(fresh, 'logged-out');
  await lockedOut(fresh);
}

// The first Tab stop of a screen is the link past the header; Enter puts the focus on the
// screen itself. A closed stream preview has no player, so nothing invisible takes a stop.
async function skipLink(page) {
  await page.locator('body').focus();
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('Tab');
  check((await page.evaluate(() => document.activeElement?.textContent)) === 'Skip to the screen', `the first Tab stop should be the skip link, is "${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}"`);
  await page.keyboard.press('Enter');
  check((await page.evaluate(() => document.activeElement?.id)) === 'main', 'the skip link should put the focus on the screen');
  check((await page.locator('[data-testid=preview] audio, [data-testid=preview] video').count()) === 0, 'a closed preview should have no player on the page');
}

// Wrong passwords in quick succession until the logger refuses to check one: the login says
// how many seconds to wait, counts down, and then says to try again.
async function lockedOut(page) {
  const before = consoleErrors.length;
  const error = page.getByTestId('login-error');
  let text = '';
  for (let i = 0; i < 12 && !text.startsWith('Too many'); i++) {
    await page.getByLabel('Password').fill('not the password');
    // One more attempt of this client just before the form's: however long a busy machine
    // takes to check a password, the form's attempt then comes too soon after it.
    await page.evaluate(() => {
      window.extraLogins = [...(window.extraLogins ?? []), fetch('/api/login', { method: 'POST', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: 'not the password either' }) }).catch(() => undefined)];
    });
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByRole('button', { name: 'Log in' }).filter({ hasNotText: 'Logging in' }).waitFor();
    text = (await error.textContent()) ?? '';
  }
  check(/^Too many login attempts\. Try again in \d+ seconds?\.$/.test(text), `a refused login should say how long to wait, says "${text}"`);
  await shot(page, 'login-locked-out');
  await error.filter({ hasText: 'Try again now.' }).waitFor({ timeout: 20000 }).catch(async () => {
    throw new Error(`the wait should count down to "Try again now.", says "${await error.textContent()}"`);
  });
  // Their refusals are logged when they come, which on a busy machine may be after the form's.
  await page.evaluate(() => Promise.all(window.extraLogins ?? []));
  const logged = consoleErrors.splice(before);
  check(logged.every((e) => /status of (401|429)/.test(e)), `only the refused logins should log errors: ${logged}`);
}

// From another machine the password form asks for the current password, refuses a wrong
// one in the server's words, and offers no clearing.
async function remotePasswordForm(page) {
  await page.goto(`${remote}/#/access`);
  check((await page.getByRole('button', { name: 'Clear the password' }).count()) === 0, 'a remote session should not be offered to clear the password');
  await page.getByLabel('Current password').fill('not the password');
  await page.getByLabel('New password').fill('a new password');
  await page.getByLabel('Repeat it').fill('a new password');
  const errorsBefore = consoleErrors.length;
  await page.getByRole('button', { name: 'Change password' }).click();
  await page.getByText('The current password is wrong').waitFor();
  await shot(page, 'access-remote');
  const logged = consoleErrors.splice(errorsBefore);
  check(logged.every((e) => e.includes('status of 403')), `only the refused change should log an error: ${logged}`);
  await page.goto(`${remote}/`);
}

// A remote session: the login page of a new tab, the password, the dashboard.
async function logIn(context) {
  const page = await context.newPage();
  await page.goto(`${remote}/`);
  await page.getByLabel('Password').fill(config.password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForSelector(`[data-channel="${config.channel}"]`);
  return page;
}

// With the password set and a remote session: the dashboard with moving meters, a recording
// started and stopped, and the new segment played back from the archive.
async function recordAndPlay() {
  const context = await openContext();
  const page = await logIn(context);
  await timedDashboardLoad(await context.newPage(), remote);
  await expectMeters(page, config.channel, true);
  await shot(page, 'dashboard-levels');
  await listenLive(page, config.channel);
  await startAndStop(page, config.channel);
  const segment = await waitForNewSegment(page);
  await playFromArchive(page, config.channel, segment);
}

// The listen button plays the channel live (the element's clock runs on with the stream) and
// stops it again; the monitor switch selects the channel on the server and lets it go.
async function listenLive(page, channel) {
  const c = card(page, channel);
  await c.getByTestId('listen').click();
  // Until the first sound the card says it connects (the first sound takes seconds).
  const connecting = (await c.getByTestId('listen-connecting').count()) === 1;
  const playingAlready = await c.getByTestId('listen-audio').evaluate((a) => !a.paused && a.currentTime > 0);
  check(connecting || playingAlready, 'right after Listen the card should say it connects');
  await page.waitForFunction(
    (id) => {
      const a = document.querySelector(`[data-channel="${id}"] [data-testid="listen-audio"]`);
      return a && !a.paused && a.currentTime > 1.5;
    },
    channel,
    { timeout: 10000 },
  );
  check((await c.getByTestId('listen').getAttribute('aria-pressed')) === 'true', 'the listen button should show it is on');
  check((await c.getByTestId('listen-connecting').count()) === 0, 'once it plays, the card should no longer say it connects');
  await c.getByTestId('listen').click();
  await page.waitForFunction(
    (id) => !document.querySelector(`[data-channel="${id}"] [data-testid="listen-audio"]`).getAttribute('src'),
    channel,
  );
  const monitored = async () => (await (await page.request.get(`${remote}/api/recording/monitor`)).json()).monitoredChannel;
  await c.getByTestId('monitor').click();
  await page.waitForFunction((id) => document.querySelector(`[data-channel="${id}"] [data-testid="monitor"]`).checked, channel);
  check((await monitored()) === channel, 'the monitor switch should select the channel on the server');
  await c.getByTestId('monitor').click();
  await page.waitForFunction((id) => !document.querySelector(`[data-channel="${id}"] [data-testid="monitor"]`).checked, channel);
  check((await monitored()) === '', 'switching the monitor off should deselect the channel');
}

async function waitForNewSegment(page) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const days = await (await page.request.get(`${remote}/api/segments/dates?channel=${config.channel}`)).json();
    if (days.length) {
      const list = await (await page.request.get(`${remote}/api/segments/list?channel=${config.channel}&date=${days[0].date}`)).json();
      if (list.length) return list[list.length - 1].time;
    }
    check(Date.now() < deadline, 'the recording should leave a segment in the archive');
    await page.waitForTimeout(250);
  }
}

async function archive() {
  const page = await logIn(await openContext());
  await playFromArchive(page, config.channel, config.segmentTime);
  // The embed mode shows the archive alone.
  await page.goto(`${remote}/api?mode=archive&channel=${config.channel}`);
  await page.locator(`tr[data-segment="${config.segmentTime}"]`).waitFor();
  check((await page.locator('header.top').count()) === 0, 'the archive embed mode should show no page frame');
  await shot(page, 'archive-embedded');
  if (config.segmentPath) await refusedSelection(page, config.segmentPath);
}

// The archive opens on the first channel that has recordings, and later on the one last
// chosen; each segment is drawn as long as its audio, a gap between two as a gap, on the ten
// minute view's grid; the list gives each segment's length.
async function timeline() {
  const page = await logIn(await openContext());
  // The settings answer after the channel state, as on a busy machine: the order is the
  // settings', not the ids' (which would put "other" before "web").
  await page.route('**/api/settings', async (route) => {
    await new Promise((done) => setTimeout(done, 1500));
    await route.continue();
  });
  await page.goto(`${remote}/#/archive`);
  const field = page.getByTestId('archive-channel');
  await page.waitForFunction((id) => document.querySelector('[data-testid=archive-channel]')?.value === id, config.channel, { timeout: 10000 }).catch(async () => {
    throw new Error(`the archive should open on ${config.channel}, the first channel with recordings; opened on "${await field.inputValue()}"`);
  });
  for (const s of config.segments) {
    const row = page.locator(`tr[data-segment="${s.time}"]`);
    await row.waitFor({ timeout: 10000 });
    const length = await row.getByTestId('segment-length').textContent();
    check(length === s.length, `the list should give ${s.time} the length ${s.length}, gives "${length}"`);
  }
  await page.getByRole('group', { name: 'Timeline zoom' }).getByRole('button', { name: '10 min' }).click();
  const window = await page.getByTestId('timeline-window').textContent();
  check(window === config.window, `the ten minute view should open on ${config.window}, shows "${window}"`);
  const track = await page.getByTestId('timeline-track').boundingBox();
  const pxPerSecond = track.width / 600;
  const boxes = [];
  for (const s of config.segments) {
    const box = await page.getByTestId('timeline').locator(`.timeline-segment[data-segment="${s.time}"]`).boundingBox();
    check(box, `the ten minute view should draw ${s.time}`);
    const drawn = box.width / pxPerSecond;
    check(Math.abs(drawn - s.seconds) < 1.5, `${s.time} should be drawn ${s.seconds} s wide, is ${drawn.toFixed(1)} s`);
    const offset = (box.x - track.x) / pxPerSecond;
    check(Math.abs(offset - s.offset) < 1.5, `${s.time} should start ${s.offset} s into the view, starts at ${offset.toFixed(1)} s`);
    boxes.push(box);
  }
  result.gapSeconds = (boxes[1].x - (boxes[0].x + boxes[0].width)) / pxPerSecond;
  check((await page.getByTestId('timeline-track').locator('.timeline-grid').count()) === 11, 'the ten minute view should have a grid line a minute');
  // Where the hour lacks audio is marked, with the stretch in words.
  const gaps = await page.getByTestId('timeline-gap').evaluateAll((marks) =>
    marks.map((m) => ({ from: Number(m.dataset.from), to: Number(m.dataset.to), label: m.getAttribute('aria-label') })));
  check(JSON.stringify(gaps.map((g) => [g.from, g.to])) === JSON.stringify(config.gaps),
    `the timeline should mark the gaps ${JSON.stringify(config.gaps)}, marks ${JSON.stringify(gaps)}`);
  check(gaps[0].label.startsWith('No audio from 10:00:45 to 10:01:00'), `a gap should say where it lies: "${gaps[0].label}"`);
  await shot(page, 'archive-timeline');

  await field.selectOption(config.otherChannel);
  await page.locator(`tr[data-segment="${config.otherTime}"]`).waitFor({ timeout: 10000 });
  await page.reload();
  await page.locator(`tr[data-segment="${config.otherTime}"]`).waitFor({ timeout: 10000 });
  const reopened = await field.inputValue();
  check(reopened === config.otherChannel, `after a reload the archive should open on ${config.otherChannel}, the one last chosen; opened on "${reopened}"`);
}

// A recorded video hour: it plays in the <video> through the byte-range playlist, seeks,
// shows its position as server time; one whose codec the browser lacks gets the note and the
// download.
async function video() {
  const page = await logIn(await openContext());
  await (await segmentRow(page, config.channel, config.segmentTime)).getByRole('button', { name: /^Play/ }).click();
  const playing = () => {
    const v = document.querySelector('[data-testid=video]');
    return v && !v.paused && v.currentTime > 0.5 && v.videoWidth > 0;
  };
  await page.waitForFunction(playing, null, { timeout: 20000 });
  await shot(page, 'video-playing');
  await page.evaluate(() => {
    document.querySelector('[data-testid=video]').currentTime = 12.5;
  });
  await page.waitForFunction(() => {
    const v = document.querySelector('[data-testid=video]');
    return !v.seeking && v.currentTime >= 12.5 && v.currentTime < 15 && v.readyState >= 2;
  }, null, { timeout: 15000 });
  const clock = await page.getByTestId('video-clock').textContent();
  check(/^10:00:1[2-4] \(server time\)$/.test(clock), `the clock should show the seeked position in server time, showed "${clock}"`);
  result.duration = await page.evaluate(() => document.querySelector('[data-testid=video]').duration);
  await shot(page, 'video-seeked');

  await (await segmentRow(page, config.channel, config.otherTime)).getByRole('button', { name: /^Play/ }).click();
  const note = page.getByTestId('player').getByRole('alert');
  await note.waitFor({ timeout: 20000 });
  const text = await note.textContent();
  check(/cannot play this video/.test(text), `a codec the browser lacks should get the note, showed "${text}"`);
  const href = await note.getByRole('link', { name: 'Download' }).getAttribute('href');
  result.otherDownload = (await page.request.get(`${remote}${href}`)).status();
  await shot(page, 'video-codec-note');
}

// A span across two segments and the hole between them, in a browser whose zone is not the
// logger's: the times typed are the logger's own. The plan shows its segments and the gap's
// note, Download saves the file under the plan's name, and a refused range says why.
async function span() {
  const page = await logIn(await openContext(desktop, { timezoneId: 'Pacific/Auckland' }));
  await page.goto(`${remote}/#/archive`);
  await page.getByTestId('archive-channel').locator(`option[value="${config.channel}"]`).waitFor({ state: 'attached' });
  await page.getByTestId('archive-channel').selectOption(config.channel);
  await page.locator(`tr[data-segment="${config.segmentTime}"]`).waitFor({ timeout: 10000 });
  const from = page.getByTestId('span-from');
  check((await from.inputValue()) === `${config.date} 10:00:00`, `the range should start at the day's first segment's hour, on the logger's 24-hour clock, started "${await from.inputValue()}"`);
  await from.fill(config.from);
  await page.getByTestId('span-to').fill(config.to);
  await page.getByTestId('span-preview').click();
  await page.getByTestId('span-plan').waitFor({ timeout: 10000 });
  result.planFilename = await page.getByTestId('span-filename').textContent();
  result.planSegments = await page.locator('[data-span-segment]').count();
  result.planNotes = await page.getByTestId('span-notes').locator('li').allTextContents();
  await shot(page, 'span-plan');
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: 15000 }),
    page.getByTestId('span-download').click(),
  ]);
  result.downloadName = download.suggestedFilename();
  result.downloadBytes = statSync(await download.path()).size;

  // An end before the start: the planner's reason and what to do about it, nothing saved.
  let downloads = 0;
  page.on('download', () => downloads++);
  await page.getByTestId('span-to').fill(config.from);
  await page.getByTestId('span-download').click();
  const error = page.getByTestId('span-error');
  await error.waitFor({ timeout: 10000 });
  result.refusalCode = await error.getAttribute('data-code');
  result.refusalText = await error.textContent();
  check((await page.getByTestId('span-plan').count()) === 0, 'a refused range should show no plan');
  check(downloads === 0, 'a refused range should download nothing');
  await shot(page, 'span-refused');
}

// The settings screens on the machine itself: a channel renamed and an alarm threshold
// changed, saved by keyboard and still there after a reload; the webhook test's result; the
// folder browser; every section photographed.
// The channel's current error stands beside its fields; an address the stream rules refuse
// is named at the field in their words, stays there to be mended, and nothing is stored.
async function streamAddressErrors(page, channel) {
  await channel.getByTestId('channel-error').filter({ hasText: /^Now: \S/ }).waitFor({ timeout: 10000 }).catch(() => {
    throw new Error('the settings should show the channel\'s current error (its source cannot be read)');
  });
  const address = channel.getByLabel('Stream address');
  const before = await address.inputValue();
  const errorsBefore = consoleErrors.length;
  await address.fill(config.refusedAddress);
  await page.getByTestId('save-settings').click();
  const refused = channel.getByTestId('refused-streamUrl');
  await refused.waitFor({ timeout: 10000 });
  check((await refused.textContent()) === config.refusedText, `the refusal should be the address rules' text "${config.refusedText}", is "${await refused.textContent()}"`);
  check((await address.inputValue()) === config.refusedAddress, 'a refused address should stay in its field to be mended');
  await shot(page, 'settings-stream-address-refused');
  const stored = await (await page.request.get(`${local}/api/settings`)).json();
  check(stored.channels.every((c) => c.streamUrl !== config.refusedAddress), 'a refused address should not be stored');
  const logged = consoleErrors.splice(errorsBefore);
  check(logged.every((e) => e.includes('status of 400')), `only the refused save should log an error: ${logged}`);
  await page.getByRole('button', { name: 'Discard changes' }).click();
  check((await address.inputValue()) === before, 'discarding should bring the stored address back');
  check((await refused.count()) === 0, 'the refusal should go with the change');
}

// No channels configured: the note about the four default channels holds while they are
// untouched, goes once the operator changes them, and stays gone once they are saved.
async function defaultChannels() {
  const page = await (await openContext()).newPage();
  // The dashboard and the settings show the same built-in channels: names, colours, input.
  await page.goto(`${local}/`);
  await page.locator('[data-channel]').nth(3).waitFor();
  await page.waitForLoadState('networkidle');
  const dashboard = await page.locator('[data-channel]').evaluateAll((cards) => cards.map((c) => ({
    id: c.dataset.channel,
    name: c.querySelector('[data-testid=name]').firstChild.textContent.trim(),
    colour: getComputedStyle(c).getPropertyValue('--channel-colour').trim(),
  })));
  await page.goto(`${local}/#/settings`);
  const note = page.getByText('these four default channels');
  await note.waitFor();
  const settingsCards = await page.locator('[data-channel-settings]').evaluateAll((cards) => cards.map((c) => ({
    id: c.dataset.channelSettings,
    name: c.querySelector('input[id$=-name]')?.value ?? '',
    colour: getComputedStyle(c).getPropertyValue('--channel-colour').trim(),
  })));
  check(JSON.stringify(dashboard) === JSON.stringify(settingsCards),
    `the dashboard and the settings should show the same default channels:\n${JSON.stringify(dashboard)}\n${JSON.stringify(settingsCards)}`);
  const inputs = await page.locator('select[id$=-device]').evaluateAll((selects) => selects.map((s) => s.selectedOptions[0]?.textContent));
  check(inputs.length === 4 && inputs.every((t) => t === 'The default input'), `each default channel should record the default input, the settings say ${inputs.join(', ')}`);
  // Each channel has a colour of its own, a channel added too.
  const colours = () => page.locator('[data-channel-settings]').evaluateAll((cards) => cards.map((c) => getComputedStyle(c).getPropertyValue('--channel-colour').trim()));
  check(new Set(await colours()).size === 4, `the four default channels should each have their own colour, have ${(await colours()).join(', ')}`);
  await page.getByRole('button', { name: 'Add channel' }).click();
  check(new Set(await colours()).size === 5, `a channel added should get a colour none of the others has, colours ${(await colours()).join(', ')}`);
  await page.getByRole('button', { name: 'Discard changes' }).click();
  await note.waitFor({ timeout: 3000 });
  await page.locator('[data-channel-settings="ch1"]').getByLabel('Name').fill('Studio A');
  check((await note.count()) === 0, 'the default channels note should go once the channels are changed');
  await page.getByRole('button', { name: 'Discard changes' }).click();
  await note.waitFor({ timeout: 3000 });
  await page.locator('[data-channel-settings="ch1"]').getByLabel('Name').fill('Studio A');
  await page.getByTestId('save-settings').click();
  await page.getByTestId('settings-status').filter({ hasText: 'Saved.' }).waitFor({ timeout: 10000 });
  await page.reload();
  await page.locator('[data-channel-settings="ch1"]').waitFor();
  check((await page.locator('[data-channel-settings="ch1"]').getByLabel('Name').inputValue()) === 'Studio A', 'the saved name should be kept');
  check((await note.count()) === 0, 'saved channels are the operator\'s: no default channels note');
}

async function settings() {
  const page = await (await openContext()).newPage();
  await page.goto(`${local}/#/settings`);
  const channel = page.locator(`[data-channel-settings="${config.channel}"]`);
  await channel.waitFor();
  await shot(page, 'settings-channels-before');
  await channel.getByLabel('Name').fill('Web radio');
  await channel.getByLabel('Keep recordings for (days)').fill('45');
  await page.getByRole('link', { name: 'Alarms' }).click();
  await page.getByLabel('Threshold (dBFS)').fill('-50');
  check((await page.getByTestId('settings-status').textContent()).includes('Unsaved'), 'the page should show the unsaved changes');
  await page.getByTestId('save-settings').focus();
  await page.keyboard.press('Enter');
  await page.getByTestId('settings-status').filter({ hasText: 'Saved.' }).waitFor({ timeout: 10000 });

  await page.reload();
  await page.getByLabel('Threshold (dBFS)').waitFor();
  check((await page.getByLabel('Threshold (dBFS)').inputValue()) === '-50', 'the threshold should be kept after a reload');
  const stored = await (await page.request.get(`${local}/api/settings`)).json();
  check(stored.alarms.silenceThresholdDb === -50, `the program should store the threshold, stored ${stored.alarms.silenceThresholdDb}`);
  result.webhookAddressKept = stored.alarms.webhookUrl === config.webhookUrl;

  await page.getByTestId('webhook-test').click();
  const outcome = page.getByTestId('webhook-result');
  await outcome.waitFor({ timeout: 15000 });
  result.webhookOutcome = (await outcome.locator('p').first().textContent()).trim();
  check(result.webhookOutcome === 'Delivered: HTTP 200', `the webhook test should report the delivery, reported "${result.webhookOutcome}"`);
  await shot(page, 'settings-alarms');

  // A stored mail password comes back as the mask the program serves, and the page drops it
  // as soon as the mail server changes.
  const { mask } = await (await page.request.get(`${local}/api/settings/secrets`)).json();
  const mailPassword = page.getByLabel('Password', { exact: true });
  await mailPassword.fill('mail-secret');
  await page.getByTestId('save-settings').click();
  await page.getByTestId('settings-status').filter({ hasText: 'Saved.' }).waitFor({ timeout: 10000 });
  await page.reload();
  await mailPassword.waitFor();
  check(mask && (await mailPassword.inputValue()) === mask, `the stored password should show as the mask "${mask}"`);
  await page.getByLabel('SMTP server').fill('relay.other.example');
  check((await mailPassword.inputValue()) === '', 'a new mail server should drop the masked password');
  await page.getByText('Enter the password again').waitFor();
  await page.getByRole('button', { name: 'Discard changes' }).click();
  check((await mailPassword.inputValue()) === mask, 'discarding should bring the masked password back');

  await page.getByRole('link', { name: 'Channels' }).click();
  await channel.waitFor();
  check((await channel.getByLabel('Name').inputValue()) === 'Web radio', 'the channel name should be kept after a reload');
  check((await channel.getByLabel('Keep recordings for (days)').inputValue()) === '45', 'the retention should be kept after a reload');
  await shot(page, 'settings-channels');
  await streamAddressErrors(page, channel);

  await page.getByRole('link', { name: 'System' }).click();
  // The UDP senders: a name the port cannot read is named before anything is sent, and a
  // list typed line by line is stored as a list.
  const senders = page.getByLabel('Other machines that may send UDP commands');
  await senders.fill('10.1.2.0/24\nstudio-pc');
  await page.getByTestId('save-settings').click();
  await page.getByTestId('settings-status').filter({ hasText: 'The UDP sender "studio-pc" is no IPv4 address' }).waitFor({ timeout: 10000 });
  await senders.fill('');
  await senders.pressSequentially('10.1.2.0/24\n 192.168.7.9 \n');
  await page.getByTestId('save-settings').click();
  await page.getByTestId('settings-status').filter({ hasText: 'Saved.' }).waitFor({ timeout: 10000 });
  const withSenders = await (await page.request.get(`${local}/api/settings`)).json();
  result.udpAllowedSenders = withSenders.udpAllowedSenders;
  check(JSON.stringify(withSenders.udpAllowedSenders) === '["10.1.2.0/24","192.168.7.9"]', `the program should store the senders, stored ${JSON.stringify(withSenders.udpAllowedSenders)}`);
  await page.reload();
  await senders.waitFor();
  check((await senders.inputValue()) === '10.1.2.0/24\n192.168.7.9', 'the senders should be shown a line each after a reload');
  await page.getByRole('button', { name: 'Browse…' }).click();
  await page.getByTestId('folder-browser').getByRole('button', { name: 'Use this folder' }).waitFor();
  await shot(page, 'settings-system');
  await page.setViewportSize(phone);
  await shot(page, 'settings-system-phone');
}

// The software card of the system settings on the machine itself: the version running, the
// check that finds the newer one, and the installation asked for, confirmed and answered.
async function update() {
  const page = await (await openContext()).newPage();
  await page.goto(`${local}/#/settings/system`);
  await page.getByTestId('current-version').filter({ hasText: 'Version 35.1103 (build ' }).waitFor();
  await page.getByRole('button', { name: 'Check for updates' }).click();
  const offer = page.getByTestId('update-result');
  if (config.noServer) {
    // A build without an update server says so, as a fact and not as a failure.
    const note = offer.getByTestId('no-update-server');
    await note.waitFor({ timeout: 10000 }).catch(async () => check(false, `the card should say no update server is set, says "${await offer.textContent()}"`));
    check((await note.textContent()).includes('no update server is set for this build'), `the card should say "no update server is set for this build", says "${await note.textContent()}"`);
    check((await offer.locator('.error').count()) === 0, 'a build without an update server is no failure');
    check((await page.getByRole('button', { name: 'Install', exact: true }).count()) === 0, 'nothing should be offered to install');
    await shot(page, 'software-no-update-server');
    return;
  }
  await offer.getByText(`Version ${config.latest} is available.`).waitFor({ timeout: 30000 });
  await shot(page, 'software-update-available');
  await page.getByRole('button', { name: 'Install', exact: true }).click();
  await page.getByRole('button', { name: 'Not now' }).waitFor();
  const before = consoleErrors.length;
  await page.getByRole('button', { name: 'Install and restart now' }).click();
  const answer = page.getByTestId('update-answer');
  await answer.waitFor({ timeout: 150000 });
  result.answer = (await answer.textContent()).trim();
  check(result.answer.startsWith(config.answerStart), `the answer should say why nothing was installed here, said "${result.answer}"`);
  // The refusal is an answer of 500, which the browser logs; nothing else may be.
  const logged = consoleErrors.splice(before).filter((e) => !/status of 500/.test(e));
  check(logged.length === 0, `only the refused installation should be logged, logged:\n${logged.join('\n')}`);
  await shot(page, 'software-update-answer');
  await page.setViewportSize(phone);
  await shot(page, 'software-update-phone');
}

// The dashboard's live previews: each playing channel's player starts and its position moves
// past two seconds; the refused channel shows the program's text instead of a player.
async function preview() {
  const context = await openContext();
  // The transport-stream channel's state says it has no picture, as one opened before its
  // decoder found the video track says: the answer's media type picks the player all the same.
  await context.route('**/api/recording/state', async (route) => {
    const answer = await route.fetch();
    const state = await answer.json();
    if (state[config.channel]) state[config.channel].hasVideo = 0;
    await route.fulfill({ response: answer, json: state });
  });
  const page = await logIn(context);
  check((await page.locator('[data-testid=preview] audio, [data-testid=preview] video').count()) === 0, 'a closed preview should have no player on the page');
  for (const id of config.playing) {
    const c = card(page, id);
    await c.getByTestId('preview-toggle').click();
    // The preview's own player: the card's live-listening player is an audio element too.
    const media = c.getByTestId('preview').locator('video, audio');
    await c.locator('[data-testid="preview"][data-phase="playing"]').waitFor({ timeout: 20000 });
    const handle = await media.elementHandle();
    await page
      .waitForFunction((el) => el.currentTime > 2 && !el.paused, handle, { timeout: 30000 })
      .catch(async () => {
        const error = await c.getByTestId('preview-error').innerText().catch(() => '');
        throw new Error(`the preview of ${id} should play past 2 s${error ? `; it says: ${error}` : ''}`);
      });
    result[`${id}Element`] = await media.evaluate((el) => el.tagName);
    await shot(page, `preview-${id}`);
    await c.getByTestId('preview-toggle').click();
  }
  // Refusals: the program's text is shown, and stays (nothing later writes over it).
  const before = consoleErrors.length;
  for (const id of config.refused) {
    const refused = card(page, id);
    await refused.getByTestId('preview-toggle').click();
    const error = refused.getByTestId('preview-error');
    await error.waitFor({ timeout: 20000 });
    const text = await error.innerText();
    await page.waitForTimeout(3000);
    check((await error.count()) === 1 && (await error.innerText()) === text, `the reason of ${id} should stay on screen, "${text}" went`);
    check((await refused.getByTestId('preview').getAttribute('data-phase')) === 'failed', `the preview of ${id} should stay failed`);
    result[`${id}Text`] = text;
    await shot(page, `preview-${id}`);
  }
  // The refusals' own answers are the console errors the browser logs here.
  const logged = consoleErrors.splice(before);
  check(logged.every((e) => /status of (501|502)/.test(e)), `only the refused previews should log errors: ${logged}`);
}

// A silence alarm raised before the page opened: the card shows it with the time it was
// raised, the title carries the count, and both hold after a reload.
async function alarms() {
  const context = await openContext();
  const page = await context.newPage();
  const raisedAt = new Date(config.since).toLocaleTimeString('en-GB', { hour12: false });
  await page.goto(`${local}/`);
  for (const step of ['load', 'reload']) {
    if (step === 'reload') await page.reload();
    const channel = card(page, config.channel);
    await channel.getByTestId('alarm').filter({ hasText: `Silence alarm since ${raisedAt}` }).waitFor({ timeout: 5000 });
    check((await channel.getByTestId('silence').textContent()) === `Raised at ${raisedAt}`, `after the ${step}, the silence row should say when the alarm was raised (${raisedAt})`);
    check(await channel.evaluate((e) => e.classList.contains('has-alarm')), `after the ${step}, the card should be marked as alarmed`);
    await page.waitForFunction(() => document.title === '(1) Vexmora Logger', null, { timeout: 5000 }).catch(async () => {
      throw new Error(`after the ${step}, the title should carry the alarm count, it is "${await page.title()}"`);
    });
  }
  await shot(page, 'dashboard-alarm');
  // Every screen carries the count, not only the dashboard.
  await page.goto(`${local}/#/archive`);
  await page.waitForFunction(() => document.title === '(1) Vexmora Logger', null, { timeout: 5000 });
}

// What the logger survived: the banners carry the status's texts on the dashboard, on the
// archive after a reload, and in the recording embed; the card of the stream that changed its
// format says so and what the recording keeps.
async function problems() {
  const page = await logIn(await openContext());
  const banners = async (where) => {
    const state = page.getByTestId('state-error');
    await state.waitFor({ timeout: 10000 }).catch(() => {
      throw new Error(`${where}, a banner should name the damaged recording state`);
    });
    check((await state.innerText()) === config.stateError, `${where}, the state banner should read "${config.stateError}", reads "${await state.innerText()}"`);
    const mail = page.getByTestId('email-error');
    check((await mail.count()) === 1 && (await mail.innerText()) === config.emailError, `${where}, the mail banner should read "${config.emailError}"`);
  };
  await banners('on the dashboard');
  const note = card(page, config.channel).getByTestId('format-change');
  await note.waitFor({ timeout: 10000 });
  const noteText = await note.innerText();
  check(noteText.startsWith(`${config.formatChange}; converted to stereo, 48000 Hz`), `the card should note the format change, reads "${noteText}"`);
  check((await page.locator('[data-testid=format-change]').count()) === 1, 'only the channel whose stream changed its format should carry the note');
  await shot(page, 'dashboard-problems');
  await page.goto(`${remote}/#/archive`);
  await page.reload();
  await banners('on the archive after a reload');
  await page.goto(`${remote}/?mode=recording`);
  await banners('in the recording embed');
}

// The dashboard as the settings describe it: the cards in the settings' order, with each
// channel's name and colour, the sound card actually opened and the stream's address with its
// password masked; the archive's channel picker names the channels too.
async function looks() {
  const context = await openContext(desktop, { timezoneId: config.browserZone });
  const page = await context.newPage();
  await page.goto(`${local}/`);
  await serverClockShown(page);
  for (const expected of config.cards) {
    const channel = card(page, expected.id);
    await channel.getByTestId('source').filter({ hasText: expected.source }).waitFor({ timeout: 10000 }).catch(async () => {
      throw new Error(`the card of ${expected.id} should name its source "${expected.source}", names "${await channel.getByTestId('source').textContent()}"`);
    });
    const name = (await channel.getByTestId('name').evaluate((e) => e.firstChild.textContent)).trim();
    check(name === expected.name, `the card of ${expected.id} should carry its name "${expected.name}", carries "${name}"`);
    const colour = await channel.evaluate((e) => getComputedStyle(e).getPropertyValue('--channel-colour').trim());
    check(colour === expected.colour, `the card of ${expected.id} should have its colour ${expected.colour}, has ${colour}`);
    // A screen reader hears which channel a control or meter is for.
    for (const [role, label] of [['button', `Start recording ${expected.name}`], ['button', `Listen to ${expected.name}`], ['meter', `Level L of ${expected.name}`]])
      check((await channel.getByRole(role, { name: label, exact: true }).count()) === 1, `the card of ${expected.id} should have a ${role} named "${label}"`);
  }
  const order = await page.locator('[data-channel]').evaluateAll((cards) => cards.map((c) => c.dataset.channel));
  check(JSON.stringify(order) === JSON.stringify(config.cards.map((c) => c.id)), `the cards should follow the settings' order, are ${order.join(', ')}`);
  const body = await page.locator('body').innerText();
  check(!body.includes(config.secret), 'the page should never show the stream password');
  await shot(page, 'dashboard-names');
  await page.setViewportSize(phone);
  await shot(page, 'dashboard-names-phone');
  await page.setViewportSize(desktop);

  await monitorSwitch(page, config.meterChannel);
  await metersOnTheirScale(page, config.meterChannel, config.clipChannel);
  await embeddedTimes(context, config.meterChannel);

  await page.goto(`${local}/#/archive`);
  const wanted = JSON.stringify(config.cards.map((c) => `${c.id}=${c.name}`));
  const named = () => page.getByTestId('archive-channel').locator('option').evaluateAll((list) => JSON.stringify(list.map((o) => `${o.value}=${o.textContent}`)));
  const deadline = Date.now() + 5000;
  while ((await named()) !== wanted && Date.now() < deadline) await page.waitForTimeout(100);
  check((await named()) === wanted, `the archive's picker should name the channels in order, has ${await named()}`);
}

// No playback device is set (the default): the monitor switch's card says there is no local
// playback and where to choose a device; the switch stands on the line of its text.
async function monitorSwitch(page, id) {
  const note = card(page, id).getByTestId('monitor-note');
  await note.waitFor({ timeout: 5000 }).catch(() => check(false, `with no playback device the card of ${id} should say there is no local playback`));
  const text = await note.textContent();
  check(/No local playback/.test(text) && /Settings, System/.test(text), `the note should say there is no local playback and where to choose a device, says "${text}"`);
  const box = await card(page, id).getByTestId('monitor').boundingBox();
  const label = await card(page, id).locator('label.switch span').boundingBox();
  check(Math.abs((box.y + box.height / 2) - (label.y + label.height / 2)) < 4 && box.x < label.x, 'the monitor switch should stand on the line of its text, before it');
}

// The wall display (the recording embed mode) shows a recording's start in the
// logger's zone, not the browser's.
async function embeddedTimes(context, id) {
  const page = await context.newPage();
  const started = await page.request.post(`${local}/api/recording/start`, { data: { channelId: id } });
  check(started.ok(), `the recording of ${id} should start, answered ${started.status()}`);
  await page.goto(`${local}/?mode=recording`);
  const since = card(page, id).getByTestId('recording-since');
  await since.waitFor({ timeout: 10000 });
  const text = await since.textContent();
  const [h, m, s] = new Intl.DateTimeFormat('en-GB', { timeZone: config.serverZone, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(new Date()).split(':').map(Number);
  const shown = text.split(':').map(Number);
  const apart = Math.abs(((shown[0] * 3600 + shown[1] * 60 + shown[2]) - (h * 3600 + m * 60 + s) + 43200 + 86400) % 86400 - 43200);
  check(apart <= 10, `the embedded dashboard should say since when it records in ${config.serverZone} (about ${h}:${m}:${s}), says ${text}`);
  await shot(page, 'dashboard-embedded-zone');
  await page.request.post(`${local}/api/recording/stop`, { data: { channelId: id } });
  await page.close();
}

// The meters read in dBFS over a scale of -60 to 0; the peak marker holds the highest peak
// for about 2 s (the tone swells to -6 dBFS once a second and falls back 10 dB, so the marker
// stays near -6 while the peak falls); a full-scale tone lights the clip light, the tone 6 dB
// below it never does.
async function metersOnTheirScale(page, quiet, loud) {
  const scale = card(page, quiet).getByTestId('meter-scale');
  await scale.waitFor();
  const ticks = await scale.locator('.meter-ticks span').allTextContents();
  check(JSON.stringify(ticks) === JSON.stringify(['-60', '-40', '-20', '-10', '-6', '0']), `the meter's scale should read -60 -40 -20 -10 -6 0, reads ${ticks.join(' ')}`);
  check((await scale.textContent()).includes('dBFS'), 'the scale should say dBFS');
  const meter = card(page, quiet).getByTestId('peak-L');
  await page.waitForFunction((id) => document.querySelector(`[data-channel="${id}"] [data-testid=meters]`)?.dataset.live === 'yes', quiet, { timeout: 10000 });
  let held = 0;
  for (let i = 0; i < 24; i++) {
    const { peak, hold, clip, text } = await meter.evaluate((m) => ({
      peak: 20 * Math.log10(Math.max(1e-9, Number(m.dataset.value))),
      hold: Number(m.querySelector('[data-testid=hold-L]').dataset.db),
      clip: m.querySelector('[data-testid=clip-L]').dataset.on,
      text: m.querySelector('.meter-value').textContent,
    }));
    check(/ dBFS$/.test(text), `the level should say dBFS, says "${text}"`);
    check(hold >= peak - 0.2, `the held peak (${hold} dBFS) should never be below the peak (${peak.toFixed(1)} dBFS)`);
    check(clip === 'no', `a tone peaking at -6 dBFS should not light the clip light (peak ${peak.toFixed(1)} dBFS)`);
    if (hold - peak > 3) {
      held++;
      check(hold > -8 && hold < -5, `the held peak should be the tone's highest, about -6 dBFS, is ${hold} dBFS`);
    }
    await page.waitForTimeout(125);
  }
  check(held > 0, 'the peak marker should stay up while the level falls back');
  await page.waitForFunction((id) => document.querySelector(`[data-channel="${id}"] [data-testid=clip-L]`)?.dataset.on === 'yes', loud, { timeout: 10000 })
    .catch(() => check(false, `a full-scale tone should light the clip light of ${loud}`));
  await shot(page, 'dashboard-meters');
}

// The top bar's clock says the logger's time of day with its zone's abbreviation, within a
// few seconds of the server zone's time now.
async function serverClockShown(page) {
  const clock = page.getByTestId('server-clock');
  await clock.waitFor();
  // Read between two instants: on a busy machine the read itself may take seconds, and the
  // page may show its second some seconds late.
  const asked = new Date();
  const text = (await clock.textContent()).trim();
  const answered = new Date();
  const m = /^(\d\d):(\d\d):(\d\d) (\S+)$/.exec(text);
  check(m, `the clock should say "HH:MM:SS ZONE", says "${text}"`);
  const secondsOfDay = (at) => {
    const [h, min, sec] = new Intl.DateTimeFormat('en-GB', { timeZone: config.serverZone, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(at).split(':').map(Number);
    return h * 3600 + min * 60 + sec;
  };
  const shown = Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]);
  const after = (a, b) => ((a - b + 43200 + 86400) % 86400) - 43200; // a - b across midnight
  const from = secondsOfDay(asked);
  const to = secondsOfDay(answered);
  check(after(shown, from) >= -5 && after(shown, to) <= 3,
    `the clock should say the time in ${config.serverZone} (between ${from} and ${to} s of the day), says ${text}`);
  check(['CET', 'CEST'].includes(m[4]), `the clock should name the logger's zone (CET or CEST), names ${m[4]}`);
}

// Asks the test to do something to the program (through a file) and waits until it is done.
// Asks the test for something (a restart, a card that dies, a full volume...) and waits
// until it is done; the files go again, so that the same request can come later.
async function askTheTest(page, request) {
  const please = join(config.syncDir, `${request}-please`);
  const done = join(config.syncDir, `${request}-done`);
  writeFileSync(please, '');
  while (!existsSync(done)) await page.waitForTimeout(50);
  unlinkSync(please);
  unlinkSync(done);
}

// The program stopped under an open page: the cards go to "State unknown" with their
// controls disabled within 5 s; started again, the page is back without a reload.
async function offline() {
  const context = await openContext();
  const page = await context.newPage();
  await page.goto(`${local}/`);
  const channel = card(page, config.channel);
  const pill = page.getByTestId('connection');
  await pill.filter({ hasText: 'Live' }).waitFor();
  await channel.getByTestId('toggle').waitFor();
  check(await channel.getByTestId('toggle').isEnabled(), 'the switch should work while the logger runs');

  const before = consoleErrors.length;
  await askTheTest(page, 'stop');
  const stopped = Date.now();
  await channel.getByTestId('state').filter({ hasText: 'State unknown' }).waitFor({ timeout: 5000 });
  result.unknownAfterMs = Date.now() - stopped;
  check(await channel.getByTestId('toggle').isDisabled(), 'the switch should be disabled while the state is unknown');
  check(/^Offline, last seen \d\d:\d\d:\d\d$/.test(await pill.textContent()), `the pill should say since when the logger is offline, says "${await pill.textContent()}"`);
  // The logger's time is not known while it is away: its clock stops and says so.
  const clock = page.getByTestId('server-clock');
  const stoppedAt = await clock.textContent();
  await page.waitForTimeout(2200);
  check((await clock.textContent()) === stoppedAt, `the clock should stop while the logger is offline ("${stoppedAt}", then "${await clock.textContent()}")`);
  check((await clock.getAttribute('data-stopped')) === 'yes' && (await clock.getAttribute('title')).startsWith('Stopped'), 'the clock should say it stopped');
  await shot(page, 'dashboard-offline');

  await askTheTest(page, 'start');
  const started = Date.now();
  await pill.filter({ hasText: 'Live' }).waitFor({ timeout: 20000 });
  await channel.getByTestId('state').filter({ hasNotText: 'State unknown' }).waitFor({ timeout: 5000 });
  result.backAfterMs = Date.now() - started;
  check(await channel.getByTestId('toggle').isEnabled(), 'the switch should work again once the logger is back');
  onlyFailedConnectionsSince(before, 'while the logger was stopped');

  // A screen whose first read of the settings finds the logger away (it was loaded just as
  // the logger restarted) asks again, and shows the channel's name once there is an answer.
  const late = await context.newPage();
  let answer = false;
  await late.route('**/api/settings', (route) => (answer ? route.continue() : route.abort('connectionrefused')));
  const beforeLate = consoleErrors.length;
  await late.goto(`${local}/`);
  await card(late, config.channel).getByTestId('toggle').waitFor();
  await late.waitForTimeout(500);
  answer = true;
  // It asks again after 1 s, doubling to 10 s: the next read after the answer is possible
  // may be 10 s away.
  await card(late, config.channel).getByTestId('name').filter({ hasText: config.channelName }).waitFor({ timeout: 20000 })
    .catch(async () => check(false, `a screen whose first settings read failed should show the channel's name "${config.channelName}" later, shows "${await card(late, config.channel).getByTestId('name').textContent()}"`));
  onlyFailedConnectionsSince(beforeLate, 'while the settings could not be read');
}

// Every screen at a desktop's and a phone's size: each one shown, kept as a screenshot, and
// none wider than the window (a page that scrolls sideways hides its right edge on a phone).
const screenSizes = [
  { tag: 'desktop', viewport: { width: 1366, height: 900 } },
  { tag: 'phone', viewport: phone },
];

async function fitsTheWindow(page, screen, tag) {
  const { scrollWidth, clientWidth, wide } = await page.evaluate(() => {
    const root = document.scrollingElement;
    const width = root.clientWidth;
    // The outermost elements that reach past the right edge, to name the culprit.
    const wide = [...document.querySelectorAll('body *')]
      .filter((e) => e.getBoundingClientRect().right > width + 0.5 && !(e.parentElement && e.parentElement.getBoundingClientRect().right > width + 0.5))
      .slice(0, 5)
      .map((e) => `${e.tagName.toLowerCase()}${e.className ? '.' + String(e.className).split(' ').join('.') : ''}`);
    return { scrollWidth: root.scrollWidth, clientWidth: width, wide };
  });
  check(scrollWidth <= clientWidth, `the ${screen} screen should fit the ${tag} window (${clientWidth} px), is ${scrollWidth} px wide: ${wide.join(', ')}`);
  await shot(page, `${screen}-${tag}`);
  await accessible(page, `${screen}-${tag}`);
}

async function screens() {
  for (const { tag, viewport } of screenSizes) {
    const context = await openContext(viewport);
    const page = await context.newPage();
    await page.goto(`${remote}/`);
    await page.getByRole('button', { name: 'Log in' }).waitFor();
    await fitsTheWindow(page, 'login', tag);
    await page.getByLabel('Password').fill(config.password);
    await page.getByRole('button', { name: 'Log in' }).click();
    await card(page, config.channel).waitFor();
    await page.getByTestId('connection').filter({ hasText: 'Live' }).waitFor();
    await fitsTheWindow(page, 'dashboard', tag);
    await segmentRow(page, config.channel, config.segmentTime);
    await page.getByTestId('timeline').waitFor();
    await fitsTheWindow(page, 'archive', tag);
    for (const [hash, screen, shown] of [
      ['settings', 'settings', `[data-channel-settings="${config.channel}"]`],
      ['settings/alarms', 'settings-alarms', '#settings-title'],
      ['settings/system', 'settings-system', '#settings-title'],
      ['access', 'access', 'form'],
    ]) {
      await page.goto(`${remote}/#/${hash}`);
      await page.locator(shown).first().waitFor();
      await page.waitForLoadState('networkidle');
      await fitsTheWindow(page, screen, tag);
    }
    await page.goto(`${remote}/manual/user_manual_en.html`);
    await page.locator('h1').waitFor();
    await fitsTheWindow(page, 'manual', tag);
    await context.close();
  }
}

// The page's layout fits its window: nothing reaches past it either way.
async function fitsWithoutScrolling(page, screen) {
  const size = await page.evaluate(() => ({
    width: document.documentElement.scrollWidth, height: document.documentElement.scrollHeight,
    innerWidth: window.innerWidth, innerHeight: window.innerHeight,
  }));
  check(size.width <= size.innerWidth && size.height <= size.innerHeight,
    `the ${screen} should fit ${size.innerWidth}x${size.innerHeight} without scrolling, is ${size.width}x${size.height}`);
}

// The seconds a card says are missing: in this hour, and since the channel started.
async function missingOf(page, id) {
  const text = await card(page, id).getByTestId('integrity').textContent();
  // "39.4 s" below a minute, "1:01" or "1:00:01" from there on.
  const seconds = (m) => (!m ? 0 : m[1].endsWith(' s') ? Number(m[1].slice(0, -2)) : m[1].split(':').reduce((a, p) => a * 60 + Number(p), 0));
  const amount = '([\\d.]+ s|\\d+(?::\\d\\d)+)';
  return {
    text,
    hour: text.startsWith('None') ? 0 : seconds(new RegExp(`^${amount}`).exec(text)),
    total: seconds(new RegExp(`; ${amount}[^;]* since the channel started`).exec(text)),
  };
}

// The wall display of a night shift: every channel on a 1920x1080 screen without a scroll
// bar, the logger's clock and whether the screen is live in large type, each card with its
// state, silence alarm and missing audio, and no control unless asked for. A restart of the
// logger makes it say so and come back live by itself, still signed in.
async function wall() {
  const page = await (await openContext(wallSize)).newPage();
  await page.goto(`${remote}/?mode=recording`);
  await page.getByRole('button', { name: 'Log in' }).waitFor();
  await page.getByLabel('Password').fill(config.password);
  await page.getByRole('button', { name: 'Log in' }).click();
  const pill = page.getByTestId('connection');
  await pill.filter({ hasText: /^Live$/ }).waitFor({ timeout: 20000 });
  await card(page, config.channel).getByTestId('state').filter({ hasText: 'Recording' }).waitFor({ timeout: 20000 });
  const cards = page.locator('[data-channel]');
  check((await cards.count()) === config.channelCount, `the wall should show all ${config.channelCount} channels, shows ${await cards.count()}`);
  await page.waitForTimeout(2500); // the failing streams' errors are on their cards
  await fitsWithoutScrolling(page, 'wall display');
  const outside = await page.evaluate(() => [...document.querySelectorAll('[data-channel]')]
    .filter((c) => { const r = c.getBoundingClientRect(); return r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth; })
    .map((c) => c.dataset.channel));
  check(outside.length === 0, `every card should be whole on the screen, these are not: ${outside.join(', ')}`);
  for (const testid of ['name', 'state', 'silence', 'integrity', 'meters']) {
    const count = await page.locator(`[data-channel] [data-testid="${testid}"]`).count();
    check(count === config.channelCount, `every card should show its ${testid}, ${count} of ${config.channelCount} do`);
  }
  check((await page.getByRole('button').count()) === 0, 'the wall display should offer no control');
  const sizes = await page.evaluate(() => ['connection', 'server-clock'].map((id) =>
    parseFloat(getComputedStyle(document.querySelector(`[data-testid="${id}"]`)).fontSize)));
  check(sizes.every((px) => px >= 32), `the clock and the live state should be large (32 px or more), are ${sizes.join(', ')} px`);
  check(/^\d\d:\d\d:\d\d( \S+)?$/.test((await page.getByTestId('server-clock').textContent()).trim()), 'the wall should show the logger\'s clock');
  result.wallCardHeight = await cards.first().evaluate((c) => Math.round(c.getBoundingClientRect().height));
  await shot(page, 'wall');
  await accessible(page, 'wall');

  // The sound card's feed stops (its sound server holds still) and resumes: the wall says the
  // channel has no input while it lasts and records plainly again once it is back.
  const tone = card(page, config.channel);
  const badge = tone.getByTestId('state');
  await askTheTest(page, 'feed-stops');
  const stopped = Date.now();
  await badge.filter({ hasText: /^\u25cf Recording \u2014 (no input|losing audio)$/ }).waitFor({ timeout: 20000 })
    .catch(async () => check(false, `the wall should say the channel gets no input, says "${await badge.textContent()}"`));
  result.noInputAfterMs = Date.now() - stopped;
  check((await tone.getByTestId('channel-error').textContent()).startsWith('No audio from Browser test tone'), 'the card should say why');
  await shot(page, 'wall-feed-stopped');
  await page.waitForTimeout(4000);
  result.missingWhileStopped = (await missingOf(page, config.channel)).text;
  await askTheTest(page, 'feed-resumes');
  await badge.filter({ hasText: /^\u25cf Recording$/ }).waitFor({ timeout: 20000 })
    .catch(async () => check(false, `the wall should show the channel recording again, says "${await badge.textContent()}"`));
  result.missingAfterResume = (await missingOf(page, config.channel)).text;

  await page.goto(`${remote}/?mode=recording&controls=1`);
  await card(page, config.channel).getByTestId('toggle').filter({ hasText: /^Stop recording$/ }).waitFor({ timeout: 20000 });
  const toggles = await page.locator('[data-channel] [data-testid="toggle"]').count();
  check(toggles === config.channelCount, `with controls every card should have its switch, ${toggles} have`);
  await shot(page, 'wall-controls');

  await page.goto(`${remote}/?mode=recording`);
  await pill.filter({ hasText: /^Live$/ }).waitFor({ timeout: 20000 });
  const before = consoleErrors.length;
  const away = pill.filter({ hasText: /Connecting|Offline/ }).waitFor({ timeout: 20000 }).then(() => true, () => false);
  await askTheTest(page, 'restart');
  check(await away, 'the wall should say the logger is away');
  await pill.filter({ hasText: /^Live$/ }).waitFor({ timeout: 20000 }).catch(() => check(false, 'the wall should come back live by itself'));
  await card(page, config.channel).getByTestId('state').filter({ hasText: 'Recording' }).waitFor({ timeout: 20000 });
  check((await page.getByRole('button', { name: 'Log in' }).count()) === 0, 'the wall should stay signed in across the restart');
  onlyFailedConnectionsSince(before, 'during the restart');
  await shot(page, 'wall-after-restart');
}

// A page of its own on the machine's dashboard (or the address given), once it is live.
async function livePage(address = `${local}/`, viewport = desktop) {
  const page = await (await openContext(viewport)).newPage();
  await page.goto(address);
  await page.getByTestId('connection').filter({ hasText: 'Live' }).waitFor();
  return page;
}

// A sound card that dies in the night and comes back. The recording is started and stopped
// with the keyboard alone. While the card is dead the silence alarm stays raised (never
// "clear"), the card says it is losing audio and how much is missing, on the dashboard and on
// the wall display alike; once the card is back the alarm clears with its time, the loss
// note goes and the missing audio stays counted.
async function lostAudio() {
  const page = await livePage();
  const channel = card(page, config.channel);
  const toggle = channel.getByTestId('toggle');
  await toggle.waitFor();
  let tabs = 0;
  while (!(await toggle.evaluate((t) => t === document.activeElement)) && tabs < 80) {
    await page.keyboard.press('Tab');
    tabs += 1;
  }
  check(tabs < 80, 'the recording switch should be reached with the Tab key');
  await page.keyboard.press('Enter');
  await channel.getByTestId('state').filter({ hasText: 'Recording' }).waitFor({ timeout: 10000 });
  await expectMeters(page, config.channel, true);
  check((await missingOf(page, config.channel)).hour === 0, `a healthy card should miss nothing, says "${(await missingOf(page, config.channel)).text}"`);
  const wallPage = await livePage(`${local}/?mode=recording`, wallSize);
  await card(wallPage, config.channel).getByTestId('state').filter({ hasText: 'Recording' }).waitFor();
  await shot(page, 'recording');

  await askTheTest(page, 'card-dies');
  const died = Date.now();
  await channel.getByTestId('alarm').locator('.alarm-banner').waitFor({ timeout: 20000 })
    .catch(() => check(false, 'the silence alarm should be raised once the card gave nothing for its limit'));
  result.alarmAfterMs = Date.now() - died;
  await channel.getByTestId('losing-audio').waitFor({ timeout: 15000 })
    .catch(() => check(false, 'the card should say it is losing audio'));
  result.losingAfterMs = Date.now() - died;
  const first = await missingOf(page, config.channel);
  // The dead card is watched for 40 s: the alarm never clears on its own.
  while (Date.now() - died < 40000) {
    for (const [p, where] of [[page, 'dashboard'], [wallPage, 'wall display']]) {
      const c = card(p, config.channel);
      const silence = await c.getByTestId('silence').textContent();
      const at = `${Math.round((Date.now() - died) / 1000)} s after the card died`;
      check(silence.startsWith('Raised at'), `the ${where} should keep the alarm raised, says "${silence}" ${at}`);
      check((await c.getByTestId('alarm').locator('.alarm-banner').count()) === 1, `the ${where} should keep the alarm banner ${at}`);
      check((await c.getByTestId('losing-audio').count()) === 1, `the ${where} should keep saying audio is lost ${at}`);
    }
    await page.waitForTimeout(500);
  }
  const dead = await missingOf(page, config.channel);
  check(dead.hour > first.hour && dead.hour >= 25, `the missing audio should grow while the card is dead: "${first.text}", then "${dead.text}"`);
  check(dead.total >= dead.hour, `the total since the start should hold the hour's: "${dead.text}"`);
  result.missingWhileDead = dead.hour;
  await shot(page, 'card-dead');
  await shot(wallPage, 'wall-card-dead');
  await accessible(wallPage, 'wall-card-dead');

  await askTheTest(page, 'card-back');
  const back = Date.now();
  for (const p of [page, wallPage]) {
    await card(p, config.channel).getByTestId('silence').filter({ hasText: /^Clear since \d\d:\d\d:\d\d$/ }).waitFor({ timeout: 20000 })
      .catch(() => check(false, 'the alarm should clear, with its time, once the card is back'));
    await card(p, config.channel).getByTestId('losing-audio').waitFor({ state: 'detached', timeout: 20000 })
      .catch(() => check(false, 'the loss note should go once the card gives audio again'));
  }
  result.clearAfterMs = Date.now() - back;
  const after = await missingOf(page, config.channel);
  check(after.hour >= dead.hour && after.total >= after.hour, `the missing audio should stay counted: "${dead.text}", then "${after.text}"`);
  await shot(page, 'card-back');
  await shot(wallPage, 'wall-card-back');

  await toggle.focus();
  await page.keyboard.press('Enter');
  const name = (await channel.getByTestId('name').evaluate((e) => e.firstChild.textContent)).trim();
  await channel.getByRole('button', { name: `Stop ${name}` }).evaluate((b) => new Promise((done) => {
    const focused = () => (document.activeElement === b ? done() : requestAnimationFrame(focused));
    focused();
  }));
  await page.keyboard.press('Enter');
  await channel.getByTestId('state').filter({ hasText: 'Standby' }).waitFor({ timeout: 10000 });
  await toggle.filter({ hasText: /^Start recording$/ }).waitFor({ timeout: 10000 });
  check(await toggle.evaluate((t) => t === document.activeElement), 'after the stop the focus should be back on the switch');
}

// A full archive volume: the card says "Not recording" and why, a banner on every screen
// (dashboard, archive, settings, wall display) names the folder with its free space, no text
// shows a path of the server, a restart while full says the same, and once there is room the
// channel records again by itself and the banner goes.
async function fullDisk() {
  const page = await livePage();
  const channel = card(page, config.channel);
  const state = channel.getByTestId('state');
  await state.filter({ hasText: /^\u25cf Recording$/ }).waitFor({ timeout: 20000 });
  check((await page.getByTestId('volume-problem').count()) === 0, 'no banner while the volume has room');

  const banner = page.getByTestId('volume-problem');
  const noServerPath = async (p, screen) => {
    const text = await p.locator('body').innerText();
    check(!text.includes(config.archiveDir), `the ${screen} should show no path of the server, shows "${config.archiveDir}"`);
  };
  const full = async (p, screen) => {
    await banner.first().waitFor({ timeout: 20000 }).catch(() => check(false, `the ${screen} should show the full volume's banner`));
    // The channels' names come with the settings, which may be read after the status.
    await p.getByTestId('volume-problem').filter({ hasText: config.channelName }).first().waitFor({ timeout: 20000 }).catch(() => undefined);
    const text = await p.getByTestId('volume-problem').first().textContent();
    check(/^The archive folder cannot take recordings: the archive volume is full \([\d.]+ (B|KiB|MiB) free of [\d.]+ (KiB|MiB|GiB)\)\. Not recording: /.test(text)
      && text.includes(config.channelName), `the ${screen}'s banner should say the volume is full, its free space and the channel: "${text}"`);
    await noServerPath(p, screen);
    await shot(p, `full-${screen}`);
  };

  await askTheTest(page, 'fill');
  const filled = Date.now();
  await state.filter({ hasText: 'Not recording: the archive volume is full' }).waitFor({ timeout: 30000 })
    .catch(async () => check(false, `the card should say it is not recording and why, says "${await state.textContent()}"`));
  result.notRecordingAfterMs = Date.now() - filled;
  check(!(await channel.evaluate((c) => c.classList.contains('is-recording'))), 'a card that writes nothing should not look recording');
  await full(page, 'dashboard');
  result.bannerAfterMs = Date.now() - filled;
  await accessible(page, 'dashboard-full');
  await page.goto(`${local}/#/archive`);
  await page.getByTestId('archive-channel').waitFor();
  await full(page, 'archive');
  await page.goto(`${local}/#/settings`);
  await page.locator(`[data-channel-settings="${config.channel}"]`).waitFor();
  await full(page, 'settings');
  const wallPage = await livePage(`${local}/?mode=recording`, wallSize);
  await card(wallPage, config.channel).getByTestId('state').filter({ hasText: 'Not recording' }).waitFor({ timeout: 20000 });
  await full(wallPage, 'wall');

  // Started again with the volume full, it says so again.
  await page.goto(`${local}/`);
  const before = consoleErrors.length;
  await askTheTest(page, 'restart');
  await page.getByTestId('connection').filter({ hasText: /^Live$/ }).waitFor({ timeout: 20000 });
  await state.filter({ hasText: 'Not recording: the archive volume is full' }).waitFor({ timeout: 30000 })
    .catch(async () => check(false, `after a restart the card should still say the volume is full, says "${await state.textContent()}"`));
  await full(page, 'dashboard-after-restart');
  onlyFailedConnectionsSince(before, 'during the restart');

  await askTheTest(page, 'free');
  const freed = Date.now();
  await state.filter({ hasText: /^\u25cf Recording$/ }).waitFor({ timeout: 30000 })
    .catch(async () => check(false, `with room again the channel should record by itself, says "${await state.textContent()}"`));
  result.recordingAgainAfterMs = Date.now() - freed;
  for (const p of [page, wallPage])
    await p.getByTestId('volume-problem').waitFor({ state: 'detached', timeout: 20000 })
      .catch(() => check(false, 'the banner should go once the volume has room'));
  result.bannerGoneAfterMs = Date.now() - freed;
  await shot(page, 'freed-dashboard');
  await shot(wallPage, 'freed-wall');
}

const scenarios = { access, alarms, archive, problems, looks, offline, 'record-and-play': recordAndPlay, settings, span, timeline, update, video, preview, screens, 'default-channels': defaultChannels, wall, 'lost-audio': lostAudio, 'full-disk': fullDisk };
try {
  check(scenario in scenarios, `unknown scenario ${scenario}`);
  await scenarios[scenario]();
  check(consoleErrors.length === 0, `the pages should log no console error, logged:\n${consoleErrors.join('\n')}`);
  console.log(`RESULT ${JSON.stringify(result)}`);
} catch (e) {
  console.error(`FAILED: ${e.message}`);
  if (consoleErrors.length) console.error(`console errors:\n${consoleErrors.join('\n')}`);
  // What every open page showed when it failed.
  let n = 0;
  for (const context of browser.contexts())
    for (const page of context.pages()) {
      await shot(page, `failure-${++n}`).catch(() => undefined);
      console.error(`page ${n} ${page.url()}:\n${await page.locator('body').innerText().catch(() => '?')}`);
    }
  process.exitCode = 1;
} finally {
  await browser.close();
}
