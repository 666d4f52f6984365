// A stand-in for the web view the control panel's page runs in, as small as the page's own scripts need: the
// page skeleton of index.html, elements with attributes, classes, text and children, events that bubble up to the
// document, a clock and timers the test moves, and images that load when the test says. The page's scripts run in
// a vm context over it, as the web view runs them.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const pageDirectory = new URL(
  '../../resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources/desktop-control-ui/',
  import.meta.url,
);
const scriptSource = (name) => readFileSync(fileURLToPath(new URL(name, pageDirectory)), 'utf8');

const camelCased = (name) => name.replace(/-([a-z])/g, (_, letter) => letter.toUpperCase());
const kebabCased = (name) => name.replace(/[A-Z]/g, (letter) => `-${letter.toLowerCase()}`);

// What elements and text have alike: a place among their parent's children.
class Node {
  get nextSibling() {
    const siblings = this.parentNode?.childNodes ?? [];
    return siblings[siblings.indexOf(this) + 1] ?? null;
  }
  remove() {
    if (!this.parentNode) return;
    this.parentNode.childNodes.splice(this.parentNode.childNodes.indexOf(this), 1);
    this.parentNode = null;
  }
}

class TextNode extends Node {
  constructor(text) {
    super();
    this.nodeType = 3;
    this.parentNode = null;
    this.textContent = String(text);
  }
  get nodeValue() { return this.textContent; }
  set nodeValue(value) { this.textContent = String(value); }
}

class Element extends Node {
  constructor(document, tagName) {
    super();
    this.nodeType = 1;
    this.ownerDocument = document;
    this.tagName = tagName.toUpperCase();
    this.parentNode = null;
    this.childNodes = [];
    this.attributeValues = new Map();
    this.listeners = new Map();
    this.hidden = false;
    this.disabled = false;
    this.checked = false;
    this.value = '';
    const element = this;
    this.classList = {
      contains: (name) => element.className.split(' ').includes(name),
      toggle(name, force) {
        const names = element.className.split(' ').filter((entry) => entry && entry !== name);
        const on = force ?? !element.classList.contains(name);
        element.className = (on ? [...names, name] : names).join(' ');
        return on;
      },
    };
    this.dataset = new Proxy({}, {
      get: (_, name) => element.getAttribute(`data-${kebabCased(String(name))}`) ?? undefined,
      set: (_, name, value) => {
        element.setAttribute(`data-${kebabCased(String(name))}`, value);
        return true;
      },
    });
  }

  get className() { return this.getAttribute('class') ?? ''; }
  set className(value) { this.setAttribute('class', value); }
  get id() { return this.getAttribute('id') ?? ''; }
  get children() { return this.childNodes.filter((node) => node instanceof Element); }
  get attributes() { return [...this.attributeValues].map(([name, value]) => ({ name, value })); }
  getAttribute(name) { return this.attributeValues.has(name) ? this.attributeValues.get(name) : null; }
  setAttribute(name, value) { this.attributeValues.set(name, String(value)); }
  removeAttribute(name) { this.attributeValues.delete(name); }
  hasAttribute(name) { return this.attributeValues.has(name); }
  get firstChild() { return this.childNodes[0] ?? null; }

  append(...nodes) {
    for (const given of nodes) {
      const node = typeof given === 'string' ? new TextNode(given) : given;
      node.remove();
      node.parentNode = this;
      this.childNodes.push(node);
    }
  }
  // `node` goes just before `reference`, one of this element's children (at the end when null).
  insertBefore(node, reference) {
    node.remove();
    node.parentNode = this;
    const at = reference ? this.childNodes.indexOf(reference) : -1;
    if (at < 0) this.childNodes.push(node);
    else this.childNodes.splice(at, 0, node);
    return node;
  }
  replaceChildren(...nodes) {
    for (const node of this.childNodes) node.parentNode = null;
    this.childNodes = [];
    this.append(...nodes);
  }
  get textContent() { return this.childNodes.map((node) => node.textContent).join(''); }
  set textContent(value) { this.replaceChildren(new TextNode(value)); }

  // What is in this element, itself first, depth first.
  *subtree() {
    yield this;
    for (const child of this.children) yield* child.subtree();
  }
  // The selectors the page uses: a tag, "[name]" and "[name=\"value\"]".
  matches(selector) {
    const attribute = /^\[([\w-]+)(?:="([^"]*)")?\]$/.exec(selector);
    if (attribute) return this.hasAttribute(attribute[1]) && (attribute[2] === undefined || this.getAttribute(attribute[1]) === attribute[2]);
    return this.tagName === selector.toUpperCase();
  }
  closest(selector) {
    for (let node = this; node instanceof Element; node = node.parentNode) if (node.matches(selector)) return node;
    return null;
  }
  querySelectorAll(selector) { return [...this.subtree()].slice(1).filter((element) => element.matches(selector)); }
  querySelector(selector) { return this.querySelectorAll(selector)[0] ?? null; }
  focus() { this.ownerDocument.activeElement = this; }

  addEventListener(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(listener);
  }
  removeEventListener(type, listener) {
    const listeners = this.listeners.get(type) ?? [];
    if (listeners.includes(listener)) listeners.splice(listeners.indexOf(listener), 1);
  }
  // Runs the listeners of the element, then of each one around it, then of the document.
  dispatchEvent(event) {
    event.target = this;
    const path = [];
    for (let node = this; node; node = node.parentNode) path.push(node);
    path.push(this.ownerDocument);
    for (const node of path) for (const listener of [...(node.listeners.get(event.type) ?? [])]) listener(event);
    return true;
  }
}

// The page as index.html lays it out, with its scripts run in order, and what the test drives it with.
export function loadPage(host) {
  const page = { time: 1000, timers: new Map(), nextTimer: 1, loads: [] };
  const document = {
    hidden: false,
    activeElement: null,
    listeners: new Map(),
    parentNode: null,
    createElement: (tag) => new Element(document, tag),
    createTextNode: (text) => new TextNode(text),
    getElementById: (id) => [...document.body.subtree()].find((element) => element.id === id) ?? null,
    addEventListener: Element.prototype.addEventListener,
    removeEventListener: Element.prototype.removeEventListener,
  };
  document.body = new Element(document, 'body');
  document.querySelector = (selector) => document.body.querySelector(selector);
  for (const [tag, id] of [['ul', 'nav'], ['div', 'offline'], ['div', 'notice'], ['p', 'status'], ['div', 'content']]) {
    const element = document.createElement(tag);
    element.setAttribute('id', id);
    document.body.append(element);
  }

  class Image {
    set src(url) { page.loads.push({ url, loaded: () => this.onload?.() }); }
  }
  const context = vm.createContext({
    document,
    Image,
    CSS: { escape: (text) => String(text).replace(/["\\]/g, '\\$&') },
    performance: { now: () => page.time },
    setTimeout: (callback, milliseconds) => {
      const id = page.nextTimer++;
      page.timers.set(id, { at: page.time + milliseconds, callback });
      return id;
    },
    clearTimeout: (id) => page.timers.delete(id),
    location: { hash: '', pathname: '/index.html', search: '' },
    history: { replaceState: () => {} },
    yarrinDesktopHost: host,
  });
  vm.runInContext('globalThis.window = globalThis;', context);
  for (const name of ['panel-core.js', 'panel-view.js', 'app.js']) {
    vm.runInContext(scriptSource(name), context, { filename: name });
  }

  // Moves the clock on, running each timer at its own time.
  page.advance = (milliseconds) => {
    const end = page.time + milliseconds;
    for (;;) {
      const due = [...page.timers].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      page.timers.delete(due[0]);
      page.time = Math.max(page.time, due[1].at);
      due[1].callback();
    }
    page.time = end;
  };
  page.finishLoads = () => {
    for (const load of page.loads.splice(0)) load.loaded();
  };
  // The pointer's move from `from` (null: from outside the page) to `to` (null: out of the page), with the events
  // the engine sends: "pointerout" on what it leaves, "pointerover" on what it reaches.
  page.movePointer = (from, to) => {
    if (from) from.dispatchEvent({ type: 'pointerout', relatedTarget: to });
    if (to) to.dispatchEvent({ type: 'pointerover', relatedTarget: from });
  };
  page.document = document;
  page.find = (selector) => [...document.body.subtree()].find((element) => element.matches(selector)) ?? null;
  return page;
}
