// The control panel's side of "desktop-bridge.v1". Runs at document start in the main frame, before the
// page's own scripts: it gives the page window.yarrinDesktopHost, lets the native side settle requests and
// push events, and forwards console errors so they show up in the native log.
(() => {
  const protocol = "desktop-bridge.v1";
  const requestProtocolKey = "protocol";
  const requestIdKey = "id";
  const requestMethodKey = "method";
  const responseIdKey = "id";
  const handlerName = "yarrinDesktopBridge";

  // Injected twice into one page (a reload of the script, a second user script)? Keep the first host, its
  // pending requests and its listeners.
  if (window.yarrinDesktopHost) {
    return;
  }

  // request id -> { resolve, reject } of the promise invoke() handed out. No timeout: an entry whose reply
  // never comes lives as long as the page.
  const pending = new Map();
  const listeners = new Set();
  const previousConsoleError = console.error.bind(console);

  const describeConsoleArgument = (value) => {
    if (value instanceof Error) {
      return value.stack || value.message || String(value);
    }
    if (typeof value === "string") {
      return value;
    }
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  };

  // The page's console still prints first; forwarding is best effort and never throws into the page.
  console.error = (...args) => {
    previousConsoleError(...args);
    try {
      window.webkit?.messageHandlers?.[handlerName]?.postMessage({
        protocol,
        kind: "diagnostic.log",
        level: "error",
        message: args.map(describeConsoleArgument).join(" "),
      });
    } catch {
      // Nowhere left to report it.
    }
  };

  // Called by the native side with one reply record; a reply nobody waits for is ignored.
  window.__yarrinDesktopBridgeResolve = (response) => {
    const id = response?.[responseIdKey];
    const entry = pending.get(id);
    if (!entry) {
      return;
    }
    pending.delete(id);
    // Success and failure alike resolve: the caller reads `ok`.
    entry.resolve(response);
  };

  // Called by the native side with one event record. One broken listener must not starve the others.
  window.__yarrinDesktopBridgeEmit = (event) => {
    for (const listener of listeners) {
      try {
        listener(event);
      } catch (error) {
        console.error("yarrinDesktopHost listener failed", error);
      }
    }
  };

  window.yarrinDesktopHost = {
    capabilities: {
      protocol,
      platform: "macos",
      appVersion: "0.1.0-dev",
      supportsEvents: true,
      supportsCloudProxy: true,
      supportsLocalCache: true,
    },

    invoke(request) {
      return new Promise((resolve, reject) => {
        if (
          !request ||
          request[requestProtocolKey] !== protocol ||
          !request[requestIdKey] ||
          !request[requestMethodKey]
        ) {
          reject(new Error("native_bridge_invalid_request"));
          return;
        }
        const handler = window.webkit?.messageHandlers?.[handlerName];
        if (!handler) {
          reject(new Error("native_bridge_handler_unavailable"));
          return;
        }
        const id = request[requestIdKey];
        // Only one promise can own an id: the newer request wins, the older one learns it was replaced.
        const earlier = pending.get(id);
        if (earlier) {
          pending.delete(id);
          earlier.reject(new Error("native_bridge_duplicate_request_id"));
        }
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage(request);
        } catch (error) {
          pending.delete(id);
          reject(error);
        }
      });
    },

    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
})();
