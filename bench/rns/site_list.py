"""A site list (the JSON that GET /api/sites answers) of about a given size, always the same for
the same size: pages of a few documentation sites with word titles, some notes and tags, newest
first, then every address in all_urls. Written as the server writes it (two-space indentation,
ASCII with \\u escapes)."""
import json
import random

_SYLLABLES = ["ar", "be", "co", "da", "el", "fi", "go", "ha", "in", "jo", "ka", "lu", "me", "no", "or",
              "pa", "qui", "ro", "si", "tu", "ul", "ve", "wa", "xe", "yo", "za", "str", "ing", "tion", "ex"]
_HOSTS = ["https://docs.python.org/3/library", "https://en.wikipedia.org/wiki", "https://developer.mozilla.org/en-US/docs/Web",
          "https://www.sqlite.org", "https://blog.example.net/posts", "https://news.ycombinator.com/item",
          "https://github.com/reticulum/notes", "https://lwn.net/Articles"]
_TAGS = ["python", "reference", "web", "database", "reading", "mesh", "crypto", "later", "tools", "caf\u00e9"]


def _vocabulary(rng, n=1500):
    words = set()
    while len(words) < n:
        words.add("".join(rng.choice(_SYLLABLES) for _ in range(rng.randint(1, 4))))
    return sorted(words)


def _sites(count, seed=11):
    rng = random.Random(seed)
    vocab = _vocabulary(rng)
    sites = []
    for i in range(count):
        host = rng.choice(_HOSTS)
        slug = "-".join(rng.choice(vocab) for _ in range(rng.randint(1, 4)))
        title = " ".join(rng.choice(vocab) for _ in range(rng.randint(2, 9))).capitalize()
        note = " ".join(rng.choice(vocab) for _ in range(rng.randint(3, 20))) if rng.random() < 0.3 else ""
        tags = sorted(rng.sample(_TAGS, rng.randint(0, 3)))
        stamp = "2026-%02d-%02dT%02d:%02d:%02d" % (rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                                                  rng.randint(0, 59), rng.randint(0, 59))
        sites.append({"url": "%s/%s-%d.html" % (host, slug, i), "title": title, "note": note, "tags": tags,
                      "last_modified": stamp})
    return sites


def _text(sites):
    urls = [s["url"] for s in sites]
    return json.dumps({"name": "wrenlet", "sites": sites[::-1], "all_urls": urls}, indent=2, ensure_ascii=True)


def site_list(size):
    """The longest list of this shape whose text is at most size bytes."""
    lo, hi = 0, max(1, size // 100)
    while len(_text(_sites(hi))) <= size:
        lo, hi = hi, hi * 2
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if len(_text(_sites(mid))) <= size:
            lo = mid
        else:
            hi = mid
    return _text(_sites(lo))


if __name__ == "__main__":
    import bz2
    import sys
    import time
    for n in (int(a) for a in sys.argv[1:]):
        t = site_list(n).encode()
        for level in (1, 9):
            t0 = time.time()
            c = bz2.compress(t, level)
            print(n, len(t), "level", level, len(c), "%.2f" % (len(t) / len(c)), "%.1f ms" % ((time.time() - t0) * 1000))
