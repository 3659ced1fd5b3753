#!/usr/bin/env python3
"""How accurate the tap is on every real recording under tests/data, run as a user runs it.

Each recording is written as a capture from a kit of four of its anchors (zorvan_recordings),
then: zorvan-tap --calibrate CAPTURE --json, and zorvan-tap --summary CAPTURE --csv OUT without
and with --calibration. The tracks are compared with the recording's reference; the first
second of each tag is left out while its track settles. Then each anchor in turn is typed
(+100, -60) cm off, and the calibration is asked which anchor is misplaced.

    bench/accuracy.py [BIN_DIR]        # BIN_DIR: build/bin by default

Prints the tables in Markdown, as docs/accuracy.md has them.
"""

import bisect
import csv
import json
import math
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SETTLE_S = 1.0
# The indoor track's jitter: its step from one frame to the next, beyond the truth's own.
INDOOR = ("corners", "mid-sides")


def run_tool(args, out=None):
    with open(out, "w") if out else open(os.devnull, "w") as sink:
        done = subprocess.run(args, stdout=sink, stderr=subprocess.PIPE, text=True)
    return done.returncode, done.stderr.strip()


def percentile(values, p):
    """By nearest rank, as the tests' tools::percentile."""
    if not values:
        return float("nan")
    values = sorted(values)
    rank = math.ceil(p * len(values))
    return values[min(max(rank - 1, 0), len(values) - 1)]


def read_truth(path):
    truth = {}
    with open(path) as f:
        for row in csv.DictReader(f):
            truth.setdefault(int(row["tag_id"]), []).append(
                (float(row["time_s"]), float(row["x_cm"]), float(row["y_cm"]), float(row["z_cm"])))
    return truth


def truth_at(samples, times, t):
    i = bisect.bisect_left(times, t)
    if i == 0 or i == len(samples):
        return None
    a, b = samples[i - 1], samples[i]
    share = (t - a[0]) / max(1e-9, b[0] - a[0])
    return tuple(a[j] + share * (b[j] - a[j]) for j in (1, 2, 3))


def score(csv_path, truth, tag):
    """Horizontal errors of the track against the truth, and the indoor jitter."""
    samples = truth[tag]
    times = [s[0] for s in samples]
    errors, jitter = [], []
    first = None
    before = None
    with open(csv_path) as f:
        for row in csv.DictReader(f):
            if int(row["tag_id"]) != tag or not row["track_x_cm"]:
                continue
            t = float(row["time_s"])
            first = t if first is None else first
            at = truth_at(samples, times, t)
            if t - first < SETTLE_S or at is None:
                continue
            x, y = float(row["track_x_cm"]), float(row["track_y_cm"])
            errors.append(math.hypot(x - at[0], y - at[1]))
            if before:
                jitter.append(math.hypot(x - before[0] - (at[0] - before[2]),
                                         y - before[1] - (at[1] - before[3])))
            before = (x, y, at[0], at[1])
    return errors, jitter


def figures(errors):
    if not errors:
        return "—"
    rmse = math.sqrt(sum(e * e for e in errors) / len(errors))
    return f"{rmse:.1f} / {percentile(errors, 0.5):.1f} / {percentile(errors, 0.95):.1f}"


def calibrate(bin_dir, capture, out):
    code, err = run_tool([os.path.join(bin_dir, "zorvan-tap"), "--calibrate", capture, "--json"],
                         out)
    try:
        with open(out) as f:
            result = json.load(f)
    except (OSError, ValueError):
        result = {"error": err or f"exit {code}"}
    return code, result


def verdicts(result):
    """What the calibration says of the anchors, in a few words."""
    if "error" in result:
        return "refused: " + result["error"].split(":")[0]
    undecided = result.get("undecided", [])
    if undecided:
        return "cannot tell which of " + ", ".join(map(str, undecided))
    flagged = [str(a["id"]) for a in result["anchors"] if a.get("misplaced")]
    words = "misplaced: " + ", ".join(flagged) if flagged else "none misplaced"
    held = [what for what, key in (("scale", "scale_held"), ("common offset", "common_offset_held"))
            if result.get(key)]
    if held:
        words += "; " + " and ".join(held) + " held"
    if "correction" not in result:
        words += "; no correction offered"
    return words


def heights(result, truth, tag_index, tag):
    tags = result.get("tags", [])
    if tag_index >= len(tags):
        return "—"
    h = tags[tag_index]
    true = percentile([s[3] for s in truth[tag]], 0.5)
    if "height_cm" not in h:
        return f"unknown (truth {true:.0f})"
    sigma = h["height_sigma_cm"]
    within = abs(h["height_cm"] - true) / sigma if sigma > 0 else float("inf")
    return f"{h['height_cm']:.0f} ± {sigma:.0f} (truth {true:.0f}, {within:.1f} σ)"


def main():
    bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                              os.path.join(HERE, "..", "build", "bin"))
    with tempfile.TemporaryDirectory() as work:
        code, err = run_tool([os.path.join(bin_dir, "zorvan_recordings"), work])
        if code != 0:
            sys.exit(f"zorvan_recordings: {err}")
        with open(os.path.join(work, "runs.json")) as f:
            runs = json.load(f)
        tap = os.path.join(bin_dir, "zorvan-tap")

        print("| run | tag | `--calibrate` says | height, cm | track RMSE / median / 95th, plain |"
              " with its calibration | data set's own: LS / Kalman |")
        print("|---|---|---|---|---|---|---|")
        jitters = []
        for r in runs:
            name = r["name"]
            capture = os.path.join(work, name + ".zvcap")
            truth = read_truth(os.path.join(work, name + ".truth.csv"))
            code, result = calibrate(bin_dir, capture, os.path.join(work, name + ".json"))
            plain = os.path.join(work, name + ".plain.csv")
            run_tool([tap, "--summary", capture, "--csv", plain])
            calibrated = None
            if code == 0 and result.get("correction"):
                calibrated = os.path.join(work, name + ".calibrated.csv")
                c, e = run_tool([tap, "--summary", capture, "--csv", calibrated, "--calibration",
                                 os.path.join(work, name + ".json")])
                if c != 0:
                    calibrated = None
            published = r["published"]
            for index, tag in enumerate(r["tags"]):
                errors, _ = score(plain, truth, tag)
                cal_errors, cal_jitter = score(calibrated, truth, tag) if calibrated else ([], [])
                own = f"{published[0]:.0f} / {published[1]:.0f}" if published[0] else "—"
                # Without a correction offered, the user's track is the plain one.
                with_it = figures(cal_errors) if calibrated else f"none offered: {figures(errors)}"
                print(f"| {name} | {tag} | {verdicts(result)} | {heights(result, truth, index, tag)} |"
                      f" {figures(errors)} | {with_it} | {own} |")
                if name in INDOOR and cal_jitter:
                    jitters.append(f"{name} tag {tag}: {percentile(cal_jitter, 0.5):.2f} cm")
        print()
        print("Jitter indoors, the calibrated track's median step beyond the truth's: "
              + "; ".join(jitters) + ".")
        print()
        print("| run | anchor typed (+100, −60) cm off | `--calibrate` says | the estimate's distance"
              " from where it stands |")
        print("|---|---|---|---|")
        for r in runs:
            for anchor in r["anchors"]:
                aid = anchor["id"]
                capture = os.path.join(work, f"{r['name']}.off-{aid}.zvcap")
                _, result = calibrate(bin_dir, capture, os.path.join(work, "off.json"))
                found = "—"
                for a in result.get("anchors", []):
                    if a["id"] == aid and "estimated" in a:
                        found = (f"{math.hypot(a['estimated'][0] - anchor['at'][0], a['estimated'][1] - anchor['at'][1]):.0f} cm")
                print(f"| {r['name']} | {aid} | {verdicts(result)} | {found} |")


if __name__ == "__main__":
    main()
