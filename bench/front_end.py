#!/usr/bin/python3
"""The page of bench/run's page-load rows: the eight files a Vite React app's production build
makes, at their sizes and of their kinds, written the same byte for byte on every run, and the
order in which a browser asks for them."""

import os
import random
import sys

# (path, bytes) in a browser's order: the page (built with the base /app/, beside the other
# rows' files), the stylesheet and the entry script its head names, the font and the image that
# the stylesheet and the first render need, the chunk the router loads lazily, and last the favicon.
FILES = (
    ("/app/", 480),
    ("/app/assets/index-BvK3x9Qe.css", 24158),
    ("/app/assets/index-D4mTq7Lc.js", 221482),
    ("/app/assets/inter-latin-400-Bx5Zk2Hw.woff2", 48256),
    ("/app/assets/react-CHdo91hT.svg", 4126),
    ("/app/assets/hero-C8wPj3Ra.png", 61904),
    ("/app/assets/Settings-Dq7Yn2Ks.js", 7318),
    ("/app/vite.svg", 1497),
)
PATHS = tuple(path for path, _ in FILES)

_HTML = """<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <link rel="icon" type="image/svg+xml" href="/app/vite.svg" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <title>Vite + React</title>
    <script type="module" crossorigin src="/app/assets/index-D4mTq7Lc.js"></script>
    <link rel="stylesheet" crossorigin href="/app/assets/index-BvK3x9Qe.css">
  </head>
  <body>
    <div id="root"></div>
"""
# The text kinds: how a file begins, what fills it (minified, as a build leaves it) and how it ends.
_TEXT = {
    ".html": (_HTML, " ", "  </body>\n</html>\n"),
    ".css": ("@font-face{font-family:Inter;src:url(/app/assets/inter-latin-400-Bx5Zk2Hw.woff2)"
             " format(\"woff2\")}",
             ".card-{n}{{display:flex;padding:{n}px 1.5em;border-radius:8px;color:#213547}}", "\n"),
    ".js": ("import{r as e}from\"./index-D4mTq7Lc.js\";",
            "function a{n}(t){{return e.createElement(\"div\",{{className:\"card-{n}\"}},t*{n})}}", "\n"),
    ".svg": ("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 256 256\"><path d=\"",
             "M{n} 12c4.5 0 8 3.6 8 8s-3.5 8-8 8-8-3.6-8-8 3.5-8 8-8z",
             "\" fill=\"#00D8FF\"/></svg>\n"),
}
# The binary kinds: their signature, then bytes as hard to compress as the real ones.
_SIGNATURE = {".woff2": b"wOF2\x00\x01\x00\x00", ".png": b"\x89PNG\r\n\x1a\n"}


def _text(suffix, size):
    head, filler, tail = _TEXT[suffix]
    body, n = [], 0
    room = size - len(head) - len(tail)
    if room < 0:
        raise ValueError(f"{size} bytes is too small for a {suffix} file")
    while room > 0:
        piece = filler.format(n=n)[:room]
        body.append(piece)
        room -= len(piece)
        n += 1
    return (head + "".join(body) + tail).encode()


def file_name(path):
    """The file that answers path, relative to the folder served."""
    return path.lstrip("/") + ("index.html" if path.endswith("/") else "")


def content(path, size):
    """The bytes of a file of the page: the same on every run."""
    suffix = os.path.splitext(file_name(path))[1]
    if suffix in _SIGNATURE:
        signature = _SIGNATURE[suffix]
        return signature + random.Random(path).randbytes(size - len(signature))
    return _text(suffix, size)


def write(folder):
    """Writes the page's files under folder; prints "path file" for each, in the browser's order."""
    for path, size in FILES:
        target = os.path.join(folder, file_name(path))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as file:
            file.write(content(path, size))
        print(path, target)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: front_end.py FOLDER   writes the page's files under FOLDER and prints\n"
                 "       \"path file\" for each, in the order a browser asks for them")
    write(sys.argv[1])
