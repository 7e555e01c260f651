#!/usr/bin/env python3
"""bench/plot.py against zlvbench's own JSON and against made-up figures
whose verdicts are known: every ratio figure shows up, a missed goal is
drawn red and a met one green, and a file without the value's quartiles
(older JSON) still draws.

    plot_test.py PLOT_SCRIPT SMOKE_JSON SCRATCH_DIR   (exit 77: no matplotlib)
"""
import json
import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

PLOT, SMOKE, SCRATCH = sys.argv[1:4]
RED, GREEN = "#cf222e", "#1a7f37"


def draw(doc_or_path, name):
    src = doc_or_path
    if not isinstance(doc_or_path, str):
        src = os.path.join(SCRATCH, name + ".json")
        with open(src, "w") as f:
            json.dump(doc_or_path, f)
    dst = os.path.join(SCRATCH, name + ".svg")
    if os.path.exists(dst):
        os.remove(dst)
    run = subprocess.run([sys.executable, PLOT, src, dst], capture_output=True, text=True)
    return run, dst


def slurp(path):
    with open(path) as f:
        return f.read()


def texts(svg):
    ns = "{http://www.w3.org/2000/svg}"
    return "\n".join("".join(t.itertext()) for t in ET.parse(svg).iter(ns + "text"))


def ratio(name, value, samples, target=None, op=">=", **extra):
    f = {"name": name, "unit": "ratio", "value": value, "ratios": samples, "a": {}, "b": {}}
    if target is not None:
        f["target"] = {"op": op, "value": target}
        f["met"] = value >= target if op == ">=" else value <= target
    f.update(extra)
    return f


class Plot(unittest.TestCase):
    def test_every_ratio_of_a_real_run_is_drawn(self):
        with open(SMOKE) as f:
            doc = json.load(f)
        run, svg = draw(SMOKE, "smoke")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, f"chart written to {svg}\n")
        words = texts(svg)
        self.assertIn(doc["goals"], words)
        self.assertIn(doc["run"]["commit"][:12], words)
        self.assertIn("QUICK RUN", words)
        ratios = [f["name"] for f in doc["figures"] if f["unit"] in ("ratio", "x")]
        self.assertTrue(ratios)
        for name in ratios:
            family = name.rsplit("_w", 1)[0] if name.rsplit("_w", 1)[-1].isdigit() else name
            self.assertTrue(name in words or family in words, name)

    def test_verdicts_are_coloured_and_goals_per_writer_count(self):
        doc = {"pairs": 7, "goals": "3 of 4 figures meet their goals", "figures": [
            ratio("write_x_w1", 0.55, [0.5, 0.55, 0.6], 0.50, writers=1),
            ratio("write_x_w4", 0.65, [0.6, 0.65, 0.7], 0.60, writers=4),
            ratio("write_x_w16", 0.40, [0.3, 0.4, 0.5], 0.60, writers=16),
            ratio("write_x_limit_w1", 0.9, [0.9, 0.9, 0.9], writers=1),
            ratio("write_x_limit_w4", 1.0, [1.0, 1.0, 1.0], writers=4),
            ratio("read_y", 0.97, [0.9, 0.97, 1.0], 0.95),
        ]}
        run, svg = draw(doc, "verdicts")
        self.assertEqual(run.returncode, 0, run.stderr)
        words = texts(svg)
        self.assertIn("write_x  (2 of 3 meet)", words)
        self.assertIn("goal >= 0.5, 0.6", words)
        self.assertIn("host bound (write_x_limit)", words)
        self.assertNotIn("write_x_limit  (", words, "the bound is drawn in its family's panel")
        self.assertIn("other ratios  (1 of 1 meet)", words)
        body = slurp(svg).lower()
        self.assertIn(RED, body)
        self.assertIn(GREEN, body)
        # All met: nothing red.
        for f in doc["figures"]:
            if "met" in f:
                f["value"], f["met"] = 2.0, True
        run, svg = draw(doc, "all-met")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn(RED, slurp(svg).lower())

    def test_json_without_quartiles_and_without_ratios_of_interest(self):
        doc = {"figures": [ratio("read_y", 0.9, [0.5, 0.9, 1.3], 0.95)]}
        run, svg = draw(doc, "old")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("read_y", texts(svg))
        run, svg = draw({"figures": [{"name": "freeze_us", "unit": "us", "value": 3, "samples": [3]}]}, "none")
        self.assertEqual(run.returncode, 1)
        self.assertIn("no ratio figures", run.stderr)
        self.assertFalse(os.path.exists(svg))
        run, svg = draw(os.path.join(SCRATCH, "missing.json"), "missing")
        self.assertEqual(run.returncode, 1)
        self.assertIn("plot.py: reading", run.stderr)


if __name__ == "__main__":
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("matplotlib is missing (Debian: python3-matplotlib): skipped")
        sys.exit(77)
    os.makedirs(SCRATCH, exist_ok=True)
    unittest.main(argv=sys.argv[:1])
