// Looking back: a window picked on the timeline puts each tag's path over it on the plan,
// coloured by time, a heat map if asked, and the time each tag spent in each zone; Play replays
// it and Live returns to the live feed. A tap without a history leaves the page live only.
import { ask, iso, Refused } from './api.js';
import * as live from './live.js';
import * as table from './table.js';
import * as timeline from './timeline.js';
import { context, drawTag, drawTrail, hueOf, redraw, scale, setScene, toPixel } from './view.js';

// Ten rows a second for nearly seven minutes, and more points than a path has pixels.
const TrackPoints = 4000;
// The paths asked for at once: one request each.
const MaxTags = 64;
// A frame late by more than this (a hidden tab) does not jump the replay.
const MaxFrameMs = 250;
// A heat map's cell is about this wide on the plan, and never below the history's smallest, in
// metres.
const HeatCellPx = 12;
const MinCell = 0.05;

const ui = {
  section: document.getElementById('history'),
  window: document.getElementById('window'),
  from: document.getElementById('window-from'),
  to: document.getElementById('window-to'),
  heat: document.getElementById('heat'),
  play: document.getElementById('play'),
  speed: document.getElementById('speed'),
  live: document.getElementById('live-button'),
  error: document.getElementById('history-error'),
  past: document.getElementById('past'),
  clock: document.getElementById('past-clock'),
};

let picked = null; // { from, to, gapMs, tracks: Map(id -> [{ t, x, y, zones }]), heat, heatCell }
let cursor = null;
let playing = false;

const clock = (ms) => new Date(ms).toLocaleTimeString();
function stamp(element, ms, text) {
  element.dateTime = iso(ms);
  element.textContent = text;
}

function say(message) {
  ui.error.textContent = message;
  ui.error.hidden = !message;
}

// Where a tag was at time t, between its two rows; nowhere before its first row or across a
// gap, where it was not heard. Its zones are those of the row before.
function placeAt(points, t) {
  let low = 0;
  let high = points.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (points[middle].t <= t) low = middle + 1;
    else high = middle;
  }
  const before = points[low - 1];
  if (!before || t - before.t > picked.gapMs) return null;
  const after = points[low];
  if (!after || after.t - before.t > picked.gapMs) return { x: before.x, y: before.y, zones: before.zones, index: low };
  const share = (t - before.t) / (after.t - before.t);
  return { x: before.x + share * (after.x - before.x), y: before.y + share * (after.y - before.y), zones: before.zones, index: low };
}

// Early rows light, late rows dark, all in the tag's hue.
const timeColour = (id, share, alpha) => `hsla(${hueOf(id)}, 85%, ${72 - 44 * share}%, ${alpha})`;

function drawPath(id, points, alpha) {
  context.lineWidth = 3;
  const length = picked.to - picked.from;
  for (let i = 1; i < points.length; ++i) {
    if (points[i].t - points[i - 1].t > picked.gapMs) continue;
    context.strokeStyle = timeColour(id, (points[i].t - picked.from) / length, alpha);
    context.beginPath();
    context.moveTo(...toPixel(points[i - 1].x, points[i - 1].y));
    context.lineTo(...toPixel(points[i].x, points[i].y));
    context.stroke();
  }
}

// Cells from light yellow to red, by the square root of their share of the busiest, so that
// a short stay still shows.
function drawHeat() {
  const { cell, cells } = picked.heat;
  const most = cells.reduce((m, c) => Math.max(m, c.seconds), 0);
  const side = cell * scale();
  for (const c of cells) {
    const share = Math.sqrt(c.seconds / most);
    context.fillStyle = `hsla(${60 - 60 * share}, 100%, 50%, ${0.2 + 0.5 * share})`;
    const [px, py] = toPixel(c.x, c.y + cell);
    context.fillRect(px, py, side, side);
  }
}

// The heat map's cell: about HeatCellPx on the plan, at 1, 2 or 5 times a power of ten metres.
function heatCell() {
  const wanted = HeatCellPx / scale();
  const power = Math.floor(Math.log10(wanted));
  const m = [1, 2, 5, 10].find((f) => f * Math.pow(10, power) >= wanted);
  return Math.max(MinCell, Number((m * Math.pow(10, power)).toPrecision(1)));
}

let heatTimer = 0;
function askHeat() {
  clearTimeout(heatTimer);
  heatTimer = setTimeout(() => {
    const chosen = picked;
    const cell = heatCell();
    if (!chosen || !ui.heat.checked || chosen.heatCell === cell) return;
    chosen.heatCell = cell;
    ask('heatmap', { from: iso(chosen.from), to: iso(chosen.to), cell }).then((answer) => {
      chosen.heat = answer;
      redraw();
    }).catch((error) => say(error.message));
  }, 200);
}

const scene = {
  occupied() {
    const occupied = new Set();
    if (cursor === null) return occupied;
    for (const points of picked.tracks.values()) {
      const place = placeAt(points, cursor);
      if (place) for (const name of place.zones) occupied.add(name);
    }
    return occupied;
  },
  // Each path's corners: enough for a fit, however long the path.
  points() {
    const points = [];
    for (const path of picked.tracks.values()) {
      const xs = path.map((p) => p.x);
      const ys = path.map((p) => p.y);
      points.push([Math.min(...xs), Math.min(...ys)], [Math.max(...xs), Math.max(...ys)]);
    }
    return points;
  },
  paint() {
    if (ui.heat.checked && picked.heat) drawHeat();
    if (ui.heat.checked && picked.heatCell !== heatCell()) askHeat();
    // While replaying, the whole paths stay faint under the tags.
    for (const [id, points] of picked.tracks) drawPath(id, points, cursor === null ? 1 : 0.3);
    if (cursor === null) {
      for (const [id, points] of picked.tracks) {
        const last = points[points.length - 1];
        drawTag(id, ...toPixel(last.x, last.y));
      }
      return false;
    }
    // A replayed trail covers as much of the tag's time as a live one, at any speed.
    const trailMs = live.trailSeconds * 1000;
    for (const [id, points] of picked.tracks) {
      const place = placeAt(points, cursor);
      if (!place) continue;
      // Back from the tag to the trail's length or the last gap.
      const trail = [{ t: cursor, x: place.x, y: place.y }];
      for (let i = place.index - 1; i >= 0 && cursor - points[i].t <= trailMs
        && trail[trail.length - 1].t - points[i].t <= picked.gapMs; --i) trail.push(points[i]);
      drawTrail(id, trail.reverse(), cursor, trailMs);
      drawTag(id, ...toPixel(place.x, place.y));
    }
    return false;
  },
};

function showCursor() {
  timeline.setCursor(cursor);
  if (cursor === null) {
    stamp(ui.clock, picked.from, `${clock(picked.from)} – ${clock(picked.to)}`);
  } else {
    stamp(ui.clock, cursor, `${clock(cursor)} · ${ui.speed.value}×`);
  }
  redraw();
}

function pause() {
  playing = false;
  ui.play.textContent = 'Play';
}

let lastFrame = 0;
function frame(ms) {
  if (!playing) return;
  cursor = Math.min(picked.to, cursor + Math.min(MaxFrameMs, ms - lastFrame) * Number(ui.speed.value));
  lastFrame = ms;
  if (cursor >= picked.to) pause();
  showCursor();
  if (playing) requestAnimationFrame(frame);
}

function play() {
  if (playing) return pause();
  if (cursor === null || cursor >= picked.to) cursor = picked.from;
  playing = true;
  ui.play.textContent = 'Pause';
  lastFrame = performance.now();
  requestAnimationFrame(frame);
}

function seek(t) {
  cursor = t;
  showCursor();
}

async function pick(from, to) {
  pause();
  cursor = null;
  const chosen = { from, to, gapMs: Math.max(5000, 3 * (to - from) / TrackPoints), tracks: new Map(), heat: null, heatCell: 0 };
  picked = chosen;
  timeline.setPicked({ from, to });
  stamp(ui.from, from, clock(from));
  stamp(ui.to, to, clock(to));
  ui.past.hidden = ui.window.hidden = false;
  ui.play.disabled = ui.live.disabled = false;
  say('');
  setScene(scene);
  showCursor();
  let dwell = [];
  try {
    dwell = (await ask('dwell', { from: iso(from), to: iso(to) })).dwell;
  } catch (error) {
    say(error.message);
  }
  if (picked !== chosen) return;
  table.showDwell(dwell);
  // The history lists no tags: these are those seen live, in a zone event or in a zone.
  const ids = [...new Set([...live.tags.keys(), ...timeline.tagsIn(from, to), ...dwell.map((d) => d.tag)])];
  try {
    const tracks = await Promise.all(ids.sort((a, b) => a - b).slice(0, MaxTags).map((tag) =>
      ask('track', { tag, from: iso(from), to: iso(to), points: TrackPoints })));
    if (picked !== chosen) return;
    for (const track of tracks) {
      if (track.points.length)
        chosen.tracks.set(track.tag, track.points.map((p) => ({ t: Date.parse(p.time), x: p.x, y: p.y, zones: p.zones || [] })));
    }
    redraw();
  } catch (error) {
    say(error.message);
  }
}

function backToLive() {
  pause();
  picked = null;
  cursor = null;
  timeline.setPicked(null);
  timeline.setCursor(null);
  ui.past.hidden = ui.window.hidden = true;
  ui.play.disabled = ui.live.disabled = true;
  table.showDwell(null);
  setScene(live.scene);
}

// Asked again until the tap answers. A tap that keeps no history says so with a 404; one that
// will not show it here (403) says why, and that is all the strip shows.
export function start() {
  ask('range').then((range) => {
    ui.section.hidden = false;
    timeline.start(range, { pick, seek, error: say });
  }).catch((error) => {
    if (error instanceof Refused && error.status === 403) {
      ui.section.hidden = false;
      ui.section.classList.add('refused');
      say(error.message);
    } else if (!(error instanceof Refused && error.status === 404)) {
      setTimeout(start, 5000);
    }
  });
}

ui.play.addEventListener('click', play);
ui.live.addEventListener('click', backToLive);
ui.speed.addEventListener('change', () => { if (picked) showCursor(); });
ui.heat.addEventListener('change', () => { askHeat(); redraw(); });
