// The timeline under the plan: over a span of time, how many rows the history holds (none: a
// gap), when the kit was up, and the zone events as ticks. The wheel, a pinch or the buttons
// zoom it, out to the history's retention; a drag picks a window, a click inside it seeks.
import { ask, iso } from './api.js';
import { clearCanvas } from './canvas.js';

const canvas = document.getElementById('timeline');
const context = canvas.getContext('2d');
const HourMs = 3600 * 1000;
const DayMs = 24 * HourMs;
// Closer than a minute, the rows of one report apart are all one can see.
const MinSpanMs = 60 * 1000;
// The history answers about at most 31 days at once; a longer retention is seen by moving.
const MaxSpanMs = 31 * DayMs;
// Rows come at up to 10 Hz, a slow tag's less often: a shorter slice would show its pauses as gaps.
const MinBucketMs = 2000;
// A press that moves less than this is a click, not a drag.
const ClickPx = 4;
// How the strip is laid out, in CSS pixels from its top.
const KitBand = [0, 5];
const Ticks = [7, 15];
const Bars = [17, 46];
const LabelsAt = 60;
// Label steps, from a second to a week; the first at least LabelPx apart is taken.
const Steps = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400,
  172800, 604800].map((s) => s * 1000);
const LabelPx = 80;

let span = { from: Date.now() - DayMs, to: Date.now() };
let retentionMs = 30 * DayMs;
let oldest = null;
// The right edge keeps to now until the user looks elsewhere.
let following = true;
let data = null; // { buckets: [{ from, to, rows }], kit: [{ time, state }], events: [{ time, tag, event }] }
let picked = null; // { from, to }
let cursor = null;
let dragging = null; // { from, to } while a window is drawn
let handlers = { pick: () => {}, seek: () => {}, error: () => {} };

const size = () => ({ w: canvas.clientWidth, h: canvas.clientHeight });
const toPixel = (t) => (t - span.from) / (span.to - span.from) * size().w;
const toTime = (px) => span.from + px / size().w * (span.to - span.from);
// For automation and tests: where a time is on the strip, in CSS pixels from its left.
window.zorvanTimeline = { toPixel, span: () => [span.from, span.to] };

let dirty = false;
function redraw() {
  if (!dirty) {
    dirty = true;
    requestAnimationFrame(draw);
  }
}

// Each state of the kit holds until the next; before the first the history does not say.
function kitStretches(end) {
  return data.kit.map((k, i) => [Math.max(k.time, data.from), i + 1 < data.kit.length ? data.kit[i + 1].time : end, k.state]);
}

function drawLabels(w) {
  const step = Steps.find((s) => s / (span.to - span.from) * w >= LabelPx) || Steps[Steps.length - 1];
  // Counted from local midnight, so that hours and days fall on the clock's own.
  const midnight = new Date(span.from);
  midnight.setHours(0, 0, 0, 0);
  const format = step >= DayMs ? { month: 'short', day: 'numeric' }
    : step >= 60 * 1000 ? { hour: '2-digit', minute: '2-digit' }
    : { hour: '2-digit', minute: '2-digit', second: '2-digit' };
  context.fillStyle = '#555';
  context.font = '11px system-ui, sans-serif';
  let free = 0;
  for (let t = midnight.getTime() + Math.ceil((span.from - midnight.getTime()) / step) * step; t <= span.to; t += step) {
    const x = toPixel(t);
    context.fillRect(Math.round(x), Bars[1], 1, 4);
    const text = step >= DayMs ? new Date(t).toLocaleDateString([], format) : new Date(t).toLocaleTimeString([], format);
    const width = context.measureText(text).width;
    // Kept inside the strip, and clear of the label before.
    const left = Math.min(w - width, Math.max(0, x - width / 2));
    if (left < free) continue;
    context.fillText(text, left, LabelsAt);
    free = left + width + 8;
  }
}

function shade(range, fill, stroke) {
  const x0 = toPixel(range.from);
  const x1 = Math.max(x0 + 2, toPixel(range.to));
  context.fillStyle = fill;
  context.fillRect(x0, 0, x1 - x0, Bars[1]);
  context.strokeStyle = stroke;
  context.lineWidth = 2;
  context.strokeRect(x0, 1, x1 - x0, Bars[1] - 2);
}

function draw() {
  dirty = false;
  const { w, h } = clearCanvas(canvas, context);
  context.fillStyle = '#f1f1ee';
  context.fillRect(0, Bars[0], w, Bars[1] - Bars[0]);
  const now = Date.now();
  if (data) {
    const most = Math.max(1, ...data.buckets.map((b) => b.rows));
    for (const b of data.buckets) {
      const x0 = toPixel(b.from);
      const x1 = Math.max(x0 + 1, toPixel(b.to));
      if (b.rows > 0) {
        const height = 3 + (Bars[1] - Bars[0] - 3) * b.rows / most;
        context.fillStyle = '#6f9bd1';
        context.fillRect(x0, Bars[1] - height, x1 - x0, height);
      } else if (oldest !== null && b.to > oldest && b.from < now) {
        // A gap: the history holds nothing here, though it holds older rows.
        context.fillStyle = '#d0574a';
        context.fillRect(x0, Bars[1] - 5, x1 - x0, 5);
      }
    }
    for (const [from, to, state] of kitStretches(Math.min(now, data.to))) {
      context.fillStyle = state === 'up' ? '#3b9b46' : '#d0574a';
      context.fillRect(toPixel(from), KitBand[0], toPixel(to) - toPixel(from), KitBand[1] - KitBand[0]);
    }
    for (const e of data.events) {
      context.fillStyle = e.event === 'enter' ? '#17651f' : '#8a3b12';
      context.fillRect(Math.round(toPixel(e.time)), Ticks[0], 1, Ticks[1] - Ticks[0]);
    }
  }
  drawLabels(w);
  const shown = dragging || picked;
  if (shown) shade(shown, 'rgba(30, 90, 200, 0.15)', 'rgba(30, 90, 200, 0.8)');
  if (cursor !== null) {
    context.fillStyle = '#20303f';
    context.fillRect(Math.round(toPixel(cursor)) - 1, 0, 2, Bars[1]);
  }
}

let fetchTimer = 0;
let asking = null;
function refresh() {
  clearTimeout(fetchTimer);
  fetchTimer = setTimeout(() => {
    if (asking) asking.abort();
    asking = new AbortController();
    const buckets = Math.max(1, Math.min(2000, Math.round(size().w / 2), Math.floor((span.to - span.from) / MinBucketMs)));
    // What the history holds grows, and its oldest rows go: both asked for again.
    const query = { from: iso(span.from), to: iso(span.to), buckets };
    Promise.all([ask('range', {}, asking.signal), ask('timeline', query, asking.signal)]).then(([range, answer]) => {
      oldest = range.oldest ? Date.parse(range.oldest) : null;
      const time = (s) => Date.parse(s);
      data = {
        from: time(answer.from),
        to: time(answer.to),
        buckets: answer.buckets.map((b) => ({ from: time(b.from), to: time(b.to), rows: b.rows })),
        kit: answer.kit.map((k) => ({ time: time(k.time), state: k.state })).sort((a, b) => a.time - b.time),
        events: answer.events.map((e) => ({ time: time(e.time), tag: e.tag, event: e.event })),
      };
      redraw();
    }).catch((error) => { if (error.name !== 'AbortError') handlers.error(error.message); });
  }, 250);
}

// The span within the retention and not past now; its length kept where it can be.
function setSpan(from, to) {
  const now = Date.now();
  const length = Math.min(MaxSpanMs, retentionMs, Math.max(MinSpanMs, to - from));
  to = Math.min(now, from + length);
  from = Math.max(now - retentionMs, to - length);
  span = { from, to: from + length };
  following = now - span.to < 0.01 * length;
  redraw();
  refresh();
}

function zoomAbout(t, factor) {
  const length = Math.min(MaxSpanMs, retentionMs, Math.max(MinSpanMs, (span.to - span.from) * factor));
  const share = (t - span.from) / (span.to - span.from);
  setSpan(t - share * length, t - share * length + length);
}

// The buttons zoom about the picked window while it is in view, else about now while the strip
// follows it, else about the middle.
function zoomStep(factor) {
  const middle = picked ? (picked.from + picked.to) / 2 : null;
  if (middle !== null && middle > span.from && middle < span.to) zoomAbout(middle, factor);
  else if (following) setSpan(Date.now() - (span.to - span.from) * factor, Date.now());
  else zoomAbout((span.from + span.to) / 2, factor);
}

export function start(range, on) {
  handlers = on;
  retentionMs = Math.max(MinSpanMs, range.days * DayMs);
  setSpan(Date.now() - DayMs, Date.now());
  new ResizeObserver(() => { redraw(); refresh(); }).observe(canvas);
  // Along with now: the history grows while the kit is up.
  setInterval(() => {
    if (following) setSpan(Date.now() - (span.to - span.from), Date.now());
  }, 15000);
}

// The tags whose zone events the strip holds between from and to.
export function tagsIn(from, to) {
  return data ? data.events.filter((e) => e.time >= from && e.time <= to).map((e) => e.tag) : [];
}

export function setPicked(range) {
  picked = range;
  redraw();
}

export function setCursor(time) {
  cursor = time;
  redraw();
}

canvas.addEventListener('wheel', (event) => {
  event.preventDefault();
  const r = canvas.getBoundingClientRect();
  if (Math.abs(event.deltaX) > Math.abs(event.deltaY)) {
    const shift = event.deltaX / size().w * (span.to - span.from);
    setSpan(span.from + shift, span.to + shift);
  } else {
    zoomAbout(toTime(event.clientX - r.left), Math.pow(1.0015, event.deltaY));
  }
}, { passive: false });

// One pointer draws a window or clicks; two pinch, zooming about their middle and moving with it.
const pointers = new Map();
let press = null; // { x, t }
let pinch = null; // { distance, middle }
const twoFingers = () => {
  const [a, b] = [...pointers.values()];
  return { distance: Math.max(1, Math.abs(a - b)), middle: (a + b) / 2 };
};
canvas.addEventListener('pointerdown', (event) => {
  try { canvas.setPointerCapture(event.pointerId); } catch (e) { /* not active */ }
  const x = event.clientX - canvas.getBoundingClientRect().left;
  pointers.set(event.pointerId, x);
  if (pointers.size === 1) {
    press = { x, t: toTime(x) };
  } else {
    press = dragging = null;
    pinch = twoFingers();
    redraw();
  }
});
canvas.addEventListener('pointermove', (event) => {
  if (!pointers.has(event.pointerId)) return;
  const x = event.clientX - canvas.getBoundingClientRect().left;
  pointers.set(event.pointerId, x);
  if (pointers.size === 2 && pinch) {
    const now = twoFingers();
    const t = toTime(pinch.middle);
    const length = (span.to - span.from) * pinch.distance / now.distance;
    const from = t - now.middle / size().w * length;
    setSpan(from, from + length);
    pinch = now;
  } else if (press && (dragging || Math.abs(x - press.x) >= ClickPx)) {
    const t = toTime(Math.min(size().w, Math.max(0, x)));
    dragging = { from: Math.min(press.t, t), to: Math.max(press.t, t) };
    redraw();
  }
});
const release = (event) => {
  if (!pointers.delete(event.pointerId)) return;
  if (event.type === 'pointerup' && press) {
    // Whole milliseconds, as the history's times are.
    if (dragging) handlers.pick(Math.round(dragging.from), Math.round(Math.min(Date.now(), dragging.to)));
    else if (picked && press.t >= picked.from && press.t <= picked.to) handlers.seek(Math.round(press.t));
  }
  press = dragging = null;
  if (pointers.size < 2) pinch = null;
  redraw();
};
canvas.addEventListener('pointerup', release);
canvas.addEventListener('pointercancel', release);
document.getElementById('zoom-in').addEventListener('click', () => zoomStep(0.5));
document.getElementById('zoom-out').addEventListener('click', () => zoomStep(2));
