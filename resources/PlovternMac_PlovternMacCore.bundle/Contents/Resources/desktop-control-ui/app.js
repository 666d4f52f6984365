// The control panel's first page: lists the pets the desktop app knows, marking the active and the selected
// ones, and reads the library again whenever the app says it changed. Everything goes through the bridge the
// app injects as window.yarrinDesktopHost; the page has no other way out.
(() => {
  "use strict";

  const protocol = "desktop-bridge.v1";
  const refreshingEvents = new Set(["petLibrary.changed", "shell.changed"]);

  // The pets of a library as the page shows them; entries without a pet id are skipped.
  function petsOf(library) {
    const pets = Array.isArray(library?.pets) ? library.pets : [];
    const active = new Set(Array.isArray(library?.activePetIds) ? library.activePetIds : []);
    const selected = typeof library?.selectedPetId === "string" ? library.selectedPetId : null;
    const shown = [];
    for (const pet of pets) {
      const id = pet?.petId;
      if (typeof id !== "string" || id === "") {
        continue;
      }
      const name = [pet.displayName, pet.name].find((value) => typeof value === "string" && value.trim() !== "");
      shown.push({ id, name: name ?? id, active: active.has(id), selected: id === selected, preview: previewOf(pet) });
    }
    return shown;
  }

  // The pet's idle frames as the app serves them through its preview scheme; anything else is not shown, so
  // the page never loads an image from elsewhere.
  const previewScheme = "plovtern-preview:";
  const maximumPreviewFps = 30;
  function previewOf(pet) {
    const urls = Array.isArray(pet?.idlePreviewFrameUrls) ? pet.idlePreviewFrameUrls : [];
    const frames = urls.filter((url) => typeof url === "string" && url.startsWith(previewScheme));
    if (frames.length === 0) {
      return null;
    }
    const fps = Number.isFinite(pet.idlePreviewFps) && pet.idlePreviewFps > 0 ? pet.idlePreviewFps : 8;
    return { frames, fps: Math.min(fps, maximumPreviewFps) };
  }

  function describeFailure(error) {
    const message = typeof error?.message === "string" && error.message !== "" ? error.message : "unknown error";
    return `Could not read the pets: ${message}`;
  }

  // `host` is the bridge (or whatever stands in for it); `view` draws: setStatus(text), showPets(pets),
  // showFailure(text).
  function createControlPanel({ host, view }) {
    let nextRequest = 0;
    let latestRead = 0;

    async function refresh() {
      const read = ++latestRead;
      nextRequest += 1;
      let response;
      try {
        response = await host.invoke({ protocol, id: `getPetLibrary-${nextRequest}`, method: "getPetLibrary" });
      } catch (error) {
        if (read === latestRead) {
          view.showFailure(describeFailure(error));
        }
        return;
      }
      // An older answer must not overwrite a newer one.
      if (read !== latestRead) {
        return;
      }
      if (response?.ok !== true) {
        view.showFailure(describeFailure(response?.error));
        return;
      }
      const pets = petsOf(response.result);
      view.showPets(pets);
      view.setStatus(pets.length === 0 ? "No pets yet." : pets.length === 1 ? "1 pet" : `${pets.length} pets`);
    }

    function start() {
      if (!host || typeof host.invoke !== "function") {
        view.showFailure("The desktop bridge is not available. Open the control panel from the Plovtern app.");
        return Promise.resolve();
      }
      if (typeof host.subscribe === "function") {
        host.subscribe((event) => {
          if (refreshingEvents.has(event?.event)) {
            refresh();
          }
        });
      }
      return refresh();
    }

    return { start, refresh };
  }

  // Draws into the page. Names go in as text, never as markup.
  function documentView(document) {
    const status = document.getElementById("status");
    const list = document.getElementById("pets");

    const setStatus = (text, isError = false) => {
      status.textContent = text;
      status.classList.toggle("is-error", isError);
    };

    const badge = (text, className) => {
      const item = document.createElement("li");
      item.className = `pet-badge ${className}`;
      item.textContent = text;
      return item;
    };

    // One timer for every card's idle animation, replaced with the cards.
    let animation = null;
    const animate = (previews) => {
      if (animation !== null) {
        clearInterval(animation);
        animation = null;
      }
      const moving = previews.filter(({ preview }) => preview.frames.length > 1);
      if (moving.length === 0) {
        return;
      }
      // A frame is shown only once it has loaded, so the card never flashes empty between frames.
      const loaded = new Set();
      for (const { preview } of moving) {
        for (const frame of preview.frames) {
          const loader = document.createElement("img");
          loader.onload = () => loaded.add(frame);
          loader.src = frame;
        }
      }
      const started = Date.now();
      animation = setInterval(() => {
        const elapsed = (Date.now() - started) / 1000;
        for (const { image, preview } of moving) {
          const frame = preview.frames[Math.floor(elapsed * preview.fps) % preview.frames.length];
          if (loaded.has(frame) && image.getAttribute("src") !== frame) {
            image.src = frame;
          }
        }
      }, 1000 / maximumPreviewFps);
    };

    const previewImage = (pet) => {
      const image = document.createElement("img");
      image.className = "pet-preview";
      image.alt = "";
      image.decoding = "async";
      image.src = pet.preview.frames[0];
      image.dataset.testid = "pet-preview";
      return image;
    };

    return {
      setStatus: (text) => setStatus(text),
      showFailure: (text) => setStatus(text, true),
      showPets(pets) {
        const previews = [];
        const cards = pets.map((pet) => {
          const card = document.createElement("li");
          card.className = "pet-card";
          card.classList.toggle("is-active", pet.active);
          card.classList.toggle("is-selected", pet.selected);
          card.dataset.testid = "pet-card";
          card.dataset.petId = pet.id;
          card.dataset.active = String(pet.active);
          card.dataset.selected = String(pet.selected);
          if (pet.selected) {
            card.setAttribute("aria-current", "true");
          }
          const figure = document.createElement("div");
          figure.className = "pet-figure";
          if (pet.preview) {
            const image = previewImage(pet);
            previews.push({ image, preview: pet.preview });
            figure.append(image);
          }
          card.append(figure);
          const title = document.createElement("h3");
          title.textContent = pet.name;
          card.append(title);
          const badges = document.createElement("ul");
          badges.className = "pet-badges";
          badges.setAttribute("aria-label", "State");
          if (pet.active) {
            badges.append(badge("Active", "is-active"));
          }
          if (pet.selected) {
            badges.append(badge("Selected", "is-selected"));
          }
          card.append(badges);
          return card;
        });
        list.replaceChildren(...cards);
        animate(previews);
      },
    };
  }

  window.plovternControlPanel = { protocol, petsOf, createControlPanel, documentView };

  if (typeof document !== "undefined" && document.getElementById("pets")) {
    createControlPanel({ host: window.yarrinDesktopHost, view: documentView(document) }).start();
  }
})();
