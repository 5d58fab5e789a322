#!/usr/bin/env python3
"""What went wrong in the failed tests of CTest JUnit files, in short.

    failures.py build-asan/ctest-results.xml build-plain/ctest-results.xml

For each failed test: its name and time, then from its output each GoogleTest failure
(with its trace), the failed test cases, and the first lines of a sanitizer's report.
The full output stays in the run's log; this is printed last so that the end of a long
log says why the run failed.
"""
import re
import sys
import xml.etree.ElementTree as ET

MAX_LINES = 60  # per test
FAILURE = re.compile(r":\d+: Failure$|^\[  FAILED  \]|ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:")


def summary(text):
    lines = text.splitlines()
    out = []
    i = 0
    while i < len(lines) and len(out) < MAX_LINES:
        line = lines[i]
        if FAILURE.search(line):
            # The failure and what explains it: the lines up to the next blank one, or the
            # next test's start, at most a dozen.
            out.append(line)
            j = i + 1
            while j < len(lines) and j <= i + 12 and lines[j].strip() and not lines[j].startswith("[ RUN"):
                if FAILURE.search(lines[j]):
                    break
                out.append(lines[j])
                j += 1
            i = j
        else:
            i += 1
    if len(out) >= MAX_LINES:
        out = out[:MAX_LINES] + ["  (more in the log above)"]
    return out


def main(paths):
    for path in paths:
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError):
            continue
        for case in root.iter("testcase"):
            if case.get("status") in ("run", "notrun", "disabled"):
                continue
            failure = case.find("failure")
            out = case.find("system-out")
            print(f"== {case.get('name')} ({path}): {case.get('status')} after {float(case.get('time', 0)):.0f} s"
                  + (f", {failure.get('message')}" if failure is not None and failure.get("message") else ""))
            for line in summary((out.text or "") if out is not None else ""):
                print("  " + line)


if __name__ == "__main__":
    main(sys.argv[1:])
