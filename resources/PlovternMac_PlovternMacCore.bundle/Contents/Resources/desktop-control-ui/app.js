// Starts the control panel: the logic talks to the app through window.yarrinDesktopHost, the view draws each
// change. Both come from the scripts loaded before this one.
(() => {
  "use strict";

  const { createPanel, createView } = window.plovternPanel;
  if (typeof document === "undefined" || !document.getElementById("content")) return;

  const { routeOf } = window.plovternPanel;
  let view = null;
  // The address keeps the view, so the page loaded again at it (the app does when it shows the window) opens there.
  const keepRoute = (state) => {
    const route = routeOf(state);
    if (location.hash !== route) history.replaceState(null, "", route || location.pathname + location.search);
  };
  const controls = createPanel({
    host: window.yarrinDesktopHost,
    onChange: (state) => {
      view?.render(state);
      keepRoute(state);
    },
  });
  view = createView(document, controls);
  view.render(controls.state);
  controls.start(location.hash);
})();
