// The plan: its projection (metres to canvas pixels and back), the grid, the site's floor plan
// and zones, and the gestures that zoom and pan it. What moves on it is the scene's to draw.
import { here } from './api.js';
import { clearCanvas } from './canvas.js';
const canvas = document.getElementById('canvas');
export const context = canvas.getContext('2d');

// The plan's point at the canvas's centre, in metres, and pixels per metre.
const initial = new URLSearchParams(location.search);
const view = { cx: Number(initial.get('cx')), cy: Number(initial.get('cy')), scale: Number(initial.get('s')) };
let fitted = initial.has('s') && view.scale > 0;
// Until the user zooms or pans, the view fits again as the site's plan arrives.
let moved = fitted;
if (!fitted) Object.assign(view, { cx: 0, cy: 0, scale: 60 });
let dirty = false;
// The building: its plan's image and where it lies, and the zones.
let site = { zones: [] };
let planImage = null;
// What is drawn over the building: the zones it fills, its own marks, and the points a fit
// must show.
let scene = { occupied: () => new Set(), paint: () => false, points: () => [] };

export const hueOf = (id) => (id * 137.5 + 200) % 360;
export const colour = (id, alpha) => `hsla(${hueOf(id)}, 85%, 42%, ${alpha === undefined ? 1 : alpha})`;
const size = () => ({ w: canvas.clientWidth, h: canvas.clientHeight });
export const toPixel = (x, y) => {
  const { w, h } = size();
  return [w / 2 + (x - view.cx) * view.scale, h / 2 - (y - view.cy) * view.scale];
};
const toPlan = (px, py) => {
  const { w, h } = size();
  return [view.cx + (px - w / 2) / view.scale, view.cy - (py - h / 2) / view.scale];
};
export const scale = () => view.scale;

export function redraw() {
  if (!dirty) {
    dirty = true;
    requestAnimationFrame(draw);
  }
}

export function setScene(next) {
  scene = next;
  redraw();
}

let urlTimer = 0;
function keepInUrl() {
  clearTimeout(urlTimer);
  urlTimer = setTimeout(() => {
    const params = new URLSearchParams(location.search);
    params.set('cx', view.cx.toFixed(2));
    params.set('cy', view.cy.toFixed(2));
    params.set('s', view.scale.toFixed(1));
    history.replaceState(null, '', '?' + params.toString());
  }, 300);
}

function fit() {
  const points = [];
  for (const zone of site.zones) points.push(...zone.polygon);
  if (planImage) {
    const [a, b, c, d, e, f] = site.plan.pixelToMetres;
    for (const [u, v] of [[0, 0], [planImage.width, 0], [0, planImage.height], [planImage.width, planImage.height]])
      points.push([a * u + b * v + c, d * u + e * v + f]);
  }
  points.push(...scene.points());
  if (!points.length) return false;
  const xs = points.map((p) => p[0]);
  const ys = points.map((p) => p[1]);
  const [x0, x1, y0, y1] = [Math.min(...xs) - 1, Math.max(...xs) + 1, Math.min(...ys) - 1, Math.max(...ys) + 1];
  const { w, h } = size();
  view.cx = (x0 + x1) / 2;
  view.cy = (y0 + y1) / 2;
  view.scale = Math.max(1, Math.min(w / (x1 - x0), h / (y1 - y0)));
  keepInUrl();
  redraw();
  return true;
}

// The first news of the tags fits the view to them, once, unless the user placed it.
export function fitFirst() {
  if (!fitted) fitted = fit();
}

function zoomAbout(px, py, factor) {
  const [x, y] = toPlan(px, py);
  view.scale = Math.min(5000, Math.max(1, view.scale * factor));
  const [x2, y2] = toPlan(px, py);
  view.cx += x - x2;
  view.cy += y - y2;
  fitted = moved = true;
  keepInUrl();
  redraw();
}

// Lines at least 40 px apart, at 1, 2 or 5 times a power of ten metres, and the decimals
// their labels need to differ.
function gridStep(scale) {
  const power = Math.floor(Math.log10(40 / scale));
  let step = Math.pow(10, power);
  for (const m of [1, 2, 5, 10]) if (step * m * scale >= 40) { step *= m; break; }
  return { step, digits: Math.max(0, -Math.floor(Math.log10(step) + 1e-9)) };
}
// For automation and tests: where a point of the plan is on the canvas, in CSS pixels.
window.zorvanPlan = { toPixel, scale, gridStep };

function drawGrid(w, h) {
  const { step, digits } = gridStep(view.scale);
  const [left, top] = toPlan(0, 0);
  const [right, bottom] = toPlan(w, h);
  // Counted in whole steps, so that no sum of steps drifts off its line.
  const lines = (from, to) => {
    const values = [];
    for (let i = Math.ceil(from / step); i * step <= to; ++i) values.push(i * step);
    return values;
  };
  context.lineWidth = 1;
  context.strokeStyle = '#d6d6d6';
  context.fillStyle = '#666';
  context.font = '11px system-ui, sans-serif';
  context.beginPath();
  for (const x of lines(left, right)) {
    const [px] = toPixel(x, 0);
    context.moveTo(px, 0);
    context.lineTo(px, h);
  }
  for (const y of lines(bottom, top)) {
    const [, py] = toPixel(0, y);
    context.moveTo(0, py);
    context.lineTo(w, py);
  }
  context.stroke();
  const [ox, oy] = toPixel(0, 0);
  context.strokeStyle = '#222';
  context.lineWidth = 2;
  context.beginPath();
  context.moveTo(0, oy); context.lineTo(w, oy);
  context.moveTo(ox, 0); context.lineTo(ox, h);
  context.stroke();
  for (const x of lines(left, right))
    if (Math.abs(x) > step / 2) context.fillText(x.toFixed(digits) + ' m', toPixel(x, 0)[0] + 3, Math.min(h - 4, Math.max(12, oy - 4)));
  for (const y of lines(bottom, top))
    if (Math.abs(y) > step / 2) context.fillText(y.toFixed(digits) + ' m', Math.min(w - 40, Math.max(3, ox + 4)), toPixel(0, y)[1] - 3);
}

// The image's pixels onto the canvas: its map to metres, then the view's to the canvas.
function drawPlan(w, h, dpr) {
  if (!planImage) return;
  const [a, b, c, d, e, f] = site.plan.pixelToMetres;
  const s = view.scale * dpr;
  context.save();
  context.setTransform(s * a, -s * d, s * b, -s * e,
    dpr * (w / 2) + s * (c - view.cx), dpr * (h / 2) - s * (f - view.cy));
  context.globalAlpha = site.plan.opacity;
  context.drawImage(planImage, 0, 0);
  context.restore();
}

// Each zone outlined and named, and shaded while the scene has a tag in it.
function drawZones(occupied) {
  context.lineWidth = 2;
  context.font = 'bold 12px system-ui, sans-serif';
  for (const zone of site.zones) {
    context.beginPath();
    zone.polygon.forEach(([x, y], i) => (i ? context.lineTo : context.moveTo).call(context, ...toPixel(x, y)));
    context.closePath();
    if (occupied.has(zone.name)) {
      context.fillStyle = 'rgba(240, 150, 0, 0.28)';
      context.fill();
    }
    context.strokeStyle = 'rgba(190, 110, 0, 0.9)';
    context.stroke();
    // The name inside its top left corner, clear of the tags that walk through the middle.
    const corner = zone.polygon.reduce((best, p) => (p[1] - p[0] > best[1] - best[0] ? p : best));
    const [px, py] = toPixel(...corner);
    context.fillStyle = '#6b3f00';
    context.fillText(zone.name, px + 6, py + 16);
  }
}

function draw() {
  dirty = false;
  const { w, h, dpr } = clearCanvas(canvas, context);
  drawPlan(w, h, dpr);
  drawGrid(w, h);
  const now = Date.now();
  drawZones(scene.occupied(now));
  // A scene whose marks change with time alone asks for the next frame.
  if (scene.paint(now)) redraw();
}

// A tag's trail up to `now`, fading over `spanMs`, and the tag itself on top.
export function drawTrail(id, trail, now, spanMs) {
  context.lineWidth = 3;
  for (let i = 1; i < trail.length; ++i) {
    const age = (now - trail[i].t) / spanMs;
    context.strokeStyle = colour(id, Math.max(0.05, 0.8 * (1 - age)));
    context.beginPath();
    context.moveTo(...toPixel(trail[i - 1].x, trail[i - 1].y));
    context.lineTo(...toPixel(trail[i].x, trail[i].y));
    context.stroke();
  }
}

export function drawTag(id, px, py) {
  context.fillStyle = colour(id);
  context.beginPath();
  context.arc(px, py, 8, 0, 2 * Math.PI);
  context.fill();
  context.font = 'bold 13px system-ui, sans-serif';
  context.fillText(`tag ${id}`, px + 10, py + 16);
}

// The site's plan and zones, asked for again until the tap answers.
export function loadSite(onLoaded) {
  fetch(here('site.json')).then((response) => response.json()).then((loaded) => {
    site = loaded;
    onLoaded(site);
    if (site.plan) {
      const image = new Image();
      image.onload = () => { planImage = image; if (!moved) fit(); redraw(); };
      image.src = here(site.plan.image);
    }
    // The building until the first report; then the first report fits again, with the tags.
    if (!fitted) fit();
    redraw();
  }).catch(() => setTimeout(() => loadSite(onLoaded), 2000));
}

// Gestures: wheel and pinch zoom about the pointer, drag and one-finger pan.
const pointers = new Map();
let pinch = null;
canvas.addEventListener('wheel', (event) => {
  event.preventDefault();
  const r = canvas.getBoundingClientRect();
  zoomAbout(event.clientX - r.left, event.clientY - r.top, Math.pow(1.0015, -event.deltaY));
}, { passive: false });
const spread = () => {
  const [a, b] = [...pointers.values()];
  return Math.hypot(a[0] - b[0], a[1] - b[1]);
};
canvas.addEventListener('pointerdown', (event) => {
  // A pointer the browser no longer knows cannot be captured; the gesture goes on without.
  try { canvas.setPointerCapture(event.pointerId); } catch (e) { /* not active */ }
  pointers.set(event.pointerId, [event.clientX, event.clientY]);
  // A pinch counts from the second finger's touch, so that its first movement zooms too.
  if (pointers.size === 2) pinch = spread();
  canvas.classList.add('dragging');
});
canvas.addEventListener('pointermove', (event) => {
  if (!pointers.has(event.pointerId)) return;
  const before = pointers.get(event.pointerId);
  pointers.set(event.pointerId, [event.clientX, event.clientY]);
  if (pointers.size === 1) {
    view.cx -= (event.clientX - before[0]) / view.scale;
    view.cy += (event.clientY - before[1]) / view.scale;
    fitted = moved = true;
    keepInUrl();
    redraw();
  } else if (pointers.size === 2) {
    const [a, b] = [...pointers.values()];
    const distance = spread();
    const r = canvas.getBoundingClientRect();
    if (pinch) zoomAbout((a[0] + b[0]) / 2 - r.left, (a[1] + b[1]) / 2 - r.top, distance / pinch);
    pinch = distance;
  }
});
const release = (event) => {
  pointers.delete(event.pointerId);
  pinch = null;
  if (!pointers.size) canvas.classList.remove('dragging');
};
canvas.addEventListener('pointerup', release);
canvas.addEventListener('pointercancel', release);
document.getElementById('fit-button').addEventListener('click', () => { fitted = fit() || fitted; });
new ResizeObserver(redraw).observe(canvas);
