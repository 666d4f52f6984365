// Draws the control panel's state into the page and turns clicks and keys into the panel's methods. Text goes in
// as text, never as markup; images come only from the preview scheme (the logic drops every other URL).
(() => {
  "use strict";

  const panel = (globalThis.plovternPanel = globalThis.plovternPanel || {});

  const navigation = [
    { view: "pets", label: "Pets" },
    { view: "sync", label: "Sync" },
    { view: "account", label: "Account" },
    { view: "updates", label: "Updates" },
    { view: "settings", label: "Settings" },
  ];

  // Moves the frames of the previews a person is looking at, each at its own rate, and nothing else. A preview
  // moves only while it is active (its card under the pointer or holding the focus, or on the pet's own page, where
  // it always is), in view and with the page shown; every other preview shows its first frame and sets no timer,
  // and with nothing to move no timer runs at all. A preview fetches its other frames the first time it moves and
  // shows a frame only once loaded; what was loaded is remembered only for the previews the page shows. A card is
  // known by its key (its pet), not by its elements: every redraw draws its preview anew, and may draw the card
  // anew too; the card under the pointer goes on moving across a redraw, and no other card takes its place. `environment` brings the clock (milliseconds),
  // one-shot timers, image loading, the page's visibility and intersection observation.
  function createPreviewAnimator(environment) {
    const { now, setTimer, clearTimer, loadImage, isHidden, observeIntersection } = environment;
    const started = now();
    let tracked = new Map(); // image -> { frames, period, key, always, visible, requested }
    let wereVisible = new Set(); // what the last drawing had in view, by sameness: until observed, the new one is too
    let loaded = new Set(); // frame URLs known to be loaded
    const loading = new Set(); // frame URLs asked for and not loaded yet
    const activeKeys = new Map(); // "pointer" / "focus" -> the key of the card it is on
    let timer = null;
    const observer = observeIntersection((image, visible) => {
      const entry = tracked.get(image);
      if (!entry) return;
      entry.visible = visible;
      refresh();
    });

    // A redrawn preview is the same one as before if it shows the same frames for the same card.
    const sameness = (key, frames) => `${key ?? ""} ${frames[0]}`;
    const isActive = (entry) =>
      entry.always || (entry.key !== null && [...activeKeys.values()].includes(entry.key));
    const moves = (entry) => entry.visible && isActive(entry) && !isHidden();
    const frameAt = (entry, at) => entry.frames[Math.floor((at - started) / entry.period) % entry.frames.length];
    // The first frame is the image's own source: only the others wait for their load.
    const isReady = (entry, frame) => frame === entry.frames[0] || loaded.has(frame);
    function request(entry) {
      entry.requested = true;
      for (const frame of entry.frames.slice(1)) {
        if (loaded.has(frame) || loading.has(frame)) continue;
        loading.add(frame);
        loadImage(frame, () => {
          loading.delete(frame);
          loaded.add(frame);
        });
      }
    }
    // Every preview to the frame it shows now, then a timer for the next change, if any.
    function refresh() {
      const at = now();
      for (const [image, entry] of tracked) {
        let frame = entry.frames[0];
        if (moves(entry)) {
          if (!entry.requested) request(entry);
          const due = frameAt(entry, at);
          if (isReady(entry, due)) frame = due;
          else if (entry.frames.includes(image.getAttribute("src"))) continue; // holds its last frame until due loads
        }
        if (image.getAttribute("src") !== frame) image.setAttribute("src", frame);
      }
      schedule(at);
    }
    function schedule(at) {
      if (timer !== null) clearTimer(timer);
      timer = null;
      let next = Infinity;
      for (const entry of tracked.values()) {
        if (moves(entry)) next = Math.min(next, started + (Math.floor((at - started) / entry.period) + 1) * entry.period);
      }
      if (next !== Infinity) timer = setTimer(() => { timer = null; refresh(); }, Math.max(0, next - at));
    }

    return {
      // A preview image with its frames and rate; one frame alone never moves. `key` names the card it belongs to,
      // `always` makes it active without one.
      track(image, frames, fps, { key = null, always = false } = {}) {
        if (frames.length > 1 && fps > 0) {
          const visible = wereVisible.has(sameness(key, frames));
          tracked.set(image, { frames, period: 1000 / fps, key, always, visible, requested: false });
          observer.observe(image);
        }
        return image;
      },
      // The card the pointer is on, or the card the focus is in (`why`: "pointer" or "focus"); null for none.
      setActive(why, key) {
        if ((activeKeys.get(why) ?? null) === key) return;
        if (key === null) activeKeys.delete(why);
        else activeKeys.set(why, key);
        refresh();
      },
      // Around each drawing of the page: the previews of the last one go, the new ones come.
      beginRender() {
        wereVisible = new Set();
        for (const [image, entry] of tracked) {
          observer.unobserve(image);
          if (entry.visible) wereVisible.add(sameness(entry.key, entry.frames));
        }
        tracked = new Map();
      },
      endRender() {
        const shown = new Set();
        for (const entry of tracked.values()) for (const frame of entry.frames) shown.add(frame);
        loaded = new Set([...loaded].filter((frame) => shown.has(frame)));
        for (const frame of loading) if (!shown.has(frame)) loading.delete(frame);
        refresh();
      },
      visibilityChanged: () => refresh(),
      hasTimer: () => timer !== null,
    };
  }

  function createView(document, controls) {
    const {
      behaviorSwitches,
      behaviorSwitchState,
      appearanceSwitches,
      appearanceChoices,
      activityLevels,
      formatPercent,
      formatBytes,
      countLabel,
    } = panel;

    const animator = createPreviewAnimator({
      now: () => performance.now(),
      setTimer: (callback, milliseconds) => setTimeout(callback, milliseconds),
      clearTimer: (timer) => clearTimeout(timer),
      loadImage: (url, loaded) => {
        const loader = new Image();
        loader.onload = loaded;
        loader.src = url;
      },
      isHidden: () => document.hidden,
      observeIntersection: (changed) => {
        if (typeof IntersectionObserver !== "function") {
          return { observe: (image) => changed(image, true), unobserve: () => {} };
        }
        const observer = new IntersectionObserver((entries) => {
          for (const entry of entries) changed(entry.target, entry.isIntersecting);
        });
        return { observe: (image) => observer.observe(image), unobserve: (image) => observer.unobserve(image) };
      },
    });
    document.addEventListener("visibilitychange", () => animator.visibilityChanged());

    // The listeners each element got from h(), so that a redraw that keeps the element can give it the new ones.
    const listenersOf = new WeakMap();

    // h("tag.class", {attributes, on: {event: handler}}, ...children)
    function h(selector, attributes = {}, ...children) {
      const [tag, ...classes] = selector.split(".");
      const element = document.createElement(tag);
      if (classes.length > 0) element.className = classes.join(" ");
      for (const [name, value] of Object.entries(attributes ?? {})) {
        if (value === undefined || value === null || value === false) continue;
        if (name === "on") {
          listenersOf.set(element, Object.entries(value));
          for (const [event, handler] of Object.entries(value)) element.addEventListener(event, handler);
        } else if (name === "text") {
          element.textContent = value;
        } else if (name === "checked" || name === "value" || name === "disabled" || name === "selected") {
          element[name] = value;
          if (name === "disabled" || name === "checked") element.setAttribute(name, "");
        } else {
          element.setAttribute(name, value === true ? "" : String(value));
        }
      }
      for (const child of children.flat()) {
        if (child === null || child === undefined || child === false) continue;
        element.append(typeof child === "string" ? document.createTextNode(child) : child);
      }
      return element;
    }

    // `key` tells apart controls of one kind drawn more than once (one per pet card): it keeps the focus and the
    // label on the right one across redraws.
    const button = (label, testid, onClick, { busy = false, kind = "", disabled = false, describedBy, key } = {}) =>
      h(`button.button${kind ? `.${kind}` : ""}`, {
        type: "button",
        "data-testid": testid,
        "data-focus": key ?? testid,
        "aria-busy": busy ? "true" : null,
        "aria-describedby": describedBy,
        disabled: disabled || busy,
        on: { click: onClick },
        text: label,
      });

    // A labelled switch: a checkbox with role switch, so screen readers say on and off.
    const toggle = (label, testid, checked, onChange, { busy = false, hint, key } = {}) => {
      const id = `switch-${key ?? testid}`;
      return h(
        "div.switch-row",
        {},
        h("label.switch", { for: id },
          h("input", {
            id,
            type: "checkbox",
            role: "switch",
            "data-testid": testid,
            "data-focus": key ?? testid,
            checked,
            disabled: busy,
            "aria-checked": String(Boolean(checked)),
            on: { change: (event) => onChange(event.target.checked) },
          }),
          h("span.switch-track", { "aria-hidden": "true" }),
          h("span.switch-label", { text: label }),
        ),
        hint ? h("p.hint", { text: hint }) : null,
      );
    };

    // `moving`: the animator's key of the card it belongs to, or always (see createPreviewAnimator).
    const preview = (data, className, label, moving) => {
      if (!data) return h(`div.${className}.is-empty`, { "aria-hidden": "true" }, h("span.placeholder", { text: "No preview" }));
      return h(
        `div.${className}`,
        {},
        animator.track(h("img.pet-preview", {
          src: data.frames[0],
          alt: label ?? "",
          decoding: "async",
          "data-testid": "pet-preview",
        }), data.frames, data.fps, moving),
      );
    };

    const section = (title, testid, ...children) => {
      const id = `heading-${testid}`;
      return h("section.panel-section", { "aria-labelledby": id, "data-testid": testid },
        h("h3", { id, text: title }), ...children);
    };

    const progress = (label, percent, testid) =>
      h("div.progress", {},
        h("progress", { max: "100", value: String(Math.round(percent ?? 0)), "aria-label": label, "data-testid": testid }),
        h("span.progress-value", { text: formatPercent(percent) }));

    // ---- pets

    function petCard(state, pet) {
      const busy = (name) => state.busy[`${name}:${pet.id}`] === true;
      const key = (testid) => `${testid}:${pet.id}`;
      const install = state.installs[pet.id];
      const installing = install && install.state !== "ready" && install.state !== "failed";
      const nameId = `pet-name-${pet.id}`;
      const badges = [];
      if (pet.active) badges.push(h("li.pet-badge.is-active", { text: "On desktop" }));
      if (pet.filesMissing) badges.push(h("li.pet-badge.is-missing", { text: "Files missing" }));
      if (pet.selected) badges.push(h("li.pet-badge.is-selected", { text: "Selected" }));
      if (pet.installable) badges.push(h("li.pet-badge.is-cloud", { text: "In the cloud" }));
      const card = h(
        "li.pet-card",
        {
          "data-testid": "pet-card",
          "data-pet-id": pet.id,
          "data-active": String(pet.active),
          "data-selected": String(pet.selected),
          "aria-labelledby": nameId,
          "aria-current": pet.selected ? "true" : null,
          "data-preview-key": pet.id,
        },
        preview(pet.preview, "pet-figure", "", { key: pet.id }),
        h("div.pet-card-body", {},
          h("h3", { id: nameId, text: pet.name }),
          h("ul.pet-badges", { "aria-label": "State" }, badges),
          installing ? progress(`Installing ${pet.name}`, install.percent, "install-progress") : null,
          install?.state === "failed" ? h("p.inline-error", { role: "alert", text: install.message ?? "Install failed." }) : null,
          pet.filesMissing && !installing
            ? h("p.muted", { "data-testid": "pet-files-missing", text: "Its files are no longer on this device. Reinstall it, or remove it." })
            : null,
          pet.installable || pet.filesMissing
            ? button(installing ? "Installing…" : pet.filesMissing ? "Reinstall" : "Install", "pet-install", () => controls.installPet(pet.id), { busy: busy("install") || installing, kind: "primary", key: key("pet-install") })
            : toggle("On desktop", "pet-active", pet.active, (on) => controls.setPetActive(pet.id, on), { busy: busy("active"), key: key("pet-active") }),
          h("div.card-actions", {},
            button("Details", "pet-open", () => controls.navigate("pet", pet.id), { key: key("pet-open") }),
            pet.selected || !pet.active ? null : button("Select", "pet-select", () => controls.selectPet(pet.id), { busy: busy("select"), key: key("pet-select") }),
            !pet.installable && pet.availability === "installed"
              ? button(pet.filesMissing ? "Remove" : "Remove local copy", "pet-remove", () => controls.removeLocalPetCache(pet.id), { busy: busy("remove"), kind: "quiet", key: key("pet-remove") })
              : null,
          ),
        ),
      );
      card.classList.toggle("is-active", pet.active);
      card.classList.toggle("is-selected", pet.selected);
      return card;
    }

    function petsView(state) {
      const { pets, loaded } = state.library;
      return h("div.view", {},
        h("div.view-header", {},
          h("h2", { id: "view-heading", tabindex: "-1", text: "Pets" }),
          button("Refresh", "pets-refresh", () => controls.refreshPets())),
        loaded && pets.length === 0 ? h("p.empty", { text: "No pets yet." }) : null,
        h("ul.pet-list", { id: "pets", "data-testid": "pet-list", "aria-labelledby": "view-heading" },
          pets.map((pet) => petCard(state, pet))),
        cloudSection(state));
    }

    // The account's pets not on this device yet, each with Install; or why there are none to show.
    function cloudSection(state) {
      const { cloud, library } = state;
      const offered = panel.cloudOnlyPets(cloud.pets, library.pets);
      let body;
      if (cloud.state === "ready") {
        body = offered.length > 0
          ? h("ul.pet-list", { "data-testid": "cloud-pet-list", "aria-labelledby": "heading-cloud-pets" },
            offered.map((pet) => petCard(state, pet)))
          : h("p.muted", { "data-testid": "cloud-message", text: "Every pet of your account is on this device." });
      } else if (cloud.state === "signedOut" || state.account.signedIn === false) {
        body = h("div.cloud-message", {},
          h("p.muted", { "data-testid": "cloud-message", text: "Sign in to see and install the pets of your account." }),
          button("Sign in", "cloud-sign-in", () => controls.navigate("account")));
      } else if (cloud.state === "unreachable") {
        body = h("p.muted", { "data-testid": "cloud-message", text: "The cloud service cannot be reached. The pets of your account show here once it is back." });
      } else if (cloud.state === "failed") {
        body = h("p.inline-error", { "data-testid": "cloud-message", text: cloud.message ?? "Could not read your pets in the cloud." });
      } else {
        body = h("p.muted", { "data-testid": "cloud-message", text: "Reading your pets in the cloud…" });
      }
      return h("section.panel-section.cloud-pets", { "aria-labelledby": "heading-cloud-pets", "data-testid": "cloud-pets" },
        h("h3", { id: "heading-cloud-pets", text: "From the cloud" }), body);
    }

    // ---- one pet

    function range(label, testid, value, { min, max, step, format, onInput, onChange }) {
      const id = `range-${testid}`;
      const output = h("output.range-value", { for: id, text: format(value) });
      return h("div.field", {},
        h("label", { for: id, text: label }),
        h("div.range-row", {},
          h("input", {
            id, type: "range", min, max, step, value: String(value),
            "data-testid": testid, "data-focus": testid,
            "aria-valuetext": format(value),
            on: {
              input: (event) => {
                const number = Number(event.target.value);
                // The output on the page now: a redraw may have kept the slider and this handler's output is not it.
                const shown = event.target.closest(".range-row")?.querySelector("output");
                if (shown) shown.textContent = format(number);
                event.target.setAttribute("aria-valuetext", format(number));
                onInput(number);
              },
              change: (event) => onChange?.(Number(event.target.value)),
            },
          }),
          output));
    }

    function displaySection(state) {
      const detail = state.detail;
      const draft = detail.draft;
      if (!draft) return section("Display", "pet-display", h("p.muted", { text: "Reading the settings…" }));
      const changed = detail.config && (draft.scale !== detail.config.scale || draft.opacity !== detail.config.opacity ||
        draft.nameTyped === true);
      return section("Display", "pet-display",
        h("form.settings-form", { on: { submit: (event) => { event.preventDefault(); controls.saveDisplay(); } } },
          h("div.field", {},
            h("label", { for: "pet-name-input", text: "Name" }),
            h("input.text-input", {
              id: "pet-name-input", type: "text", value: draft.displayName ?? "", maxlength: "40",
              "data-testid": "pet-name-input", "data-focus": "pet-name-input", autocomplete: "off",
              on: { input: (event) => controls.nameTyped(event.target.value) },
            })),
          range("Size", "pet-scale", draft.scale, {
            min: "0.5", max: "2", step: "0.05", format: (v) => `${Math.round(v * 100)}%`,
            onInput: (v) => controls.previewDisplay({ scale: v }),
          }),
          range("Opacity", "pet-opacity", draft.opacity, {
            min: "0.2", max: "1", step: "0.05", format: (v) => `${Math.round(v * 100)}%`,
            onInput: (v) => controls.previewDisplay({ opacity: v }),
          }),
          h("p.hint", { text: "Changes show on the desktop while you move the sliders; Save keeps them." }),
          h("div.form-actions", {},
            h("button.button.primary", {
              type: "submit", "data-testid": "pet-save", "data-focus": "pet-save",
              disabled: state.busy.saveConfig === true, "aria-busy": state.busy.saveConfig ? "true" : null, text: "Save",
            }),
            button("Undo changes", "pet-reset", () => controls.resetDisplay(), { disabled: !changed }))));
    }

    function actionRow(state, action) {
      const detail = state.detail;
      const versions = detail.versions[action.id];
      const selectId = `version-${action.id}`;
      const shownPreview = detail.preview?.actionId === action.id ? detail.preview : action.preview;
      // The version the person picked stays picked across redraws until they pick another.
      const inUse = detail.preview?.actionId === action.id ? detail.preview.actionVersionId : action.currentVersionId;
      const picked = detail.chosenVersions?.[action.id] ?? inUse;
      let versionControls;
      if (!versions) {
        versionControls = button("Versions…", "action-versions", () => controls.loadVersions(action.id));
      } else if (versions.length === 0) {
        versionControls = h("p.muted", { text: "No other versions on this device." });
      } else {
        const chosen = () => {
          const id = detail.chosenVersions?.[action.id] ?? inUse;
          return versions.some((version) => version.id === id) ? id : versions[0].id;
        };
        const select = h("select.select", {
          id: selectId, "data-testid": "action-version-select", "data-focus": `select-${action.id}`,
          on: { change: (event) => controls.chooseVersion(action.id, event.target.value) },
        },
          versions.map((version) =>
            h("option", {
              value: version.id,
              selected: version.id === picked,
              text: `${version.number !== null ? `v${version.number}` : version.id}${version.id === action.currentVersionId ? " (in use)" : ""}`,
            })));
        versionControls = h("div.version-controls", {},
          h("label.visually-hidden", { for: selectId, text: `Version of ${action.name}` }),
          select,
          button("Preview", "action-version-preview", () => controls.previewVersion(action.id, chosen()), { busy: state.busy[`preview:${action.id}`] }),
          button("Use", "action-version-apply", () => controls.applyVersion(action.id, chosen()), { busy: state.busy[`apply:${action.id}`], kind: "primary" }));
      }
      return h("li.action-row", { "data-testid": "action-row", "data-action-id": action.id },
        preview(shownPreview, "action-figure", "", { always: true }),
        h("div.action-body", {},
          h("h4", { text: action.name }),
          h("p.muted", { text: action.currentVersionId ? `In use: ${action.currentVersionId}` : "No version in use" }),
          versionControls),
        button("Play on desktop", "action-play", () => controls.playAction(action.id), { busy: state.busy[`play:${action.id}`], kind: "quiet" }));
    }

    function sharedSettings(state) {
      const settings = state.settings;
      if (!settings) return [section("Behaviour", "behavior-settings", h("p.muted", { text: "Reading the settings…" }))];
      const busy = (group, key) => state.busy[`${group}:${key}`] === true;
      return [
        section("Behaviour", "behavior-settings",
          h("p.hint", { text: "These apply to every pet." }),
          h("div.switch-grid", {},
            behaviorSwitches.map((entry) => {
              const { key, label, needsHint } = entry;
              const { checked, available } = behaviorSwitchState(entry, settings.behavior);
              return toggle(label, `behavior-${key}`, checked, (on) => controls.setSetting("behavior", key, on),
                { busy: busy("behavior", key) || !available, hint: available ? null : needsHint });
            })),
          h("fieldset.choice", { "data-testid": "activity-level" },
            h("legend", { text: "Activity level" }),
            h("div.segmented", {},
              activityLevels.map(({ value, label }) =>
                h("label.segment", {},
                  h("input", {
                    type: "radio", name: "activity-level", value, checked: state.activityLevel === value,
                    "data-testid": `activity-${value}`, "data-focus": `activity-${value}`,
                    on: { change: () => controls.setActivityLevel(value) },
                  }),
                  h("span", { text: label })))))),
        section("Appearance", "appearance-settings",
          h("div.switch-grid", {},
            appearanceSwitches.map(({ key, label }) =>
              toggle(label, `appearance-${key}`, settings.appearance[key] === true,
                (on) => controls.setSetting("appearance", key, on), { busy: busy("appearance", key) }))),
          appearanceChoices.map(({ key, label, options }) => {
            const id = `choice-${key}`;
            return h("div.field", {},
              h("label", { for: id, text: label }),
              h("select.select", {
                id, "data-testid": `appearance-${key}`, "data-focus": `appearance-${key}`,
                on: { change: (event) => controls.setSetting("appearance", key, event.target.value) },
              }, options.map((option) => h("option", { value: option.value, selected: settings.appearance[key] === option.value, text: option.label }))));
          })),
      ];
    }

    function petView(state) {
      const detail = state.detail;
      const pet = state.library.pets.find((entry) => entry.id === detail.petId);
      const name = controls.petTitle(detail.petId);
      return h("div.view", { "data-testid": "pet-detail", "data-pet-id": detail.petId },
        h("div.view-header", {},
          button("← All pets", "pet-back", () => controls.navigate("pets"), { kind: "quiet" }),
          h("h2", { id: "view-heading", tabindex: "-1", text: name })),
        h("div.detail-grid", {},
          h("div.detail-hero", {},
            preview(detail.preview ?? pet?.preview ?? state.cloud.pets.find((entry) => entry.id === detail.petId)?.preview ?? null,
              "hero-figure", `${name} preview`, { always: true }),
            pet && !pet.filesMissing ? toggle("On desktop", "detail-active", pet.active, (on) => controls.setPetActive(pet.id, on), { busy: state.busy[`active:${pet.id}`] }) : null),
          displaySection(state)),
        section("Actions", "pet-actions",
          detail.actions.length === 0
            ? h("p.muted", { text: "This pet has no actions on this device yet." })
            : h("ul.action-list", {}, detail.actions.map((action) => actionRow(state, action)))),
        sharedSettings(state));
    }

    // ---- sync

    function stat(label, value, testid) {
      return h("div.stat", { "data-testid": testid }, h("dt", { text: label }), h("dd", { text: String(value ?? 0) }));
    }

    function syncView(state) {
      const outbox = state.outbox;
      const downloads = state.downloads;
      // Failed changes are tried again, so they wait too.
      const pending = (outbox?.pendingCount ?? 0) + (outbox?.syncingCount ?? 0) + (outbox?.failedCount ?? 0);
      const summary = !outbox
        ? "Reading…"
        : state.account.signedIn === false
          ? pending === 0
            ? "Your changes stay on this device. Sign in to keep them in sync across your devices."
            : `${countLabel(pending, "change waits", "changes wait")} for you to sign in; they stay on this device until then.`
          : state.offline
          ? `Offline: ${countLabel(pending, "change waits", "changes wait")} for the cloud.`
          : pending === 0 && !(outbox.failedCount > 0)
            ? "Everything is in sync."
            : `${countLabel(pending, "change is", "changes are")} on the way to the cloud.`;
      const entries = Array.isArray(downloads?.entries) ? downloads.entries : [];
      return h("div.view", {},
        h("div.view-header", {},
          h("h2", { id: "view-heading", tabindex: "-1", text: "Sync" }),
          button("Refresh", "sync-refresh", () => controls.refreshSync())),
        section("Changes to send", "outbox-status",
          h("p.summary", { "data-testid": "outbox-summary", text: summary }),
          outbox ? h("dl.stats", {},
            stat("Waiting", outbox.pendingCount, "outbox-pending"),
            stat("Sending", outbox.syncingCount, "outbox-syncing"),
            stat("Failed", outbox.failedCount, "outbox-failed"),
            stat("Conflicts", outbox.conflictCount, "outbox-conflicts")) : null,
          typeof outbox?.latestError === "string" ? h("p.inline-error", { text: `Last error: ${outbox.latestError}` }) : null),
        section("Downloads", "download-status",
          downloads ? h("dl.stats", {},
            stat("Active", downloads.activeCount, "downloads-active"),
            stat("Queued", downloads.queuedCount, "downloads-queued"),
            stat("Failed", downloads.failedCount, "downloads-failed")) : h("p.muted", { text: "Reading…" }),
          entries.length > 0
            ? h("ul.download-list", {}, entries.map((entry) =>
              h("li.download-row", { "data-testid": "download-entry" },
                h("span", { text: `${entry.petId ?? ""} ${entry.actionId ?? ""}`.trim() }),
                h("span.muted", { text: entry.state ?? "" }),
                progress(`Download of ${entry.petId ?? "a pet"}`, Number(entry.progress) <= 1 ? Number(entry.progress) * 100 : entry.progress, "download-progress"))))
            : downloads ? h("p.muted", { text: "Nothing is downloading." }) : null));
    }

    // ---- account

    function accountView(state) {
      const account = state.account;
      const session = account.session;
      const busy = state.busy.login === true;
      const providers = account.providers;
      let completion = null;
      if (account.login) {
        // What was typed is kept in the state, so a redraw while the person types (the app's word on the cloud
        // comes at any time) does not wipe it.
        const field = h("input.text-input", {
          id: "login-code", type: "text", autocomplete: "one-time-code", "data-testid": "login-code",
          "data-focus": "login-code", value: account.login.code ?? "",
          on: { input: (event) => { account.login.code = event.target.value; } },
        });
        completion = h("form.settings-form", {
          "data-testid": "login-complete-form",
          on: { submit: (event) => { event.preventDefault(); controls.completeLogin(account.login?.code ?? ""); } },
        },
        h("div.field", {}, h("label", { for: "login-code", text: "Code from the sign-in page" }), field),
        h("div.form-actions", {}, h("button.button.primary", { type: "submit", "data-testid": "login-complete", disabled: busy, text: "Finish signing in" })));
      }
      const header = h("div.view-header", {}, h("h2", { id: "view-heading", tabindex: "-1", text: "Account" }));
      // One state at a time: signed in, what the account is and the way out; signed out, the ways in.
      if (session || account.signedIn === true) {
        const who = typeof session?.displayName === "string" ? ` as ${session.displayName}`
          : typeof session?.userId === "string" ? ` as ${session.userId}` : "";
        return h("div.view", {}, header,
          section("Signed in", "account-session",
            // Without a session of this page's own, a session from an earlier run: the service took it on the
            // last cloud read.
            h("p.summary", { "data-testid": "account-summary", text: session ? `Signed in${who}.` : "Signed in on this device." }),
            h("div.form-actions", {}, button("Sign out", "logout", () => controls.logout(), { busy: state.busy.logout }))));
      }
      const cannotRead = providers === null && (state.offline || account.providersError);
      return h("div.view", {}, header,
        section("Sign in", "account-login",
          h("p.summary", { "data-testid": "account-summary", text: "Sign in to keep your pets in sync across devices. Pets on this device work without an account." }),
          providers === null
            ? state.offline
              ? h("p.muted", { "data-testid": "providers-message", text: "The cloud service cannot be reached, so sign-in is not possible now." })
              : account.providersError
                ? h("p.inline-error", { "data-testid": "providers-message", text: account.providersError })
                : h("p.muted", { "data-testid": "providers-message", text: "Reading the sign-in options…" })
            : providers.length === 0
              ? h("p.muted", { text: "No sign-in options are offered." })
              : h("div.provider-list", {}, providers.map((provider) =>
                button(`Continue with ${provider.name}`, `login-${provider.id}`, () => controls.startLogin(provider.id), { busy }))),
          completion,
          h("div.form-actions", {},
            cannotRead ? button("Try again", "providers-refresh", () => controls.loadProviders(), { kind: "quiet" }) : null,
            button("Use a development session", "internal-session", () => controls.createInternalSession(), { busy, kind: "quiet" }))));
    }

    // ---- updates

    function updatesView(state) {
      const release = state.release;
      const download = state.releaseDownload;
      const busy = state.busy.release === true;
      const launch = state.launchAtLogin;
      const canDownload = release?.state === "available" || (release?.state === "failed" && release.version);
      const canInstall = release?.state === "ready";
      return h("div.view", {},
        h("div.view-header", {}, h("h2", { id: "view-heading", tabindex: "-1", text: "Updates" })),
        section("Plovtern", "release-status",
          h("p.summary", { "data-testid": "release-title", text: release ? release.title ?? release.state : "Check whether a newer Plovtern is out." }),
          release?.message ? h("p.muted", { "data-testid": "release-message", text: release.message }) : null,
          release?.version ? h("p.muted", { text: `Version ${release.version}${release.required ? " (required)" : ""}` }) : null,
          download && download.state !== "ready" && download.state !== "failed"
            ? h("div", {}, progress("Update download", download.percent, "release-progress"),
              download.totalBytes ? h("p.muted", { text: `${formatBytes(download.downloadedBytes)} of ${formatBytes(download.totalBytes)}` }) : null)
            : null,
          state.releaseInstall?.message ? h("p.muted", { text: state.releaseInstall.message }) : null,
          h("div.form-actions", {},
            button("Check for updates", "release-check", () => controls.checkForUpdate(), { busy }),
            canDownload ? button("Download", "release-download", () => controls.downloadUpdate(), { busy, kind: "primary" }) : null,
            canInstall ? button("Install and restart", "release-install", () => controls.installUpdate(), { busy, kind: "primary" }) : null)),
        section("Start up", "launch-at-login",
          launch
            ? toggle("Open Plovtern when I log in", "launch-at-login-switch", launch.enabled === true,
              (on) => controls.setLaunchAtLogin(on), { busy: state.busy.launchAtLogin || launch.supported === false, hint: launch.supported === false ? launch.message : null })
            : h("p.muted", { text: "Reading…" })));
    }

    function settingsView(state) {
      return h("div.view", {},
        h("div.view-header", {}, h("h2", { id: "view-heading", tabindex: "-1", text: "Settings" })),
        sharedSettings(state));
    }

    const renderers = { pets: petsView, pet: petView, sync: syncView, account: accountView, updates: updatesView, settings: settingsView };

    // ---- the page frame

    const status = document.getElementById("status");
    const notice = document.getElementById("notice");
    const offline = document.getElementById("offline");
    const content = document.getElementById("content");
    const nav = document.getElementById("nav");

    // Which card the pointer is on and which the focus is in, from whatever the pointer or the focus reaches next,
    // listened for on the document: a redraw may replace what is under the pointer, and the engine then says nothing
    // of leaving it (the element is gone), only where the pointer arrives. Leaving the page leaves every card.
    const previewKeyOf = (node) => node?.closest?.("[data-preview-key]")?.dataset.previewKey ?? null;
    document.addEventListener("pointerover", (event) => animator.setActive("pointer", previewKeyOf(event.target)));
    document.addEventListener("pointerout", (event) => {
      if (event.relatedTarget === null) animator.setActive("pointer", null);
    });
    document.addEventListener("focusin", (event) => animator.setActive("focus", previewKeyOf(event.target)));
    document.addEventListener("focusout", (event) => animator.setActive("focus", previewKeyOf(event.relatedTarget)));

    for (const { view, label } of navigation) {
      nav.append(h("li", {}, button(label, `nav-${view}`, () => controls.navigate(view), { kind: "nav" })));
    }

    // ---- keeping the page's elements across a redraw
    //
    // Each redraw builds the view afresh, then brings the page to it in place: an element of the same kind and key
    // as one already there is kept and updated, so a control a person is typing in, dragging or has open keeps its
    // focus, caret, selection and what they typed, and is never taken out of the page. Images are always the new
    // ones: the preview animator follows those each drawing makes.
    const keyOf = (node) => (node.nodeType === 1 ? node.id || node.dataset.focus || node.dataset.previewKey || null : null);
    function sameKind(kept, next) {
      if (kept.nodeType !== next.nodeType) return false;
      if (kept.nodeType === 3) return true;
      return kept.nodeType === 1 && kept.tagName === next.tagName && kept.tagName !== "IMG" && keyOf(kept) === keyOf(next) &&
        (kept.tagName !== "INPUT" || kept.type === next.type);
    }
    function update(kept, next) {
      if (kept.nodeType === 3) {
        if (kept.nodeValue !== next.nodeValue) kept.nodeValue = next.nodeValue;
        return;
      }
      for (const { name, value } of [...next.attributes]) if (kept.getAttribute(name) !== value) kept.setAttribute(name, value);
      for (const { name } of [...kept.attributes]) if (!next.hasAttribute(name)) kept.removeAttribute(name);
      for (const [event, handler] of listenersOf.get(kept) ?? []) kept.removeEventListener(event, handler);
      const listeners = listenersOf.get(next) ?? [];
      for (const [event, handler] of listeners) kept.addEventListener(event, handler);
      listenersOf.set(kept, listeners);
      reconcile(kept, [...next.childNodes]);
      // What the state says the control holds. The same value is not set again, so the caret and the selection
      // stay where the person left them.
      if (kept.tagName === "INPUT" && (kept.type === "checkbox" || kept.type === "radio")) {
        if (kept.checked !== next.checked) kept.checked = next.checked;
      } else if (kept.tagName === "INPUT" || kept.tagName === "TEXTAREA") {
        if (kept.value !== next.value) kept.value = next.value;
      } else if (kept.tagName === "OPTION") {
        if (kept.selected !== next.selected) kept.selected = next.selected;
      }
    }
    // `parent`'s children become `nextChildren`, each kept from what is there where one matches: by key, or else
    // the next unkeyed one of its kind in order. Kept elements stay in place; the new ones go in around them.
    function reconcile(parent, nextChildren) {
      const old = [...parent.childNodes];
      const unused = new Set(old);
      const byKey = new Map();
      for (const node of old) {
        const key = keyOf(node);
        if (key !== null && !byKey.has(key)) byKey.set(key, node);
      }
      const placed = nextChildren.map((next) => {
        const key = keyOf(next);
        const kept = key !== null
          ? byKey.get(key)
          : old.find((node) => unused.has(node) && keyOf(node) === null && sameKind(node, next));
        if (!kept || !unused.has(kept) || !sameKind(kept, next)) return next;
        unused.delete(kept);
        update(kept, next);
        return kept;
      });
      let cursor = parent.firstChild;
      for (const node of placed) {
        while (cursor && unused.has(cursor)) {
          const gone = cursor;
          cursor = cursor.nextSibling;
          gone.remove();
        }
        if (node === cursor) cursor = cursor.nextSibling;
        else parent.insertBefore(node, cursor);
      }
      while (cursor) {
        const gone = cursor;
        cursor = cursor.nextSibling;
        gone.remove();
      }
    }

    let shownView = null;
    let shownNotice = null;
    let reachedFocusRequest = 0;
    function render(state) {
      // Keep the focus where it was across a redraw.
      const focused = document.activeElement?.dataset?.focus ?? null;
      // A failure is said once: in the notice, which stays until dismissed, not again in the status line.
      const saidInNotice = state.status.error && state.status.text === state.notice;
      status.textContent = saidInNotice ? "" : state.status.text;
      status.classList.toggle("is-error", state.status.error && !saidInNotice);
      offline.hidden = !panel.showsOfflineBanner(state);
      if (state.notice !== shownNotice) {
        shownNotice = state.notice;
        notice.hidden = state.notice === null;
        notice.replaceChildren(...(state.notice === null ? [] : [
          h("p", { text: state.notice }),
          button("Dismiss", "notice-dismiss", () => controls.dismissNotice(), { kind: "quiet" }),
        ]));
      }
      for (const item of nav.querySelectorAll("button")) {
        const current = item.dataset.testid === `nav-${state.view === "pet" ? "pets" : state.view}`;
        if (current) item.setAttribute("aria-current", "page");
        else item.removeAttribute("aria-current");
      }
      const view = state.view === "pet" && !state.detail ? "pets" : state.view;
      animator.beginRender();
      reconcile(content, [renderers[view](state)]);
      animator.endRender();
      content.dataset.view = view;
      const key = `${view}:${state.detail?.petId ?? ""}`;
      const inNav = focused !== null && focused.startsWith("nav-");
      if (shownView !== null && shownView !== key && !inNav) {
        // A new view: the focus moves to its heading, so keyboard and screen reader users start there.
        document.getElementById("view-heading")?.focus();
      } else if (focused && !inNav) {
        // Only where the focused control was not kept (it is the same element otherwise, caret and all).
        const target = document.querySelector(`[data-focus="${CSS.escape(focused)}"]`);
        if (target && target !== document.activeElement) target.focus();
      }
      // Taken to a control (a pet's menu asks for its size): the focus goes there once it is drawn.
      const request = state.focusRequest;
      if (request && request.serial > reachedFocusRequest) {
        const target = content.querySelector(`[data-focus="${CSS.escape(request.control)}"]`);
        if (target) {
          reachedFocusRequest = request.serial;
          target.focus();
          target.closest("section")?.scrollIntoView({ block: "nearest" });
        }
      }
      shownView = key;
    }

    return { render };
  }

  panel.createView = createView;
  panel.createPreviewAnimator = createPreviewAnimator;
})();
