// The event on the wall: the slideshow page shows the event's photos one after another, takes a
// photo saved while it runs next (no reload, the slide on screen is not cut), lets a photo the
// operator hides go at the next change, and plays an animation muted and looped.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { eventually, galaState, makeJPEG, openPage, pageSuite, putPhoto, screenshot } from '../support.mjs';

const state = galaState();
state.events.push({ id: 'night', name: '夜场', date: '', version: '2025-03-09T00:00:00Z', papers: [] });
state.events.push({ id: 'loop', name: '动图', date: '', version: '2025-03-09T00:00:00Z', papers: [] });

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-slideshow-'));
after(() => fs.rmSync(work, { recursive: true, force: true }));

/** An H.264 MP4 of two seconds, as the animation encoder makes them. */
function animationMP4() {
  const file = path.join(work, 'loop.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=2',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-y', file]);
  return fs.readFileSync(file);
}

const capture = (n) => n.toString(16).padStart(32, '0');
const { service, browser } = await pageSuite({
  state,
  seed: async (started) => {
    // The animation's item as the history keeps it: the video, then its poster with the event.
    const folder = path.join(started.dataDir, 'history');
    fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(folder, `${capture(99)}.mp4`), animationMP4());
    putPhoto(started.dataDir, `${capture(99)}.jpg`, makeJPEG(320, 240, 9), { event: 'loop' });
  },
  routes: ['/api/history', `/api/history/screen/${capture(99)}.jpg?side=640`, '/slideshow?event=gala'],
});

/** Saves a photo of the event as the shooting page does. */
async function save(n, event) {
  const answer = await service.request('POST', `/api/history/save?capture=${capture(n)}&event=${event}`, {
    body: makeJPEG(640, 480, n), headers: { 'Content-Type': 'image/jpeg', 'X-Mirelo-Token': service.token },
  });
  assert.equal(answer.status, 200, answer.text);
  return `${capture(n)}.jpg`;
}

const hide = (name, hidden = true) => service.request('POST', `/api/history/hidden/${name}?hidden=${hidden ? 1 : 0}`, {
  headers: { 'X-Mirelo-Token': service.token },
});
const slideshow = (page) => page.evaluate(() => {
  const { shown, changes, waiting, elements, items, lastShownFor } = window.MireloSlideshow;
  return { shown, changes, waiting, elements, items, lastShownFor };
});

test('the wall waits calmly, then shows each photo saved while it runs next, without a reload or a cut', async () => {
  const { context, page, errors } = await openPage(browser, service, '/slideshow?event=night');
  try {
    await eventually(async () => (await slideshow(page)).waiting, 'the waiting screen');
    assert.equal(await page.locator('#waiting .waitingText').innerText(), '等待第一张照片');
    await screenshot(page, 'slideshow-waiting');
    await page.evaluate(() => { window.sameDocument = true; });

    const first = await save(1, 'night');
    await save(2, 'gala');  // another event's photo stays off this wall
    await eventually(async () => (await slideshow(page)).shown === first, 'the first photo on the wall');
    // Brought at the screen's size, not the camera's, and drawn.
    assert.deepEqual(await page.evaluate(() => [MireloSlideshow.element.tagName, MireloSlideshow.element.width > 0]), ['CANVAS', true]);
    assert.match(await page.evaluate(() => MireloSlideshow.source), /^\/api\/history\/screen\/.*\?side=1440$/);
    const before = await slideshow(page);

    const second = await save(3, 'night');
    await eventually(async () => (await slideshow(page)).shown === second, 'the new photo next');
    const after = await slideshow(page);
    assert.equal(after.changes, before.changes + 1, 'the new photo came next, nothing in between');
    assert.ok(after.lastShownFor >= 1500, `the slide on screen had its time (${after.lastShownFor} ms)`);
    assert.equal(after.items, 2);
    assert.equal(await page.evaluate(() => window.sameDocument), true, 'no reload');
    // The round goes on, and a slide that faded out is let go.
    await eventually(async () => (await slideshow(page)).shown === first, 'the round goes on', 20_000);
    await eventually(async () => (await slideshow(page)).elements === 1, 'the old slide released');
    await screenshot(page, 'slideshow-photo');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a photo hidden in the gallery leaves the wall at the next change and comes back when shown again', async () => {
  const a = await save(10, 'gala');
  const b = await save(11, 'gala');
  const { context, page, errors } = await openPage(browser, service, '/slideshow?event=gala');
  try {
    await eventually(async () => (await slideshow(page)).shown === b, 'the newest first');
    const listed = async () => (await service.getJSON('/api/history')).body.find((row) => row.id === b);

    const cases = [
      { what: 'an unknown photo', name: `${capture(77)}.jpg`, hidden: '1', status: 404 },
      { what: 'no flag', name: b, hidden: 'maybe', status: 400 },
    ];
    for (const c of cases) {
      const answer = await service.request('POST', `/api/history/hidden/${c.name}?hidden=${c.hidden}`, { headers: { 'X-Mirelo-Token': service.token } });
      assert.equal(answer.status, c.status, c.what);
    }
    assert.equal((await hide(b)).status, 200);
    assert.equal((await listed()).hidden, true, 'the listing says so');
    await eventually(async () => (await slideshow(page)).shown === a, 'the hidden photo left');
    assert.equal((await slideshow(page)).items, 2, 'the other photos of the event stay');
    // It does not come round again while hidden.
    const changes = (await slideshow(page)).changes;
    await eventually(async () => (await slideshow(page)).changes >= changes + 2, 'two more changes', 30_000);
    assert.notEqual((await slideshow(page)).shown, b);

    assert.equal((await hide(b, false)).status, 200);
    assert.equal((await listed()).hidden, undefined);
    await eventually(async () => (await slideshow(page)).shown === b, 'back on the wall', 30_000);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('an animation plays on the wall, muted and looped', async () => {
  const { context, page, errors } = await openPage(browser, service, '/slideshow?event=loop');
  try {
    await eventually(async () => (await slideshow(page)).shown === `${capture(99)}.jpg`, 'the animation on the wall');
    const video = page.locator('#stage video.shown');
    assert.deepEqual(await video.evaluate((element) => [element.muted, element.loop, element.getAttribute('src')]),
      [true, true, `/api/history/image/${capture(99)}.mp4`]);
    const at = await video.evaluate((element) => element.currentTime);
    await eventually(async () => (await video.evaluate((element) => element.currentTime)) !== at, 'it plays');
    await screenshot(page, 'slideshow-animation');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the wall needs a stored event', async () => {
  const answer = await fetch(`${service.origin}/slideshow?event=none`);
  assert.equal(answer.status, 404);
  assert.equal((await answer.json()).error, '活动不存在');
  const page = await fetch(`${service.origin}/slideshow?event=gala`);
  assert.match(page.headers.get('content-security-policy'), /media-src 'self'/);
});
