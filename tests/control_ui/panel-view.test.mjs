// The control panel's page as its scripts draw it, in a stand-in for the web view: what the pointer does to the
// pets' previews, through the events the engine sends to the elements the view drew.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './page-stand-in.mjs';

const settle = () => new Promise((resolve) => setImmediate(resolve));

const frames = ['plovtern-preview://f/mochi/0', 'plovtern-preview://f/mochi/1', 'plovtern-preview://f/mochi/2'];
const library = {
  pets: [
    { petId: 'mochi', name: 'Mochi', localAvailability: 'installed', idlePreviewFrameUrls: frames, idlePreviewFps: 10 },
    { petId: 'chai', name: 'Chai', localAvailability: 'installed' },
  ],
  activePetIds: ['mochi'],
  selectedPetId: 'mochi',
};

// A host that answers the library and fails everything else, as an app without a cloud does.
const host = {
  invoke: (request) => Promise.resolve(request.method === 'getPetLibrary'
    ? { protocol: request.protocol, id: request.id, ok: true, result: library }
    : { protocol: request.protocol, id: request.id, ok: false, error: { code: 'unknown_method', message: 'Unknown' } }),
  subscribe: () => {},
};

// The sources Mochi's preview shows over a second, sampled every 25 ms, with every frame it asks for loaded.
function watch(page) {
  const shown = new Set();
  for (let at = 0; at < 1000; at += 25) {
    page.finishLoads();
    page.advance(25);
    shown.add(page.find('[data-preview-key="mochi"]').querySelector('img').getAttribute('src'));
  }
  return [...shown].sort();
}

// A preview moves while the pointer is on its card, and stops at its first frame, with no timer left, once the
// pointer goes: onto another part of the page, or out of the page altogether (the engine then names nothing it
// went to).
test('a card\'s preview moves under the pointer and stops when the pointer leaves the card or the page', async () => {
  const cases = [
    ['onto the page\'s navigation', (page) => page.find('[data-testid="nav-sync"]')],
    ['onto a card without a preview', (page) => page.find('[data-preview-key="chai"]')],
    ['out of the page', () => null],
  ];
  for (const [where, target] of cases) {
    const page = loadPage(host);
    await settle();
    const card = page.find('[data-preview-key="mochi"]');
    assert.ok(card, 'the card is drawn');
    assert.deepEqual(watch(page), [frames[0]], `${where}: nobody points at it yet`);
    assert.equal(page.timers.size, 0);

    const image = card.querySelector('img');
    page.movePointer(null, image);
    assert.deepEqual(watch(page), frames, `${where}: under the pointer it moves`);

    page.movePointer(image, target(page));
    assert.equal(page.timers.size, 0, `${where}: no timer is left`);
    assert.deepEqual(watch(page), [frames[0]], `${where}: it stops at its first frame`);
  }
});
