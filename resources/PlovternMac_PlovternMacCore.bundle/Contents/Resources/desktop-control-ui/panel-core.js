// The control panel's logic, free of the page: what it asks the app through the bridge, how it reads the
// replies and events, and the state the views draw. Every call goes through the host the app injects as
// window.yarrinDesktopHost. Loaded as a classic script; it fills the namespace object `plovternPanel`.
(() => {
  "use strict";

  const panel = (globalThis.plovternPanel = globalThis.plovternPanel || {});

  const protocol = "desktop-bridge.v1";
  const previewScheme = "plovtern-preview:";
  const maximumPreviewFps = 30;
  const defaultPreviewFps = 8;

  const views = ["pets", "pet", "sync", "account", "updates", "settings"];

  // The behaviour switches the pet runtime reads, with the label the page shows. A trigger switch says what starts
  // by itself, not that anything is on now; it works only while the switch it `needs` is on, and is shown off
  // (its choice kept) until then.
  const behaviorSwitches = [
    { key: "mouseReaction", label: "React to the mouse" },
    { key: "gravityMode", label: "Gravity" },
    { key: "desktopRoaming", label: "Roam the desktop" },
    { key: "edgePeek", label: "Peek from screen edges" },
    { key: "edgePeekAutoTrigger", label: "Peek from an edge now and then", needs: "desktopRoaming", needsHint: "Only while pets roam the desktop." },
    { key: "toyWandMode", label: "Toy wand" },
    { key: "toyWandAutoTrigger", label: "Start the toy wand when a pet is teased", needs: "mouseReaction", needsHint: "Only while pets react to the mouse." },
    { key: "doNotDisturb", label: "Do not disturb" },
    { key: "clickThrough", label: "Clicks pass through pets" },
  ];

  // What a behaviour switch shows for the stored behaviour settings: on, and whether it can work now.
  function behaviorSwitchState(entry, behavior) {
    const available = !entry.needs || behavior?.[entry.needs] === true;
    return { checked: available && behavior?.[entry.key] === true, available };
  }

  // The appearance settings of every pet window: switches and choices the app reads.
  const appearanceSwitches = [
    { key: "alwaysOnTop", label: "Keep pets above other windows" },
    { key: "petsHidden", label: "Hide all pets" },
  ];
  const appearanceChoices = [
    {
      key: "spaceVisibility",
      label: "Show pets on",
      options: [
        { value: "all_spaces", label: "All desktops" },
        { value: "current_space", label: "The current desktop" },
      ],
    },
    {
      key: "fullscreenBehavior",
      label: "When an app is full screen",
      options: [
        { value: "show", label: "Keep pets shown" },
        { value: "hide", label: "Hide pets" },
        { value: "edge_peek", label: "Peek from the edge" },
      ],
    },
  ];
  const activityLevels = [
    { value: "quiet", label: "Quiet" },
    { value: "balanced", label: "Balanced" },
    { value: "lively", label: "Lively" },
  ];

  // Codes the app gives when the cloud service cannot be reached.
  const unreachableCodes = new Set(["desktop_service_unreachable", "network_error", "network_unavailable", "timeout"]);

  // A download's failure names the transport failure under it by the platform's URL error code. These are the
  // ones of no way to the service: timed out, host not found, cannot connect, connection lost, name lookup
  // failed, not connected, secure connection failed.
  const transportDomain = "NSURLErrorDomain";
  const unreachableTransportCodes = new Set([-1001, -1003, -1004, -1005, -1006, -1009, -1200]);

  // Any other request's transport failure reaches the page in the network library's own words (libcurl's, or
  // the web platform's): name or proxy lookup, connecting, refusals, time-outs, TLS handshakes, a dropped or
  // empty reply, no route.
  const transportFailureWords = new RegExp([
    "could(?: not|n't) resolve",
    "could(?: not|n't) connect",
    "failed to connect",
    "connection refused",
    "connection reset",
    "timed out",
    "unreachable",
    "network is down",
    "no route to host",
    "ssl connect error",
    "ssl_connect",
    "tls connect error",
    "recv failure",
    "send failure",
    "failure when receiving data from the peer",
    "failed sending data to the peer",
    "empty reply from server",
    "transfer closed with",
    "not connected to the internet",
    "appears to be offline",
    "hostname could not be found",
    "network connection was lost",
  ].join("|"), "i");

  // Codes the service gives a request that came without a session, or with one it no longer accepts.
  const signedOutCodes = new Set(["invalid_access_token", "session_revoked", "unauthorized", "session_expired"]);

  const libraryPath = "/api/v1/desktop/pet-library";

  // The source of the app's word on the cloud: {"reachable", "signedIn"}, when either changes and when a page loads.
  const cloudStatusSource = "cloud_reachability";
  // The source of the app's request to show a view: {"route"}, an address fragment as routeOf makes (a pet's menu
  // opens the pets, or a pet at its size).
  const viewRequestSource = "control_panel_view";

  // The parts of a pet's view an address can lead to, with the control a person lands on.
  const petSections = { size: "pet-scale" };

  const cloudMethods = new Set([
    "installDesktopPet",
    "getDesktopLoginProviders",
    "startDesktopLogin",
    "completeDesktopLogin",
    "createInternalAuthSession",
    "checkForReleaseUpdate",
    "downloadReleaseUpdate",
  ]);

  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  const text = (value) => (typeof value === "string" && value.trim() !== "" ? value : null);
  const finite = (value) => (typeof value === "number" && Number.isFinite(value) ? value : null);

  // Frames of a preview as the app serves them through its preview scheme; anything else is dropped, so the page
  // never loads an image from elsewhere.
  function previewOf(urls, fps) {
    const frames = (Array.isArray(urls) ? urls : []).filter(
      (url) => typeof url === "string" && url.startsWith(previewScheme),
    );
    if (frames.length === 0) return null;
    const rate = finite(fps) !== null && fps > 0 ? fps : defaultPreviewFps;
    return { frames, fps: Math.min(rate, maximumPreviewFps) };
  }

  // The pets of a library as the page shows them; entries without a pet id are skipped.
  function petsOf(library) {
    const pets = Array.isArray(library?.pets) ? library.pets : [];
    const active = new Set(Array.isArray(library?.activePetIds) ? library.activePetIds : []);
    const selected = typeof library?.selectedPetId === "string" ? library.selectedPetId : null;
    const shown = [];
    for (const pet of pets) {
      const id = pet?.petId;
      if (typeof id !== "string" || id === "") continue;
      const availability = text(pet.localAvailability);
      // Installed here once, its files gone since: it cannot be on the desktop until it is installed again.
      const filesMissing = pet.localFilesMissing === true;
      const onDesktop = active.has(id) && !filesMissing;
      shown.push({
        id,
        name: text(pet.displayName) ?? text(pet.name) ?? id,
        active: onDesktop,
        // The device keeps a pet selected when it leaves the desktop; the page shows as selected only a pet
        // that is there.
        selected: id === selected && onDesktop,
        preview: previewOf(pet.idlePreviewFrameUrls, pet.idlePreviewFps),
        availability,
        filesMissing,
        // A pet the device lacks can be installed from the cloud; one it has can lose its local copy.
        installable: availability !== null && availability !== "installed" && !filesMissing,
        pinned: pet.pinned === true,
      });
    }
    return shown;
  }

  // The pets of the account as the service lists them (through the app's cloud request, so its picture comes in the preview
  // scheme or not at all).
  function cloudPetsOf(reply) {
    const body = isObject(reply?.body) ? reply.body : reply;
    const pets = Array.isArray(body?.pets) ? body.pets : [];
    const shown = [];
    for (const pet of pets) {
      const id = text(pet?.petId);
      if (id === null || shown.some((entry) => entry.id === id)) continue;
      shown.push({
        id,
        name: text(pet.displayName) ?? text(pet.name) ?? id,
        preview: previewOf([pet.selectedDesignUrl], 1),
      });
    }
    return shown;
  }

  // The account's pets this device does not list yet, drawn like library pets that can be installed.
  function cloudOnlyPets(cloudPets, localPets) {
    const known = new Set((localPets ?? []).map((pet) => pet.id));
    return (cloudPets ?? [])
      .filter((pet) => !known.has(pet.id))
      .map((pet) => ({ ...pet, active: false, selected: false, availability: "cloud_only", installable: true, pinned: false }));
  }

  // A pet the device knows only by its id (a cloud pet without a name of its own here) takes the account's name for it.
  function namedFromCloud(localPets, cloudPets) {
    const names = new Map((cloudPets ?? []).map((pet) => [pet.id, pet.name]));
    for (const pet of localPets) {
      if (pet.name === pet.id && names.has(pet.id)) pet.name = names.get(pet.id);
    }
    return localPets;
  }

  // The actions of a pet workspace, with their current version and preview.
  function actionsOf(workspace) {
    const actions = Array.isArray(workspace?.actions) ? workspace.actions : [];
    const shown = [];
    for (const action of actions) {
      const id = text(action?.actionId);
      if (id === null) continue;
      shown.push({
        id,
        name: text(action.displayName) ?? id,
        currentVersionId: text(action.currentActionVersionId),
        status: text(action.status),
        preview: previewOf(action.previewFrameUrls, action.previewFps),
      });
    }
    return shown;
  }

  // Installed versions of one action, newest number first.
  function versionsOf(list) {
    const entries = Array.isArray(list) ? list : Array.isArray(list?.versions) ? list.versions : [];
    const shown = [];
    for (const entry of entries) {
      const id = text(entry?.actionVersionId);
      if (id === null) continue;
      shown.push({ id, number: finite(entry.versionNo) });
    }
    return shown.sort((a, b) => (b.number ?? 0) - (a.number ?? 0));
  }

  function configOf(reply) {
    // The config request answers {status, body}; the body is the config or holds it under "config".
    const body = isObject(reply?.body) ? reply.body : isObject(reply) ? reply : {};
    const config = isObject(body.config) ? body.config : body;
    return {
      displayName: text(config.displayName),
      scale: finite(config.scale) ?? 1,
      opacity: finite(config.opacity) ?? 1,
    };
  }

  function isUnreachable(error) {
    if (unreachableCodes.has(error?.code)) return true;
    // Where the app names the transport failure by its code, the code decides.
    const details = isObject(error?.details) ? error.details : null;
    if (details?.underlyingDomain === transportDomain && typeof details.underlyingCode === "number") {
      return unreachableTransportCodes.has(details.underlyingCode);
    }
    return typeof error?.message === "string" && transportFailureWords.test(error.message);
  }

  // The banner that says the cloud cannot be reached: shown to a person who is signed in or asked for something
  // that needs the cloud; the views that read the cloud say it in place for everyone else.
  function showsOfflineBanner(state) {
    return state.offline === true && (state.account?.signedIn === true || state.cloudWanted === true);
  }

  function messageOf(error) {
    return text(error?.message) ?? text(error?.code) ?? "unknown error";
  }

  function describeFailure(what, error) {
    const base = `${what}: ${messageOf(error)}`;
    return isUnreachable(error) ? `${base}. The cloud service cannot be reached; local changes keep working.` : base;
  }

  // What completes a sign-in: the start's answer as the service gave it, the provider and the code the person
  // typed, as one object. The app adds the device's own description, so none from the page goes along.
  function loginCompletionOf(login, code) {
    const start = isObject(login?.start) ? login.start : {};
    const payload = { ...start };
    delete payload.device;
    if (text(login?.provider) !== null) payload.provider = login.provider;
    payload.code = typeof code === "string" ? code.trim() : "";
    return payload;
  }

  // Changes the outbox still has to send, failed ones included.
  function waitingCount(outbox) {
    return (finite(outbox?.pendingCount) ?? 0) + (finite(outbox?.syncingCount) ?? 0) + (finite(outbox?.failedCount) ?? 0);
  }

  function formatPercent(value) {
    const number = finite(value);
    return number === null ? "" : `${Math.round(Math.min(Math.max(number, 0), 100))}%`;
  }

  function formatBytes(value) {
    const number = finite(value);
    if (number === null || number < 0) return "";
    if (number < 1024) return `${number} B`;
    const units = ["KB", "MB", "GB"];
    let size = number / 1024;
    let unit = 0;
    while (size >= 1024 && unit < units.length - 1) {
      size /= 1024;
      unit += 1;
    }
    return `${size.toFixed(size < 10 ? 1 : 0)} ${units[unit]}`;
  }

  function countLabel(count, one, many) {
    return count === 1 ? `1 ${one}` : `${count} ${many}`;
  }

  function emptyState() {
    return {
      view: "pets",
      status: { text: "Loading pets…", error: false },
      // The latest failure, kept until the person dismisses it, another one comes, or what failed succeeds.
      notice: null,
      offline: false,
      // Whether the person asked for something that needs the cloud; until then, or while signed in, an
      // unreachable cloud is said in the views that need it, not in a banner.
      cloudWanted: false,
      library: { loaded: false, pets: [] },
      // The account's pets in the cloud: state is "loading", "ready", "signedOut", "unreachable" or "failed"; the
      // last pets read are kept through a failure, for their names.
      cloud: { state: "loading", pets: [], message: null },
      installs: {}, // petId -> { state, percent, message }
      busy: {}, // key -> true while a call is under way
      detail: null, // { petId, config, draft, actions, versions: {}, chosenVersions: {}, preview: null, loaded }
      settings: null, // { appearance, behavior }
      activityLevel: null,
      // The control the person was taken to and has not reached yet: { control, serial }, the view focuses it once
      // it is drawn.
      focusRequest: null,
      outbox: null,
      downloads: null,
      // signedIn: whether the service took the device's session on its last cloud read (null before one).
      account: { providers: null, providersError: null, login: null, session: null, signedIn: null },
      release: null,
      releaseDownload: null,
      releaseInstall: null,
      launchAtLogin: null,
    };
  }

  // An action as the notice's source: its bridge method and what it acted on.
  const actionSource = (method, key) => `${method} ${key}`;

  // `host` is the bridge; `onChange(state)` draws. Every public method resolves, never rejects: a failure
  // becomes the state's notice and status.
  // The view as the page's address fragment ("#sync", "#pet/<id>"; none for the pets, where the page opens), so
  // that a page loaded again at its own address opens where it was; and back.
  function routeOf(state) {
    if (state.view === "pet" && state.detail?.petId) return `#pet/${encodeURIComponent(state.detail.petId)}`;
    return state.view === "pets" || !views.includes(state.view) ? "" : `#${state.view}`;
  }

  // A pet's address may end in one of its sections ("#pet/<id>/size").
  function viewOfRoute(route) {
    const text = typeof route === "string" ? route.replace(/^#/, "") : "";
    const [view, ...rest] = text.split("/");
    if (view === "pet") {
      const section = rest.length > 1 && Object.hasOwn(petSections, rest.at(-1)) ? rest.pop() : null;
      try {
        const petId = decodeURIComponent(rest.join("/"));
        return petId ? { view, petId, section } : null;
      } catch {
        return null;
      }
    }
    return views.includes(view) && view !== "pets" ? { view } : null;
  }

  function createPanel({ host, onChange = () => {} }) {
    const state = emptyState();
    let nextRequest = 0;
    const latest = {}; // read name -> the number of its newest call, so an older answer never wins

    const changed = () => onChange(state);
    // What reported the notice: the same action or read succeeding later takes it away.
    let noticeSource = null;

    function say(message, error = false, source = null) {
      state.status = { text: message, error };
      if (error) {
        state.notice = message;
        noticeSource = source;
      }
      changed();
    }

    function succeeded(source) {
      if (state.notice === null || noticeSource !== source) return;
      state.notice = null;
      noticeSource = null;
    }

    // One bridge call: the reply's result, or a thrown {code, message} (with the failure's details when it has
    // them).
    async function call(method, params) {
      nextRequest += 1;
      const request = { protocol, id: `${method}-${nextRequest}`, method };
      if (params !== undefined) request.params = params;
      let reply;
      try {
        reply = await host.invoke(request);
      } catch (error) {
        throw { code: "bridge_error", message: messageOf(error) };
      }
      if (reply?.ok !== true) {
        const error = isObject(reply?.error) ? reply.error : {};
        const failure = { code: text(error.code) ?? "failed", message: messageOf(error) };
        if (error.details !== undefined) failure.details = error.details;
        throw failure;
      }
      // Only a method that needs the cloud tells that it is back; the local-first ones answer offline too.
      if (cloudMethods.has(method)) state.offline = false;
      return reply.result;
    }

    // Runs a call as one named action: marks it busy, records whether the cloud was reachable, and turns a
    // failure into the notice `what: message`. Resolves with the result, or undefined on failure.
    async function act(key, what, method, params) {
      if (cloudMethods.has(method) || method === "cloudRequest") state.cloudWanted = true;
      const source = actionSource(method, key);
      state.busy[key] = true;
      changed();
      try {
        const result = await call(method, params);
        succeeded(source);
        return { ok: true, result };
      } catch (error) {
        if (isUnreachable(error)) state.offline = true;
        say(describeFailure(what, error), true, source);
        return { ok: false, error };
      } finally {
        delete state.busy[key];
        changed();
      }
    }

    // A read whose newest answer wins. A failure becomes the notice, or goes to `failed(message)` when the
    // read belongs to one view only.
    async function read(name, what, method, params, apply, failed) {
      const number = (latest[name] = (latest[name] ?? 0) + 1);
      let outcome;
      try {
        outcome = { ok: true, result: await call(method, params) };
      } catch (error) {
        outcome = { ok: false, error };
      }
      if (latest[name] !== number) return;
      if (outcome.ok) {
        succeeded(`read:${name}`);
        apply(outcome.result);
        changed();
      } else {
        if (isUnreachable(outcome.error)) state.offline = true;
        if (failed) {
          failed(describeFailure(what, outcome.error), outcome.error);
          changed();
        } else {
          say(describeFailure(what, outcome.error), true, `read:${name}`);
        }
      }
    }

    // ---- the pet library

    // The Pets view's status line: how many pets the device has.
    function petCountStatus() {
      const count = state.library.pets.length;
      return { text: count === 0 ? "No pets yet." : countLabel(count, "pet", "pets"), error: false };
    }

    function refreshLibrary() {
      return read("library", "Could not read the pets", "getPetLibrary", undefined, (library) => {
        state.library = { loaded: true, pets: namedFromCloud(petsOf(library), state.cloud.pets) };
        // Every view reads the pets; only the Pets view's status line counts them.
        if (state.view === "pets") state.status = petCountStatus();
      });
    }

    // The account's library in the cloud, read through the app. Its failure belongs to its own section of the
    // Pets view; the pets on the device are shown either way.
    function refreshCloudLibrary() {
      // Signed out there is no account to read: the Pets view says what signing in gives instead.
      if (state.account.signedIn === false) {
        state.cloud = { state: "signedOut", pets: [], message: null };
        changed();
        return Promise.resolve();
      }
      if (state.cloud.state !== "ready") state.cloud = { ...state.cloud, state: "loading", message: null };
      changed();
      return read("cloudLibrary", "Could not read your pets in the cloud", "cloudRequest",
        [{ method: "GET", path: libraryPath }], (reply) => {
          state.offline = false;
          state.account.signedIn = true;
          state.cloud = { state: "ready", pets: cloudPetsOf(reply), message: null };
          namedFromCloud(state.library.pets, state.cloud.pets);
        },
        (message, error) => {
          let cloudState = "failed";
          if (signedOutCodes.has(error?.code)) {
            cloudState = "signedOut";
            state.account.signedIn = false;
          } else if (isUnreachable(error)) {
            cloudState = "unreachable";
          }
          state.cloud = { state: cloudState, pets: state.cloud.pets, message };
        });
    }

    function refreshPets() {
      return Promise.all([refreshLibrary(), refreshCloudLibrary()]);
    }

    // A pet's name as this device or the account knows it; an id is no name (a pet known by its id alone).
    const knownName = (petId) =>
      [state.library.pets, state.cloud.pets]
        .map((pets) => pets.find((pet) => pet.id === petId)?.name)
        .find((name) => text(name) !== null && name !== petId) ?? null;
    const petName = (petId) => knownName(petId) ?? petId;

    async function setPetActive(petId, active) {
      const done = await act(`active:${petId}`, `Could not ${active ? "show" : "hide"} ${petName(petId)}`,
        "setPetActive", [{ petId, active }]);
      if (done.ok) {
        // As the device has it: a pet put on the desktop becomes the selection, one taken off is no longer shown
        // as selected.
        for (const pet of state.library.pets) {
          if (pet.id === petId) {
            pet.active = active;
            pet.selected = active;
          } else if (active) {
            pet.selected = false;
          }
        }
        say(`${petName(petId)} is ${active ? "on the desktop" : "off the desktop"}.`);
      }
      return done.ok;
    }

    async function selectPet(petId) {
      const done = await act(`select:${petId}`, `Could not select ${petName(petId)}`, "selectPet", [{ petId }]);
      if (done.ok) {
        for (const pet of state.library.pets) pet.selected = pet.id === petId;
        say(`${petName(petId)} is selected.`);
      }
      return done.ok;
    }

    async function removeLocalPetCache(petId) {
      const done = await act(`remove:${petId}`, `Could not remove the local copy of ${petName(petId)}`,
        "removeLocalPetCache", [{ petId }]);
      if (done.ok) say(`The local copy of ${petName(petId)} was removed.`);
      return done.ok;
    }

    async function installPet(petId) {
      state.installs[petId] = { state: "downloading", percent: 0, message: null };
      const done = await act(`install:${petId}`, `Could not install ${petName(petId)}`, "installDesktopPet", [{ petId }]);
      if (done.ok) {
        state.installs[petId] = { state: "ready", percent: 100, message: null };
        say(`${petName(petId)} is installed.`);
      } else {
        state.installs[petId] = { state: "failed", percent: 100, message: messageOf(done.error) };
        changed();
      }
      return done.ok;
    }

    // ---- one pet

    // What a pet's page calls it: its stored name, else its name here or in the account, else its id.
    function petTitle(petId) {
      return text(state.detail?.petId === petId ? state.detail.config?.displayName : null) ?? petName(petId);
    }

    // `section`: where in the pet's view the person is taken (see petSections).
    async function openPet(petId, section = null) {
      if (Object.hasOwn(petSections, section ?? "")) {
        state.focusRequest = { control: petSections[section], serial: (state.focusRequest?.serial ?? 0) + 1 };
      }
      // Its view already shown: what is typed there stays.
      if (state.view === "pet" && state.detail?.petId === petId) {
        changed();
        return;
      }
      state.view = "pet";
      state.detail = { petId, config: null, draft: null, actions: [], versions: {}, chosenVersions: {}, preview: null, loaded: false };
      state.status = { text: "", error: false };
      changed();
      await Promise.all([loadPetConfig(petId), loadWorkspace(petId), loadSettings(), loadActivityLevel()]);
    }

    // The form starts from the stored settings, the name field from the pet's name where the settings hold none.
    // Only a name the person typed is ever saved (`nameTyped`), so a pet known only by its id never gets its id
    // stored as its name.
    const draftOf = (config, petId) => ({ ...config, displayName: config.displayName ?? knownName(petId) ?? "", nameTyped: false });

    const configPath = (petId) => `/api/v1/desktop/pets/${encodeURIComponent(petId)}/config`;

    function loadPetConfig(petId) {
      return read("config", "Could not read the pet's settings", "cloudRequest",
        [{ method: "GET", path: configPath(petId) }], (reply) => {
          if (state.detail?.petId !== petId) return;
          const config = configOf(reply);
          state.detail.config = config;
          state.detail.draft = draftOf(config, petId);
          state.detail.loaded = true;
        });
    }

    function loadWorkspace(petId) {
      return read("workspace", "Could not read the pet's actions", "getPetWorkspace", [petId], (workspace) => {
        if (state.detail?.petId !== petId) return;
        state.detail.actions = actionsOf(workspace);
        if (!state.detail.config && isObject(workspace?.config)) {
          state.detail.config = configOf(workspace.config);
          state.detail.draft = draftOf(state.detail.config, petId);
        }
      });
    }

    // A live look at scale and opacity on the desktop; nothing is stored until `saveDisplay`.
    async function previewDisplay(values) {
      const detail = state.detail;
      if (!detail) return false;
      detail.draft = { ...(detail.draft ?? {}), ...values };
      const params = { petId: detail.petId };
      if (finite(detail.draft.scale) !== null) params.scale = detail.draft.scale;
      if (finite(detail.draft.opacity) !== null) params.opacity = detail.draft.opacity;
      const source = actionSource("previewPetDisplaySettings", detail.petId);
      try {
        await call("previewPetDisplaySettings", [params]);
        if (state.notice !== null && noticeSource === source) {
          succeeded(source);
          changed();
        }
        return true;
      } catch (error) {
        say(describeFailure("Could not preview the change", error), true, source);
        return false;
      }
    }

    async function saveDisplay() {
      const detail = state.detail;
      if (!detail?.draft) return false;
      const body = { scale: detail.draft.scale, opacity: detail.draft.opacity };
      const name = detail.draft.nameTyped ? text(detail.draft.displayName) : null;
      if (name !== null) body.displayName = name.trim();
      const done = await act("saveConfig", "Could not save the pet's settings", "cloudRequest",
        [{ method: "PATCH", path: configPath(detail.petId), body }]);
      if (done.ok && state.detail === detail) {
        detail.config = { ...detail.config, ...body };
        detail.draft.nameTyped = false;
        say(`Saved the settings of ${body.displayName ?? petName(detail.petId)}.`);
        refreshLibrary();
      }
      return done.ok;
    }

    function resetDisplay() {
      const detail = state.detail;
      if (!detail?.config) return Promise.resolve(false);
      detail.draft = draftOf(detail.config, detail.petId);
      changed();
      return previewDisplay({});
    }

    async function loadVersions(actionId) {
      const detail = state.detail;
      if (!detail) return;
      await read(`versions:${actionId}`, "Could not read the action's versions", "getInstalledActionVersions",
        [detail.petId, actionId], (list) => {
          if (state.detail === detail) detail.versions[actionId] = versionsOf(list);
        });
    }

    async function previewVersion(actionId, actionVersionId) {
      const detail = state.detail;
      if (!detail) return false;
      const done = await act(`preview:${actionId}`, "Could not prepare the preview", "prepareActionVersionPreview",
        [{ petId: detail.petId, actionId, actionVersionId }]);
      if (done.ok && state.detail === detail) {
        const preview = previewOf(done.result?.previewFrameUrls, done.result?.previewFps);
        detail.preview = preview ? { actionId, actionVersionId, ...preview } : null;
        say(preview ? `Previewing ${actionVersionId}.` : `${actionVersionId} has no preview frames.`);
      }
      return done.ok;
    }

    async function applyVersion(actionId, actionVersionId) {
      const detail = state.detail;
      if (!detail) return false;
      const done = await act(`apply:${actionId}`, "Could not use that version", "applyActionVersion",
        [{ petId: detail.petId, actionId, actionVersionId }]);
      if (done.ok && state.detail === detail) {
        const action = detail.actions.find((entry) => entry.id === actionId);
        if (action) action.currentVersionId = actionVersionId;
        const pending = done.result?.syncStatus === "pending" ? " It will reach the cloud when it syncs." : "";
        say(`${action?.name ?? actionId} now uses ${actionVersionId}.${pending}`);
      }
      return done.ok;
    }

    async function playAction(actionId) {
      const detail = state.detail;
      if (!detail) return false;
      const done = await act(`play:${actionId}`, "Could not play the action", "previewPetAction",
        [{ petId: detail.petId, actionId }]);
      if (done.ok) say(done.result?.started === false ? "The pet could not play that action now." : "Playing on the desktop.");
      return done.ok;
    }

    // ---- settings shared by every pet

    function loadSettings() {
      return read("settings", "Could not read the settings", "getLocalSettings", undefined, (settings) => {
        state.settings = {
          appearance: isObject(settings?.appearance) ? { ...settings.appearance } : {},
          behavior: isObject(settings?.behavior) ? { ...settings.behavior } : {},
        };
      });
    }

    function loadActivityLevel() {
      return read("activity", "Could not read the activity level", "getNativeBehaviorSettings", undefined, (value) => {
        state.activityLevel = text(value?.activityLevel);
      });
    }

    async function setSetting(group, key, value) {
      const method = group === "behavior" ? "setBehaviorSetting" : "setAppearanceSetting";
      const done = await act(`${group}:${key}`, "Could not change the setting", method, [{ key, value }]);
      if (done.ok) {
        state.settings = state.settings ?? { appearance: {}, behavior: {} };
        state.settings[group][key] = value;
        say("Setting saved.");
      }
      return done.ok;
    }

    async function setActivityLevel(level) {
      const done = await act("activityLevel", "Could not change the activity level", "setNativeBehaviorSetting",
        [{ key: "activityLevel", value: level }]);
      if (done.ok) {
        state.activityLevel = level;
        say(`Activity level: ${activityLevels.find((entry) => entry.value === level)?.label ?? level}.`);
      }
      return done.ok;
    }

    // ---- sync

    function refreshSync() {
      return Promise.all([
        read("outbox", "Could not read the sync status", "getOutboxStatus", undefined, (status) => {
          const next = isObject(status) ? status : {};
          // Changes that were waiting and are gone were taken by the cloud: it is back.
          if (state.offline && waitingCount(state.outbox) > 0 && waitingCount(next) === 0) state.offline = false;
          state.outbox = next;
        }),
        read("downloads", "Could not read the downloads", "getDownloadStatus", undefined, (status) => {
          state.downloads = isObject(status) ? status : {};
        }),
      ]);
    }

    // ---- account

    function loadProviders() {
      return read("providers", "Could not read the sign-in options", "getDesktopLoginProviders", undefined,
        (providers) => {
          const list = Array.isArray(providers) ? providers : Array.isArray(providers?.providers) ? providers.providers : [];
          state.account.providers = list
            .map((entry) => (typeof entry === "string" ? { id: entry, name: entry } : entry))
            .filter((entry) => text(entry?.id ?? entry?.provider) !== null)
            .map((entry) => ({ id: entry.id ?? entry.provider, name: text(entry.displayName) ?? text(entry.name) ?? entry.id ?? entry.provider }));
          state.account.providersError = null;
        },
        // Said in the Account view; when the cloud is away, the offline banner speaks for it.
        (message) => {
          state.account.providers = null;
          state.account.providersError = message;
        });
    }

    async function startLogin(provider) {
      const done = await act("login", "Could not start signing in", "startDesktopLogin", [{ provider }]);
      if (done.ok) {
        state.account.login = { provider, start: done.result };
        say("Sign-in started. Finish it, then confirm here.");
      }
      return done.ok;
    }

    // A new session: kept for the Account view, and the account's pets in the cloud read with it.
    function signedIn(session, message) {
      state.account.session = session ?? null;
      state.account.signedIn = true;
      say(message);
      refreshCloudLibrary();
    }

    async function completeLogin(code) {
      const done = await act("login", "Could not finish signing in", "completeDesktopLogin",
        [loginCompletionOf(state.account.login, code)]);
      if (done.ok) {
        state.account.login = null;
        signedIn(done.result, "Signed in.");
      }
      return done.ok;
    }

    async function createInternalSession() {
      const done = await act("login", "Could not create a session", "createInternalAuthSession");
      if (done.ok) signedIn(done.result, "Signed in with a development session.");
      return done.ok;
    }

    async function logout() {
      const done = await act("logout", "Could not sign out", "logoutDesktopAuthSession");
      if (done.ok) {
        state.account.session = null;
        state.account.login = null;
        state.account.signedIn = false;
        state.cloud = { state: "signedOut", pets: [], message: null };
        say("Signed out.");
      }
      return done.ok;
    }

    // ---- updates and launch at login

    async function checkForUpdate() {
      const done = await act("release", "Could not check for updates", "checkForReleaseUpdate");
      if (done.ok) {
        state.release = isObject(done.result) ? done.result : null;
        say(text(state.release?.title) ?? "Checked for updates.");
      }
      return done.ok;
    }

    async function downloadUpdate() {
      state.releaseDownload = { state: "downloading", percent: 0 };
      const done = await act("release", "Could not download the update", "downloadReleaseUpdate");
      if (done.ok) {
        state.release = isObject(done.result) ? done.result : state.release;
        if (state.release?.state === "failed") state.releaseDownload = { state: "failed", percent: 100 };
        say(text(state.release?.title) ?? "Update downloaded.", state.release?.state === "failed", actionSource("downloadReleaseUpdate", "release"));
      } else {
        state.releaseDownload = { state: "failed", percent: state.releaseDownload?.percent ?? 0 };
        changed();
      }
      return done.ok;
    }

    async function installUpdate() {
      const done = await act("release", "Could not start the update", "startReleaseUpdateInstall");
      if (done.ok) {
        state.releaseInstall = isObject(done.result) ? done.result : {};
        say(text(state.releaseInstall.title) ?? "Installing the update.");
      }
      return done.ok;
    }

    function loadLaunchAtLogin() {
      return read("launchAtLogin", "Could not read launch at login", "getLaunchAtLoginStatus", undefined, (status) => {
        state.launchAtLogin = isObject(status) ? status : null;
      });
    }

    async function setLaunchAtLogin(enabled) {
      const done = await act("launchAtLogin", "Could not change launch at login", "setLaunchAtLoginEnabled",
        [{ enabled }]);
      if (done.ok) {
        state.launchAtLogin = isObject(done.result) ? done.result : { ...(state.launchAtLogin ?? {}), enabled };
        say(enabled ? "Plovtern opens when you log in." : "Plovtern no longer opens when you log in.");
      }
      return done.ok;
    }

    // ---- navigation and events

    function navigate(view, petId, section = null) {
      if (!views.includes(view)) return Promise.resolve();
      if (view === "pet") return petId ? openPet(petId, section) : Promise.resolve();
      state.view = view;
      // An old failure stays in the notice until dismissed; the status line speaks for the new view alone.
      state.status = view !== "pets" ? { text: "", error: false }
        : state.library.loaded ? petCountStatus() : { text: "Loading pets…", error: false };
      changed();
      if (view === "pets") return refreshPets();
      if (view === "sync") return refreshSync();
      if (view === "account") return loadProviders();
      if (view === "updates") return loadLaunchAtLogin();
      if (view === "settings") return Promise.all([loadSettings(), loadActivityLevel(), loadLaunchAtLogin()]);
      return Promise.resolve();
    }

    function dismissNotice() {
      state.notice = null;
      changed();
    }

    function onDownload(payload) {
      if (payload?.kind === "release.download") {
        const failed = payload.state === "failed";
        state.releaseDownload = {
          state: text(payload.state) ?? "downloading",
          percent: finite(payload.progressPercent) ?? 0,
          version: text(payload.version),
          downloadedBytes: finite(payload.downloadedBytes),
          totalBytes: finite(payload.totalBytes),
          message: text(payload.errorMessage),
        };
        // The download's own failure, as the call that started it would report it.
        if (failed) say(`The update download failed${payload.errorMessage ? `: ${payload.errorMessage}` : "."}`, true, actionSource("downloadReleaseUpdate", "release"));
        else changed();
        return;
      }
      const petId = text(payload?.petId);
      if (petId === null) return;
      const failed = payload.state === "failed";
      state.installs[petId] = {
        state: text(payload.state) ?? "downloading",
        percent: finite(payload.progressPercent) ?? 0,
        message: text(payload.errorMessage),
      };
      if (failed) say(`Could not install ${petName(petId)}: ${payload.errorMessage ?? "the download failed"}`, true, actionSource("installDesktopPet", `install:${petId}`));
      else changed();
      if (state.view === "sync") refreshSync();
    }

    // The app's word on the cloud. Coming back, what the view shows from the cloud is read again; going, every
    // view says so at once; signed out, nothing is asked of the account.
    function onCloudStatus(payload) {
      const reachable = payload.reachable === true;
      const cameBack = reachable && state.offline;
      state.offline = !reachable;
      if (typeof payload.signedIn === "boolean") {
        state.account.signedIn = payload.signedIn;
        if (!payload.signedIn) {
          state.account.session = null;
          state.cloud = { state: "signedOut", pets: [], message: null };
        }
      }
      changed();
      if (!reachable) return;
      if (state.view === "pets" && state.account.signedIn !== false && (cameBack || state.cloud.state !== "ready")) {
        refreshCloudLibrary();
      }
      if (state.view === "sync" && cameBack) refreshSync();
      if (state.view === "account" && state.account.providers === null) loadProviders();
      if (state.view === "pet" && state.detail && !state.detail.loaded) loadPetConfig(state.detail.petId);
    }

    function onEvent(event) {
      const name = event?.event;
      if (name === "shell.changed" && event.payload?.source === cloudStatusSource) {
        onCloudStatus(event.payload);
        return;
      }
      if (name === "shell.changed" && event.payload?.source === viewRequestSource) {
        const opening = viewOfRoute(event.payload.route);
        if (opening) navigate(opening.view, opening.petId, opening.section);
        else navigate("pets");
        return;
      }
      if (name === "download.changed") {
        onDownload(event.payload);
        return;
      }
      if (name === "petLibrary.changed" || name === "shell.changed") {
        refreshLibrary();
        if (state.view === "sync") refreshSync();
        if (state.view === "pet" && state.detail && name === "petLibrary.changed") loadWorkspace(state.detail.petId);
      }
      if (name === "settings.changed" && (state.view === "pet" || state.view === "settings")) {
        loadSettings();
        loadActivityLevel();
      }
    }

    // `route` (an address fragment, see routeOf) opens that view once the pets are read.
    function start(route) {
      if (!host || typeof host.invoke !== "function") {
        state.library = { loaded: true, pets: [] };
        say("The desktop bridge is not available. Open the control panel from the Plovtern app.", true);
        return Promise.resolve();
      }
      if (typeof host.subscribe === "function") host.subscribe(onEvent);
      changed();
      const opening = viewOfRoute(route);
      const pets = refreshPets();
      return opening ? pets.then(() => navigate(opening.view, opening.petId, opening.section)) : pets;
    }

    return {
      state,
      start,
      navigate,
      refreshLibrary,
      refreshCloudLibrary,
      refreshPets,
      setPetActive,
      selectPet,
      removeLocalPetCache,
      installPet,
      openPet,
      petTitle,
      nameTyped(value) {
        if (!state.detail?.draft) return;
        state.detail.draft.displayName = value;
        state.detail.draft.nameTyped = true;
      },
      // The version picked in an action's list, before Preview or Use.
      chooseVersion(actionId, actionVersionId) {
        if (state.detail) state.detail.chosenVersions[actionId] = actionVersionId;
      },
      previewDisplay,
      saveDisplay,
      resetDisplay,
      loadVersions,
      previewVersion,
      applyVersion,
      playAction,
      setSetting,
      setActivityLevel,
      refreshSync,
      loadProviders,
      startLogin,
      completeLogin,
      createInternalSession,
      logout,
      checkForUpdate,
      downloadUpdate,
      installUpdate,
      loadLaunchAtLogin,
      setLaunchAtLogin,
      dismissNotice,
    };
  }

  Object.assign(panel, {
    protocol,
    previewScheme,
    maximumPreviewFps,
    views,
    behaviorSwitches,
    behaviorSwitchState,
    appearanceSwitches,
    appearanceChoices,
    activityLevels,
    previewOf,
    petsOf,
    cloudPetsOf,
    cloudOnlyPets,
    namedFromCloud,
    actionsOf,
    versionsOf,
    configOf,
    isUnreachable,
    showsOfflineBanner,
    describeFailure,
    loginCompletionOf,
    formatPercent,
    formatBytes,
    countLabel,
    routeOf,
    viewOfRoute,
    createPanel,
  });
})();
