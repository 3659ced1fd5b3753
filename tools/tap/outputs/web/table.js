// The side: a row per tag with its latest report, and the zone events.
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
      (r.quality.rms * 100).toFixed(1), r.quality.gdop === null ? '∞' : r.quality.gdop.toFixed(2),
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
