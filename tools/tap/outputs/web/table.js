// The side: a row per tag with its latest report, the zone events, and the time in zones over
// a window of the past.
import { colour } from './view.js';

const tbody = document.querySelector('#table tbody');
const eventList = document.querySelector('#events ol');
let pick = () => {};

// What a click on a tag's row does.
export function onPick(fn) {
  pick = fn;
}

// Rows are made once per tag and updated in place, so that a click lands on the row it
// pressed, however often reports come.
const rows = new Map(); // id -> { tr, cells }
function rowOf(id) {
  let row = rows.get(id);
  if (row) return row;
  const tr = document.createElement('tr');
  tr.dataset.tag = id;
  const name = document.createElement('td');
  name.className = 'tag';
  const swatch = document.createElement('span');
  swatch.className = 'swatch';
  swatch.style.background = colour(id);
  name.append(swatch, String(id));
  const cells = Array.from({ length: 6 }, () => document.createElement('td'));
  cells[5].className = 'zones';
  tr.append(name, ...cells);
  tr.addEventListener('click', () => pick(id));
  row = { tr, cells };
  rows.set(id, row);
  return row;
}

// The tags in order: [{ id, report, stale }].
export function showTags(list, selected) {
  list.forEach(({ id, report: r, stale }, i) => {
    const { tr, cells } = rowOf(id);
    const values = [Math.round(r.x * 100), Math.round(r.y * 100), Math.round(r.z * 100),
            r.quality ? (r.quality.rms * 100).toFixed(1) : '—',
      !r.quality ? '—' : r.quality.gdop === null ? '∞' : r.quality.gdop.toFixed(2),
      (r.zones || []).join(', ')];
    values.forEach((value, k) => { if (cells[k].textContent !== String(value)) cells[k].textContent = String(value); });
    tr.classList.toggle('selected', id === selected);
    tr.classList.toggle('stale', stale);
    if (tbody.children[i] !== tr) tbody.insertBefore(tr, tbody.children[i] || null);
  });
}

export function revealEvents() {
  document.getElementById('events').hidden = false;
}

// Newest first, as the tap keeps them.
export function showEvents(events) {
  revealEvents();
  eventList.replaceChildren(...events.slice().reverse().map((e) => {
    const li = document.createElement('li');
    const time = document.createElement('time');
    time.dateTime = e.time;
    time.textContent = new Date(e.time).toLocaleTimeString();
    const what = document.createElement('span');
    what.className = e.event;
    what.textContent = `tag ${e.tag} ${e.event === 'enter' ? 'entered' : 'left'} ${e.zone}${e.why ? ` (${e.why})` : ''}`;
    li.append(time, what);
    return li;
  }));
}

function duration(seconds) {
  if (seconds < 60) return `${seconds.toFixed(1)} s`;
  const s = Math.round(seconds);
  const two = (n) => String(n).padStart(2, '0');
  if (s < 3600) return `${Math.floor(s / 60)} min ${two(s % 60)} s`;
  return `${Math.floor(s / 3600)} h ${two(Math.floor((s % 3600) / 60))} min`;
}

// The time each tag spent in each zone over a window, by zone; none: hidden.
export function showDwell(dwell) {
  const section = document.getElementById('dwell');
  section.hidden = !dwell;
  if (!dwell) return;
  const rows = dwell.slice().sort((a, b) => a.zone.localeCompare(b.zone) || a.tag - b.tag).map((d) => {
    const tr = document.createElement('tr');
    const zone = document.createElement('td');
    zone.className = 'zone';
    zone.textContent = d.zone;
    const tag = document.createElement('td');
    tag.className = 'tag';
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    swatch.style.background = colour(d.tag);
    tag.append(swatch, String(d.tag));
    const time = document.createElement('td');
    const value = document.createElement('data');
    value.value = String(d.seconds);
    value.textContent = duration(d.seconds);
    time.append(value);
    const visits = document.createElement('td');
    visits.textContent = String(d.visits.length);
    tr.append(zone, tag, time, visits);
    return tr;
  });
  const empty = document.createElement('tr');
  const cell = document.createElement('td');
  cell.colSpan = 4;
  cell.textContent = 'no tag in a zone';
  empty.append(cell);
  section.querySelector('tbody').replaceChildren(...(rows.length ? rows : [empty]));
}
