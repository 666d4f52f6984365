// The control panel's logic run as the web view runs it: the bridge's page script first, then the page's
// panel-core.js, in a vm context. The test plays the native side: it answers what the page posted and pushes
// events. (The drawing itself is checked in the real web view.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const bridgeSource = readFileSync(
  fileURLToPath(new URL('../../src/bridge/DesktopBridgeUserScript.js', import.meta.url)),
  'utf8',
);
const pageDirectory = new URL(
  '../../resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources/desktop-control-ui/',
  import.meta.url,
);
const coreSource = readFileSync(fileURLToPath(new URL('panel-core.js', pageDirectory)), 'utf8');
const indexSource = readFileSync(fileURLToPath(new URL('index.html', pageDirectory)), 'utf8');

function makePage({ bridge = true, messageHandler = true } = {}) {
  const posted = [];
  const context = vm.createContext({ console: { error: () => {} } });
  vm.runInContext('globalThis.window = globalThis;', context);
  if (messageHandler) {
    context.webkit = { messageHandlers: { yarrinDesktopBridge: { postMessage: (value) => posted.push(value) } } };
  }
  if (bridge) vm.runInContext(bridgeSource, context);
  vm.runInContext(coreSource, context, { filename: 'panel-core.js' });
  const panel = context.plovternPanel.createPanel({ host: context.yarrinDesktopHost });
  panel.start();
  const state = panel.state;
  return {
    posted,
    state,
    previews: () => state.library.pets.map((pet) => pet.preview && { src: pet.preview.frames[0], frames: pet.preview.frames.length }),
    cards: () =>
      state.library.pets.map((pet) => ({ id: pet.id, name: pet.name, active: pet.active, selected: pet.selected })),
    answer: (request, response) => context.__yarrinDesktopBridgeResolve({ protocol: request.protocol, id: request.id, ...response }),
    emit: (event) => context.__yarrinDesktopBridgeEmit({ protocol: 'desktop-bridge.v1', event, payload: {} }),
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

const library = {
  pets: [
    { petId: 'mochi', name: 'Mochi' },
    { petId: 'bare' },
    { petId: 'chai', displayName: 'Chai', name: 'chai-cloud-name' },
    { name: 'no id' },
    'not a pet',
  ],
  activePetIds: ['mochi', 'chai'],
  selectedPetId: 'chai',
};

test('the page declares its landmarks, heading and live status line', () => {
  assert.match(indexSource, /<main\b/);
  assert.match(indexSource, /<h1[^>]*>.*Plovtern<\/h1>/);
  assert.match(indexSource, /<nav aria-label="Sections">/);
  // Classic scripts in order: the logic, the drawing, then the start.
  assert.deepEqual([...indexSource.matchAll(/<script src="([^"]+)" defer><\/script>/g)].map((match) => match[1]), [
    'panel-core.js',
    'panel-view.js',
    'app.js',
  ]);
  assert.match(indexSource, /id="status"[^>]*role="status"[^>]*aria-live="polite"/);
  assert.match(indexSource, /Content-Security-Policy[^>]*default-src 'none'/);
});

test('on load it reads the pet library and the account\'s pets in the cloud, and shows one card per pet', async () => {
  const page = makePage();
  assert.deepEqual(JSON.parse(JSON.stringify(page.posted.map((request) => [request.method, request.params ?? null]))), [
    ['getPetLibrary', null],
    ['cloudRequest', [{ method: 'GET', path: '/api/v1/desktop/pet-library' }]],
  ]);
  const [request] = page.posted;
  assert.equal(request.protocol, 'desktop-bridge.v1');
  assert.equal(typeof request.id, 'string');
  assert.notEqual(request.id, page.posted[1].id);

  page.answer(request, { ok: true, result: library });
  await settle();

  assert.deepEqual(JSON.parse(JSON.stringify(page.cards())), [
    { id: 'mochi', name: 'Mochi', active: true, selected: false },
    { id: 'bare', name: 'bare', active: false, selected: false },
    { id: 'chai', name: 'Chai', active: true, selected: true },
  ]);
  assert.equal(page.state.status.text, '3 pets');
  assert.equal(page.state.status.error, false);
});

test('it reads the library again on library and shell changes only', async () => {
  const page = makePage();
  page.answer(page.posted[0], { ok: true, result: library });
  await settle();

  const reads = [];
  for (const [event, expectRead] of [
    ['runtime.changed', false],
    ['petLibrary.changed', true],
    ['shell.changed', true],
  ]) {
    const before = page.posted.length;
    page.emit(event);
    assert.equal(page.posted.length - before, expectRead ? 1 : 0, event);
    if (expectRead) reads.push(page.posted.at(-1));
  }
  assert.notEqual(reads[0].id, reads[1].id);

  page.answer(reads[1], { ok: true, result: { pets: [{ petId: 'solo', name: 'Solo' }], activePetIds: [] } });
  await settle();
  assert.deepEqual(JSON.parse(JSON.stringify(page.cards().map((card) => card.id))), ['solo']);
  assert.equal(page.state.status.text, '1 pet');

  // The older read answering late must not bring the old list back.
  page.answer(reads[0], { ok: true, result: library });
  await settle();
  assert.deepEqual(JSON.parse(JSON.stringify(page.cards().map((card) => card.id))), ['solo']);
});

test('it says so when the bridge is missing or a call fails', async () => {
  const cases = [
    { name: 'no bridge at all', options: { bridge: false }, expected: /bridge is not available/ },
    { name: 'bridge without its message handler', options: { messageHandler: false }, expected: /native_bridge_handler_unavailable/ },
    {
      name: 'a failure reply',
      options: {},
      reply: { ok: false, error: { code: 'cloud_unavailable', message: 'Service unreachable' } },
      expected: /Could not read the pets: Service unreachable/,
    },
    { name: 'a reply without a result', options: {}, reply: { ok: false }, expected: /Could not read the pets/ },
  ];
  for (const testCase of cases) {
    const page = makePage(testCase.options);
    if (testCase.reply) page.answer(page.posted[0], testCase.reply);
    await settle();
    assert.match(page.state.status.text, testCase.expected, testCase.name);
    assert.equal(page.state.status.error, true, testCase.name);
    assert.deepEqual(JSON.parse(JSON.stringify(page.cards())), [], testCase.name);
  }
});

test('a pet shows its first idle frame from the preview scheme, and nothing from anywhere else', async () => {
  const page = makePage();
  const [request] = page.posted;
  const frame = (n) => `plovtern-preview://frame/token-${n}`;
  page.answer(request, {
    ok: true,
    result: {
      pets: [
        { petId: 'mochi', idlePreviewFrameUrls: [frame(1), frame(2)], idlePreviewFps: 12 },
        { petId: 'still', idlePreviewFrameUrls: [frame(3)] },
        { petId: 'elsewhere', idlePreviewFrameUrls: ['https://example.com/a.png', 'file:///etc/passwd'] },
        { petId: 'none' },
      ],
    },
  });
  await settle();
  // Only the pet with more than one frame moves.
  assert.deepEqual(JSON.parse(JSON.stringify(page.previews())), [{ src: frame(1), frames: 2 }, { src: frame(3), frames: 1 }, null, null]);
});
