#!/usr/bin/env python3
"""Shows the albums a local data centre recorded in channel.jsonl as a reader would see them, and
writes an HTML preview of the last one.

usage: show-album.py CHANNEL_JSONL [HTML_OUT]
"""
import html
import json
import sys

# Entity type -> (opening mark, closing mark) for the terminal view, and the HTML tag.
MARKS = {
    "messageEntityBold": ("**", "**", "b"),
    "messageEntityItalic": ("__", "__", "i"),
    "messageEntityUnderline": ("<u>", "</u>", "u"),
    "messageEntityStrike": ("~~", "~~", "s"),
    "messageEntityCode": ("`", "`", "code"),
    "messageEntityPre": ("```", "```", "pre"),
    "messageEntitySpoiler": ("||", "||", "span"),
    "messageEntityBlockquote": ("> ", "", "blockquote"),
}


def utf16_units(text):
    """The text as a list of UTF-16 code units' worth of characters, so offsets index it."""
    units = []
    for ch in text:
        units.append(ch)
        if ord(ch) > 0xFFFF:
            units.append("")
    return units


def render(text, entities, for_html):
    units = utf16_units(text)
    opens = {}
    closes = {}
    for e in entities:
        start, end = e["offset"], e["offset"] + e["length"]
        kind = e["type"]
        if kind == "messageEntityTextUrl":
            if for_html:
                mark = ('<a href="%s">' % html.escape(e.get("url", ""), quote=True), "</a>")
            else:
                mark = ("[", "](%s)" % e.get("url", ""))
        elif kind in MARKS:
            o, c, tag = MARKS[kind]
            mark = ("<%s>" % tag, "</%s>" % tag) if for_html else (o, c)
        else:
            mark = ("<span data-entity=\"%s\">" % kind, "</span>") if for_html else ("{%s:" % kind, "}")
        opens.setdefault(start, []).append(mark[0])
        closes.setdefault(end, []).insert(0, mark[1])
    out = []
    for i in range(len(units) + 1):
        out.extend(closes.get(i, []))
        out.extend(opens.get(i, []))
        if i < len(units):
            out.append(html.escape(units[i]) if for_html else units[i])
    result = "".join(out)
    return result.replace("\n", "<br>\n") if for_html else result


def human_size(size):
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return ("%d %s" % (size, unit)) if unit == "bytes" else ("%.1f %s" % (size, unit))
        size /= 1024.0


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        albums = [json.loads(line) for line in f if line.strip()]
    if not albums:
        print("The channel holds no album.")
        return 1
    for number, album in enumerate(albums, 1):
        print("=== Album %d in channel %s (%d items)" % (number, album["channel_id"], len(album["items"])))
        for item in album["items"]:
            print("--- %s  (%s, %s, thumbnail sha256 %s...)" % (
                item["file_name"], human_size(item["size"]), item["mime_type"], item["thumb_sha256"][:12]))
            print(render(item["message"], item["entities"], False))
        print()
    if len(sys.argv) > 2:
        album = albums[-1]
        parts = []
        for item in album["items"]:
            parts.append(
                '<div class="doc"><div class="file"><span class="icon">&#128196;</span> <b>%s</b> '
                '<span class="size">%s</span></div><div class="caption">%s</div></div>' % (
                    html.escape(item["file_name"]), human_size(item["size"]),
                    render(item["message"], item["entities"], True)))
        page = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Channel post preview</title>"
                "<style>body{font-family:sans-serif;background:#e7ebf0;margin:2em}"
                ".post{max-width:34em;background:#fff;border-radius:12px;padding:1em;margin:auto}"
                ".doc{border-bottom:1px solid #eee;padding:.6em 0}.size{color:#888}"
                ".caption{margin-top:.4em;line-height:1.4}a{color:#168acd}</style></head>"
                "<body><div class=\"post\">%s</div></body></html>\n") % "".join(parts)
        with open(sys.argv[2], "w", encoding="utf-8") as f:
            f.write(page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
