// The control panel's logic against a stand-in host that answers the way the app's bridge does: the calls each
// view makes, their parameters, how replies, failures and events change what the page shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const pageDirectory = new URL(
  '../../resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources/desktop-control-ui/',
  import.meta.url,
);
const coreSource = readFileSync(fileURLToPath(new URL('panel-core.js', pageDirectory)), 'utf8');

function loadCore() {
  const context = vm.createContext({});
  vm.runInContext(coreSource, context, { filename: 'panel-core.js' });
  return context.plovternPanel;
}

const core = loadCore();
const settle = () => new Promise((resolve) => setImmediate(resolve));
const plain = (value) => JSON.parse(JSON.stringify(value));

const unreachable = { ok: false, error: { code: 'desktop_service_unreachable', message: 'Desktop service is unavailable' } };

const library = {
  pets: [
    { petId: 'mochi', name: 'Mochi', localAvailability: 'installed', idlePreviewFrameUrls: ['plovtern-preview://f/1', 'plovtern-preview://f/2'], idlePreviewFps: 12 },
    { petId: 'chai', displayName: 'Chai', name: 'chai-cloud', localAvailability: 'installed' },
    { petId: 'cloudy', name: 'Cloudy', localAvailability: 'cloud_only' },
  ],
  activePetIds: ['mochi'],
  selectedPetId: 'mochi',
};

// A host whose methods answer from `answers` (a reply, or a function of the params giving one); every call and
// every listener is kept. An unanswered method fails as the app fails an unknown one.
function makeHost(answers = {}) {
  const calls = [];
  const listeners = [];
  const held = [];
  const host = {
    invoke(request) {
      calls.push(plain(request));
      let answer = answers[request.method];
      if (typeof answer === 'function') answer = answer(request.params, request);
      if (answer === 'hold') return new Promise((resolve) => held.push({ request, resolve }));
      answer ??= { ok: false, error: { code: 'unknown_method', message: `Unknown method ${request.method}` } };
      return Promise.resolve({ protocol: request.protocol, id: request.id, ...answer });
    },
    subscribe(listener) {
      listeners.push(listener);
    },
  };
  return {
    host,
    calls,
    held,
    callsOf: (method) => calls.filter((call) => call.method === method),
    emit: (event, payload = {}) => listeners.forEach((listener) => listener({ protocol: 'desktop-bridge.v1', event, payload })),
  };
}

async function startedPanel(answers = {}) {
  const fake = makeHost({ getPetLibrary: { ok: true, result: library }, ...answers });
  const panel = core.createPanel({ host: fake.host });
  await panel.start();
  return { ...fake, panel, state: panel.state };
}

test('the library shows each pet with its marks, preview frames from the preview scheme only, and availability', () => {
  const pets = plain(core.petsOf({
    ...library,
    pets: [
      ...library.pets,
      { petId: 'elsewhere', idlePreviewFrameUrls: ['https://example.com/a.png', 'file:///etc/passwd'] },
      { name: 'no id' },
      'not a pet',
    ],
  }));
  assert.deepEqual(pets.map(({ id, name, active, selected, installable }) => ({ id, name, active, selected, installable })), [
    { id: 'mochi', name: 'Mochi', active: true, selected: true, installable: false },
    { id: 'chai', name: 'Chai', active: false, selected: false, installable: false },
    { id: 'cloudy', name: 'Cloudy', active: false, selected: false, installable: true },
    { id: 'elsewhere', name: 'elsewhere', active: false, selected: false, installable: false },
  ]);
  assert.deepEqual(pets[0].preview, { frames: ['plovtern-preview://f/1', 'plovtern-preview://f/2'], fps: 12 });
  assert.equal(pets[1].preview, null);
  assert.equal(pets[3].preview, null);
  // A frame rate the page cannot use falls back; a very high one is capped.
  assert.equal(core.previewOf(['plovtern-preview://x'], -1).fps, 8);
  assert.equal(core.previewOf(['plovtern-preview://x'], 240).fps, core.maximumPreviewFps);
});

test('the pet library calls pass the pet and update the marks', async () => {
  const { panel, state, calls } = await startedPanel({
    setPetActive: { ok: true, result: {} },
    selectPet: { ok: true, result: {} },
    removeLocalPetCache: { ok: true, result: {} },
  });
  assert.deepEqual(calls[0], { protocol: 'desktop-bridge.v1', id: calls[0].id, method: 'getPetLibrary' });
  assert.equal(state.status.text, '3 pets');

  const cases = [
    [() => panel.setPetActive('chai', true), 'setPetActive', { petId: 'chai', active: true }, /Chai is on the desktop/],
    [() => panel.setPetActive('mochi', false), 'setPetActive', { petId: 'mochi', active: false }, /Mochi is off the desktop/],
    [() => panel.selectPet('chai'), 'selectPet', { petId: 'chai' }, /Chai is selected/],
    [() => panel.removeLocalPetCache('chai'), 'removeLocalPetCache', { petId: 'chai' }, /local copy of Chai was removed/],
  ];
  for (const [run, method, params, said] of cases) {
    assert.equal(await run(), true, method);
    const call = calls.at(-1);
    assert.equal(call.method, method);
    assert.deepEqual(call.params, [params]);
    assert.match(state.status.text, said);
  }
  const marks = Object.fromEntries(state.library.pets.map((pet) => [pet.id, [pet.active, pet.selected]]));
  assert.deepEqual(marks, { mochi: [false, false], chai: [true, true], cloudy: [false, false] });
  assert.equal(new Set(calls.map((call) => call.id)).size, calls.length, 'every request has its own id');
});

test('only a pet on the desktop shows as selected: the device keeps the selection of a pet taken off', async () => {
  // As the device keeps it: the selected pet off the desktop, or its files gone.
  const shownSelected = (read) => plain(core.petsOf(read).filter((pet) => pet.selected).map((pet) => pet.id));
  assert.deepEqual(shownSelected(library), ['mochi']);
  assert.deepEqual(shownSelected({ ...library, activePetIds: ['chai'] }), []);
  assert.deepEqual(shownSelected({ ...library, pets: library.pets.map((pet) => ({ ...pet, localFilesMissing: pet.petId === 'mochi' })) }), []);

  let read = library;
  const { panel, state, emit } = await startedPanel({
    getPetLibrary: () => ({ ok: true, result: read }),
    setPetActive: (params) => {
      // The device's own answer to the switch, read back with the library afterwards.
      const [{ petId, active }] = params;
      const activePetIds = read.activePetIds.filter((id) => id !== petId);
      read = { ...read, activePetIds: active ? [petId, ...activePetIds] : activePetIds, selectedPetId: active ? petId : read.selectedPetId };
      return { ok: true, result: {} };
    },
  });
  const marks = () => Object.fromEntries(state.library.pets.map((pet) => [pet.id, [pet.active, pet.selected]]));
  await panel.setPetActive('mochi', false);
  assert.deepEqual(marks(), { mochi: [false, false], chai: [false, false], cloudy: [false, false] });
  emit('petLibrary.changed');
  await settle();
  assert.deepEqual(marks(), { mochi: [false, false], chai: [false, false], cloudy: [false, false] }, 'the read back brings it again');
  await panel.setPetActive('chai', true);
  assert.deepEqual(marks(), { mochi: [false, false], chai: [true, true], cloudy: [false, false] });
  await panel.setPetActive('mochi', true);
  emit('petLibrary.changed');
  await settle();
  assert.deepEqual(marks(), { mochi: [true, true], chai: [true, false], cloudy: [false, false] });
});

test('the count of pets is the Pets view\'s status line alone, whatever reads the pets elsewhere', async () => {
  const { panel, state, emit } = await startedPanel({
    getOutboxStatus: { ok: true, result: { pendingCount: 0 } },
    getDownloadStatus: { ok: true, result: {} },
    getDesktopLoginProviders: { ok: true, result: [] },
    getLaunchAtLoginStatus: { ok: true, result: { enabled: false } },
    getLocalSettings: { ok: true, result: { behavior: {}, appearance: {} } },
    getNativeBehaviorSettings: { ok: true, result: { activityLevel: 'balanced' } },
    getPetWorkspace: { ok: true, result: { actions: [] } },
    cloudRequest: { ok: true, result: { body: {} } },
    setBehaviorSetting: { ok: true, result: {} },
  });
  assert.equal(state.status.text, '3 pets');
  for (const [view, petId] of [['sync'], ['account'], ['updates'], ['settings'], ['pet', 'mochi']]) {
    await panel.navigate(view, petId);
    await settle();
    assert.equal(state.status.text, '', view);
    // The app's word that the pets or the shell changed has every view read the pets again.
    emit('petLibrary.changed');
    emit('shell.changed', { source: 'active_pets_reload' });
    await settle();
    assert.equal(state.status.text, '', `${view}, after the pets were read again`);
  }
  // What an action says stays the status of its view, until the next view.
  await panel.setSetting('behavior', 'gravityMode', false);
  emit('petLibrary.changed');
  await settle();
  assert.equal(state.status.text, 'Setting saved.');
  await panel.navigate('pets');
  assert.equal(state.status.text, '3 pets');
});

test('every failure reply shows its message, and nothing rejects', async () => {
  const failing = (code, message) => ({ ok: false, error: { code, message } });
  const { panel, state } = await startedPanel({
    setPetActive: failing('invalid_params', 'Invalid desktop pet active input'),
    setBehaviorSetting: failing('invalid_params', 'Setting gravityMode must be true or false'),
    checkForReleaseUpdate: failing('release_check_unavailable', 'Release update check is unavailable'),
    setLaunchAtLoginEnabled: failing('launch_at_login_unavailable', 'Launch at login is unavailable in this environment'),
    logoutDesktopAuthSession: failing('app_unavailable', 'Desktop auth session store is unavailable'),
  });
  const cases = [
    [() => panel.setPetActive('chai', true), 'Could not show Chai: Invalid desktop pet active input'],
    [() => panel.setSetting('behavior', 'gravityMode', true), 'Could not change the setting: Setting gravityMode must be true or false'],
    [() => panel.checkForUpdate(), 'Could not check for updates: Release update check is unavailable'],
    [() => panel.setLaunchAtLogin(true), 'Could not change launch at login: Launch at login is unavailable in this environment'],
    [() => panel.logout(), 'Could not sign out: Desktop auth session store is unavailable'],
    [() => panel.installPet('cloudy'), 'Could not install Cloudy: Unknown method installDesktopPet'],
  ];
  for (const [run, message] of cases) {
    assert.equal(await run(), false, message);
    assert.equal(state.status.text, message);
    assert.equal(state.status.error, true);
    assert.equal(state.notice, message);
    assert.deepEqual(plain(state.busy), {}, 'nothing stays busy');
  }
  // The marks stay as they were.
  assert.equal(state.library.pets.find((pet) => pet.id === 'chai').active, false);
  assert.equal(state.installs.cloudy.state, 'failed');
});

test('a failure\'s notice goes once what failed succeeds, and stays through anything else succeeding', async () => {
  const failing = (code, message) => ({ ok: false, error: { code, message } });
  // Each method fails until it is let through.
  const through = new Set();
  const failUntilThrough = (method, failure, success) => () => (through.has(method) ? success : failure);
  const { panel, state, emit } = await startedPanel({
    getPetLibrary: failUntilThrough('getPetLibrary', failing('io_error', 'The library file is busy'), { ok: true, result: library }),
    startDesktopLogin: { ok: true, result: { loginId: 'l-1' } },
    completeDesktopLogin: failUntilThrough('completeDesktopLogin', failing('invalid_code', 'The sign-in code is not right'), { ok: true, result: { userId: 'u-1' } }),
    setPetActive: failUntilThrough('setPetActive', failing('io_error', 'The state file is busy'), { ok: true, result: {} }),
    installDesktopPet: failUntilThrough('installDesktopPet', { ok: true, result: {} }, { ok: true, result: {} }),
    setBehaviorSetting: { ok: true, result: {} },
    cloudRequest: { ok: true, result: { body: { pets: [] } } },
  });
  await panel.startLogin('email');
  const cases = [
    {
      what: 'a sign-in code',
      fail: () => panel.completeLogin('111111'),
      notice: 'Could not finish signing in: The sign-in code is not right',
      method: 'completeDesktopLogin',
      succeed: () => panel.completeLogin('246810'),
      status: 'Signed in.',
    },
    {
      what: 'a read of the pets',
      fail: () => panel.refreshLibrary(),
      notice: 'Could not read the pets: The library file is busy',
      method: 'getPetLibrary',
      succeed: () => panel.refreshLibrary(),
      status: '3 pets',
    },
    {
      what: 'a pet switched on',
      fail: () => panel.setPetActive('chai', true),
      notice: 'Could not show Chai: The state file is busy',
      method: 'setPetActive',
      succeed: () => panel.setPetActive('chai', true),
      status: 'Chai is on the desktop.',
    },
    {
      what: 'an install whose download failed',
      fail: async () => emit('download.changed', { petId: 'cloudy', state: 'failed', errorMessage: 'Pet archive download failed' }),
      notice: 'Could not install Cloudy: Pet archive download failed',
      method: 'installDesktopPet',
      succeed: () => panel.installPet('cloudy'),
      status: 'Cloudy is installed.',
    },
  ];
  for (const { what, fail, notice, method, succeed, status } of cases) {
    await fail();
    await settle();
    assert.equal(state.notice, notice, what);
    // Something else succeeding says nothing about this failure.
    await panel.setSetting('behavior', 'gravityMode', true);
    assert.equal(state.notice, notice, `${what}: another action's success took it away`);
    through.add(method);
    await succeed();
    await settle();
    assert.equal(state.notice, null, `${what}: still reported after it succeeded`);
    assert.equal(state.status.text, status, what);
    assert.equal(state.status.error, false, what);
  }
});

test('a missing bridge and a bridge that throws are said plainly', async () => {
  const missing = core.createPanel({ host: undefined });
  await missing.start();
  assert.match(missing.state.status.text, /bridge is not available/);
  assert.equal(missing.state.status.error, true);

  const throwing = core.createPanel({ host: { invoke: () => Promise.reject(new Error('native_bridge_handler_unavailable')) } });
  await throwing.start();
  assert.equal(throwing.state.status.text, 'Could not read the pets: native_bridge_handler_unavailable');
});

test('the library is read again on library and shell changes, and an older answer never wins', async () => {
  let answer = { ok: true, result: library };
  const { emit, callsOf, state, held } = await startedPanel({ getPetLibrary: () => answer });
  for (const [event, reads] of [['runtime.changed', 0], ['settings.changed', 0], ['petLibrary.changed', 1], ['shell.changed', 1]]) {
    const before = callsOf('getPetLibrary').length;
    emit(event);
    assert.equal(callsOf('getPetLibrary').length - before, reads, event);
  }
  await settle();

  answer = 'hold';
  emit('petLibrary.changed');
  emit('shell.changed');
  const [older, newer] = held;
  newer.resolve({ protocol: 'desktop-bridge.v1', id: newer.request.id, ok: true, result: { pets: [{ petId: 'solo', name: 'Solo' }] } });
  await settle();
  older.resolve({ protocol: 'desktop-bridge.v1', id: older.request.id, ok: true, result: library });
  await settle();
  assert.deepEqual(plain(state.library.pets.map((pet) => pet.id)), ['solo']);
  assert.equal(state.status.text, '1 pet');
});

test('installing a pet follows its download events to ready or to the failure message', async () => {
  const { panel, state, emit, calls, held } = await startedPanel({ installDesktopPet: 'hold' });
  const installing = panel.installPet('cloudy');
  assert.deepEqual(calls.at(-1).params, [{ petId: 'cloudy' }]);
  assert.deepEqual(plain(state.installs.cloudy), { state: 'downloading', percent: 0, message: null });
  assert.equal(state.busy['install:cloudy'], true);

  for (const [stage, percent] of [['downloading', 0], ['installing', 40], ['installing', 85]]) {
    emit('download.changed', { kind: 'pet.install', petId: 'cloudy', state: stage, progressPercent: percent });
    assert.deepEqual(plain(state.installs.cloudy), { state: stage, percent, message: null });
  }
  held[0].resolve({ protocol: 'desktop-bridge.v1', id: held[0].request.id, ok: true, result: { petId: 'cloudy' } });
  assert.equal(await installing, true);
  assert.equal(state.installs.cloudy.state, 'ready');
  assert.match(state.status.text, /Cloudy is installed/);

  emit('download.changed', { kind: 'pet.install', petId: 'chai', state: 'failed', progressPercent: 100, errorCode: 'artifact_checksum_mismatch', errorMessage: 'Checksum does not match' });
  assert.deepEqual(plain(state.installs.chai), { state: 'failed', percent: 100, message: 'Checksum does not match' });
  assert.equal(state.status.text, 'Could not install Chai: Checksum does not match');
  assert.equal(state.status.error, true);
});

test('a pet installed here whose files are gone is shown as missing, not on the desktop, and can be reinstalled or removed', async () => {
  const gone = { petId: 'gone', name: 'Gone', localAvailability: 'installed', localFilesMissing: true };
  const withGone = { ...library, pets: [...library.pets, gone], activePetIds: ['mochi', 'gone'] };
  const pets = plain(core.petsOf(withGone));
  assert.deepEqual(
    pets.map(({ id, active, availability, filesMissing, installable }) => ({ id, active, availability, filesMissing, installable })),
    [
      { id: 'mochi', active: true, availability: 'installed', filesMissing: false, installable: false },
      { id: 'chai', active: false, availability: 'installed', filesMissing: false, installable: false },
      { id: 'cloudy', active: false, availability: 'cloud_only', filesMissing: false, installable: true },
      { id: 'gone', active: false, availability: 'installed', filesMissing: true, installable: false },
    ],
  );

  let answer = { ok: true, result: withGone };
  const { panel, state, calls, emit } = await startedPanel({
    getPetLibrary: () => answer,
    installDesktopPet: { ok: true, result: { petId: 'gone' } },
    removeLocalPetCache: { ok: true, result: {} },
  });
  assert.equal(await panel.installPet('gone'), true);
  assert.deepEqual(calls.at(-1).params, [{ petId: 'gone' }]);
  // Installed again, the app reports its files and the library read shows it on the desktop.
  answer = { ok: true, result: { ...withGone, pets: [...library.pets, { ...gone, localFilesMissing: undefined }] } };
  emit('petLibrary.changed');
  await settle();
  const back = state.library.pets.find((pet) => pet.id === 'gone');
  assert.deepEqual([back.active, back.filesMissing], [true, false]);

  assert.equal(await panel.removeLocalPetCache('gone'), true);
  assert.deepEqual(calls.at(-1), { protocol: 'desktop-bridge.v1', id: calls.at(-1).id, method: 'removeLocalPetCache', params: [{ petId: 'gone' }] });
});

test('the account\'s pets in the cloud: those not on the device are offered, and name the device\'s nameless ones', async () => {
  const local = { ...library, pets: [...library.pets, { petId: 'pet_q', name: 'pet_q', localAvailability: 'installed' }] };
  const cloudLibrary = {
    status: 200,
    body: {
      pets: [
        { petId: 'chai', name: 'Chai in the cloud' },
        { petId: 'pet_q', name: 'Quarne' },
        { petId: 'far', name: 'Far', selectedDesignUrl: 'plovtern-preview://remote/far.png' },
        { petId: 'elsewhere', selectedDesignUrl: 'https://example.com/e.png' },
        { petId: 'far', name: 'Far again' },
        { name: 'no id' },
      ],
    },
  };
  const fake = makeHost({ getPetLibrary: 'hold', cloudRequest: { ok: true, result: cloudLibrary } });
  const panel = core.createPanel({ host: fake.host });
  panel.start();
  await settle();
  // The cloud answered first; the device's library still takes its names when it comes.
  assert.deepEqual(fake.callsOf('cloudRequest')[0].params, [{ method: 'GET', path: '/api/v1/desktop/pet-library' }]);
  fake.held[0].resolve({ ok: true, result: local });
  await settle();
  const { state } = panel;
  assert.deepEqual(plain(state.library.pets.map((pet) => pet.name)), ['Mochi', 'Chai', 'Cloudy', 'Quarne'],
    'a name the device has wins; an id alone takes the cloud\'s name');
  assert.equal(state.account.signedIn, true);
  assert.deepEqual(plain(core.cloudOnlyPets(state.cloud.pets, state.library.pets)), [
    { id: 'far', name: 'Far', preview: { frames: ['plovtern-preview://remote/far.png'], fps: 1 }, active: false, selected: false, availability: 'cloud_only', installable: true, pinned: false },
    { id: 'elsewhere', name: 'elsewhere', preview: null, active: false, selected: false, availability: 'cloud_only', installable: true, pinned: false },
  ]);

  // Library events read the device's library only, not the service.
  fake.emit('petLibrary.changed');
  await settle();
  assert.equal(fake.callsOf('cloudRequest').length, 1);
});

test('the cloud library read: signed out, unreachable and failing each say so in its section, never as a notice', async () => {
  let cloud = { ok: false, error: { code: 'invalid_access_token', message: 'Access token is invalid' } };
  const { panel, state, callsOf } = await startedPanel({
    cloudRequest: () => cloud,
    createInternalAuthSession: { ok: true, result: { userId: 'u-1' } },
    logoutDesktopAuthSession: { ok: true, result: { loggedOut: true } },
  });
  assert.equal(state.cloud.state, 'signedOut');
  assert.equal(state.account.signedIn, false);
  assert.equal(state.offline, false);
  assert.equal(state.notice, null);
  assert.equal(state.library.pets.length, 3, 'the device\'s pets show either way');

  // A session is made: the account's pets are read at once.
  cloud = { ok: true, result: { status: 200, body: { pets: [{ petId: 'far', name: 'Far' }] } } };
  await panel.createInternalSession();
  await settle();
  assert.equal(state.cloud.state, 'ready');
  assert.deepEqual(plain(state.cloud.pets.map((pet) => pet.id)), ['far']);

  // The cloud away: said, and the pets last read are kept for their names.
  cloud = unreachable;
  await panel.navigate('pets');
  assert.equal(state.cloud.state, 'unreachable');
  assert.equal(state.offline, true);
  assert.deepEqual(plain(state.cloud.pets.map((pet) => pet.id)), ['far']);
  assert.equal(state.notice, null);

  cloud = { ok: false, error: { code: 'internal_error', message: 'Boom' } };
  await panel.refreshPets();
  assert.equal(state.cloud.state, 'failed');
  assert.equal(state.cloud.message, 'Could not read your pets in the cloud: Boom');
  assert.equal(state.notice, null);

  // Signing out forgets the account's pets.
  await panel.logout();
  assert.equal(state.cloud.state, 'signedOut');
  assert.deepEqual(plain(state.cloud.pets), []);
  assert.equal(callsOf('cloudRequest').every((call) => call.params[0].path === '/api/v1/desktop/pet-library'), true);
});

test('the pet detail reads the config, actions and shared settings, previews live and saves with the config PATCH', async () => {
  const { panel, state, calls, callsOf } = await startedPanel({
    cloudRequest: (params) => params[0].method === 'GET'
      ? { ok: true, result: { status: 200, body: { petId: 'mochi', displayName: 'Mochi', scale: 1.2, opacity: 0.9 } } }
      : { ok: true, result: { status: 200, body: { config: params[0].body } } },
    getPetWorkspace: { ok: true, result: { petId: 'mochi', actions: [{ actionId: 'idle', displayName: 'Idle', currentActionVersionId: 'idle_v2', previewFrameUrls: ['plovtern-preview://a/1'], previewFps: 6 }, { displayName: 'no id' }] } },
    getLocalSettings: { ok: true, result: { appearance: { alwaysOnTop: true, spaceVisibility: 'all_spaces' }, behavior: { gravityMode: true } } },
    getNativeBehaviorSettings: { ok: true, result: { activityLevel: 'balanced' } },
    previewPetDisplaySettings: { ok: true, result: null },
  });
  await panel.navigate('pet', 'mochi');
  assert.equal(state.view, 'pet');
  assert.deepEqual(callsOf('cloudRequest').find((call) => call.params[0].path.endsWith('/config')).params,
    [{ method: 'GET', path: '/api/v1/desktop/pets/mochi/config' }]);
  assert.deepEqual(callsOf('getPetWorkspace')[0].params, ['mochi']);
  assert.deepEqual(plain(state.detail.config), { displayName: 'Mochi', scale: 1.2, opacity: 0.9 });
  assert.deepEqual(plain(state.detail.actions), [{ id: 'idle', name: 'Idle', currentVersionId: 'idle_v2', status: null, preview: { frames: ['plovtern-preview://a/1'], fps: 6 } }]);
  assert.equal(state.settings.behavior.gravityMode, true);
  assert.equal(state.activityLevel, 'balanced');

  assert.equal(await panel.previewDisplay({ scale: 1.5 }), true);
  assert.equal(await panel.previewDisplay({ opacity: 0.5 }), true);
  assert.deepEqual(callsOf('previewPetDisplaySettings').map((call) => call.params), [
    [{ petId: 'mochi', scale: 1.5, opacity: 0.9 }],
    [{ petId: 'mochi', scale: 1.5, opacity: 0.5 }],
  ]);
  panel.nameTyped('  Mochi Two ');
  assert.equal(await panel.saveDisplay(), true);
  const patch = calls.filter((call) => call.method === 'cloudRequest').at(-1);
  assert.deepEqual(patch.params, [{ method: 'PATCH', path: '/api/v1/desktop/pets/mochi/config', body: { scale: 1.5, opacity: 0.5, displayName: 'Mochi Two' } }]);
  assert.match(state.status.text, /Saved the settings of Mochi Two/);

  // Undo goes back to what was saved and shows it on the desktop again.
  await panel.previewDisplay({ scale: 0.75 });
  await panel.resetDisplay();
  assert.equal(state.detail.draft.scale, 1.5);
  assert.deepEqual(callsOf('previewPetDisplaySettings').at(-1).params, [{ petId: 'mochi', scale: 1.5, opacity: 0.5 }]);
});

// A pet this device knows by its id alone takes the name and picture the account gives it; its id is never saved
// as its name unless the person types it.
test('a pet known only by its id: its page shows the cloud name, and Save stores no name the person did not type', async () => {
  const cases = [
    { name: 'the account names it', cloud: { ok: true, result: { status: 200, body: { pets: [{ petId: 'pet_cloud_q', displayName: 'Cloud Q', selectedDesignUrl: 'plovtern-preview://design/q' }] } } }, title: 'Cloud Q', field: 'Cloud Q' },
    { name: 'nothing names it', cloud: unreachable, title: 'pet_cloud_q', field: '' },
  ];
  for (const { name, cloud, title, field } of cases) {
    const { panel, state, callsOf } = await startedPanel({
      getPetLibrary: { ok: true, result: { pets: [{ petId: 'pet_cloud_q', localAvailability: 'installed' }], activePetIds: [] } },
      cloudRequest: (params) => params[0].path.endsWith('/pet-library') ? cloud
        : params[0].method === 'GET'
          ? { ok: true, result: { status: 200, body: { petId: 'pet_cloud_q', scale: 1, opacity: 1 } } }
          : { ok: true, result: { status: 200, body: {} } },
      getPetWorkspace: { ok: true, result: { petId: 'pet_cloud_q', actions: [] } },
    });
    await panel.navigate('pet', 'pet_cloud_q');
    assert.equal(panel.petTitle('pet_cloud_q'), title, name);
    assert.equal(state.detail.draft.displayName, field, name);
    await panel.previewDisplay({ scale: 1.25 });
    assert.equal(await panel.saveDisplay(), true, name);
    const patch = callsOf('cloudRequest').at(-1).params[0];
    assert.deepEqual(patch.body, { scale: 1.25, opacity: 1 }, `${name}: no name goes with the change`);

    panel.nameTyped('pet_cloud_q');
    await panel.saveDisplay();
    assert.equal(callsOf('cloudRequest').at(-1).params[0].body.displayName, 'pet_cloud_q', `${name}: a typed name is saved, whatever it is`);
  }
});

test('a trigger switch shows what starts by itself, and shows off while the switch it works through is off', () => {
  const entry = (key) => core.behaviorSwitches.find((candidate) => candidate.key === key);
  const defaults = { mouseReaction: true, toyWandMode: false, toyWandAutoTrigger: true, desktopRoaming: true, edgePeek: false, edgePeekAutoTrigger: true };
  const cases = [
    ['toyWandAutoTrigger', defaults, { checked: true, available: true }],
    ['toyWandAutoTrigger', { ...defaults, toyWandAutoTrigger: false }, { checked: false, available: true }],
    ['toyWandAutoTrigger', { ...defaults, mouseReaction: false }, { checked: false, available: false }],
    ['toyWandMode', defaults, { checked: false, available: true }],
    ['toyWandMode', { ...defaults, mouseReaction: false, toyWandMode: true }, { checked: true, available: true }],
    ['edgePeekAutoTrigger', { ...defaults, desktopRoaming: false }, { checked: false, available: false }],
    ['edgePeekAutoTrigger', defaults, { checked: true, available: true }],
    ['gravityMode', {}, { checked: false, available: true }],
  ];
  for (const [key, behavior, shown] of cases) {
    assert.deepEqual(plain(core.behaviorSwitchState(entry(key), behavior)), shown, `${key} of ${JSON.stringify(behavior)}`);
  }
  // No trigger's words say the thing it triggers is on: the toy wand being off and its trigger on read apart.
  for (const key of ['toyWandAutoTrigger', 'edgePeekAutoTrigger']) {
    assert.doesNotMatch(entry(key).label, /on its own/i, key);
    assert.ok(entry(key).needsHint, key);
  }
});

test('shared settings go to the method of their group with the accepted keys and values', async () => {
  const { panel, state, calls } = await startedPanel({
    setBehaviorSetting: { ok: true, result: {} },
    setAppearanceSetting: { ok: true, result: {} },
    setNativeBehaviorSetting: { ok: true, result: null },
  });
  for (const { key } of core.behaviorSwitches) {
    assert.equal(await panel.setSetting('behavior', key, false), true);
    assert.deepEqual(calls.at(-1), { protocol: 'desktop-bridge.v1', id: calls.at(-1).id, method: 'setBehaviorSetting', params: [{ key, value: false }] });
  }
  assert.deepEqual(plain(core.behaviorSwitches.map(({ key }) => key).sort()), [
    'clickThrough', 'desktopRoaming', 'doNotDisturb', 'edgePeek', 'edgePeekAutoTrigger', 'gravityMode', 'mouseReaction', 'toyWandAutoTrigger', 'toyWandMode',
  ]);
  await panel.setSetting('appearance', 'fullscreenBehavior', 'edge_peek');
  assert.deepEqual(calls.at(-1).params, [{ key: 'fullscreenBehavior', value: 'edge_peek' }]);
  assert.equal(calls.at(-1).method, 'setAppearanceSetting');
  assert.equal(state.settings.appearance.fullscreenBehavior, 'edge_peek');
  for (const { value } of core.activityLevels) {
    await panel.setActivityLevel(value);
    assert.deepEqual(calls.at(-1).params, [{ key: 'activityLevel', value }]);
    assert.equal(calls.at(-1).method, 'setNativeBehaviorSetting');
    assert.equal(state.activityLevel, value);
  }
});

test('action versions are listed, previewed from the preview scheme, applied and played', async () => {
  const { panel, state, calls } = await startedPanel({
    cloudRequest: { ok: true, result: { status: 200, body: {} } },
    getPetWorkspace: { ok: true, result: { actions: [{ actionId: 'wave', currentActionVersionId: 'wave_v1' }] } },
    getLocalSettings: { ok: true, result: {} },
    getNativeBehaviorSettings: { ok: true, result: {} },
    getInstalledActionVersions: { ok: true, result: [{ actionVersionId: 'wave_v1', versionNo: 1 }, { actionVersionId: 'wave_v3', versionNo: 3 }, {}] },
    prepareActionVersionPreview: (params) => ({ ok: true, result: { ...params[0], previewFrameUrls: ['plovtern-preview://p/1', 'https://x/y.png'], previewFps: 10 } }),
    applyActionVersion: { ok: true, result: { petId: 'chai', actionId: 'wave', currentActionVersionId: 'wave_v3', localApplied: true, syncStatus: 'pending' } },
    previewPetAction: { ok: true, result: { started: true } },
  });
  await panel.openPet('chai');
  await panel.loadVersions('wave');
  assert.deepEqual(calls.at(-1).params, ['chai', 'wave']);
  assert.deepEqual(plain(state.detail.versions.wave), [{ id: 'wave_v3', number: 3 }, { id: 'wave_v1', number: 1 }]);

  await panel.previewVersion('wave', 'wave_v3');
  assert.deepEqual(calls.at(-1).params, [{ petId: 'chai', actionId: 'wave', actionVersionId: 'wave_v3' }]);
  assert.deepEqual(plain(state.detail.preview), { actionId: 'wave', actionVersionId: 'wave_v3', frames: ['plovtern-preview://p/1'], fps: 10 });

  await panel.applyVersion('wave', 'wave_v3');
  assert.deepEqual(calls.at(-1).params, [{ petId: 'chai', actionId: 'wave', actionVersionId: 'wave_v3' }]);
  assert.equal(state.detail.actions[0].currentVersionId, 'wave_v3');
  assert.match(state.status.text, /now uses wave_v3\. It will reach the cloud when it syncs/);

  await panel.playAction('wave');
  assert.deepEqual(calls.at(-1), { protocol: 'desktop-bridge.v1', id: calls.at(-1).id, method: 'previewPetAction', params: [{ petId: 'chai', actionId: 'wave' }] });
});

test('offline: the cloud being unreachable is said once, local changes go on, and a cloud answer clears it', async () => {
  let providers = unreachable;
  let outbox = { pendingCount: 2, syncingCount: 0, failedCount: 0, operations: [] };
  const { panel, state, emit, callsOf } = await startedPanel({
    getDesktopLoginProviders: () => providers,
    setPetActive: { ok: true, result: {} },
    getOutboxStatus: () => ({ ok: true, result: outbox }),
    getDownloadStatus: { ok: true, result: { activeCount: 0, queuedCount: 0, failedCount: 0, entries: [] } },
  });
  await panel.navigate('account');
  assert.equal(state.offline, true);
  assert.match(state.account.providersError, /^Could not read the sign-in options: Desktop service is unavailable\. The cloud service cannot be reached; local changes keep working\.$/);
  assert.equal(state.notice, null, 'the offline banner speaks for the cloud, not a notice');

  assert.equal(await panel.setPetActive('chai', true), true);
  assert.equal(state.offline, true, 'a local-first answer says nothing about the cloud');
  await panel.navigate('sync');
  assert.equal(state.outbox.pendingCount, 2);

  providers = { ok: true, result: [{ id: 'github', displayName: 'GitHub' }, 'email'] };
  await panel.navigate('account');
  assert.equal(state.offline, false);
  assert.deepEqual(plain(state.account.providers), [{ id: 'github', name: 'GitHub' }, { id: 'email', name: 'email' }]);

  // Offline again; the waiting changes drain: the cloud took them, so it is back.
  providers = unreachable;
  await panel.navigate('account');
  assert.equal(state.offline, true);
  outbox = { pendingCount: 0, syncingCount: 0, failedCount: 0, operations: [] };
  await panel.refreshSync();
  assert.equal(state.offline, false);

  // The sync view follows the events while shown.
  const before = callsOf('getOutboxStatus').length;
  await panel.navigate('sync');
  emit('petLibrary.changed');
  assert.equal(callsOf('getOutboxStatus').length, before + 2);
});

const cloudStatus = (reachable, signedIn) => ['shell.changed', { source: 'cloud_reachability', reachable, signedIn }];

// The app tells the page when the cloud goes and comes back: every view follows at once, and what the shown view
// reads from the cloud is read again when it is back.
test('cloud status: going and coming back reaches every view, and the shown view reads the cloud again', async () => {
  let cloudUp = true;
  const outbox = { pendingCount: 1, syncingCount: 0, failedCount: 0, operations: [] };
  const { panel, state, emit, callsOf } = await startedPanel({
    cloudRequest: () => (cloudUp ? { ok: true, result: { status: 200, body: { pets: [] } } } : unreachable),
    getOutboxStatus: { ok: true, result: outbox },
    getDownloadStatus: { ok: true, result: { activeCount: 0, queuedCount: 0, failedCount: 0, entries: [] } },
  });
  assert.equal(state.cloud.state, 'ready');
  const libraryReads = callsOf('getPetLibrary').length;

  cloudUp = false;
  emit(...cloudStatus(false, true));
  await settle();
  assert.equal(state.offline, true);
  assert.equal(core.showsOfflineBanner(state), true, 'signed in: the banner says it');
  assert.equal(callsOf('getPetLibrary').length, libraryReads, 'the word on the cloud is no library change');

  await panel.navigate('sync');
  assert.equal(state.offline, true, 'the sync view says offline without a failed read of its own');
  const syncReads = callsOf('getOutboxStatus').length;
  cloudUp = true;
  emit(...cloudStatus(true, true));
  await settle();
  assert.equal(state.offline, false);
  assert.equal(callsOf('getOutboxStatus').length, syncReads + 1, 'back: the sync view reads again');

  cloudUp = false;
  emit(...cloudStatus(false, true));
  await panel.navigate('pets');
  assert.equal(state.cloud.state, 'unreachable');
  const cloudReads = callsOf('cloudRequest').length;
  cloudUp = true;
  emit(...cloudStatus(true, true));
  await settle();
  assert.equal(callsOf('cloudRequest').length, cloudReads + 1, 'back: the pets view reads the account again');
  assert.equal(state.cloud.state, 'ready');
  // The same word again changes nothing and reads nothing.
  emit(...cloudStatus(true, true));
  await settle();
  assert.equal(callsOf('cloudRequest').length, cloudReads + 1);
});

// Going offline stops the asking: whichever view still has something to read from the cloud, no request goes to
// the cloud while the app says it cannot be reached, however often it says so; the word that it is back makes the
// shown view read once.
test('cloud status: while the cloud is unreachable no view asks it, and coming back the shown view reads once', async () => {
  const cloudMethods = new Set(['cloudRequest', 'getDesktopLoginProviders']);
  const cases = [
    ['pets', (panel) => panel.navigate('pets'), 'cloudRequest'],
    ['account', (panel) => panel.navigate('account'), 'getDesktopLoginProviders'],
    ['pet', (panel) => panel.openPet('mochi'), 'cloudRequest'],
  ];
  for (const [view, open, read] of cases) {
    let cloudUp = false;
    const fromCloud = (result) => () => (cloudUp ? { ok: true, result } : unreachable);
    const { panel, state, emit, calls } = await startedPanel({
      cloudRequest: fromCloud({ status: 200, body: { pets: [] } }),
      getDesktopLoginProviders: fromCloud({ providers: ['email'] }),
      getPetWorkspace: { ok: true, result: { actions: [] } },
    });
    await open(panel);
    assert.equal(state.view, view);
    assert.equal(state.offline, true, `${view}: its read found the cloud away`);
    const cloudCalls = () => calls.filter((call) => cloudMethods.has(call.method)).map((call) => call.method);
    const before = cloudCalls().length;

    for (let word = 0; word < 3; word += 1) {
      emit(...cloudStatus(false, true));
      await settle();
    }
    assert.deepEqual(cloudCalls().slice(before), [], `${view}: offline, the cloud is not asked`);

    cloudUp = true;
    emit(...cloudStatus(true, true));
    await settle();
    assert.deepEqual(cloudCalls().slice(before), [read], `${view}: back, the view reads once`);
  }
});

// Without an account the unreachable cloud is no alarm: the views say what signing in gives, and the banner only
// comes once the person asks for something that needs the cloud.
test('cloud status: signed out and offline, the panel stays calm until the person asks the cloud for something', async () => {
  const { panel, state, emit, callsOf } = await startedPanel({
    cloudRequest: unreachable,
    startDesktopLogin: unreachable,
    getOutboxStatus: { ok: true, result: { pendingCount: 2, syncingCount: 0, failedCount: 0 } },
    getDownloadStatus: { ok: true, result: {} },
  });
  assert.equal(state.offline, true);
  assert.equal(core.showsOfflineBanner(state), false, 'nothing was asked of the cloud by the person');
  emit(...cloudStatus(false, false));
  await settle();
  assert.equal(state.cloud.state, 'signedOut');
  assert.equal(core.showsOfflineBanner(state), false);

  const cloudReads = callsOf('cloudRequest').length;
  await panel.navigate('pets');
  await panel.refreshPets();
  assert.equal(callsOf('cloudRequest').length, cloudReads, 'signed out: the account is not read');
  assert.equal(state.cloud.state, 'signedOut');
  assert.equal(state.notice, null);

  await panel.startLogin('email');
  assert.equal(core.showsOfflineBanner(state), true, 'signing in needs the cloud: now the banner says it');
});

// Changes the outbox failed to send are still waiting for the cloud: only when every waiting change, failed
// ones included, is gone did the cloud take them.
test('offline: failed changes count among the waiting ones when the outbox drains', async () => {
  const counts = (pendingCount, syncingCount, failedCount) => ({ pendingCount, syncingCount, failedCount, operations: [] });
  const cases = [
    ['the failed changes were sent', counts(0, 0, 2), counts(0, 0, 0), false],
    ['the pending ones failed', counts(2, 0, 0), counts(0, 0, 2), true],
    ['the one being sent failed', counts(0, 1, 0), counts(0, 0, 1), true],
    ['some failed ones are left', counts(0, 0, 3), counts(0, 0, 1), true],
    ['all of them were sent', counts(1, 1, 1), counts(0, 0, 0), false],
    ['nothing was waiting', counts(0, 0, 0), counts(0, 0, 0), true],
  ];
  for (const [name, before, after, offline] of cases) {
    let outbox = before;
    const { panel, state } = await startedPanel({
      getDesktopLoginProviders: unreachable,
      getOutboxStatus: () => ({ ok: true, result: outbox }),
      getDownloadStatus: { ok: true, result: { activeCount: 0, queuedCount: 0, failedCount: 0, entries: [] } },
    });
    await panel.refreshSync();
    await panel.navigate('account');
    assert.equal(state.offline, true, name);
    outbox = after;
    await panel.refreshSync();
    assert.equal(state.offline, offline, name);
  }
});

test('account: sign-in start, completion and sign-out pass their inputs and keep the session summary', async () => {
  const { panel, state, calls, callsOf } = await startedPanel({
    startDesktopLogin: (params) => ({ ok: true, result: { loginId: 'l-1', provider: params[0].provider } }),
    completeDesktopLogin: { ok: true, result: { userId: 'u-1', displayName: 'Ada' } },
    logoutDesktopAuthSession: { ok: true, result: { loggedOut: true } },
    createInternalAuthSession: { ok: false, error: { code: 'invalid_request', message: 'Internal auth session is unavailable in production' } },
  });
  await panel.startLogin('github');
  assert.deepEqual(calls.at(-1).params, [{ provider: 'github' }]);
  assert.deepEqual(plain(state.account.login), { provider: 'github', start: { loginId: 'l-1', provider: 'github' } });
  await panel.completeLogin(' 123 ');
  assert.deepEqual(callsOf('completeDesktopLogin').at(-1).params, [{ loginId: 'l-1', provider: 'github', code: '123' }]);
  assert.deepEqual(plain(state.account.session), { userId: 'u-1', displayName: 'Ada' });
  assert.equal(state.account.login, null);
  await panel.createInternalSession();
  assert.equal(state.status.text, 'Could not create a session: Internal auth session is unavailable in production');
  assert.equal(calls.at(-1).params, undefined);
  await panel.logout();
  assert.equal(state.account.session, null);
  assert.equal(state.status.text, 'Signed out.');
});

test('account: a sign-in options read that fails is said in the Account view, not as a notice, and a retry clears it', async () => {
  let providers = { ok: false, error: { code: 'not_found', message: 'Route not found' } };
  const { panel, state } = await startedPanel({ getDesktopLoginProviders: () => providers });
  await panel.navigate('account');
  assert.equal(state.account.providers, null);
  assert.equal(state.account.providersError, 'Could not read the sign-in options: Route not found');
  assert.equal(state.offline, false);
  assert.equal(state.notice, null);
  assert.equal(state.status.error, false);
  await panel.navigate('pets');
  assert.equal(state.notice, null, 'no other view carries it');

  providers = { ok: true, result: { providers: [{ id: 'email', displayName: 'Email' }] } };
  await panel.loadProviders();
  assert.equal(state.account.providersError, null);
  assert.deepEqual(plain(state.account.providers), [{ id: 'email', name: 'Email' }]);
});

test('the cloud counts as unreachable for its own code and for a transport failure in the network library\'s words', () => {
  const cases = [
    [{ code: 'desktop_service_unreachable', message: 'Desktop service is unavailable' }, true],
    [{ code: 'native_error', message: 'Failed to connect to 127.0.0.1 port 40123 after 0 ms: Couldn\'t connect to server' }, true],
    [{ code: 'native_error', message: 'Connection refused' }, true],
    [{ code: 'native_error', message: 'Operation timed out after 5000 milliseconds' }, true],
    // libcurl's words for each way the network can be away.
    [{ code: 'native_error', message: 'Could not resolve host: api.plovtern.example' }, true],
    [{ code: 'native_error', message: 'Could not resolve proxy: proxy.corp.example' }, true],
    [{ code: 'native_error', message: 'Couldn\'t resolve host name' }, true],
    [{ code: 'native_error', message: 'Resolving timed out after 5000 milliseconds' }, true],
    [{ code: 'native_error', message: 'Failed to connect to api.plovtern.example port 443 after 2 ms: Network is unreachable' }, true],
    [{ code: 'native_error', message: 'connect to 10.0.0.7 port 443 failed: No route to host' }, true],
    [{ code: 'native_error', message: 'Connection timed out after 10001 milliseconds' }, true],
    [{ code: 'native_error', message: 'SSL connect error' }, true],
    [{ code: 'native_error', message: 'OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to api.plovtern.example:443 ' }, true],
    [{ code: 'native_error', message: 'Recv failure: Connection reset by peer' }, true],
    [{ code: 'native_error', message: 'Send failure: Broken pipe' }, true],
    [{ code: 'native_error', message: 'Empty reply from server' }, true],
    [{ code: 'native_error', message: 'transfer closed with 120 bytes remaining to read' }, true],
    [{ code: 'native_error', message: 'The Internet connection appears to be offline.' }, true],
    // A download's failure names the transport failure under it by its code, which decides.
    [{ code: 'pet_download_failed', message: 'Pet archive download failed', details: { underlyingDomain: 'NSURLErrorDomain', underlyingCode: -1003, underlyingMessage: 'Could not resolve host: cdn.plovtern.example' } }, true],
    [{ code: 'pet_download_failed', message: 'Pet archive download failed', details: { underlyingDomain: 'NSURLErrorDomain', underlyingCode: -1001 } }, true],
    [{ code: 'pet_download_failed', message: 'Pet archive download failed', details: { underlyingDomain: 'NSURLErrorDomain', underlyingCode: -1004 } }, true],
    [{ code: 'pet_download_failed', message: 'Pet archive download failed', details: { underlyingDomain: 'NSURLErrorDomain', underlyingCode: -1005 } }, true],
    [{ code: 'pet_download_failed', message: 'Pet archive download failed', details: { underlyingDomain: 'NSURLErrorDomain', underlyingCode: -1009 } }, true],
    [{ code: 'pet_download_failed', message: 'Pet archive download failed', details: { underlyingDomain: 'NSURLErrorDomain', underlyingCode: -1200 } }, true],
    [{ code: 'pet_download_failed', message: 'Pet archive download failed', details: { underlyingDomain: 'NSURLErrorDomain', underlyingCode: -1103, underlyingMessage: 'The reply is larger than 10 bytes' } }, false],
    [{ code: 'pet_download_failed', message: 'Pet archive download failed', details: { underlyingDomain: 'NSPOSIXErrorDomain', underlyingCode: 28, underlyingMessage: 'No space left on device' } }, false],
    [{ code: 'pet_download_failed', message: 'Pet archive download failed with HTTP 500' }, false],
    // The service answered: a server error or a refused input is no network failure.
    [{ code: 'api_error', message: 'API request failed with HTTP 500' }, false],
    [{ code: 'internal_error', message: 'Internal server error' }, false],
    [{ code: 'invalid_json', message: 'API response is not JSON object' }, false],
    [{ code: 'validation_error', message: 'displayName must be at most 40 characters' }, false],
    [{ code: 'not_found', message: 'Route not found' }, false],
    [{ code: 'invalid_params', message: 'Invalid desktop login completion input' }, false],
    [undefined, false],
  ];
  for (const [error, unreachable] of cases) assert.equal(core.isUnreachable(error), unreachable, JSON.stringify(error));
});

// With no network the cloud library read fails in libcurl's words for a failed name lookup, and an install fails
// with the download's transport code in its details: both are the offline case, said by the banner.
test('offline: a failed name lookup and a download cut off by the network put the panel offline', async () => {
  let cloud = { ok: false, error: { code: 'native_error', message: 'Could not resolve host: api.plovtern.example' } };
  const { panel, state } = await startedPanel({
    cloudRequest: () => cloud,
    installDesktopPet: {
      ok: false,
      error: {
        code: 'pet_download_failed',
        message: 'Pet archive download failed',
        details: { underlyingDomain: 'NSURLErrorDomain', underlyingCode: -1009, underlyingMessage: 'Network is down' },
      },
    },
  });
  await panel.navigate('pets');
  assert.equal(state.offline, true);
  assert.equal(state.cloud.state, 'unreachable');
  assert.equal(state.cloud.message, 'Could not read your pets in the cloud: Could not resolve host: api.plovtern.example. The cloud service cannot be reached; local changes keep working.');

  // Back online: a server error is said as such and the banner goes.
  cloud = { ok: true, result: { status: 200, body: { pets: [] } } };
  await panel.refreshPets();
  assert.equal(state.offline, false);
  cloud = { ok: false, error: { code: 'api_error', message: 'API request failed with HTTP 500' } };
  await panel.refreshPets();
  assert.equal(state.offline, false);
  assert.equal(state.cloud.state, 'failed');

  await panel.installPet('cloudy');
  assert.equal(state.offline, true);
  assert.match(state.notice, /^Could not install Cloudy: Pet archive download failed\. The cloud service cannot be reached/);
});

test('account: the login completion is one object: the start answer, the provider and the code, never a device of the page', () => {
  const cases = [
    [{ provider: 'github', start: { loginId: 'l-1', state: 's', device: { id: 'page' } } }, ' 42 ', { loginId: 'l-1', state: 's', provider: 'github', code: '42' }],
    [{ provider: 'email', start: null }, 'abc', { provider: 'email', code: 'abc' }],
    [{ provider: 'email', start: ['not', 'an', 'object'] }, undefined, { provider: 'email', code: '' }],
    [null, 'x', { code: 'x' }],
  ];
  for (const [login, code, expected] of cases) {
    assert.deepEqual(plain(core.loginCompletionOf(login, code)), expected, JSON.stringify(login));
  }
});

test('updates: check, download with release progress events, install, and launch at login', async () => {
  const { panel, state, calls, emit, held } = await startedPanel({
    checkForReleaseUpdate: { ok: true, result: { state: 'available', title: 'New version', message: 'Plovtern 2.0 is out', required: false, version: '2.0.0' } },
    downloadReleaseUpdate: 'hold',
    startReleaseUpdateInstall: { ok: true, result: { state: 'installing', title: 'Installing', message: 'Plovtern restarts shortly' } },
    getLaunchAtLoginStatus: { ok: true, result: { supported: true, enabled: false, state: 'disabled', message: '' } },
    setLaunchAtLoginEnabled: (params) => ({ ok: true, result: { supported: true, enabled: params[0].enabled, state: 'enabled', message: '' } }),
  });
  await panel.navigate('updates');
  assert.equal(state.launchAtLogin.enabled, false);
  await panel.checkForUpdate();
  assert.equal(state.release.state, 'available');
  assert.equal(state.status.text, 'New version');

  const downloading = panel.downloadUpdate();
  for (const percent of [10, 55]) {
    emit('download.changed', { kind: 'release.download', state: 'downloading', version: '2.0.0', required: false, downloadedBytes: percent * 1000, totalBytes: 100000, progressPercent: percent });
    assert.equal(state.releaseDownload.percent, percent);
    assert.equal(state.releaseDownload.totalBytes, 100000);
  }
  assert.equal(Object.keys(state.installs).length, 0, 'a release download is no pet install');
  held[0].resolve({ protocol: 'desktop-bridge.v1', id: held[0].request.id, ok: true, result: { state: 'ready', title: 'Ready to install', message: 'Restart to update', required: false, version: '2.0.0' } });
  await downloading;
  assert.equal(state.release.state, 'ready');

  await panel.installUpdate();
  assert.equal(calls.at(-1).method, 'startReleaseUpdateInstall');
  assert.equal(state.status.text, 'Installing');

  await panel.setLaunchAtLogin(true);
  assert.deepEqual(calls.at(-1).params, [{ enabled: true }]);
  assert.equal(state.launchAtLogin.enabled, true);

  emit('download.changed', { kind: 'release.download', state: 'failed', version: '2.0.0', progressPercent: 30, errorMessage: 'Checksum does not match' });
  assert.equal(state.status.text, 'The update download failed: Checksum does not match');
});

test('formatting for the views', () => {
  const cases = [
    [core.formatPercent(42.4), '42%'],
    [core.formatPercent(140), '100%'],
    [core.formatPercent(undefined), ''],
    [core.formatBytes(512), '512 B'],
    [core.formatBytes(1536), '1.5 KB'],
    [core.formatBytes(25 * 1024 * 1024), '25 MB'],
    [core.countLabel(1, 'pet', 'pets'), '1 pet'],
    [core.countLabel(0, 'pet', 'pets'), '0 pets'],
  ];
  for (const [actual, expected] of cases) assert.equal(actual, expected);
  assert.deepEqual(plain(core.configOf({ status: 200, body: { config: { scale: 2, opacity: 0.4 } } })), { displayName: null, scale: 2, opacity: 0.4 });
  assert.deepEqual(plain(core.configOf({ status: 200, body: {} })), { displayName: null, scale: 1, opacity: 1 });
});

test('the view lives in the address: a page started at it opens there', async () => {
  const cases = [
    [{ view: 'pets' }, '', null],
    [{ view: 'sync' }, '#sync', { view: 'sync' }],
    [{ view: 'pet', detail: { petId: 'a b/c' } }, '#pet/a%20b%2Fc', { view: 'pet', petId: 'a b/c', section: null }],
  ];
  for (const [state, route, opened] of cases) {
    assert.equal(core.routeOf(state), route);
    assert.deepEqual(plain(core.viewOfRoute(route)), opened);
  }
  // A pet's address may lead to a part of its view; a pet named like one is still a pet.
  assert.deepEqual(plain(core.viewOfRoute('#pet/a%20b%2Fc/size')), { view: 'pet', petId: 'a b/c', section: 'size' });
  assert.deepEqual(plain(core.viewOfRoute('#pet/size')), { view: 'pet', petId: 'size', section: null });
  assert.deepEqual(plain(core.viewOfRoute('#pet/a/elsewhere')), { view: 'pet', petId: 'a/elsewhere', section: null });
  for (const route of ['', '#', '#nowhere', '#pet/', '#pet/%zz', null, 7]) assert.equal(core.viewOfRoute(route), null, String(route));

  const fake = makeHost({ getPetLibrary: { ok: true, result: library }, getActivityLevel: { ok: true, result: 'balanced' } });
  const panel = core.createPanel({ host: fake.host });
  await panel.start('#settings');
  await settle();
  assert.equal(panel.state.view, 'settings');
  const again = core.createPanel({ host: makeHost({ getPetLibrary: { ok: true, result: library } }).host });
  await again.start('#nowhere');
  assert.equal(again.state.view, 'pets');
});

test('the app takes the page to a view: the pets, or a pet at its size, from wherever it is', async () => {
  const { panel, state, emit, callsOf } = await startedPanel({
    getPetWorkspace: { ok: true, result: { actions: [] } },
    cloudRequest: { ok: true, result: { status: 200, body: { scale: 1 } } },
    getLocalSettings: { ok: true, result: { behavior: {}, appearance: {} } },
  });
  const request = (route) => emit('shell.changed', { source: 'control_panel_view', route });
  await panel.navigate('sync');
  request('#pet/mochi/size');
  await settle();
  assert.equal(state.view, 'pet');
  assert.equal(state.detail.petId, 'mochi');
  assert.deepEqual(plain(state.focusRequest), { control: 'pet-scale', serial: 1 });
  assert.equal(callsOf('getPetWorkspace').length, 1);

  // Asked again for the pet on show: what is typed there stays, and the person is taken to the size once more.
  panel.nameTyped('Mochi the Great');
  request('#pet/mochi/size');
  await settle();
  assert.equal(state.detail.draft.displayName, 'Mochi the Great');
  assert.equal(state.focusRequest.serial, 2);
  assert.equal(callsOf('getPetWorkspace').length, 1);

  request('#pets');
  await settle();
  assert.equal(state.view, 'pets');
  // Another pet's size: its own view.
  request('#pet/chai/size');
  await settle();
  assert.equal(state.detail.petId, 'chai');
  assert.equal(state.focusRequest.serial, 3);
});
