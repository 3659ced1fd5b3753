// The live feed: the tap's WebSocket at /live, every tag seen lately with its trail, and the
// status strip. Its reports fill the table; its tags are the plan's scene while it is live.
import { colour, context, drawTag, drawTrail, fitFirst, redraw, scale, toPixel } from './view.js';
import * as table from './table.js';

const params = new URLSearchParams(location.search);
export const trailSeconds = Math.max(0, Number(params.get('trail') || 10)) || 10;
// The kit's own fix as a faint dot beside each tag's track.
const showRaw = params.get('raw') === '1';
const SeenWithinMs = 10000;
const strip = {
  connection: document.getElementById('connection'),
  kit: document.getElementById('kit'),
  rate: document.getElementById('rate'),
  fit: document.getElementById('fit'),
  layout: document.getElementById('layout'),
  recording: document.getElementById('recording'),
};

export const tags = new Map(); // id -> { latest, seen, trail: [{ t, x, y }] }
let selected = null;
let status = null;
let lastMessage = 0;

// Where a tag is drawn: at its track when the tap tracks it, else at the kit's fix.
const placeOf = (report) => report.track || report;
const shownAt = (now) => [...tags.entries()].filter(([, tag]) => now - tag.seen <= SeenWithinMs && !tag.latest.stale);

function select(id) {
  selected = id;
  fillTable();
  showStatus();
  redraw();
}
table.onPick(select);

function fillTable() {
  const now = Date.now();
  table.showTags([...tags.keys()].sort((a, b) => a - b).map((id) => {
    const tag = tags.get(id);
    // Greyed once the tap says it went unheard, or as its data ages without news.
    return { id, report: tag.latest, stale: Boolean(tag.latest.stale) || now - tag.seen > SeenWithinMs };
  }), selected);
}

export const scene = {
  // The zones that a tag seen lately is in.
  occupied(now) {
    const occupied = new Set();
    for (const [, tag] of shownAt(now)) for (const name of tag.latest.zones || []) occupied.add(name);
    return occupied;
  },
  points() {
    const points = [];
    for (const tag of tags.values()) {
      points.push([placeOf(tag.latest).x, placeOf(tag.latest).y]);
      for (const a of tag.latest.anchors) points.push([a.x, a.y]);
    }
    return points;
  },
  paint(now) {
    const shown = shownAt(now);
    const chosen = tags.get(selected);
    if (chosen) {
      // The anchors and their range circles, seen from above, as the chosen tag's report has them.
      for (const a of chosen.latest.anchors) {
        const dz = a.z - chosen.latest.z;
        const reach = Math.sqrt(Math.max(0, a.range * a.range - dz * dz));
        const [px, py] = toPixel(a.x, a.y);
        context.strokeStyle = 'rgba(0, 0, 128, 0.8)';
        context.lineWidth = 1.5;
        context.beginPath();
        context.arc(px, py, reach * scale(), 0, 2 * Math.PI);
        context.stroke();
        context.fillStyle = '#1030d0';
        context.beginPath();
        context.arc(px, py, 6, 0, 2 * Math.PI);
        context.fill();
        context.font = 'bold 13px system-ui, sans-serif';
        context.fillText(String(a.id), px + 8, py - 8);
      }
    }
    // Every trail first, then every tag on top of them.
    for (const [id, tag] of shown) {
      while (tag.trail.length && now - tag.trail[0].t > trailSeconds * 1000) tag.trail.shift();
      drawTrail(id, tag.trail, now, trailSeconds * 1000);
    }
    for (const [id, tag] of shown) {
      const place = placeOf(tag.latest);
      const [px, py] = toPixel(place.x, place.y);
      if (tag.latest.track) {
        // The track's 1-sigma uncertainty, when it is larger than the marker.
        const radius = tag.latest.track.sigma * scale();
        if (radius > 8) {
          context.strokeStyle = colour(id, 0.5);
          context.fillStyle = colour(id, 0.08);
          context.lineWidth = 1;
          context.beginPath();
          context.arc(px, py, radius, 0, 2 * Math.PI);
          context.fill();
          context.stroke();
        }
        if (showRaw) {
          const [rx, ry] = toPixel(tag.latest.x, tag.latest.y);
          context.fillStyle = colour(id, 0.3);
          context.beginPath();
          context.arc(rx, ry, 4, 0, 2 * Math.PI);
          context.fill();
        }
      }
      drawTag(id, px, py);
    }
    // A tag gone unheard stays where it was last, greyed.
    for (const [id, tag] of tags) {
      if (!tag.latest.stale) continue;
      const [px, py] = toPixel(placeOf(tag.latest).x, placeOf(tag.latest).y);
      context.strokeStyle = '#999';
      context.fillStyle = '#999';
      context.lineWidth = 2;
      context.beginPath();
      context.arc(px, py, 8, 0, 2 * Math.PI);
      context.stroke();
      context.font = '13px system-ui, sans-serif';
      context.fillText(`tag ${id}`, px + 10, py + 16);
    }
    // Trails fade as time goes on, so the plan is drawn again while any tag moved lately.
    for (const tag of tags.values()) if (now - tag.seen < trailSeconds * 1000 && tag.trail.length > 1) return true;
    return false;
  },
};

function showStatus() {
  const chosen = tags.get(selected);
  if (status) {
    strip.kit.textContent = !status.kit ? 'kit link down' : status.silent ? 'kit silent' : 'kit link up';
    strip.kit.className = status.kit && !status.silent ? 'good' : 'bad';
    strip.rate.textContent = `${status.fps} frames/s`;
    const verdict = status.tags && status.tags[selected];
    if (verdict) {
      strip.layout.textContent = verdict.measured === false ? 'no ranges measured'
        : verdict.consistent ? 'layout consistent'
        : status.recording ? 'layout inconsistent: run --calibrate on the recording'
        : 'layout inconsistent: record a walk and run --calibrate on it';
      strip.layout.className = verdict.consistent ? 'good' : 'bad';
    }
    strip.recording.hidden = !status.recordingStopped;
  }
  if (chosen) {
    const q = chosen.latest.quality;
    strip.fit.textContent = !q ? `tag ${selected}: no ranges measured`
      : `tag ${selected}: rms ${(q.rms * 100).toFixed(1)} cm · gdop ${q.gdop === null ? '∞' : q.gdop.toFixed(2)}`;
  }
}

let tableTimer = 0;
function onReport(report) {
  let tag = tags.get(report.tag);
  if (!tag) {
    tag = { trail: [] };
    tags.set(report.tag, tag);
    if (selected === null) selected = report.tag;
  }
  tag.latest = report;
  // Unheard for the tag timeout: where it was last, greyed, and no longer moving.
  if (report.stale) {
    fillTable();
    redraw();
    return;
  }
  tag.seen = Date.now();
  const place = placeOf(report);
  tag.trail.push({ t: tag.seen, x: place.x, y: place.y });
  fitFirst();
  if (!tableTimer) tableTimer = setTimeout(() => { tableTimer = 0; fillTable(); showStatus(); }, 100);
  redraw();
}

let retryMs = 1000;
let open = false;
export function connect() {
  // Over TLS when the page is: a page served by https may not open a plain socket.
  const socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/live`);
  socket.onopen = () => {
    open = true;
    stalled = false;
    retryMs = 1000;
    strip.connection.textContent = 'live';
    strip.connection.className = 'good';
  };
  socket.onmessage = (event) => {
    lastMessage = Date.now();
    if (stalled) {
      stalled = false;
      strip.connection.textContent = 'live';
      strip.connection.className = 'good';
    }
    const message = JSON.parse(event.data);
    if (message.status) {
      status = message.status;
      showStatus();
      fillTable();
    } else if (message.events) {
      table.showEvents(message.events);
    } else {
      onReport(message);
    }
  };
  socket.onclose = () => {
    open = false;
    strip.connection.textContent = `stream stopped: reconnecting in ${retryMs / 1000} s`;
    strip.connection.className = 'bad';
    setTimeout(connect, retryMs);
    retryMs = Math.min(5000, retryMs * 2);
  };
}

// The tap says how it is every second: silence means the stream stopped. The count goes on,
// and rows and tags grey as their data ages, whether or not anything comes.
let stalled = false;
setInterval(() => {
  if (open && lastMessage && Date.now() - lastMessage > 3000) {
    stalled = true;
    strip.connection.textContent = `no news for ${Math.round((Date.now() - lastMessage) / 1000)} s`;
    strip.connection.className = 'bad';
  }
  fillTable();
  redraw();
}, 1000);
