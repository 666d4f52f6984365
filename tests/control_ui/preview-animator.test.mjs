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
  // previews: [frames, fps, moving] with moving as the view passes it ({ key } for a card, { always } on the
  // pet's own page).
  page.render = (previews) => {
    page.animator.beginRender();
    const images = previews.map(([frames, fps, moving]) => page.animator.track(image(frames[0]), frames, fps, moving));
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

// The sources an image shows over `milliseconds`, sampled every 25 ms, with every frame it asks for loaded.
function watch(page, shown, milliseconds = 1000) {
  const seen = new Set([shown.getAttribute('src')]);
  for (let t = 0; t < milliseconds; t += 25) {
    page.finishLoads();
    page.advance(25);
    seen.add(shown.getAttribute('src'));
  }
  return seen;
}

// Two pet cards, "a" and "b", both in view on the Pets view (4 frames at 8 fps each); `act` does what the person
// does and returns the image to look at (a redraw makes new ones).
function petsView(page) {
  const draw = () => {
    const images = page.render([[frames('a', 4), 8, { key: 'a' }], [frames('b', 4), 8, { key: 'b' }]]);
    for (const shown of images) page.changed(shown, true);
    return images;
  };
  return { draw, images: draw() };
}

const animationCases = [
  { name: 'a card in view that nobody points at', act: (page, [a]) => a, moves: false },
  { name: 'the pointer on the card', act: (page, [a]) => (page.animator.setActive('pointer', 'a'), a), moves: true },
  { name: 'the focus in the card', act: (page, [a]) => (page.animator.setActive('focus', 'a'), a), moves: true },
  {
    name: 'the pointer leaves the card after it moved',
    act: (page, [a]) => {
      page.animator.setActive('pointer', 'a');
      watch(page, a, 300);
      assert.notEqual(a.getAttribute('src'), frames('a', 4)[0], 'it had moved off its first frame');
      page.animator.setActive('pointer', null);
      return a;
    },
    moves: false,
  },
  {
    name: 'the focus leaves the card',
    act: (page, [a]) => {
      page.animator.setActive('focus', 'a');
      watch(page, a, 300);
      page.animator.setActive('focus', null);
      return a;
    },
    moves: false,
  },
  {
    name: 'the pointer leaves while the focus stays in the card',
    act: (page, [a]) => {
      page.animator.setActive('focus', 'a');
      page.animator.setActive('pointer', 'a');
      page.animator.setActive('pointer', null);
      return a;
    },
    moves: true,
  },
  {
    name: 'the pointer moves on to the other card',
    act: (page, [a]) => {
      page.animator.setActive('pointer', 'a');
      watch(page, a, 300);
      page.animator.setActive('pointer', 'b');
      return a;
    },
    moves: false,
    timer: true, // the other card's
  },
  { name: 'the other card under the pointer', act: (page, [, b]) => (page.animator.setActive('pointer', 'b'), b), moves: true },
  {
    name: 'a redraw while the pointer is on the card',
    act: (page, images, view) => {
      page.animator.setActive('pointer', 'a');
      watch(page, images[0], 300);
      return view.draw()[0];
    },
    moves: true,
  },
  {
    name: 'a redraw while the pointer is on the card, looking at the other one',
    act: (page, images, view) => {
      page.animator.setActive('pointer', 'a');
      watch(page, images[0], 300);
      return view.draw()[1];
    },
    moves: false,
    timer: true, // the pointed card's
  },
  {
    name: 'the pointed card out of view',
    act: (page, [a]) => (page.animator.setActive('pointer', 'a'), page.changed(a, false), a),
    moves: false,
  },
  {
    name: 'the pointed card while the page is hidden',
    act: (page, [a]) => {
      page.animator.setActive('pointer', 'a');
      page.hidden = true;
      page.animator.visibilityChanged();
      return a;
    },
    moves: false,
  },
  {
    name: "the pet's own page, nobody pointing",
    act: (page) => {
      const [hero] = page.render([[frames('a', 4), 8, { always: true }]]);
      page.changed(hero, true);
      return hero;
    },
    moves: true,
  },
  {
    name: "the pet's own page, out of view",
    act: (page) => page.render([[frames('a', 4), 8, { always: true }]])[0],
    moves: false,
  },
];

for (const { name, act, moves, timer = moves } of animationCases) {
  test(`animation: ${name} ${moves ? 'moves' : 'shows its first frame'}${timer ? '' : ' and sets no timer'}`, () => {
    const page = makePage();
    const view = petsView(page);
    const shown = act(page, view.images, view);
    const first = shown.getAttribute('src').replace(/\/\d+$/, '/0');
    if (moves) {
      assert.equal(watch(page, shown).size, 4, 'it goes through every frame in a second at 8 fps');
      assert.equal(page.animator.hasTimer(), true);
    } else {
      assert.equal(shown.getAttribute('src'), first);
      assert.equal(page.animator.hasTimer(), timer);
      assert.deepEqual([...watch(page, shown)], [first]);
      assert.equal(page.animator.hasTimer(), timer);
    }
  });
}

test("a preview fetches its other frames only when it first moves, and once", () => {
  const page = makePage();
  const view = petsView(page);
  page.advance(2000);
  assert.deepEqual(page.loads, [], 'nothing is fetched for previews nobody looks at');

  page.animator.setActive('pointer', 'a');
  assert.deepEqual(page.loads.map((load) => load.url), frames('a', 4).slice(1));
  // Not loaded yet: the first frame stays.
  page.advance(500);
  assert.equal(view.images[0].getAttribute('src'), frames('a', 4)[0]);
  page.finishLoads();
  page.advance(125);
  assert.notEqual(view.images[0].getAttribute('src'), frames('a', 4)[0]);

  // Left, pointed at again and drawn again: what was loaded is not fetched again.
  page.animator.setActive('pointer', null);
  page.animator.setActive('pointer', 'a');
  const [again] = view.draw();
  page.advance(500);
  assert.deepEqual(page.loads, []);
  assert.equal(new Set(watch(page, again)).size, 4);
});

test('a redraw under the pointer shows the frame due at once, not the first one', () => {
  const page = makePage();
  const view = petsView(page);
  page.animator.setActive('pointer', 'a');
  page.finishLoads();
  page.advance(250); // 8 fps: the third frame
  assert.equal(view.images[0].getAttribute('src'), frames('a', 4)[2]);
  // Before the page has said where the new image is.
  const [redrawn] = page.render([[frames('a', 4), 8, { key: 'a' }], [frames('b', 4), 8, { key: 'b' }]]);
  assert.equal(redrawn.getAttribute('src'), frames('a', 4)[2]);
  assert.equal(page.animator.hasTimer(), true);
});

test('a preview moves only while it is in view, at its own rate, and each frame once it has loaded', () => {
  const page = makePage();
  const [slow, fast] = page.render([[frames('slow', 4), 4, { always: true }], [frames('fast', 5), 10, { always: true }]]);
  // Nothing in view yet: no timer and nothing fetched.
  assert.equal(page.animator.hasTimer(), false);
  assert.equal(page.loads.length, 0);

  page.changed(slow, true);
  page.changed(fast, true);
  assert.equal(page.loads.length, 7, 'every frame but the first');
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
  const [moving, still] = page.render([[frames('a', 3), 8, { always: true }], [frames('b', 1), 8, { always: true }]]);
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
  let [first] = page.render([[frames('a', 2), 8, { always: true }]]);
  page.changed(first, true);
  page.finishLoads();
  // Drawn again with the same preview: the new image goes on moving, nothing is fetched again, and the old image
  // is no longer watched nor moved.
  const [again] = page.render([[frames('a', 2), 8, { always: true }]]);
  assert.equal(page.observed.has(first), false);
  const left = first.getAttribute('src');
  assert.equal(watch(page, again).size, 2);
  assert.equal(first.getAttribute('src'), left);
  assert.equal(page.loads.length, 0);
  // Another view, then back: what the other view did not show was forgotten and is fetched again.
  const [other] = page.render([[frames('b', 2), 8, { always: true }]]);
  page.changed(other, true);
  page.finishLoads();
  [first] = page.render([[frames('a', 2), 8, { always: true }]]);
  page.changed(first, true);
  assert.deepEqual(page.loads.map((load) => load.url), frames('a', 2).slice(1));
  // Nothing shown at all: no timer, even when word of a dropped image comes late.
  page.render([]);
  page.changed(first, true);
  assert.equal(page.animator.hasTimer(), false);
});
