"""Prints what the tests skipped and why, from a ctest JUnit report:

    skipped-tests.py REPORT.xml

Two kinds: whole tests that ctest reports skipped (the reason is the line the
test printed starting with "skipped", else its last line of output), and the
parts that a passing test skipped, which ctest shows only as passed: QtTest's
SKIP lines, GoogleTest's skipped cases and the "PART: skipped, REASON" lines of
the Python tests. Prints nothing when nothing was skipped. The report holds a
passing test's whole output only when ctest ran with a large enough
--test-output-size-passed, as scripts/test.sh runs it.
"""

import re
import sys
import xml.etree.ElementTree as ElementTree

QTEST_SKIP = re.compile(r"^SKIP\s*:\s*(?P<function>\S+\(.*?\))\s*(?P<reason>.*)$")
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (?P<case>\S+) \(\d+ ms\)$")
GTEST_REASON = re.compile(r"^.*:\d+: Skipped$")
PYTHON_PART = re.compile(r"^(?P<part>[^:]+): skipped\b[,:]?\s*(?P<reason>.*)$", re.IGNORECASE)


def whole_test_reason(lines):
    return next((line for line in lines if line.lower().startswith("skipped")),
                lines[-1] if lines else "(no reason printed)")


def skipped_parts(lines):
    """(part, reason) for each part of a test's output that says it was skipped."""
    parts = []
    gtest_reason = ""
    for index, line in enumerate(lines):
        if GTEST_REASON.match(line):
            # GoogleTest prints the reason on the lines after "file:line: Skipped".
            gtest_reason = lines[index + 1] if index + 1 < len(lines) else ""
        elif match := GTEST_SKIPPED.match(line):
            parts.append((match["case"], gtest_reason or "(no reason printed)"))
            gtest_reason = ""
        elif match := QTEST_SKIP.match(line):
            parts.append((match["function"], match["reason"] or "(no reason printed)"))
        elif match := PYTHON_PART.match(line):
            parts.append((match["part"], match["reason"] or "(no reason printed)"))
    return parts


def main(report):
    try:
        cases = list(ElementTree.parse(report).getroot().iter("testcase"))
    except (OSError, ElementTree.ParseError):
        return
    found = []
    for case in cases:
        lines = [line.strip() for line in (case.findtext("system-out") or "").splitlines() if line.strip()]
        if case.find("skipped") is not None:
            found.append(f"  {case.get('name')}: {whole_test_reason(lines)}")
        elif case.find("failure") is None and case.find("error") is None:
            for part, reason in skipped_parts(lines):
                found.append(f"  {case.get('name')}, {part}: {reason}")
    if found:
        print("Skipped tests and parts of tests, and why:")
        print("\n".join(found))


if __name__ == "__main__":
    main(sys.argv[1])
