#!/usr/bin/env python3
"""Parses a Prometheus text exposition with the reference parser and prints
one line per sample: NAME<TAB>group<TAB>server<TAB>VALUE (empty fields for
labels a sample does not have).  Exits 1 when the text does not parse or a
family has no HELP/TYPE."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser raises ValueError and others
        print("does not parse: %s" % error, file=sys.stderr)
        return 1
    for family in families:
        if not family.documentation or family.type == "unknown":
            print("family %s lacks HELP or TYPE" % family.name, file=sys.stderr)
            return 1
        for sample in family.samples:
            labels = sample.labels
            print("%s\t%s\t%s\t%s" % (sample.name, labels.get("group", ""), labels.get("server", ""),
                                      repr(sample.value) if sample.value != int(sample.value) else int(sample.value)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
