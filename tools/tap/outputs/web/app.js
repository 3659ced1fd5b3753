'use strict';
// The live plan: the site's floor plan and zones, anchors, range circles, every tag seen lately
// with its trail, a table, the zone events and a status strip, fed by the tap's WebSocket at
// /live. Drawn at most once per display frame.
(function () {
  const params = new URLSearchParams(location.search);
  const trailSeconds = Math.max(0, Number(params.get('trail') || 10)) || 10;
  // The kit's own fix as a faint dot beside each tag's track.
  const showRaw = params.get('raw') === '1';
  const SeenWithinMs = 10000;
  const canvas = document.getElementById('canvas');
  const context = canvas.getContext('2d');
  const tbody = document.querySelector('#table tbody');
  const eventList = document.querySelector('#events ol');
  const strip = {
    connection: document.getElementById('connection'),
    kit: document.getElementById('kit'),
    rate: document.getElementById('rate'),
    fit: document.getElementById('fit'),
    layout: document.getElementById('layout'),
    recording: document.getElementById('recording'),
  };

  // The view: the plan's point at the canvas's centre, in metres, and pixels per metre.
  const view = { cx: Number(params.get('cx')), cy: Number(params.get('cy')), scale: Number(params.get('s')) };
  let fitted = params.has('s') && view.scale > 0;
  // Until the user zooms or pans, the view fits again as the site's plan arrives.
  let moved = fitted;
  if (!fitted) Object.assign(view, { cx: 0, cy: 0, scale: 60 });
  const tags = new Map(); // id -> { latest, seen, trail: [{ t, x, y }] }
  let selected = null;
  let status = null;
  let dirty = false;
  let lastMessage = 0;
  // The building: its plan's image and where it lies, and the zones.
  let site = { zones: [] };
  let planImage = null;

  // Where a tag is drawn: at its track when the tap tracks it, else at the kit's fix.
  const placeOf = (report) => report.track || report;
  const colour = (id, alpha) => `hsla(${(id * 137.5 + 200) % 360}, 85%, 42%, ${alpha === undefined ? 1 : alpha})`;
  const size = () => ({ w: canvas.clientWidth, h: canvas.clientHeight });
  const toPixel = (x, y) => {
    const { w, h } = size();
    return [w / 2 + (x - view.cx) * view.scale, h / 2 - (y - view.cy) * view.scale];
  };
  const toPlan = (px, py) => {
    const { w, h } = size();
    return [view.cx + (px - w / 2) / view.scale, view.cy - (py - h / 2) / view.scale];
  };
  // For automation and tests: where a point of the plan is on the canvas, in CSS pixels.
  window.zorvanPlan = { toPixel, scale: () => view.scale };

  function redraw() {
    if (!dirty) {
      dirty = true;
      requestAnimationFrame(draw);
    }
  }

  let urlTimer = 0;
  function keepInUrl() {
    clearTimeout(urlTimer);
    urlTimer = setTimeout(() => {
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
    for (const tag of tags.values()) {
      points.push([placeOf(tag.latest).x, placeOf(tag.latest).y]);
      for (const a of tag.latest.anchors) points.push([a.x, a.y]);
    }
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
  window.zorvanPlan.gridStep = gridStep;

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

  // Each zone outlined and named, and shaded while a tag seen lately is in it.
  function drawZones(shown) {
    const occupied = new Set();
    for (const [, tag] of shown) for (const name of tag.latest.zones || []) occupied.add(name);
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
    const dpr = window.devicePixelRatio || 1;
    const { w, h } = size();
    if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
      canvas.width = Math.round(w * dpr);
      canvas.height = Math.round(h * dpr);
    }
    context.setTransform(dpr, 0, 0, dpr, 0, 0);
    context.clearRect(0, 0, w, h);
    drawPlan(w, h, dpr);
    drawGrid(w, h);
    const now = Date.now();
    const shown = [...tags.entries()].filter(([, tag]) => now - tag.seen <= SeenWithinMs && !tag.latest.stale);
    drawZones(shown);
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
        context.arc(px, py, reach * view.scale, 0, 2 * Math.PI);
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
      context.lineWidth = 3;
      for (let i = 1; i < tag.trail.length; ++i) {
        const age = (now - tag.trail[i].t) / (trailSeconds * 1000);
        context.strokeStyle = colour(id, Math.max(0.05, 0.8 * (1 - age)));
        context.beginPath();
        context.moveTo(...toPixel(tag.trail[i - 1].x, tag.trail[i - 1].y));
        context.lineTo(...toPixel(tag.trail[i].x, tag.trail[i].y));
        context.stroke();
      }
    }
    for (const [id, tag] of shown) {
      const place = placeOf(tag.latest);
      const [px, py] = toPixel(place.x, place.y);
      if (tag.latest.track) {
        // The track's 1-sigma uncertainty, when it is larger than the marker.
        const radius = tag.latest.track.sigma * view.scale;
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
      context.fillStyle = colour(id);
      context.beginPath();
      context.arc(px, py, 8, 0, 2 * Math.PI);
      context.fill();
      context.font = 'bold 13px system-ui, sans-serif';
      context.fillText(`tag ${id}`, px + 10, py + 16);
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
    for (const tag of tags.values()) if (now - tag.seen < trailSeconds * 1000 && tag.trail.length > 1) { redraw(); break; }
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
    tr.addEventListener('click', () => { selected = id; fillTable(); showStatus(); redraw(); });
    row = { tr, cells };
    rows.set(id, row);
    return row;
  }

  function fillTable() {
    const now = Date.now();
    const ids = [...tags.keys()].sort((a, b) => a - b);
    ids.forEach((id, i) => {
      const tag = tags.get(id);
      const r = tag.latest;
      const { tr, cells } = rowOf(id);
      const values = [Math.round(r.x * 100), Math.round(r.y * 100), Math.round(r.z * 100),
        (r.quality.rms * 100).toFixed(1), r.quality.gdop === null ? '∞' : r.quality.gdop.toFixed(2),
        (r.zones || []).join(', ')];
      values.forEach((value, k) => { if (cells[k].textContent !== String(value)) cells[k].textContent = String(value); });
      tr.classList.toggle('selected', id === selected);
      // Greyed once the tap says it went unheard, or as its data ages without news.
      tr.classList.toggle('stale', Boolean(r.stale) || now - tag.seen > SeenWithinMs);
      if (tbody.children[i] !== tr) tbody.insertBefore(tr, tbody.children[i] || null);
    });
  }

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
      strip.fit.textContent = `tag ${selected}: rms ${(q.rms * 100).toFixed(1)} cm · gdop ${q.gdop === null ? '∞' : q.gdop.toFixed(2)}`;
    }
  }

  // Newest first, as the tap keeps them.
  function showEvents(events) {
    document.getElementById('events').hidden = false;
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

  function loadSite() {
    fetch('site.json').then((response) => response.json()).then((loaded) => {
      site = loaded;
      if (site.zones.length) document.getElementById('events').hidden = false;
      if (site.plan) {
        const image = new Image();
        image.onload = () => { planImage = image; if (!moved) fit(); redraw(); };
        image.src = site.plan.image;
      }
      // The building until the first report; then the first report fits again, with the tags.
      if (!fitted) fit();
      redraw();
    }).catch(() => setTimeout(loadSite, 2000));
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
    if (!fitted) fitted = fit();
    if (!tableTimer) tableTimer = setTimeout(() => { tableTimer = 0; fillTable(); showStatus(); }, 100);
    redraw();
  }

  let retryMs = 1000;
  let open = false;
  function connect() {
    const socket = new WebSocket(`ws://${location.host}/live`);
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
        showEvents(message.events);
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

  loadSite();
  connect();
  redraw();
})();
