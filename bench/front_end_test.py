"""Tests the page of bench/run's page-load rows: what is written is what the rows ask for."""

import os
import tempfile
import unittest

import front_end


class FrontEndTest(unittest.TestCase):
    def test_every_file_is_written_at_its_size_and_the_same_on_every_run(self):
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            front_end.write(first)
            front_end.write(second)
            for path, size in front_end.FILES:
                with self.subTest(path=path):
                    name = front_end.file_name(path)
                    with open(os.path.join(first, name), "rb") as a, \
                         open(os.path.join(second, name), "rb") as b:
                        content = a.read()
                        self.assertEqual(len(content), size)
                        self.assertEqual(content, b.read())

    def test_the_page_comes_first_and_names_the_stylesheet_and_script_that_follow_it(self):
        page, stylesheet, script = front_end.PATHS[:3]
        html = front_end.content(page, front_end.FILES[0][1]).decode()
        self.assertEqual(front_end.file_name(page), "app/index.html")
        self.assertIn(f'href="{stylesheet}"', html)
        self.assertIn(f'src="{script}"', html)
        self.assertTrue(stylesheet.endswith(".css") and script.endswith(".js"))

    def test_the_binary_kinds_begin_with_their_signature(self):
        for path, size in front_end.FILES:
            for suffix, signature in ((".png", b"\x89PNG\r\n\x1a\n"), (".woff2", b"wOF2")):
                if path.endswith(suffix):
                    with self.subTest(path=path):
                        self.assertTrue(front_end.content(path, size).startswith(signature))


if __name__ == "__main__":
    unittest.main()
