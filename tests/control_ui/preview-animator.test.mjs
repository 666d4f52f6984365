// The control panel's preview animation on a clock and timers of the test's own: which previews move, at what
// rate, when timers run at all, and what is fetched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const viewSource = readFileSync(
  fileURLToPath(new URL(
    '../../resources/PlovternMac_PlovternMacCore.bundle/Contents/Resources/desktop-control-ui/panel-view.js',
    import.meta.url,
  )),
  'utf8',
);

// A page as the animator sees it: a clock, one-shot timers, image loads that finish when the test says, the
// page's visibility and the previews' intersection with the window.
function makePage() {
  const context = vm.createContext({});
  vm.runInContext(viewSource, context, { filename: 'panel-view.js' });
  const page = {
    time: 1000,
    hidden: false,
    timers: new Map(),
    nextTimer: 1,
    loads: [],
    observed: new Set(),
    changed: null,
  };
  page.animator = context.plovternPanel.createPreviewAnimator({
    now: () => page.time,
    setTimer: (callback, milliseconds) => {
      const id = page.nextTimer++;
      page.timers.set(id, { at: page.time + milliseconds, callback });
      return id;
    },
    clearTimer: (id) => page.timers.delete(id),
    loadImage: (url, loaded) => page.loads.push({ url, loaded }),
    isHidden: () => page.hidden,
    observeIntersection: (changed) => {
      page.changed = changed;
      return { observe: (image) => page.observed.add(image), unobserve: (image) => page.observed.delete(image) };
    },
  });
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
  page.render = (previews) => {
    page.animator.beginRender();
    const images = previews.map(([frames, fps]) => page.animator.track(image(frames[0]), frames, fps));
    page.animator.endRender();
    return images;
  };
  return page;
}

function image(src) {
  const attributes = { src };
  return { getAttribute: (name) => attributes[name], setAttribute: (name, value) => { attributes[name] = value; } };
}

const frames = (name, count) => Array.from({ length: count }, (_, i) => `plovtern-preview://frame/${name}/${i}`);

test('a preview moves only while it is in view, at its own rate, and each frame once it has loaded', () => {
  const page = makePage();
  const [slow, fast] = page.render([[frames('slow', 4), 4], [frames('fast', 5), 10]]);
  // Nothing in view yet: no timer and nothing fetched.
  assert.equal(page.animator.hasTimer(), false);
  assert.equal(page.loads.length, 0);

  page.changed(slow, true);
  page.changed(fast, true);
  assert.equal(page.loads.length, 9);
  page.advance(250);
  // Not loaded yet: the first frame stays.
  assert.equal(slow.getAttribute('src'), frames('slow', 4)[0]);
  page.finishLoads();
  page.advance(250);
  // 500 ms from the start: the 4 fps preview shows its third frame, the 10 fps one its sixth (the first again).
  assert.equal(slow.getAttribute('src'), frames('slow', 4)[2]);
  assert.equal(fast.getAttribute('src'), frames('fast', 5)[0]);
  page.advance(100);
  assert.equal(fast.getAttribute('src'), frames('fast', 5)[1]);
  // A timer for the next frame due, not a fixed tick: the 10 fps one's.
  assert.equal(page.timers.size, 1);
  assert.equal([...page.timers.values()][0].at, page.time + 100);

  // Out of view it stops; the other goes on at its own rate.
  page.changed(fast, false);
  assert.equal([...page.timers.values()][0].at, 1750);
  page.changed(slow, false);
  assert.equal(page.animator.hasTimer(), false);
});

test('a hidden page sets no timer until it shows again; single frames never move', () => {
  const page = makePage();
  const [moving, still] = page.render([[frames('a', 3), 8], [frames('b', 1), 8]]);
  page.changed(moving, true);
  page.changed(still, true);
  assert.equal(page.observed.size, 1, 'a single frame is not even observed');
  assert.equal(page.animator.hasTimer(), true);
  page.hidden = true;
  page.animator.visibilityChanged();
  assert.equal(page.animator.hasTimer(), false);
  page.advance(5000);
  page.hidden = false;
  page.animator.visibilityChanged();
  assert.equal(page.animator.hasTimer(), true);
});

test('a new drawing drops the old previews and remembers only the frames it shows', () => {
  const page = makePage();
  let [first] = page.render([[frames('a', 2), 8]]);
  page.changed(first, true);
  page.finishLoads();
  // Drawn again with the same preview: nothing is fetched again, and the old image is no longer watched.
  const [again] = page.render([[frames('a', 2), 8]]);
  assert.equal(page.observed.has(first), false);
  page.changed(first, true);
  assert.equal(page.animator.hasTimer(), false, 'a dropped image still moves');
  page.changed(again, true);
  assert.equal(page.loads.length, 0);
  // Another view, then back: what the other view did not show was forgotten and is fetched again.
  const [other] = page.render([[frames('b', 2), 8]]);
  page.changed(other, true);
  page.finishLoads();
  [first] = page.render([[frames('a', 2), 8]]);
  page.changed(first, true);
  assert.deepEqual(page.loads.map((load) => load.url), frames('a', 2));
  // Nothing shown at all: no timer.
  page.render([]);
  assert.equal(page.animator.hasTimer(), false);
});
