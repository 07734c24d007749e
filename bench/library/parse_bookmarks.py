"""Python's html.parser on a bookmark file, doing the least a bookmark reader must: collect each
A's attributes and text and the DD text after it. The figure beside bench_bookmark_file's.

Usage: parse_bookmarks.py FILE [REPS]
"""
import html.parser
import statistics
import sys
import time


class Reader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.marks = []
        self.sink = None

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.marks.append([dict(attrs), "", ""])
            self.sink = 1
        elif tag == "dd" and self.marks:
            self.sink = 2
        else:
            self.sink = None

    def handle_endtag(self, tag):
        if tag == "a":
            self.sink = None

    def handle_data(self, data):
        if self.sink:
            self.marks[-1][self.sink] += data


def main():
    path = sys.argv[1]
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    with open(path, encoding="utf-8") as f:
        text = f.read()
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        r = Reader()
        r.feed(text)
        r.close()
        times.append((time.perf_counter() - start) * 1000)
    print("html.parser: %d bookmarks, median %.2f ms (%d runs)" % (len(r.marks), statistics.median(times), reps))


if __name__ == "__main__":
    main()
