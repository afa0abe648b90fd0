#!/usr/bin/python3
"""A search result page whose links sit below a deep nest of elements with many attributes
(issue 30, 3).

    tools/hostile/result_page.py OUT [--depth D] [--attributes A] [--links L]
                                     [--size BYTES | --pad BYTES]

One result ("#links.results .result") holds D nested <div> elements, each with the A attributes
a0 ... a<A-1> (no values, no class), and inside the innermost one L empty links <a></a>. A
selector matcher that climbs every ancestor of every link (".result__title a") and looks up each
ancestor's class by scanning its attributes does L x D x A steps. Defaults: D = 990, A = 100,
L = 50,000: 741,191 bytes (2.7 KB gzipped).

--size grows the same shape to BYTES with D kept (the HTML reader refuses nesting deeper than
1,000): A grows with the size and the links take what is left. --size 8388608 (8 MiB, the most
a search takes per page) gives A = 1,132 and 394,048 links, 89 times the steps; but that page
needs more memory than the HTML reader of ffea873 gives a parse (16 MiB and 32 bytes per byte of
the page), so it is refused before any selector runs. --pad fills the page up to BYTES with blanks
after the links: "--attributes 600 --links 450000 --pad 8388608" is an 8 MiB page that the reader
of ffea873 parses (with room: 700 attributes and 500,000 links still parse there, 750 and 500,000
no longer) and that takes 54 times the steps of the default page.
"""
import argparse


def page(depth, attributes, links, pad=0):
    attrs = "".join(f" a{i}" for i in range(attributes))
    head = ('<!DOCTYPE html><html><head><title>results</title></head><body>'
            '<div id="links" class="results"><div class="result">')
    tail = "</div></div></body></html>\n"
    # The nested elements are left open: the page's end closes them.
    return head + f"<div{attrs}>" * depth + "<a></a>" * links + " " * pad + tail


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--depth", type=int, default=990)
    ap.add_argument("--attributes", type=int, default=100)
    ap.add_argument("--links", type=int, default=50000)
    size = ap.add_mutually_exclusive_group()
    size.add_argument("--size", type=int)
    size.add_argument("--pad", type=int)
    a = ap.parse_args()
    depth, attributes, links, pad = a.depth, a.attributes, a.links, 0
    if a.size:
        base = len(page(depth, attributes, links))
        attributes = round(attributes * a.size / base)
        rest = a.size - len(page(depth, attributes, 0))
        links, pad = divmod(rest, len("<a></a>"))
    elif a.pad:
        pad = a.pad - len(page(depth, attributes, links))
        if pad < 0:
            ap.error(f"the page is already longer than {a.pad} bytes")
    text = page(depth, attributes, links, pad)
    with open(a.out, "w") as f:
        f.write(text)
    print(f"{a.out}: {len(text)} bytes, depth {depth}, {attributes} attributes, {links} links")


if __name__ == "__main__":
    main()
