#!/usr/bin/env python3
"""Check that catalogs/<code>.json has exactly the keys of en.json, in the same order, and the same placeholders."""
import json, re, sys, collections
root = sys.argv[1]
codes = sys.argv[2:]
en = json.load(open(f"{root}/catalogs/en.json", encoding="utf-8"), object_pairs_hook=collections.OrderedDict)
ph = lambda s: sorted(re.findall(r"\{\d+\}", s))
bad = 0
for c in codes:
    d = json.load(open(f"{root}/catalogs/{c}.json", encoding="utf-8"), object_pairs_hook=collections.OrderedDict)
    if list(d) != list(en):
        print(c, "key set/order differs:", set(en) ^ set(d)); bad += 1
    for k, v in en.items():
        if k in d:
            if not isinstance(d[k], str) or not d[k].strip(): print(c, k, "empty"); bad += 1
            elif ph(d[k]) != ph(v): print(c, k, "placeholders", ph(v), ph(d[k])); bad += 1
            elif "Quillmere" in v and "Quillmere" not in d[k] and not (c == "zh-Hans" and "青岚速写" in d[k]): print(c, k, "lost the product name"); bad += 1
    print(c, "ok" if not bad else "PROBLEMS")
sys.exit(1 if bad else 0)
