#!/usr/bin/env python3
"""Writes tests/fixtures/tokenizers/corpus.json: the varied texts that the byte-level BPE and
sentence-piece tokenizers are compared on against their peers (gen_bpe_fixtures.js,
gen_spm_fixtures.py). Run from the repository root."""
import json
import os
import unicodedata

PROSE = (
    "It was the best of times, it was the worst of times, it was the age of wisdom, it was the "
    "age of foolishness; it was the epoch of belief, it was the epoch of incredulity."
)

CORPUS = [
    "Hello world",
    PROSE,
    "The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs!",
    "I don't think it's what we'd've wanted; they'll see, you're right, I'm sure, we've won.",
    "DON'T SHOUT, IT'S LOUD. THEY'LL KNOW WE'RE HERE AND I'M SCARED, YOU'VE SEEN IT, HE'D GO.",
    "She'S mixed: We'Ll see, i'M fine, they'Re 'T 's 'Ve",
    "rock'n'roll 'tis '' ' 'quoted' words'",
    "In 2023, 3.14159 and 1,000,000 people paid $42.50 (or €39,99) at 09:45 on 2023-12-31.",
    "Numbers in other scripts: ½ ² Ⅻ ٣٤٥ १२३ 四五六 ①②",
    "https://example.com/path/to/page?q=a+b&x=1#frag and http://www.test.org/~user/index.html",
    "mail me at first.last+tag@example.co.uk or @handle #hashtag",
    "Café naïve résumé São Paulo Zürich Ångström façade",
    unicodedata.normalize("NFD", "Café naïve résumé São Paulo Zürich Ångström façade"),
    "日本語のテキストです。東京は大きな都市です。",
    "中文文本，包括标点符号。我们今天去公园。",
    "한국어 텍스트 처리 테스트입니다.",
    "مرحبا بالعالم، هذا نص عربي للاختبار.",
    "नमस्ते दुनिया, यह हिंदी पाठ है।",
    "Ελληνικά κείμενα και Русский текст, ภาษาไทย, Tiếng Việt có dấu.",
    "Family: 👨\u200d👩\u200d👧\u200d👦 flags: 🇫🇷🇯🇵🇺🇸 thumbs 👍🏽 heart ❤️ rainbow 🏳️\u200d🌈",
    "tabs\tbetween\t\twords\t",
    "line one\r\nline two\r\n\r\nline four",
    "new\nlines\n\n\nhere\n",
    "zero\u200bwidth\u200cnon\u200djoiner\ufeffbom\u2060wj",
    "a" * 300,
    "Pneumonoultramicroscopicsilicovolcanoconiosis" * 8,
    "",
    " ",
    "   ",
    "\t\n \r\n",
    "  leading and trailing blanks  ",
    "many    blanks   between  words",
    "no\u00a0break\u3000ideographic\u2028separator\u2003em",
    "controls a\u0001b\u007fc\u0085d\u000be\u000cf",
    "ＡＢＣ　full-width １２３ and ﬁne ﬂow ligatures ㍻ ™",
    "Well... (really?) [yes] {no} — “quotes” ‘single’ «guillemets» – dash",
    "def f(x): return x**2 + 1  # comment\n\tprint(f(3))",
    "<html><body class=\"main\">&amp; text</body></html>",
    "UPPER lower MiXeD cAsE Words",
    "Hyphen-ated well-known state-of-the-art e-mail",
    "price: 5%, ratio 3:2, 10x faster, 2nd 3rd 4th",
    "İstanbul ıi ß ẞ ǅ ﬀ",
    "Section (iii) of IEEE 1003.1, the `%%%c` form and [___] blanks",
    # Shadda (U+0651) before kasra or fatha: not in canonical order.
    "\u0634\u063a\u0651\u0650\u0644 \u0627\u0644\u0645\u0644\u0641\u060c "
    "\u0627\u0644\u0645\u0648\u0641\u0651\u064e\u0631\u0629 \u062d\u0645\u0651\u0650\u0644",
]


def main():
    out = os.path.join("tests", "fixtures", "tokenizers", "corpus.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(CORPUS, f, ensure_ascii=False, indent=0)
        f.write("\n")
    print("wrote", out, len(CORPUS), "texts")


if __name__ == "__main__":
    main()
