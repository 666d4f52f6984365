// The control panel's first page, run as the web view runs it: the bridge's page script first, then the
// page's app.js, in a vm context whose `document` is a small stand-in holding the page's status line and pet
// list. The test plays the native side: it answers what the page posted and pushes events.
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
const appSource = readFileSync(fileURLToPath(new URL('app.js', pageDirectory)), 'utf8');
const indexSource = readFileSync(fileURLToPath(new URL('index.html', pageDirectory)), 'utf8');

// Just enough of an element for the page: text, classes, data attributes, attributes and children.
class FakeElement {
  constructor(tagName) {
    this.tagName = tagName;
    this.textContent = '';
    this.className = '';
    this.dataset = {};
    this.attributes = {};
    this.children = [];
    const classes = () => new Set(this.className.split(' ').filter(Boolean));
    this.classList = {
      toggle: (name, on) => {
        const set = classes();
        if (on) set.add(name);
        else set.delete(name);
        this.className = [...set].join(' ');
      },
      contains: (name) => classes().has(name),
    };
  }
  setAttribute(name, value) {
    this.attributes[name] = String(value);
  }
  getAttribute(name) {
    return this.attributes[name] ?? null;
  }
  find(tagName) {
    if (this.tagName === tagName) return this;
    for (const child of this.children) {
      const found = child.find(tagName);
      if (found) return found;
    }
    return null;
  }
  append(...children) {
    this.children.push(...children);
  }
  replaceChildren(...children) {
    this.children = children;
  }
}

function makePage({ bridge = true, messageHandler = true } = {}) {
  const posted = [];
  const status = new FakeElement('p');
  const list = new FakeElement('ul');
  const document = {
    getElementById: (id) => ({ status, pets: list })[id] ?? null,
    createElement: (tagName) => new FakeElement(tagName),
  };
  const timers = [];
  const context = vm.createContext({
    document,
    console: { error: () => {} },
    setInterval: (callback, delay) => timers.push({ callback, delay }),
    clearInterval: () => {},
  });
  vm.runInContext('globalThis.window = globalThis;', context);
  if (messageHandler) {
    context.webkit = { messageHandlers: { yarrinDesktopBridge: { postMessage: (value) => posted.push(value) } } };
  }
  if (bridge) vm.runInContext(bridgeSource, context);
  vm.runInContext(appSource, context, { filename: 'app.js' });
  return {
    posted,
    status,
    timers,
    previews: () =>
      list.children.map((card) => {
        const image = card.find('img');
        return image && { src: image.src, alt: image.alt };
      }),
    cards: () =>
      list.children.map((card) => ({
        id: card.dataset.petId,
        name: card.find('h3').textContent,
        active: card.classList.contains('is-active'),
        selected: card.classList.contains('is-selected'),
        current: card.attributes['aria-current'] === 'true',
      })),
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
  assert.match(indexSource, /<h1>Plovtern<\/h1>/);
  assert.match(indexSource, /id="status"[^>]*role="status"[^>]*aria-live="polite"/);
  assert.match(indexSource, /Content-Security-Policy[^>]*default-src 'none'/);
});

test('on load it reads the pet library and shows one card per pet', async () => {
  const page = makePage();
  assert.equal(page.posted.length, 1);
  const [request] = page.posted;
  assert.equal(request.protocol, 'desktop-bridge.v1');
  assert.equal(request.method, 'getPetLibrary');
  assert.equal(typeof request.id, 'string');

  page.answer(request, { ok: true, result: library });
  await settle();

  assert.deepEqual(page.cards(), [
    { id: 'mochi', name: 'Mochi', active: true, selected: false, current: false },
    { id: 'bare', name: 'bare', active: false, selected: false, current: false },
    { id: 'chai', name: 'Chai', active: true, selected: true, current: true },
  ]);
  assert.equal(page.status.textContent, '3 pets');
  assert.equal(page.status.classList.contains('is-error'), false);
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
  assert.deepEqual(page.cards().map((card) => card.id), ['solo']);
  assert.equal(page.status.textContent, '1 pet');

  // The older read answering late must not bring the old list back.
  page.answer(reads[0], { ok: true, result: library });
  await settle();
  assert.deepEqual(page.cards().map((card) => card.id), ['solo']);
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
    assert.match(page.status.textContent, testCase.expected, testCase.name);
    assert.equal(page.status.classList.contains('is-error'), true, testCase.name);
    assert.deepEqual(page.cards(), [], testCase.name);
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
  assert.deepEqual(page.previews(), [{ src: frame(1), alt: '' }, { src: frame(3), alt: '' }, null, null]);
  // Only the pet with more than one frame moves, on one shared timer.
  assert.equal(page.timers.length, 1);
});
