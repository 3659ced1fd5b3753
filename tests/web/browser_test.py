#!/usr/bin/env python3
"""The live plan in a real browser (Debian's chromium, through chromedriver), fed by the
simulator through the tap, over TLS with a certificate from the test's own authority, which
the browser trusts, and behind a password the browser sends as a user types it: the page loads,
its table shows both tags' latest reports exactly and their zones, the canvas shows each tag in its colour where it is and its trail, the
site's floor plan in place under a zone that is shaded while a tag is in it, the zone events
listed, and the page says when the kit is lost and updates again once it is back. A row takes a
slow click while reports come; grid labels differ at every zoom; a pinch zooms from its first
movement; a tap that stalls is counted as silent, its rows grey, and the page is live again as
soon as it goes on. A tap without a history shows no timeline.
With a history of a run that has a gap, the page looks back: its timeline shows the rows, the
gap and when the kit was up; a window picked on it shows each tag's path in its colours, a heat
map where the tags were, the time each tag spent in each zone; a replay at 60x has the tags
where their history puts them and the zones they were in shaded, and Live returns to the live
plan. Screenshots at two phones' and a desktop's size go to the output folder.
Usage: browser_test.py BIN_DIR OUT_DIR PLAN_PNG"""
import base64
import json
import math
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from datetime import datetime, timezone

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.select import Select

BIN, OUT, PLAN = sys.argv[1], sys.argv[2], sys.argv[3]
PATIENCE = 30
# Every tap serves over TLS, behind a password: made by trust_authority().
SECURE = ["--web-cert", f"{OUT}/browser-cert.pem", "--web-key", f"{OUT}/browser-key.pem",
          "--web-password-file", f"{OUT}/browser-passwords"]
LOGIN = "viewer:s3cret"


def signed_in(url):
    """The address as a user types it with the name and password."""
    return url.replace("https://", f"https://{LOGIN}@")



def wait_for(predicate, what, seconds=PATIENCE):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def line_of(process, pattern):
    while True:
        line = process.stdout.readline().decode()
        if not line:
            raise AssertionError(f"{process.args[0]} ended before printing {pattern}")
        match = re.match(pattern, line.strip())
        if match:
            return match


def start_kit(port, count):
    return subprocess.Popen([f"{BIN}/zorvan-kit", "--listen", f"127.0.0.1:{port}", "--tags", "2",
                             "--chop", "--garbage", "0.2", "--rate", "40", "--count", str(count),
                             "--print-frames"], stdout=subprocess.PIPE)


def start_tap(kit_port, site, *extra):
    tap = subprocess.Popen([f"{BIN}/zorvan-tap", "--kit", f"127.0.0.1:{kit_port}", "--listen",
                            "127.0.0.1:0", "--quiet", "--web", "127.0.0.1:0",
                            # The kit's eight is quick: tracked as a fast mover.
                            "--track-accel", "10", "--site", site, *extra], stdout=subprocess.PIPE)
    return tap, line_of(tap, r"web: (https?://127\.0\.0\.1:\d+/)$").group(1)


def write_site(name, zones):
    """The example plan: its pixel (50, 550) is the plan's origin, 100 pixels a metre. Zones
    (name, west, east) over the floor's whole depth, entered at once."""
    path = os.path.join(OUT, name)
    with open(path, "w") as f:
        json.dump({"plan": {"image": PLAN, "points": [{"pixel": [50, 550], "at": [0, 0]},
                                                      {"pixel": [550, 550], "at": [5, 0]}]},
                   "zones": [{"name": zone, "dwell": 0, "polygon": [[w, -0.5], [e, -0.5], [e, 4.5], [w, 4.5]]}
                             for zone, w, e in zones]}, f)
    return path


def frames_of(output):
    """The kit's frames, per tag: (x, y, z) in cm, in order."""
    tags = {}
    for line in output.decode().splitlines():
        if re.fullmatch(r"[0-9a-f]{104}", line):
            b = bytes.fromhex(line)
            s16 = lambda i: int.from_bytes(b[i:i + 2], "big", signed=True)
            tags.setdefault(b[2], []).append((s16(3), s16(5), s16(7)))
    return tags


def table(driver):
    """The table's rows as the page shows them: tag -> (x, y, z) in cm, read in one go, since the
    page rebuilds the table as reports come."""
    rows = driver.execute_script("""
        return Array.from(document.querySelectorAll('#table tbody tr'),
                          (tr) => Array.from(tr.cells, (td) => td.textContent));""")
    return {int(cells[0]): tuple(int(c) for c in cells[1:4]) for cells in rows}


def zones(driver):
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('#table tbody tr .zones'), (td) => td.textContent);""")


def labels(driver, scale):
    """The grid's labels across a view 800 px wide at `scale` pixels a metre, as the page writes
    them."""
    return driver.execute_script("""
        const { step, digits } = window.zorvanPlan.gridStep(arguments[0]);
        const labels = [];
        for (let i = 1; i * step * arguments[0] < 800; ++i) labels.push((i * step).toFixed(digits));
        return labels;""", scale)


def pixels(driver, points):
    """The canvas's colours at points of the plan, in metres."""
    return driver.execute_script("""
        const context = document.getElementById('canvas').getContext('2d');
        const r = window.devicePixelRatio || 1;
        return arguments[0].map(([x, y]) => {
            const [px, py] = window.zorvanPlan.toPixel(x, y);
            return Array.from(context.getImageData(Math.round(px * r), Math.round(py * r), 1, 1).data);
        });""", points)


def pixel(driver, x_m, y_m):
    return pixels(driver, [(x_m, y_m)])[0]


def swatch(driver, tag):
    text = driver.execute_script(
        "return getComputedStyle(document.querySelector(`tr[data-tag='${arguments[0]}'] .swatch`)).backgroundColor;", tag)
    return [int(v) for v in re.findall(r"\d+", text)[:3]]


def hue(rgb):
    r, g, b = [v / 255 for v in rgb[:3]]
    big, small = max(r, g, b), min(r, g, b)
    if big - small < 0.15:
        return None  # white, grey or black: not a tag's colour
    if big == r:
        h = (g - b) / (big - small) % 6
    elif big == g:
        h = (b - r) / (big - small) + 2
    else:
        h = (r - g) / (big - small) + 4
    return h * 60


def same_hue(a, b):
    return a is not None and b is not None and min(abs(a - b), 360 - abs(a - b)) < 25


def ask(url, what, **query):
    query = urllib.parse.urlencode(query)
    request = urllib.request.Request(f"{url}api/history/{what}?{query}",
                                     headers={"Authorization": "Basic " + base64.b64encode(LOGIN.encode()).decode()})
    trusted = ssl.create_default_context(cafile=f"{OUT}/browser-ca.pem")
    with urllib.request.urlopen(request, timeout=PATIENCE, context=trusted) as r:
        return json.load(r)


def ms(text):
    return round(datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp() * 1000)


def strip(driver, t):
    """What the timeline draws at time t, in the columns about it: rows, a gap, the kit up."""
    drawn = driver.execute_script("""
        const canvas = document.getElementById('timeline');
        const r = window.devicePixelRatio || 1;
        const x = Math.round(window.zorvanTimeline.toPixel(arguments[0]) * r);
        return Array.from(canvas.getContext('2d').getImageData(x - 1, 0, 3, canvas.height).data);""", t)
    marks = {"rows": (0x6f, 0x9b, 0xd1), "gap": (0xd0, 0x57, 0x4a), "up": (0x3b, 0x9b, 0x46)}
    return {name for name, rgb in marks.items() for i in range(0, len(drawn), 4)
            if all(abs(drawn[i + k] - rgb[k]) < 12 for k in range(3))}


def place(points, t):
    """Where a tag was at time t, between the rows its history holds, and its zones."""
    i = max(k for k, p in enumerate(points) if ms(p["time"]) <= t)
    a, b = points[i], points[min(i + 1, len(points) - 1)]
    share = (t - ms(a["time"])) / (ms(b["time"]) - ms(a["time"])) if b is not a else 0
    return a["x"] + share * (b["x"] - a["x"]), a["y"] + share * (b["y"] - a["y"]), a["zones"]


def look_back(driver):
    """A run with a gap between two kits, written to a history, and looked back at."""
    db = os.path.join(OUT, "browser-history.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    site = write_site("browser-history-site.json", [("Floor", -0.5, 2.5), ("<b>Dock</b>", 2.5, 5.5)])
    kit = start_kit(0, 240)
    kit_port = int(line_of(kit, r"listening: .*:(\d+)$").group(1))
    tap, url = start_tap(kit_port, site, "--history", db, *SECURE)
    second = None
    try:
        # What the page before logged is not this page's.
        driver.get("about:blank")
        driver.get_log("browser")
        driver.get(signed_in(url))
        kit.communicate(timeout=PATIENCE)
        # No kit for a while: a gap in the history.
        time.sleep(4)
        second = start_kit(kit_port, 600)
        second.communicate(timeout=PATIENCE)
        now = time.time()
        whole = {end: datetime.fromtimestamp(t, timezone.utc).isoformat()
                 for end, t in (("from", now - 120), ("to", now))}
        times = [ms(p["time"]) for p in ask(url, "track", tag=5, points=10000, **whole)["points"]]
        gap = max(zip(times, times[1:]), key=lambda pair: pair[1] - pair[0])
        assert gap[1] - gap[0] > 3000, f"no gap between the kits: {gap}"

        # The timeline zooms out to the retention, then in until the run fills it.
        timeline = driver.find_element(By.ID, "timeline")
        span = lambda: (lambda s: s[1] - s[0])(driver.execute_script("return window.zorvanTimeline.span()"))
        driver.execute_script("""arguments[0].dispatchEvent(new WheelEvent('wheel',
            {deltaY: 1e5, clientX: 10, clientY: 10, bubbles: true, cancelable: true}));""", timeline)
        assert abs(span() - ask(url, "range")["days"] * 86400000) < 1, f"zoomed out to {span()} ms"
        while span() > 120000:
            driver.find_element(By.ID, "zoom-in").click()
        # A little back from now, so that the strip holds still while the test finds times on it.
        driver.execute_script("""arguments[0].dispatchEvent(new WheelEvent('wheel',
            {deltaX: -15, bubbles: true, cancelable: true}));""", timeline)
        for t, drawn, absent in ((times[0] + 2000, {"rows", "up"}, {"gap"}),
                                 (sum(gap) / 2, {"gap"}, {"rows", "up"})):
            wait_for(lambda: drawn <= strip(driver, t) and not absent & strip(driver, t),
                     f"the timeline at {t - times[0]} ms to show {drawn}, not {strip(driver, t)}")

        # A window dragged over the run: each tag's path in its colours where its history has it.
        x = lambda t: (driver.execute_script("return window.zorvanTimeline.toPixel(arguments[0])", t)
                       - timeline.size["width"] / 2)
        ActionChains(driver).move_to_element_with_offset(timeline, x(times[0] - 1000), 0).click_and_hold() \
            .move_to_element_with_offset(timeline, x(times[-1] - 2000), 0).release().perform()
        window = {end: driver.find_element(By.ID, f"window-{end}").get_attribute("dateTime") for end in ("from", "to")}
        paths = {tag: ask(url, "track", tag=tag, points=10000, **window)["points"] for tag in (5, 6)}
        driver.find_element(By.ID, "fit-button").click()
        # Of each sixth of the window, the place farthest from the middle, where the paths cross.
        far = {tag: [max(points[k * len(points) // 6:(k + 1) * len(points) // 6],
                         key=lambda p: math.hypot(p["x"] - 2.5, p["y"] - 2)) for k in range(6)]
               for tag, points in paths.items()}
        for tag, places in far.items():
            colour = hue(swatch(driver, tag))
            near = lambda p: pixels(driver, [(p["x"] + dx, p["y"] + dy)
                                             for dx in (-0.02, 0, 0.02) for dy in (-0.02, 0, 0.02)])
            wait_for(lambda: sum(any(same_hue(hue(c), colour) for c in near(p)) for p in places) >= 4,
                     f"the path of tag {tag}")

        # The heat map: drawn beside where the tags were, under their paths, and not where they
        # never went.
        probes = [(p["x"] + dx, p["y"] + dy) for places in far.values() for p in places
                  for dx, dy in ((0.06, 0), (-0.06, 0), (0, 0.06), (0, -0.06))]
        nowhere = (-0.4, 4.4)
        before = pixels(driver, probes + [nowhere])
        driver.find_element(By.ID, "heat").click()
        changed = lambda: [a != b for a, b in zip(pixels(driver, probes + [nowhere]), before)]
        wait_for(lambda: sum(any(changed()[i:i + 4]) for i in range(0, len(probes), 4)) >= len(probes) // 4 - 2,
                 "the heat map where the tags were")
        assert not changed()[-1], "heat where no tag went"

        # The time in zones, as the history counts it; names as they are, markup and all.
        rows = driver.execute_script("""return Array.from(document.querySelectorAll('#dwell tbody tr'),
            (tr) => [tr.cells[0].textContent, Number(tr.cells[1].textContent),
                     Number(tr.querySelector('data').value), Number(tr.cells[3].textContent)]);""")
        dwell = [[d["zone"], d["tag"], d["seconds"], len(d["visits"])] for d in ask(url, "dwell", **window)["dwell"]]
        assert sorted(rows) == sorted(dwell) and "<b>Dock</b>" in [r[0] for r in rows], f"{rows}, not {dwell}"

        # A replay: each tag where its history has it, the zones it is in shaded.
        def replayed():
            t = ms(driver.find_element(By.ID, "past-clock").get_attribute("dateTime"))
            places = {tag: place(points, t) for tag, points in paths.items()}
            for tag, (x_m, y_m, _) in places.items():
                alone = all(math.hypot(x_m - o[0], y_m - o[1]) > 0.25 for k, o in places.items() if k != tag)
                at = pixel(driver, x_m, y_m)
                assert not alone or all(abs(a - b) < 12 for a, b in zip(at, swatch(driver, tag))), \
                    f"tag {tag} at {x_m:.2f}, {y_m:.2f} at {t}: {at}"
            for zone, probe in (("Floor", (-0.35, -0.35)), ("<b>Dock</b>", (5.35, -0.35))):
                shade = hue(pixel(driver, *probe))
                shaded = shade is not None and 20 < shade < 50
                assert shaded == any(zone in z for _, _, z in places.values()), f"{zone} shaded: {shaded}"
            return t, places
        # Sought to where tag 5 was farthest from where the window leaves it.
        end = ms(window["to"])
        seek = max(range(gap[1] + 1000, end - 1000, 250),
                   key=lambda t: math.dist(place(paths[5], t)[:2], place(paths[5], end)[:2]))
        ActionChains(driver).move_to_element_with_offset(timeline, x(seek), 0).click().perform()
        wait_for(lambda: "·" in driver.find_element(By.ID, "past").text, "the replay's clock")
        start, places = replayed()
        Select(driver.find_element(By.ID, "speed")).select_by_value("60")
        play = driver.find_element(By.ID, "play")
        clicked = time.monotonic()
        play.click()
        wait_for(lambda: play.text == "Play", "the replay to end")
        elapsed = time.monotonic() - clicked
        stop, after = replayed()
        assert stop == end and elapsed >= (end - start) / 60000, f"{stop - start} ms in {elapsed} s"
        assert math.dist(after[5][:2], places[5][:2]) > 0.5, f"tag 5 moved from {places[5]} to {after[5]}"
        driver.save_screenshot(f"{OUT}/web-history.png")
        for width, height in ((360, 740), (390, 844)):
            driver.set_window_size(width, height)
            time.sleep(1)
            wide = driver.execute_script("return document.documentElement.scrollWidth")
            assert wide <= width, f"{wide} px wide on a phone {width} px wide"
            driver.save_screenshot(f"{OUT}/web-phone-{width}x{height}.png")

        # Live: the live plan again, with the chosen tag's anchors.
        driver.set_window_size(1280, 800)
        anchor = lambda: same_hue(hue(pixel(driver, 5, 4)), hue([0x10, 0x30, 0xd0]))
        assert not anchor(), "anchors drawn over the past"
        driver.find_element(By.ID, "live-button").click()
        wait_for(anchor, "the live plan")
        assert not driver.find_element(By.ID, "past").is_displayed(), "still looking back"
        errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert not errors, errors
    finally:
        for p in (kit, second, tap):
            if p and p.poll() is None:
                p.terminate()
                p.wait(timeout=PATIENCE)


def run(*command):
    return subprocess.run(command, check=True, capture_output=True).stdout


def trust_authority():
    """The test's authority, trusted by chromium through its own certificate store in a home of
    the test's; the tap's certificate signed by it for 127.0.0.1; the password file."""
    home = os.path.join(OUT, "browser-home")
    store = os.path.join(home, ".pki", "nssdb")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(store)
    os.environ["HOME"] = home
    ca, cert, key = (f"{OUT}/browser-{n}.pem" for n in ("ca", "cert", "key"))
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Zorvan test authority",
        "-keyout", f"{OUT}/browser-ca-key.pem", "-out", ca)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1", "-CA", ca, "-CAkey", f"{OUT}/browser-ca-key.pem",
        "-keyout", key, "-out", cert)
    run("certutil", "-N", "-d", f"sql:{store}", "--empty-password")
    run("certutil", "-A", "-d", f"sql:{store}", "-n", "zorvan-test", "-t", "C,,", "-i", ca)
    name, password = LOGIN.split(":")
    with open(f"{OUT}/browser-passwords", "w") as f:
        f.write(f"{name}:" + run("openssl", "passwd", "-6", password).decode().strip() + "\n")
    os.chmod(f"{OUT}/browser-passwords", 0o600)


def main():
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,800",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-first-run", "--no-default-browser-check", "--disable-default-apps",
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]:
        options.add_argument(flag)
    kit = start_kit(0, 240)
    kit_port = int(line_of(kit, r"listening: .*:(\d+)$").group(1))
    # The live page over TLS, its stream too, behind a password.
    trust_authority()
    tap, url = start_tap(kit_port, write_site("browser-site.json", [("Floor", -0.5, 5.5)]), *SECURE)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    second = None
    try:
        driver.get(signed_in(url) + "?trail=30")
        assert driver.title.startswith("Zorvan"), driver.title
        out, _ = kit.communicate(timeout=PATIENCE)
        sent = frames_of(out)
        assert sorted(sent) == [5, 6], sorted(sent)
        last = {tag: frames[-1] for tag, frames in sent.items()}
        wait_for(lambda: table(driver) == last, f"the table to show {last}, not {table(driver)}")
        driver.find_element(By.ID, "fit-button").click()
        time.sleep(0.5)
        for tag, frames in sent.items():
            colour = hue(swatch(driver, tag))
            x, y, _ = frames[-1]
            at = pixel(driver, x / 100, y / 100)
            assert same_hue(hue(at), colour), f"tag {tag} at {x},{y}: {at}, not hue {colour}"
            # The trail: where the tag was a few seconds ago, away from the middle, where the
            # tags' paths cross.
            x, y, _ = max(frames[-60:-20], key=lambda f: math.hypot(f[0] - 250, f[1] - 200))
            near = [pixel(driver, (x + dx) / 100, (y + dy) / 100) for dx in (-2, 0, 2) for dy in (-2, 0, 2)]
            assert any(same_hue(hue(p), colour) for p in near), f"no trail of tag {tag} at {x},{y}: {near}"
        # The plan's west wall, dark, at x = -0.2 m; its paper outside the wall, in the zone, shaded.
        wall = pixel(driver, -0.2, 2.55)
        assert max(wall[:3]) < 120, f"no wall at (-0.2, 2.55) m: {wall}"
        shade = hue(pixel(driver, -0.35, -0.35))
        assert shade is not None and 20 < shade < 50, f"the zone is not shaded: hue {shade}"
        assert zones(driver) == ["Floor", "Floor"], zones(driver)
        # Nothing the page asked for was missing, its icon included; a tap without a history
        # says so, and the page shows no timeline.
        errors = [e["message"] for e in driver.get_log("browser")
                  if e["level"] == "SEVERE" and not re.search(r"/api/history/range.* 404", e["message"])]
        assert not errors, errors
        assert not driver.find_element(By.ID, "history").is_displayed(), "a timeline without a history"
        # Every zoom's labels differ, down to the closest.
        for scale in (1, 60, 900, 5000):
            shown = labels(driver, scale)
            assert len(set(shown)) == len(shown), f"labels repeat at {scale} px/m: {shown}"
        events = lambda: driver.find_element(By.CSS_SELECTOR, "#events ol").text.splitlines()
        wait_for(lambda: sorted(re.search(r"tag \d+ .*", e).group(0) for e in events()) ==
                 ["tag 5 entered Floor", "tag 6 entered Floor"], f"the events, not {events()}")
        status = lambda: driver.find_element(By.ID, "kit").text
        wait_for(lambda: status() == "kit link down", "the page to say the kit link is down")
        driver.save_screenshot(f"{OUT}/web-desktop.png")

        second = start_kit(kit_port, 1000)
        line_of(second, r"listening: ")
        wait_for(lambda: status() == "kit link up", "the page to say the kit link is up again")
        before = table(driver)
        wait_for(lambda: table(driver) != before, "the table to change again")
        layout = lambda: driver.find_element(By.ID, "layout").text
        wait_for(lambda: layout() == "layout consistent", "the page to judge the layout")
        # A press held as a mouse holds it lands on its row while reports come.
        row = driver.find_element(By.CSS_SELECTOR, "tr[data-tag='6']")
        ActionChains(driver).click_and_hold(row).pause(0.15).release().perform()
        wait_for(lambda: "selected" in row.get_attribute("class"), "the slow click to select tag 6")
        # A pinch zooms from the second finger's first movement: 100 px apart, then 300.
        scale = lambda: driver.execute_script("return Number(new URLSearchParams(location.search).get('s'))")
        before = driver.execute_script("""
            const canvas = document.getElementById('canvas');
            const r = canvas.getBoundingClientRect();
            const at = (id, x, type) => canvas.dispatchEvent(new PointerEvent(type, {
                pointerId: id, clientX: r.left + x, clientY: r.top + 100, bubbles: true}));
            at(1, 100, 'pointerdown'); at(2, 200, 'pointerdown');
            const before = window.zorvanPlan.scale();
            at(2, 400, 'pointermove');
            at(1, 100, 'pointerup'); at(2, 400, 'pointerup');
            return [before, window.zorvanPlan.scale()];""")
        assert abs(before[1] / before[0] - 3) < 0.01, f"a pinch of x3 zoomed {before[1] / before[0]}"
        # The tap stalls: the page counts, greys the rows, and is live as soon as it goes on.
        tap.send_signal(signal.SIGSTOP)
        connection = lambda: driver.find_element(By.ID, "connection").text
        wait_for(lambda: connection() == "no news for 5 s", "the page to count the silence")
        wait_for(lambda: connection() == "no news for 7 s", "the page to go on counting")
        wait_for(lambda: driver.execute_script(
            "return document.querySelectorAll('#table tbody tr.stale').length") == 2,
            "the rows to grey as their data ages", seconds=15)
        tap.send_signal(signal.SIGCONT)
        wait_for(lambda: connection() == "live", "the page to be live again")
        assert not driver.find_element(By.ID, "recording").is_displayed(), "recording stopped shown"
        for p in (kit, second, tap):
            p.terminate()
            p.wait(timeout=PATIENCE)
        look_back(driver)
        print("browser: page, table, zones, colours, trail, plan, zone, events, kit lost and back, "
              "layout, click, labels, pinch, stall, timeline, window, paths, heat map, dwell, replay, "
              "live, phones: all as expected")
    finally:
        driver.quit()
        for p in (kit, second, tap):
            if p and p.poll() is None:
                p.send_signal(signal.SIGCONT)
                p.terminate()
                p.wait(timeout=PATIENCE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
