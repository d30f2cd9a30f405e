"""The server's manual page lists every option and every exit status that
`quillo-server --help` lists, and no other: a new option or status fails here
until the page describes it.
"""

import argparse
import pathlib
import re
import subprocess

from tests.harness import runner


def help_entries(program):
    text = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
    options = set(re.findall(r"^ {2}(?:-\w, )?(--[a-z][a-z-]*)", text, re.M))
    status_text = text[text.index("Exit status:"):]
    statuses = set(re.findall(r"\b(\d+) (?:after|for|when)\b", status_text))
    return options, statuses


def sections(page):
    """{section name: its lines} of a man page."""
    found, name = {}, None
    for line in page.splitlines():
        if line.startswith(".SH "):
            name = line[4:].strip().strip('"')
            found[name] = []
        elif name:
            found[name].append(line)
    return found


def tagged(lines):
    """The tag lines of the .TP entries in a section."""
    return [lines[i + 1] for i, line in enumerate(lines[:-1]) if line.startswith(".TP")]


def page_entries(path):
    page = sections(pathlib.Path(path).read_text())
    options = set()
    for tag in tagged(page["OPTIONS"]):
        options.update(re.findall(r"(--[a-z][a-z-]*)", tag.replace("\\-", "-")))
    statuses = {re.fullmatch(r"\.B (\d+)", tag).group(1) for tag in tagged(page["EXIT STATUS"])}
    return options, statuses


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--page", required=True)
    args = parser.parse_args()
    help_options, help_statuses = help_entries(args.server)
    page_options, page_statuses = page_entries(args.page)
    assert help_options and help_statuses, "read nothing from --help"
    problems = []
    for kind, in_help, in_page in (("options", help_options, page_options),
                                   ("exit statuses", help_statuses, page_statuses)):
        if in_help - in_page:
            problems.append(f"{kind} in --help but not in the page: {sorted(in_help - in_page)}")
        if in_page - in_help:
            problems.append(f"{kind} in the page but not in --help: {sorted(in_page - in_help)}")
    assert not problems, "\n".join(problems)
    print(f"the page and --help agree: {len(help_options)} options, exit statuses "
          f"{', '.join(sorted(help_statuses, key=int))}")
    return 0


if __name__ == "__main__":
    runner.run(main)
