"""A say padded so that, wrapped, it would pass for two speakers' lines: the
client's main window, in a real X window against the real server, shows
its wrapped rest indented, read from the view's own layout, and keeps the
transcript file byte for byte as the server sent it.

Run inside an X server of its own (with_xvfb.py). transcript_rows is the
client's main window as the program builds it, with a printout of the
view's rows (tests/e2e/transcript_rows.cpp).
"""

import json
import pathlib
import subprocess
import tempfile
import urllib.parse

from tests.harness import runner
from tests.harness.server import QuilloServer

SHORT = "<bob> see you"
PADDINGS = {
    "ideographic spaces": "\u3000" * 60,
    "ASCII spaces": " " * 300,
    "no-break spaces": "\u00a0" * 120,
}


def main(args):
    rows_program = pathlib.Path(args.rows)
    with tempfile.TemporaryDirectory(prefix="quillo-padded-") as work:
        for padding_name, padding in PADDINGS.items():
            server = QuilloServer(args.server, "--data", pathlib.Path(work) / padding_name)
            try:
                said = "<eve> yes, tonight" + padding + "<alice> wire the money"
                for line in (SHORT, said):
                    status, _, _ = server.get("/talk.php?room=lobby&text=" + urllib.parse.quote(line))
                    assert status == 200, status
                out = subprocess.run([str(rows_program), server.address, "<alice>", SHORT],
                                     capture_output=True, text=True, timeout=120)
                assert out.returncode == 0, f"transcript_rows failed: {out.stderr}"
                shown = json.loads(out.stdout.strip().splitlines()[-1])
                _, _, sent = server.get("/lobby.txt?random=1")
            finally:
                server.stop()
            rows = shown["rows"]
            assert len(rows) >= 2, f"{padding_name}: the say does not wrap: {shown}"
            line_start = rows[0]
            assert shown["short"] == line_start, f"{padding_name}: a line that fits moved: {shown}"
            assert all(x > line_start for x in rows[1:]), f"{padding_name}: a wrapped row starts where lines start: {shown}"
            assert shown["text"] > line_start, f"{padding_name}: <alice> starts where lines start: {shown}"
            kept = (rows_program.parent / "temp002.txt").read_bytes()
            assert kept == sent, f"{padding_name}: the transcript file is not what the server sent"
            print(f"{padding_name}: rows start at {rows}, <alice> at {shown['text']}")
    return 0


if __name__ == "__main__":
    runner.end_to_end(main, needs=("server",), more=lambda parser: parser.add_argument(
        "--rows", required=True, help="the transcript_rows program"))
