"""Tests bench/run's analysis against analysis_fixture.txt: wrk's output of a small bench (rows
small-64, page-64 and close-64, three runs each), every section headed "== row server run"."""

import os
import unittest

import analysis

HERE = os.path.dirname(os.path.abspath(__file__))


def fixture_sections():
    """(row, server, run, wrk's output) of each section of the fixture."""
    with open(os.path.join(HERE, "analysis_fixture.txt"), encoding="utf-8") as fixture:
        chunks = fixture.read().split("== ")[1:]
    sections = []
    for chunk in chunks:
        heading, _, text = chunk.partition("\n")
        sections.append((*heading.split(), text))
    return sections


def fixture_results():
    lines = [analysis.result_line(row, server, run, analysis.read_wrk(text))
             for row, server, run, text in fixture_sections()]
    return analysis.Results(lines)


ROWS = [analysis.ROW_BY_NAME[name] for name in ("small-64", "page-64", "close-64")]
ROW_INFO = {"small-64": ("9.5", "1.00", "2.00"), "page-64": ("10.2", "2.00", "2.10"),
            "close-64": ("8.1", "2.00", "2.50")}


class ReadWrkTest(unittest.TestCase):
    def test_figures_of_each_kind_of_output(self):
        outputs = {(row, server, run): text for row, server, run, text in fixture_sections()}
        cases = [  # (section, requests/s, p99 ms, non-2xx/3xx, socket errors)
            (("small-64", "sunny", "1"), 120000, 1.0, 0, 0),
            (("small-64", "sunny", "3"), 130000, 0.9, 0, 0),  # p99 in microseconds
            (("close-64", "h2o", "3"), 40000, 1500, 0, 0),  # p99 in seconds
            (("close-64", "nginx", "warm-up"), 26000, 3.0, 0, 15),  # connect, read, write, timeout
            (("close-64", "nginx", "2"), 26000, 3.2, 40, 0),
            (("page-64", "h2o", "3"), 0, 0, 0, 0),  # wrk could not connect
        ]
        for section, rps, p99, wrong, socket in cases:
            with self.subTest(section=section):
                run = analysis.read_wrk(outputs[section])
                self.assertEqual(run.requests_per_second, rps)
                self.assertAlmostEqual(run.p99_ms, p99)
                self.assertEqual((run.wrong_answers, run.socket_errors), (wrong, socket))


class ResultsTest(unittest.TestCase):
    def setUp(self):
        self.results = fixture_results()

    def test_ratio_cells_pair_runs_of_the_same_number(self):
        cases = [  # (row, server, peer, cell): each cell is the median of the paired ratios
            ("small-64", "sunny", "nginx", "2.50x 2.40-3.25"),  # the medians' ratio is 2.60
            ("small-64", "sunny", "h2o", "1.08x 0.94-1.20"),
            ("small-64", "sunny", "floor", "0.93x 0.92-0.97"),
            ("page-64", "sunny", "nginx", "1.20x 1.10-1.50"),
            ("page-64", "sunny", "h2o", "VOID"),  # h2o had no result once
            ("page-64", "sunny", "floor", "-"),  # the floor answers only the small file
            ("close-64", "sunny", "h2o", "1.00x 0.95-1.05"),
            ("close-64", "sunny", "nginx", "VOID"),  # nginx had wrong answers
            ("close-64", "sunny", "floor", "-"),  # the floor does not serve closing requests
        ]
        for row, server, peer, cell in cases:
            with self.subTest(row=row, server=server, peer=peer):
                self.assertEqual(analysis.ratio_cell(self.results, row, server, peer), cell)

    def test_void_lines_give_every_reason_in_order(self):
        self.assertEqual(analysis.void_lines(self.results, ROWS), [
            "VOID page of 8 files, 64 conn, h2o: run 3: no result",
            "VOID 776 B file, Connection: close, 64 conn, nginx: warm-up: 0 non-2xx/3xx answers, "
            "15 socket errors; run 2: 40 non-2xx/3xx answers, 0 socket errors",
        ])

    def test_goal_verdicts(self):
        cells = analysis.goal_cells(self.results, ROWS, "11.9", 2)
        small, page, close = (row.title for row in ROWS)
        cases = [  # (row, goal, figure, verdict)
            (small, "sunny/nginx >= 2.5", "2.500", "met"),  # on the bound
            (small, "sunny/h2o >= 1.0", "1.083", "met"),
            (small, "sunny/floor >= 0.95", "0.929", "MISS"),
            (page, "sunny/nginx >= 1.0", "1.200", "met"),
            (page, "sunny/h2o >= 1.0", "-", "VOID"),
            (close, "sunny/nginx >= 1.6", "-", "VOID"),
            (close, "sunny/h2o >= 1.0", "1.000", "met"),
            ("10 MiB file, 256 conn", "sunny peak RSS <= 64 MiB", "11.9 MiB", "met"),
        ]
        for row, goal, figure, verdict in cases:
            with self.subTest(row=row, goal=goal):
                self.assertIn([row, goal, figure, verdict], cells)

    def test_a_goal_is_shown_only_for_its_rows(self):
        goals = {(row, goal) for row, goal, _, _ in analysis.goal_cells(self.results, ROWS, "1", 2)}
        self.assertNotIn((ROWS[2].title, "sunny/floor >= 0.95"), goals)
        self.assertNotIn((ROWS[0].title, "sunny p99 <= 0.5 x nginx's"), goals)  # small-256 only
        self.assertIn((ROWS[0].title, "sunny/nginx >= 2.5"), goals)

    def test_the_sweep_has_its_goals_whatever_the_cores_of_the_other_rows(self):
        runs = analysis.Results([f"{row}\t{server}\t1\t{rps}\t1\t0\t0" for row, server, rps in (
            ("cores-4", "sunny", 300000), ("cores-4", "h2o", 250000), ("cores-4", "floor", 340000),
            ("small-256", "sunny", 300000), ("small-256", "floor", 320000))])
        rows = [analysis.ROW_BY_NAME["cores-4"], analysis.ROW_BY_NAME["small-256"]]
        sweep = [["776 B file, keep-alive, 256 conn, 4 cores", "sunny/h2o >= 1.0", "1.200", "met"],
                 ["776 B file, keep-alive, 256 conn, 4 cores", "sunny/floor >= 0.9", "0.882", "MISS"]]
        # The other rows have goals on 2 server cores only; no memory line when it was not measured.
        self.assertEqual(analysis.goal_cells(runs, rows, "", 4), sweep)
        on_two = analysis.goal_cells(runs, rows, "", 2)
        self.assertEqual(on_two[:2], sweep)
        self.assertIn(["776 B file, keep-alive, 256 conn", "sunny/floor >= 0.95", "0.938", "MISS"],
                      on_two)

    def test_a_p99_on_its_bound_meets_the_goal(self):
        level = analysis.Results(["small-256\tsunny\t1\t900\t1.0\t0\t0",
                                  "small-256\tnginx\t1\t300\t2.0\t0\t0"])
        cells = analysis.goal_cells(level, [analysis.ROW_BY_NAME["small-256"]], "1", 2)
        self.assertIn(["776 B file, keep-alive, 256 conn", "sunny p99 <= 0.5 x nginx's",
                       "0.500", "met"], cells)

    def test_the_memory_goal_is_missed_above_its_bound_and_void_without_a_result(self):
        self.assertEqual(analysis.goal_cells(self.results, [], "64.1", 2)[-1][2:], ["64.1 MiB", "MISS"])
        void = analysis.Results(["large-256\tsunny\tmemory\t0\t0\t0\t0"])
        self.assertEqual(analysis.goal_cells(void, [], "9.0", 2)[-1][2:],
                         ["-", "VOID: memory: no result"])

    def test_figures_show_medians_and_no_floor_where_it_did_not_run(self):
        small, page, close = analysis.figures_cells(self.results, ROWS, ROW_INFO)
        self.assertEqual(small[1:], ["130000", "50000", "120000", "140000",
                                     "1.00 ms", "2.90 ms", "1.50 ms", "0.95 ms",
                                     "9.5 MiB", "1.00>2.00"])
        # h2o: the median of its two results
        self.assertEqual(page[1:], ["33000", "25000", "40000", "-",
                                    "1.20 ms", "2.40 ms", "2.05 ms", "-", "10.2 MiB", "2.00>2.10"])
        # h2o's p99: of 2 ms, 3 ms and 1.5 s
        self.assertEqual(close[1:], ["40000", "25000", "40000", "-",
                                     "1.70 ms", "3.20 ms", "3.00 ms", "-",
                                     "8.1 MiB", "2.00>2.50"])

    def test_tables_align_their_columns(self):
        lines = analysis._table(["", "goal", "n"], [["776 B file, 1 conn", "a/b", "9"],
                                                    ["x", "a/b >= 1", "12345"]], left=2)
        self.assertEqual(lines, ["                   goal         n",
                                 "776 B file, 1 conn a/b          9",
                                 "x                  a/b >= 1 12345"])

    def test_plot_data_has_keep_alive_rows_only_and_nan_where_void(self):
        self.assertEqual(analysis.plot_lines(self.results, ROWS), [
            "64 130000 120000 150000 50000 40000 60000 120000 100000 160000 140000 130000 155000"])
        void_floor = analysis.Results(["small-1\tfloor\t1\t0\t0\t0\t0",
                                       "small-1\tsunny\t1\t900\t0.1\t0\t0"])
        self.assertEqual(analysis.plot_lines(void_floor, [analysis.ROW_BY_NAME["small-1"]]),
                         ["1 900 900 900" + " NaN NaN NaN" * 3])

    def test_the_sweep_is_plotted_against_cores_and_apart_from_the_connections(self):
        runs = analysis.Results([f"{row}\t{server}\t{run}\t{rps}\t1\t0\t0"
                                 for row, server, run, rps in (
                                     ("cores-4", "sunny", 1, 400), ("cores-4", "sunny", 2, 420),
                                     ("cores-1", "nginx", 1, 50), ("small-256", "h2o", 1, 70))])
        rows = [analysis.ROW_BY_NAME[name] for name in ("cores-4", "small-256", "cores-1")]
        self.assertEqual(analysis.sweep_lines(runs, rows), [
            "1 NaN NaN NaN 50 50 50" + " NaN NaN NaN" * 2,
            "4 410 400 420" + " NaN NaN NaN" * 3])
        self.assertEqual(analysis.plot_lines(runs, rows),
                         ["256 NaN NaN NaN NaN NaN NaN 70 70 70 NaN NaN NaN"])


class RowsAndGoalsTest(unittest.TestCase):
    def test_rows_are_chosen_by_name_in_the_order_given(self):
        self.assertEqual([r.name for r in analysis.chosen_rows("close-64,small-1")],
                         ["close-64", "small-1"])
        self.assertEqual([r.name for r in analysis.chosen_rows("sweep,page")],
                         ["cores-1", "cores-2", "cores-4", "cores-6", "page-64", "page-256"])
        self.assertEqual(analysis.chosen_rows(""), analysis.ROWS)
        with self.assertRaisesRegex(ValueError, "no row named small-2"):
            analysis.chosen_rows("small-1,small-2")

    def test_every_goal_names_rows_that_exist(self):
        for goal in analysis.GOALS + analysis.SWEEP_GOALS:
            with self.subTest(goal=goal.text):
                self.assertTrue(set(goal.rows) <= set(analysis.ROW_BY_NAME))

    def test_the_readme_states_the_goals_that_bench_run_checks(self):
        with open(os.path.join(HERE, "..", "README.md"), encoding="utf-8") as readme:
            self.assertTrue(analysis.goals_text() in readme.read(),
                            "README.md lacks these lines:\n" + analysis.goals_text())


if __name__ == "__main__":
    unittest.main()
