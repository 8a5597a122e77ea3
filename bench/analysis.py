#!/usr/bin/python3
"""bench/run's rows and goals, and its analysis: wrk's output read into figures, and the tables,
verdicts and plot data printed from them (medians, paired ratios and their range, void runs)."""

import dataclasses
import statistics
import sys

import front_end

SUNNY, FLOOR = "sunny", "floor"
SERVERS = (SUNNY, "nginx", "h2o", FLOOR)
# The ratios shown for every row: sunny against each of the others.
RATIOS = tuple((SUNNY, server) for server in SERVERS[1:])
SMALL_FILE = "/index.html"


@dataclasses.dataclass(frozen=True)
class Row:
    """A load of the table: wrk asks for paths (one, or several in turn) over this many
    connections, with a header if any, to servers on `cores` cores (None: bench/run's
    --server-cores)."""
    name: str
    paths: tuple
    connections: int
    header: str = ""
    cores: int = None

    @property
    def keep_alive_small(self):
        return self.paths == (SMALL_FILE,) and not self.header

    @property
    def servers(self):
        """The floor answers only the small file's size, and only over keep-alive."""
        return SERVERS if self.keep_alive_small else SERVERS[:-1]

    @property
    def title(self):
        if len(self.paths) > 1:
            return f"page of {len(self.paths)} files, {self.connections} conn"
        what = {SMALL_FILE: "776 B file", "/assets/app.js": "100 KiB script", "/large.bin": "10 MiB file"}
        how = ", keep-alive" if self.keep_alive_small else f", {self.header}" if self.header else ""
        on = "" if self.cores is None else f", {self.cores} cores" if self.cores > 1 else ", 1 core"
        return f"{what[self.paths[0]]}{how}, {self.connections} conn{on}"


def _small(connections):
    return Row(f"small-{connections}", (SMALL_FILE,), connections)


def _page(connections):
    return Row(f"page-{connections}", front_end.PATHS, connections)


def _on_cores(cores):
    return Row(f"cores-{cores}", (SMALL_FILE,), 256, cores=cores)


PAGE = (_page(64), _page(256))
SWEEP = tuple(_on_cores(c) for c in (1, 2, 4, 6))  # the core sweep: its own servers for each count
ROWS = tuple(_small(c) for c in (1, 64, 256, 512, 1000, 3000, 10000)) + PAGE + (
    Row("script-16", ("/assets/app.js",), 16),
    Row("large-4", ("/large.bin",), 4),
    Row("close-64", (SMALL_FILE,), 64, "Connection: close"),
) + SWEEP
ROW_BY_NAME = {row.name: row for row in ROWS}
# Names that --rows takes for several rows at once.
ROW_GROUPS = {"page": PAGE, "sweep": SWEEP}
MEMORY_ROW = "large-256"  # sunny alone, the 10 MiB file to 256 connections: its peak RSS
MEMORY_GOAL_MIB = 64


def _names(rows):
    return tuple(row.name for row in rows)


@dataclasses.dataclass(frozen=True)
class Goal:
    """server against peer on these rows. measure: "median" or "lowest" of the paired runs'
    requests/s ratios, at least bound; "p99": the server's median p99 over the peer's, at most bound."""
    server: str
    peer: str
    measure: str
    bound: float
    rows: tuple

    @property
    def text(self):
        if self.measure == "p99":
            return f"{self.server} p99 <= {self.bound} x {self.peer}'s"
        lowest = " lowest" if self.measure == "lowest" else ""
        return f"{self.server}/{self.peer}{lowest} >= {self.bound}"

    def met(self, figure):
        return figure <= self.bound if self.measure == "p99" else figure >= self.bound


FROM_16 = _names(row for row in ROWS if row.connections >= 16 and row.cores is None)
# The goals of the rows on bench/run's --server-cores when those are 2, its default.
GOALS = (
    Goal(SUNNY, "nginx", "median", 1.0, ("small-1", "page-64", "page-256", "large-4")),
    Goal(SUNNY, "nginx", "median", 2.5, ("small-64", "small-256")),
    Goal(SUNNY, "nginx", "median", 1.3, ("script-16",)),
    Goal(SUNNY, "nginx", "median", 1.6, ("close-64",)),
    Goal(SUNNY, "nginx", "p99", 0.5, ("small-256",)),
    Goal(SUNNY, "h2o", "median", 1.0, FROM_16),
    Goal(SUNNY, FLOOR, "median", 0.95, ("small-64", "small-256", "small-512")),
)
# The goals of the core sweep, whose rows name their cores.
SWEEP_GOALS = (
    Goal(SUNNY, "h2o", "median", 1.0, _names(SWEEP)),
    Goal(SUNNY, FLOOR, "median", 0.9, ("cores-4",)),
)


def _goal_lines(goals):
    return [f"{goal.text}: {' '.join(goal.rows)}" for goal in goals]


def goals_text():
    """The goals, one a line, as the README states them."""
    lines = _goal_lines(GOALS)
    lines.append(f"{SUNNY} peak RSS <= {MEMORY_GOAL_MIB} MiB: {MEMORY_ROW}")
    lines.append("the core sweep, whatever --server-cores:")
    lines += _goal_lines(SWEEP_GOALS)
    return "\n".join(lines) + "\n"


def goals_of(row, cores):
    """The goals of a row, when the run's --server-cores are `cores`."""
    if row.cores is not None:
        return SWEEP_GOALS
    return GOALS if cores == 2 else ()


def chosen_rows(names):
    """The rows named (comma-separated, in that order; a group's name stands for its rows), or
    all when names is empty."""
    if not names:
        return ROWS
    rows = []
    for name in names.split(","):
        if name not in ROW_BY_NAME and name not in ROW_GROUPS:
            raise ValueError(f"no row named {name}")
        rows += ROW_GROUPS.get(name, (ROW_BY_NAME.get(name),))
    return tuple(rows)


# --- wrk's output ---------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Run:
    """One wrk run: requests/s (0: no result), p99 latency, answers neither 2xx nor 3xx, socket errors."""
    requests_per_second: float = 0
    p99_ms: float = 0
    wrong_answers: int = 0
    socket_errors: int = 0

    @property
    def void_reason(self):
        """Why this run makes its server's ratios in its row void, or None."""
        if self.requests_per_second == 0:
            return "no result"
        if self.wrong_answers or self.socket_errors:
            return f"{self.wrong_answers} non-2xx/3xx answers, {self.socket_errors} socket errors"
        return None


_MS_PER_UNIT = (("us", 0.001), ("ms", 1), ("s", 1000), ("m", 60000), ("h", 3600000))


def milliseconds(text):
    for unit, factor in _MS_PER_UNIT:
        if text.endswith(unit):
            return float(text[:-len(unit)]) * factor
    return float(text)


def read_wrk(text):
    """The figures of one run from wrk's output (with --latency)."""
    run = {}
    for line in text.splitlines():
        words = line.replace(",", "").split()
        if line.startswith("Requests/sec:"):
            run["requests_per_second"] = float(words[1])
        elif words[:1] == ["99%"]:
            run["p99_ms"] = milliseconds(words[1])
        elif line.strip().startswith("Socket errors:"):
            run["socket_errors"] = sum(int(word) for word in words[3::2])
        elif line.strip().startswith("Non-2xx or 3xx responses:"):
            run["wrong_answers"] = int(words[4])
    return Run(**run)


def result_line(row, server, run_name, run):
    """The results file's line for a run: "row server run requests/s p99-ms wrong socket"."""
    return (f"{row}\t{server}\t{run_name}\t{run.requests_per_second:.0f}\t{run.p99_ms:.3f}"
            f"\t{run.wrong_answers}\t{run.socket_errors}")


# --- the figures of a bench run ---------------------------------------------------------------

class Results:
    """Every run of a bench: the measured runs (numbered from 1) and the others (warm-up,
    memory), which count only towards making their row void."""

    def __init__(self, lines):
        self.runs = {}  # (row, server) -> {run number: Run}
        self.reasons = {}  # (row, server) -> why its ratios are void
        for line in lines:
            row, server, name, rps, p99, wrong, socket = line.rstrip("\n").split("\t")
            run = Run(float(rps), float(p99), int(wrong), int(socket))
            if run.void_reason:
                label = f"run {name}" if name.isdigit() else name
                why = f"{label}: {run.void_reason}"
                old = self.reasons.get((row, server))
                self.reasons[(row, server)] = f"{old}; {why}" if old else why
            if name.isdigit():
                self.runs.setdefault((row, server), {})[int(name)] = run

    def answered(self, row, server):
        """The measured runs of server in row that have a result."""
        runs = self.runs.get((row, server), {}).values()
        return [run for run in runs if run.requests_per_second > 0]

    def measured(self, row, server):
        return bool(self.answered(row, server))

    def void(self, row, *servers):
        return any((row, server) in self.reasons for server in servers)

    def requests(self, row, server):
        return [run.requests_per_second for run in self.answered(row, server)]

    def p99(self, row, server):
        return statistics.median(run.p99_ms for run in self.answered(row, server))

    def ratios(self, row, server, peer):
        """server/peer requests/s of the runs both made with the same number."""
        mine, theirs = self.runs.get((row, server), {}), self.runs.get((row, peer), {})
        return [mine[n].requests_per_second / theirs[n].requests_per_second
                for n in sorted(mine.keys() & theirs.keys()) if theirs[n].requests_per_second > 0]

    def figure(self, row, goal):
        """The goal's figure in a row, or None when either side's runs are void or missing."""
        if self.void(row, goal.server, goal.peer):
            return None
        if goal.measure == "p99":
            if not (self.measured(row, goal.server) and self.measured(row, goal.peer)):
                return None
            theirs = self.p99(row, goal.peer)
            return self.p99(row, goal.server) / theirs if theirs > 0 else None
        ratios = self.ratios(row, goal.server, goal.peer)
        if not ratios:
            return None
        return statistics.median(ratios) if goal.measure == "median" else min(ratios)


# --- the report -----------------------------------------------------------------------------

def _table(header, lines, left=1):
    """Lines of cells in columns as wide as their widest cell: the first `left` columns
    left-aligned, the others right-aligned."""
    widths = [max(len(cells[i]) for cells in [header] + lines) for i in range(len(header))]
    return [" ".join(cell.ljust(w) if i < left else cell.rjust(w)
                     for i, (cell, w) in enumerate(zip(cells, widths))).rstrip()
            for cells in [header] + lines]


def ratio_cell(results, row, server, peer):
    """The median of the paired ratios and their lowest-highest, VOID, or - where not measured."""
    if results.void(row, server, peer):
        return "VOID"
    ratios = results.ratios(row, server, peer)
    if not ratios:
        return "-"
    return f"{statistics.median(ratios):.2f}x {min(ratios):.2f}-{max(ratios):.2f}"


def figures_cells(results, rows, row_info):
    """A line of cells a row: each server's median requests/s and p99, sunny's RSS, the load."""
    lines = []
    for row in rows:
        cells = [row.title]
        for server in SERVERS:
            rps = results.requests(row.name, server)
            cells.append(f"{statistics.median(rps):.0f}" if rps else "-")
        for server in SERVERS:
            cells.append(f"{results.p99(row.name, server):.2f} ms"
                         if results.measured(row.name, server) else "-")
        rss, before, after = row_info[row.name]
        cells += [f"{rss} MiB", f"{before}>{after}"]
        lines.append(cells)
    return lines


def figures_table(results, rows, row_info):
    header = ([""] + [f"{s} req/s" for s in SERVERS] + [f"{s} p99" for s in SERVERS]
              + ["sunny RSS", "load 1 min"])
    return _table(header, figures_cells(results, rows, row_info))


def ratios_table(results, rows):
    header = [""] + [f"{server}/{peer}" for server, peer in RATIOS]
    lines = [[row.title] + [ratio_cell(results, row.name, s, p) for s, p in RATIOS] for row in rows]
    return _table(header, lines)


def void_lines(results, rows):
    return [f"VOID {row.title}, {server}: {results.reasons[(row.name, server)]}"
            for row in rows for server in SERVERS if (row.name, server) in results.reasons]


def verdict(goal, figure):
    if figure is None:
        return "VOID"
    return "met" if goal.met(figure) else "MISS"


def goal_cells(results, rows, memory_peak_mib, cores):
    """A line of cells a row and goal, the run's --server-cores being `cores`: its figure (to
    three places, so that a miss by a hair shows) and met, MISS or VOID; last, sunny's peak RSS,
    unless it was not measured (memory_peak_mib empty)."""
    lines = []
    for row in rows:
        for goal in goals_of(row, cores):
            if row.name in goal.rows:
                figure = results.figure(row.name, goal)
                shown = "-" if figure is None else f"{figure:.3f}"
                lines.append([row.title, goal.text, shown, verdict(goal, figure)])
    if not memory_peak_mib:
        return lines
    memory_void = results.reasons.get((MEMORY_ROW, SUNNY))
    if memory_void:
        figure, met = "-", f"VOID: {memory_void}"
    else:
        figure = f"{memory_peak_mib} MiB"
        met = "met" if float(memory_peak_mib) <= MEMORY_GOAL_MIB else "MISS"
    lines.append(["10 MiB file, 256 conn", f"sunny peak RSS <= {MEMORY_GOAL_MIB} MiB", figure, met])
    return lines


def goals_table(results, rows, memory_peak_mib, cores):
    return _table(["goal", "", "figure", "verdict"],
                  goal_cells(results, rows, memory_peak_mib, cores), left=2)


def _plot_line(results, row, x):
    """x, then each server's median, lowest and highest requests/s in the row (NaN where void
    or not measured)."""
    cells = [str(x)]
    for server in SERVERS:
        rps = results.requests(row.name, server)
        if rps and not results.void(row.name, server):
            cells += [f"{statistics.median(rps):.0f}", f"{min(rps):.0f}", f"{max(rps):.0f}"]
        else:
            cells += ["NaN"] * 3
    return " ".join(cells)


def plot_lines(results, rows):
    """The plot of requests/s against connections: the small file over keep-alive on the run's
    --server-cores, a line for each count of connections."""
    chosen = (r for r in rows if r.keep_alive_small and r.cores is None)
    return [_plot_line(results, row, row.connections)
            for row in sorted(chosen, key=lambda r: r.connections)]


def sweep_lines(results, rows):
    """The plot of requests/s against cores: a line for each row of the core sweep."""
    chosen = (r for r in rows if r.cores is not None)
    return [_plot_line(results, row, row.cores) for row in sorted(chosen, key=lambda r: r.cores)]


def report(results, rows, row_info, memory_peak_mib, cores):
    """The report's lines: figures, ratios, void runs and the goals of servers on `cores`."""
    lines = figures_table(results, rows, row_info) + [""] + ratios_table(results, rows)
    voids = void_lines(results, rows)
    lines += ([""] + voids if voids else []) + [""]
    return lines + goals_table(results, rows, memory_peak_mib, cores)


def read_row_info(lines):
    """row -> (sunny's peak RSS in MiB, 1-minute load before, after), from "row rss before after" lines."""
    info = {}
    for line in lines:
        row, rss, before, after = line.rstrip("\n").split("\t")
        info[row] = (rss, before, after)
    return info


USAGE = """usage: analysis.py rows [NAME,...]    the rows: name|paths|connections|header|servers|cores
       analysis.py wrk ROW SERVER RUN FILE  the results line of one wrk output
       analysis.py report RESULTS ROW_INFO PLOT_DATA SWEEP_DATA MEMORY_PEAK_MIB SERVER_CORES
                                            (MEMORY_PEAK_MIB empty: not measured)
       analysis.py goals                    the goals, as the README states them"""


def main(args):
    command = args[:1]
    if command == ["rows"] and len(args) <= 2:
        try:
            rows = chosen_rows(args[1] if len(args) == 2 else "")
        except ValueError as error:
            print(f"--rows: {error}", file=sys.stderr)
            return 2
        for row in rows:
            cores = "" if row.cores is None else row.cores
            print(f"{row.name}|{' '.join(row.paths)}|{row.connections}|{row.header}"
                  f"|{','.join(row.servers)}|{cores}")
    elif command == ["wrk"] and len(args) == 5:
        with open(args[4], encoding="utf-8", errors="replace") as output:
            print(result_line(args[1], args[2], args[3], read_wrk(output.read())))
    elif command == ["report"] and len(args) == 7 and args[6].isdigit():
        with open(args[1], encoding="utf-8") as results, open(args[2], encoding="utf-8") as info:
            results, row_info = Results(results), read_row_info(info)
        rows = [ROW_BY_NAME[name] for name in row_info]  # in the order they ran
        print("\n".join(report(results, rows, row_info, args[5], int(args[6]))))
        for name, lines in ((args[3], plot_lines), (args[4], sweep_lines)):
            with open(name, "w", encoding="utf-8") as plot:
                plot.writelines(line + "\n" for line in lines(results, rows))
    elif command == ["goals"] and len(args) == 1:
        sys.stdout.write(goals_text())
    else:
        print(USAGE, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
