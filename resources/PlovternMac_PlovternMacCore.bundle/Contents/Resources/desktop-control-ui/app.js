// Starts the control panel: the logic talks to the app through window.yarrinDesktopHost, the view draws each
// change. Both come from the scripts loaded before this one.
(() => {
  "use strict";

  const { createPanel, createView } = window.plovternPanel;
  if (typeof document === "undefined" || !document.getElementById("content")) return;

  let view = null;
  const controls = createPanel({ host: window.yarrinDesktopHost, onChange: (state) => view?.render(state) });
  view = createView(document, controls);
  view.render(controls.state);
  controls.start();
})();
