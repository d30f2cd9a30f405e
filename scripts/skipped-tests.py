"""Prints why each skipped test was skipped, from a ctest JUnit report:

    skipped-tests.py REPORT.xml

ctest itself shows only "Skipped"; the reason is the line the test printed
starting with "skipped" (else its last line of output).
"""

import sys
import xml.etree.ElementTree as ElementTree


def main(report):
    try:
        cases = ElementTree.parse(report).getroot().iter("testcase")
    except (OSError, ElementTree.ParseError):
        return
    for case in cases:
        if case.find("skipped") is None:
            continue
        lines = [line.strip() for line in (case.findtext("system-out") or "").splitlines() if line.strip()]
        reason = next((line for line in lines if line.lower().startswith("skipped")),
                      lines[-1] if lines else "(no reason printed)")
        print(f"  {case.get('name')}: {reason}")


if __name__ == "__main__":
    main(sys.argv[1])
