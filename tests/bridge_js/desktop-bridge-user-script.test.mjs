// The page script in a vm context standing in for the control panel page: the context's global is `window`,
// `window.webkit.messageHandlers.yarrinDesktopBridge.postMessage` records what the page posts, and the
// console records what it prints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const scriptPath =
  process.env.PLOVTERN_BRIDGE_USER_SCRIPT ||
  fileURLToPath(new URL('../../src/bridge/DesktopBridgeUserScript.js', import.meta.url));
const source = readFileSync(scriptPath, 'utf8');

const protocol = 'desktop-bridge.v1';

// A fresh page with the script injected. `webkit` replaces the whole `window.webkit` when given (null
// leaves it out).
function makePage({ webkit } = {}) {
  const posted = [];
  const printed = [];
  const handler = {
    failure: null,
    postMessage(value) {
      if (handler.failure) throw handler.failure;
      posted.push(value);
    },
  };
  const context = vm.createContext({
    console: { error: (...args) => printed.push(args) },
  });
  vm.runInContext('globalThis.window = globalThis;', context);
  if (webkit === undefined) {
    context.webkit = { messageHandlers: { yarrinDesktopBridge: handler } };
  } else if (webkit !== null) {
    context.webkit = webkit;
  }
  const page = {
    context,
    posted,
    printed,
    handler,
    inject: () => vm.runInContext(source, context, { filename: 'DesktopBridgeUserScript.js' }),
    get host() {
      return context.yarrinDesktopHost;
    },
    invoke: (request) => track(context.yarrinDesktopHost.invoke(request)),
    resolve: (response) => context.__yarrinDesktopBridgeResolve(response),
    emit: (event) => context.__yarrinDesktopBridgeEmit(event),
    // Runs code in the page, so that Errors made there are the page's own.
    run: (code) => vm.runInContext(code, context),
  };
  page.inject();
  return page;
}

// The promise's state as it stands once the queued reactions ran.
function track(promise) {
  const state = { status: 'pending', value: undefined };
  promise.then(
    (value) => Object.assign(state, { status: 'fulfilled', value }),
    (error) => Object.assign(state, { status: 'rejected', value: error }),
  );
  return state;
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

// Records built inside the page have the page's prototypes; compare them as plain data.
const plain = (value) => JSON.parse(JSON.stringify(value));

const request = (id, method = 'getSnapshot', extra = {}) => ({ protocol, id, method, ...extra });

test('the host carries the fixed capabilities record', () => {
  const page = makePage();
  assert.deepEqual(plain(page.host.capabilities), {
    protocol,
    platform: 'macos',
    appVersion: '0.1.0-dev',
    supportsEvents: true,
    supportsCloudProxy: true,
    supportsLocalCache: true,
  });
});

test('invoke refuses malformed requests and a missing handler without posting', async () => {
  const invalid = 'native_bridge_invalid_request';
  const unavailable = 'native_bridge_handler_unavailable';
  const cases = [
    { name: 'no request', request: undefined, expected: invalid },
    { name: 'null request', request: null, expected: invalid },
    { name: 'missing protocol', request: { id: 'a', method: 'm' }, expected: invalid },
    { name: 'other protocol', request: { protocol: 'desktop-bridge.v2', id: 'a', method: 'm' }, expected: invalid },
    { name: 'empty id', request: request(''), expected: invalid },
    { name: 'zero id', request: request(0), expected: invalid },
    { name: 'missing id', request: { protocol, method: 'm' }, expected: invalid },
    { name: 'empty method', request: request('a', ''), expected: invalid },
    { name: 'missing method', request: { protocol, id: 'a' }, expected: invalid },
    { name: 'no webkit', webkit: null, request: request('a'), expected: unavailable },
    { name: 'no message handlers', webkit: {}, request: request('a'), expected: unavailable },
    { name: 'no bridge handler', webkit: { messageHandlers: {} }, request: request('a'), expected: unavailable },
    // The request is checked before the handler.
    { name: 'bad request, no handler', webkit: null, request: request(''), expected: invalid },
  ];
  for (const c of cases) {
    const page = makePage({ webkit: c.webkit });
    const state = page.invoke(c.request);
    await settle();
    assert.equal(state.status, 'rejected', c.name);
    assert.equal(state.value.message, c.expected, c.name);
    assert.deepEqual(page.posted, [], c.name);
  }
});

test('invoke posts the request object itself, whatever else it carries', async () => {
  const page = makePage();
  const first = request('r1', 'selectPet', { params: ['pet-1', { nested: [1, 2] }], extra: 'kept' });
  // The page only checks that the id is truthy; the native side is the one that refuses a number.
  const second = request(7, 'getSnapshot');
  page.invoke(first);
  page.invoke(second);
  await settle();
  assert.equal(page.posted.length, 2);
  assert.equal(page.posted[0], first);
  assert.equal(page.posted[1], second);
});

test('replies settle the promise of their id with the whole record, success and failure alike', async () => {
  const page = makePage();
  const a = page.invoke(request('a'));
  const b = page.invoke(request('b'));
  const success = { protocol, id: 'a', ok: true, result: { pets: [] } };
  const failure = { protocol, id: 'b', ok: false, error: { code: 'pet_not_found', message: 'No such pet' } };

  page.resolve({ protocol, id: 'unknown', ok: true, result: null });
  page.resolve(undefined);
  page.resolve(null);
  await settle();
  assert.equal(a.status, 'pending');
  assert.equal(b.status, 'pending');

  page.resolve(failure);
  await settle();
  assert.equal(b.status, 'fulfilled');
  assert.equal(b.value, failure);
  assert.equal(a.status, 'pending');

  page.resolve(success);
  await settle();
  assert.equal(a.status, 'fulfilled');
  assert.equal(a.value, success);

  // Settled entries are gone: reusing the id is a fresh request, not a duplicate.
  const again = page.invoke(request('a'));
  page.resolve({ protocol, id: 'a', ok: true, result: 2 });
  await settle();
  assert.equal(again.status, 'fulfilled');
  assert.equal(again.value.result, 2);
});

test('a reused id rejects the earlier promise; the later one is posted and takes the next reply', async () => {
  const page = makePage();
  const earlier = page.invoke(request('same', 'first'));
  const later = page.invoke(request('same', 'second'));
  await settle();
  assert.equal(earlier.status, 'rejected');
  assert.equal(earlier.value.message, 'native_bridge_duplicate_request_id');
  assert.equal(later.status, 'pending');
  assert.deepEqual(page.posted.map((r) => r.method), ['first', 'second']);

  const reply = { protocol, id: 'same', ok: true, result: 'for the second' };
  page.resolve(reply);
  await settle();
  assert.equal(later.status, 'fulfilled');
  assert.equal(later.value, reply);
});

test('a post that throws rejects with that error and leaves nothing pending', async () => {
  const page = makePage();
  const failure = new Error('handler went away');
  page.handler.failure = failure;
  const failed = page.invoke(request('x'));
  await settle();
  assert.equal(failed.status, 'rejected');
  assert.equal(failed.value, failure);

  page.handler.failure = null;
  const retried = page.invoke(request('x'));
  await settle();
  assert.equal(retried.status, 'pending');
  page.resolve({ protocol, id: 'x', ok: true, result: 1 });
  await settle();
  assert.equal(retried.status, 'fulfilled');
});

test('events reach every listener in order; a throwing listener is reported and the rest still run', () => {
  const page = makePage();
  const seen = [];
  const failure = page.run('new Error("listener broke")');
  page.host.subscribe((event) => seen.push(['first', event]));
  page.host.subscribe(() => {
    throw failure;
  });
  const last = (event) => seen.push(['last', event]);
  page.host.subscribe(last);
  page.host.subscribe(last);

  const event = { protocol, event: 'petLibrary.changed', payload: { method: 'selectPet' }, emittedAt: '2026-12-15T12:00:00Z' };
  page.emit(event);

  assert.deepEqual(seen, [['first', event], ['last', event]]);
  assert.equal(page.printed.length, 1);
  assert.equal(page.printed[0][0], 'yarrinDesktopHost listener failed');
  assert.equal(page.printed[0][1], failure);
  assert.equal(page.posted.length, 1);
  assert.equal(page.posted[0].message, `yarrinDesktopHost listener failed ${failure.stack}`);
});

test('unsubscribing says whether the listener was still there, and stops its events', () => {
  const page = makePage();
  const seen = [];
  const unsubscribe = page.host.subscribe((event) => seen.push(event.event));
  page.emit({ event: 'shell.changed' });
  assert.equal(unsubscribe(), true);
  assert.equal(unsubscribe(), false);
  page.emit({ event: 'runtime.changed' });
  assert.deepEqual(seen, ['shell.changed']);
  // Nobody listening: the event is dropped quietly.
  assert.doesNotThrow(() => page.emit({ event: 'settings.changed' }));
});

test('console.error still prints and forwards its arguments as a diagnostic record', () => {
  const page = makePage();
  const circular = {};
  circular.self = circular;
  const withStack = page.run('new Error("with stack")');
  const withoutStack = page.run('(() => { const e = new Error("only a message"); e.stack = ""; return e; })()');
  const cases = [
    { args: ['loading failed', { code: 'E1', list: [1, 'two'] }], message: 'loading failed {"code":"E1","list":[1,"two"]}' },
    { args: [withStack], message: withStack.stack },
    { args: [withoutStack], message: 'only a message' },
    { args: [42, true, null], message: '42 true null' },
    { args: ['cyclic', circular], message: 'cyclic [object Object]' },
    { args: [], message: '' },
  ];
  for (const c of cases) {
    page.printed.length = 0;
    page.posted.length = 0;
    page.context.console.error(...c.args);
    assert.equal(page.printed.length, 1);
    assert.equal(page.printed[0].length, c.args.length);
    c.args.forEach((arg, index) => assert.equal(page.printed[0][index], arg));
    assert.deepEqual(plain(page.posted), [{ protocol, kind: 'diagnostic.log', level: 'error', message: c.message }]);
  }
});

test('console.error never throws into the page when forwarding is impossible', () => {
  for (const webkit of [null, {}, { messageHandlers: {} }]) {
    const page = makePage({ webkit });
    assert.doesNotThrow(() => page.context.console.error('no handler'));
    assert.deepEqual(page.printed, [['no handler']]);
  }
  const page = makePage();
  page.handler.failure = new Error('post failed');
  assert.doesNotThrow(() => page.context.console.error('post throws'));
  assert.deepEqual(page.printed, [['post throws']]);
});

test('a second injection leaves the first host, its pending requests and its listeners in place', async () => {
  const page = makePage();
  const host = page.host;
  const resolveFunction = page.context.__yarrinDesktopBridgeResolve;
  const seen = [];
  page.host.subscribe((event) => seen.push(event.event));
  const waiting = page.invoke(request('before'));

  page.inject();

  assert.equal(page.host, host);
  assert.equal(page.context.__yarrinDesktopBridgeResolve, resolveFunction);
  page.emit({ event: 'shell.changed' });
  assert.deepEqual(seen, ['shell.changed']);
  page.resolve({ protocol, id: 'before', ok: true, result: null });
  await settle();
  assert.equal(waiting.status, 'fulfilled');

  // console.error is wrapped once: one print, one forwarded record.
  page.printed.length = 0;
  page.posted.length = 0;
  page.context.console.error('once');
  assert.deepEqual(page.printed, [['once']]);
  assert.equal(page.posted.length, 1);
});

test('a request without a reply stays pending: the page has no timeout', async () => {
  const page = makePage();
  const waiting = page.invoke(request('slow'));
  await new Promise((resolve) => setTimeout(resolve, 30));
  assert.equal(waiting.status, 'pending');
  page.resolve({ protocol, id: 'slow', ok: true, result: 'late' });
  await settle();
  assert.equal(waiting.status, 'fulfilled');
});
