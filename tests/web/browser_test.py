#!/usr/bin/env python3
"""The live plan in a real browser (Debian's chromium, through chromedriver), fed by the
simulator through the tap: the page loads, its table shows both tags' latest reports exactly
and their zones, the canvas shows each tag in its colour where it is and its trail, the site's
floor plan in place under a zone that is shaded while a tag is in it, the zone events listed,
and the page says when the kit is lost and updates again once it is back. A row takes a slow
click while reports come; grid labels differ at every zoom; a pinch zooms from its first
movement; a tap that stalls is counted as silent, its rows grey, and the page is live again as
soon as it goes on. Screenshots at a phone's and a desktop's size go to the output folder.
Usage: browser_test.py BIN_DIR OUT_DIR PLAN_PNG"""
import json
import math
import os
import re
import signal
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

BIN, OUT, PLAN = sys.argv[1], sys.argv[2], sys.argv[3]
PATIENCE = 30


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


def pixel(driver, x_m, y_m):
    """The canvas's colour at a point of the plan, in metres."""
    return driver.execute_script("""
        const [px, py] = window.zorvanPlan.toPixel(arguments[0], arguments[1]);
        const canvas = document.getElementById('canvas');
        const r = window.devicePixelRatio || 1;
        return Array.from(canvas.getContext('2d').getImageData(Math.round(px * r), Math.round(py * r), 1, 1).data);
    """, x_m, y_m)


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


def main():
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,800",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-first-run", "--no-default-browser-check", "--disable-default-apps",
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]:
        options.add_argument(flag)
    # The example plan: its pixel (50, 550) is the plan's origin, 100 pixels a metre. One zone
    # over the floor, entered at once.
    site = os.path.join(OUT, "browser-site.json")
    with open(site, "w") as f:
        json.dump({"plan": {"image": PLAN, "points": [{"pixel": [50, 550], "at": [0, 0]},
                                                      {"pixel": [550, 550], "at": [5, 0]}]},
                   "zones": [{"name": "Floor", "dwell": 0,
                              "polygon": [[-0.5, -0.5], [5.5, -0.5], [5.5, 4.5], [-0.5, 4.5]]}]}, f)
    kit = start_kit(0, 240)
    kit_port = int(line_of(kit, r"listening: .*:(\d+)$").group(1))
    tap = subprocess.Popen([f"{BIN}/zorvan-tap", "--kit", f"127.0.0.1:{kit_port}", "--listen",
                            "127.0.0.1:0", "--quiet", "--web", "127.0.0.1:0",
                            # The kit's eight is quick: tracked as a fast mover.
                            "--track-accel", "10", "--site", site], stdout=subprocess.PIPE)
    url = line_of(tap, r"web: (http://127\.0\.0\.1:\d+/)$").group(1)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    second = None
    try:
        driver.get(url + "?trail=30")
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
        driver.set_window_size(360, 740)
        time.sleep(1)
        assert driver.execute_script("return document.documentElement.scrollWidth") <= 360, "wider than a phone"
        driver.save_screenshot(f"{OUT}/web-phone.png")
        print("browser: page, table, zones, colours, trail, plan, zone, events, kit lost and back, "
              "layout, click, labels, pinch, stall: all as expected")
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
