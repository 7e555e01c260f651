#!/usr/bin/env python3
"""Draws zlvbench's ratio figures from its JSON into an SVG chart.

    plot.py [FIGURES.json [CHART.svg]]   (default build/bench.json, build/bench.svg)

One panel per family of write figures (the same name at 1, 4, 16, 64
writers): the median ratio at each writer count, its interquartile range as
a bar and its whole range as a thin line, the goal as a dashed line; green
meets its goal, red misses it, grey has none. A family's host bound
(NAME_limit_wN) is drawn in its panel in grey. The ratios of one writer
count each go into a last panel, each with its own goal mark. Figures are
read, never judged again: "met" is what zlvbench decided.
"""
import json
import re
import sys

GREEN, RED, GREY = "#1a7f37", "#cf222e", "#6e7781"
WRITERS = re.compile(r"^(?P<family>.+)_w(?P<writers>\d+)$")


def quartiles(fig):
    """The value's first and third quartiles and range, from the JSON."""
    samples = sorted(fig.get("ratios") or fig.get("samples") or [fig["value"]])
    if "q1" in fig and "q3" in fig:
        q1, q3 = fig["q1"], fig["q3"]
    else:  # files written before the quartiles were recorded
        def at(p):
            x = p * (len(samples) - 1)
            lo = int(x)
            hi = min(lo + 1, len(samples) - 1)
            return samples[lo] + (samples[hi] - samples[lo]) * (x - lo)
        q1, q3 = at(0.25), at(0.75)
    return q1, q3, samples[0], samples[-1]


def set_top(ax, figs):
    """A scale for the medians, quartiles and goals; a min-to-max line that
    reaches past it is cut at the edge (the JSON holds every sample)."""
    top = 0.0
    for f in figs:
        q1, q3, _, _ = quartiles(f)
        top = max(top, q3, f["value"], f.get("target", {}).get("value", 0))
    ax.set_ylim(0, max(1.1, top * 1.2))


def colour(fig):
    if "met" not in fig:
        return GREY
    return GREEN if fig["met"] else RED


def goal_text(fig):
    t = fig.get("target")
    return f"goal {t['op']} {t['value']:g}" if t else "no goal"


def is_ratio(fig):
    # A/B ratios, and ratios of two ratios (unit "x").
    return fig.get("unit") in ("ratio", "x") and ("ratios" in fig or "samples" in fig)


def families(figs):
    """Writer-count families (two or more counts) and the single ratios."""
    groups, order = {}, []
    for f in figs:
        m = WRITERS.match(f["name"])
        family = m.group("family") if m else f["name"]
        writers = f.get("writers", int(m.group("writers")) if m else None)
        if family not in groups:
            groups[family] = []
            order.append(family)
        groups[family].append((writers, f))
    multi, single = [], []
    for family in order:
        members = [(w, f) for w, f in groups[family] if w is not None]
        if len(members) >= 2 and len(members) == len(groups[family]):
            multi.append((family, sorted(members, key=lambda m: m[0])))
        else:
            single.extend(f for _, f in groups[family])
    return multi, single


def merge_unnamed_counts(figs):
    """Puts a figure whose name has no _wN but records its writers (say,
    platform_write_vs_host at one writer) into the family of NAME_wN."""
    names = {f["name"] for f in figs}
    out = []
    for f in figs:
        if not WRITERS.match(f["name"]) and "writers" in f and any(n.startswith(f["name"] + "_w") for n in names):
            f = dict(f, name=f"{f['name']}_w{f['writers']}")
        out.append(f)
    return out


def draw_point(ax, x, fig, offset=0.0, marker="o", size=7, label_value=True):
    q1, q3, lo, hi = quartiles(fig)
    c = colour(fig)
    ax.vlines(x + offset, lo, hi, colors=c, linewidth=0.8, alpha=0.5)
    ax.vlines(x + offset, q1, q3, colors=c, linewidth=5, alpha=0.55)
    ax.plot([x + offset], [fig["value"]], marker=marker, color=c, markersize=size, zorder=3)
    if label_value:
        ax.annotate(f"{fig['value']:.3f}", (x + offset, fig["value"]), textcoords="offset points", xytext=(7, -3),
                    fontsize=8, color=c)


def family_panel(ax, family, members, limit):
    xs = list(range(len(members)))
    for x, (_, f) in zip(xs, members):
        draw_point(ax, x, f)
    ax.plot(xs, [f["value"] for _, f in members], color=GREY, linewidth=0.8, alpha=0.6, zorder=1)
    goals = [f["target"]["value"] if "target" in f else None for _, f in members]
    if any(g is not None for g in goals):
        gx = [x for x, g in zip(xs, goals) if g is not None]
        gy = [g for g in goals if g is not None]
        ops = {f["target"]["op"] for _, f in members if "target" in f}
        label = "goal " + "/".join(sorted(ops)) + " " + ", ".join(sorted({f"{g:g}" for g in gy}))
        ax.plot([gx[0] - 0.4] + gx + [gx[-1] + 0.4], [gy[0]] + gy + [gy[-1]], linestyle="--", color="black",
                linewidth=1, drawstyle="steps-mid", label=label)
    if limit:
        by_writers = {w: f for w, f in limit}
        lx = [x for x, (w, _) in zip(xs, members) if w in by_writers]
        for x, (w, _) in zip(xs, members):
            if w in by_writers:
                draw_point(ax, x, by_writers[w], offset=0.18, marker="s", size=5, label_value=False)
        ax.plot([x + 0.18 for x in lx], [by_writers[w]["value"] for w, _ in members if w in by_writers], color=GREY,
                linestyle=":", linewidth=1, label="host bound (" + family + "_limit)")
    met = sum(1 for _, f in members if f.get("met"))
    with_goal = sum(1 for _, f in members if "met" in f)
    title = family + (f"  ({met} of {with_goal} meet)" if with_goal else "")
    ax.set_title(title, fontsize=10)
    ax.set_xticks(xs)
    ax.set_xticklabels([str(w) for w, _ in members])
    ax.set_xlabel("writers")
    ax.set_xlim(-0.6, len(xs) - 0.4)
    ax.set_ylabel("ratio A/B" if members[0][1].get("unit") == "ratio" else "ratio over its host bound's")
    ax.grid(axis="y", alpha=0.3)
    set_top(ax, [f for _, f in members] + [f for _, f in (limit or [])])
    if ax.get_legend_handles_labels()[0]:
        ax.legend(fontsize=7, loc="best")


def single_panel(ax, figs):
    xs = list(range(len(figs)))
    for x, f in zip(xs, figs):
        draw_point(ax, x, f)
        if "target" in f:
            ax.plot([x - 0.35, x + 0.35], [f["target"]["value"]] * 2, linestyle="--", color="black", linewidth=1)
    ax.set_xticks(xs)
    ax.set_xticklabels([f"{f['name']}\n{goal_text(f)}" for f in figs], rotation=30, ha="right", fontsize=8)
    ax.set_xlim(-0.6, len(xs) - 0.4)
    ax.set_ylabel("ratio A/B")
    met = sum(1 for f in figs if f.get("met"))
    with_goal = sum(1 for f in figs if "met" in f)
    ax.set_title(f"other ratios  ({met} of {with_goal} meet)" if with_goal else "other ratios", fontsize=10)
    ax.grid(axis="y", alpha=0.3)
    set_top(ax, figs)


def heading(doc):
    run = doc.get("run", {})
    commit = (run.get("commit") or "?")[:12] + (" (modified)" if run.get("modified") else "")

    def load(key):
        v = run.get(key)
        return "/".join(f"{x:.1f}" for x in v) if v else "?"

    minutes = f", {run['seconds'] / 60:.1f} min" if "seconds" in run else ""
    lines = [
        f"zlvbench {run.get('date', '?')}  commit {commit}  host {run.get('host', '?')}, {run.get('cores', '?')} cores"
        f"{minutes}",
        f"load (1/5/15 min) at start {load('load_at_start')}, at end {load('load')};  {doc.get('pairs', '?')} pairs;  "
        f"{doc.get('goals', '')}",
        "dot: median of the pairs' ratios A/B; bar: interquartile range; thin line: min to max; "
        "dashed: goal; green met, red missed, grey no goal",
    ]
    if doc.get("quick"):
        lines.insert(0, "QUICK RUN: sizes too small for the figures to mean anything")
    return "\n".join(lines)


def main(argv):
    src = argv[1] if len(argv) > 1 else "build/bench.json"
    dst = argv[2] if len(argv) > 2 else "build/bench.svg"
    try:
        import matplotlib
    except ImportError:
        print("plot.py: matplotlib is missing (Debian: python3-matplotlib; `make bench-deps` installs it)",
              file=sys.stderr)
        return 3
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    try:
        with open(src) as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        print(f"plot.py: reading {src}: {e}", file=sys.stderr)
        return 1
    figs = merge_unnamed_counts([f for f in doc.get("figures", []) if is_ratio(f)])
    multi, single = families(figs)
    limits = {family[: -len("_limit")]: members for family, members in multi if family.endswith("_limit")}
    multi = [(family, members) for family, members in multi if not family.endswith("_limit") or
             family[: -len("_limit")] not in {fam for fam, _ in multi}]
    panels = len(multi) + (1 if single else 0)
    if panels == 0:
        print(f"plot.py: no ratio figures in {src}", file=sys.stderr)
        return 1

    matplotlib.rcParams["svg.fonttype"] = "none"  # text stays text: searchable, small
    matplotlib.rcParams["svg.hashsalt"] = "zlvbench"
    cols = 2 if panels > 1 else 1
    rows = (panels + cols - 1) // cols
    head = heading(doc)
    head_inches = 0.16 * (head.count("\n") + 1)
    fig, axes = plt.subplots(rows, cols, figsize=(7 * cols, 4.2 * rows + head_inches), squeeze=False)
    flat = [ax for row in axes for ax in row]
    for ax, (family, members) in zip(flat, multi):
        family_panel(ax, family, members, limits.get(family))
    if single:
        single_panel(flat[len(multi)], single)
    for ax in flat[panels:]:
        ax.set_visible(False)
    fig.suptitle(head, fontsize=9, x=0.01, y=0.995, ha="left", va="top")
    fig.tight_layout(rect=(0, 0, 1, 1 - head_inches / (4.2 * rows + head_inches)))
    try:
        fig.savefig(dst, metadata={"Date": None} if dst.endswith(".svg") else None)
    except OSError as e:
        print(f"plot.py: writing {dst}: {e}", file=sys.stderr)
        return 1
    print(f"chart written to {dst}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
