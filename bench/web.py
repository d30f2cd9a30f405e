"""The web page, measured in headless Chromium on loopback, each figure next
to its floor from the same run:

  - the page's weight on the wire: every file of it as the browser fetched
    it (gzip, headers included), next to the same files uncompressed;
    target under 30 KB;
  - navigation to the room list shown (the browser's cache off, one warm
    browser), next to navigation to an empty page from nginx; target under
    300 ms;
  - a line said in one browser until shown in another (held requests),
    next to a plain transcript poll; target under a second;
  - an 8 MiB transcript shown (Join to laid out and painted) in the page,
    next to the page's own floor (the same fetch into a bare <pre>) and next
    to the desktop client showing the same file (bench/ui's bench_layout:
    the client, and a bare QPlainTextEdit).

Both the page and the desktop client read the 8 MiB room from one nginx in
front of quillo-server, which serves that room as a static file (no tag: the
whole file every time).

    python3 -m bench.web --server build/bin/quillo-server [--layout build/bin/bench_layout] [--trials 11]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
from tests.harness import browser, runner
from tests.harness.nginx import Nginx, nginx_program
from tests.harness.server import QuilloServer

ROOMS_SHOWN = """
new MutationObserver((_, observer) => {
  const rooms = document.getElementById('rooms');
  if (rooms && rooms.options.length > 0) {
    window.roomsShownAt = performance.now();
    observer.disconnect();
  }
}).observe(document, {subtree: true, childList: true});
"""

# Join the selected room; the time until the transcript is laid out and the
# frame after it painted.
JOIN_TIMED = """
const done = arguments[arguments.length - 1];
const list = document.getElementById('rooms');
list.selectedIndex = [...list.options].findIndex(o => o.text === arguments[0]);
const view = document.getElementById('transcript');
const start = performance.now();
new MutationObserver((_, observer) => {
  if (view.textContent === 'Loading...') return;
  observer.disconnect();
  void view.scrollHeight;
  requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
}).observe(view, {childList: true, characterData: true, subtree: true});
document.getElementById('join').click();
"""

# The floor in the same page: the same fetch, the text into a bare <pre>.
BARE_TIMED = """
const done = arguments[arguments.length - 1];
const start = performance.now();
fetch(arguments[0], {cache: 'no-store'}).then(r => r.arrayBuffer()).then(bytes => {
  const pre = document.createElement('pre');
  pre.style.cssText = 'position:fixed;inset:0;overflow:auto;white-space:pre-wrap;margin:0';
  pre.textContent = new TextDecoder().decode(bytes);
  document.body.append(pre);
  void pre.scrollHeight;
  requestAnimationFrame(() => setTimeout(() => { done(performance.now() - start); pre.remove(); }, 0));
});
"""


def median(values):
    return statistics.median(values)


def row(what, value, floor, unit, target=""):
    ratio = f"{value / floor:5.2f}x" if floor else "     "
    print(f"  {what:52} {value:9.1f} {unit:3} {floor:9.1f} {unit:3} {ratio}  {target}")


def page_weight(server):
    with browser.Browser() as tab:
        tab.driver.get(server.url + "/")
        time.sleep(1.0)
        entries = tab.driver.execute_script("""
            return performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
              .filter(e => !e.name.includes('.txt'))
              .map(e => [e.name, e.transferSize, e.decodedBodySize]);""")
    wire = sum(e[1] for e in entries)
    plain = sum(e[2] for e in entries)
    return wire, plain, entries


def navigations(url, trials, script=None):
    """Milliseconds from the start of navigating to `url` until the room list
    shows (with ROOMS_SHOWN as `script`), else until the page's load event
    ended: one browser, its cache off, from about:blank each time, after a
    warm-up navigation."""
    times = []
    with browser.Browser() as tab:
        tab.driver.execute_cdp_cmd("Network.enable", {})
        tab.driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        if script:
            tab.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": script})
        for _ in range(trials + 1):
            tab.driver.get("about:blank")
            tab.driver.get(url)
            wait_until(tab, "return window.roomsShownAt" if script else
                       "return performance.getEntriesByType('navigation')[0].loadEventEnd", interval=0.01)
            times.append(tab.driver.execute_script(
                "return window.roomsShownAt" if script else
                "return performance.getEntriesByType('navigation')[0].loadEventEnd"))
    return times[1:]


def wait_until(tab, script, *args, interval=0.02, timeout=30):
    deadline = time.monotonic() + timeout
    while not tab.driver.execute_script(script, *args):
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out: {script}")
        time.sleep(interval)


def server_poll_ms(server, rounds=21):
    """A plain transcript poll of the lobby, straight to the server, in ms."""
    times = []
    for number in range(rounds):
        started = time.perf_counter()
        server.get(f"/lobby.txt?random={number}")
        times.append((time.perf_counter() - started) * 1000)
    return median(times)


def make_big_room(folder, size=8 << 20):
    line = b"<Guest1> " + b"a chat line of an ordinary length, " * 2 + b"and some more\r\n"
    body = line * (size // len(line))
    (folder / "big.txt").write_bytes(body)
    return len(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--layout", default=str(ROOT / "build" / "bin" / "bench_layout"))
    parser.add_argument("--trials", type=int, default=11)
    args = parser.parse_args()
    if reason := browser.missing():
        raise SystemExit(reason)
    if not nginx_program():
        raise SystemExit("nginx is not installed (bash scripts/install-deps.sh bench)")
    trials = args.trials

    with tempfile.TemporaryDirectory(prefix="quillo-bench-web-") as work:
        work = pathlib.Path(work)
        os.chmod(work, 0o755)
        server = QuilloServer(args.server, "--data", work / "data", "--transcript-window", "0")
        www = work / "www"
        www.mkdir()
        front = None
        try:
            assert server.get("/newroom.php?pass=vasko&name=big")[0] == 200
            size = make_big_room(www)
            (www / "bare.html").write_text("<!doctype html><title>bare</title>")
            front = Nginx.serving(work / "nginx", www, http="    etag off;\n    if_modified_since off;\n"
                                  "    gzip on;\n    gzip_types text/plain;\n", server=f"""
        location = /big.txt {{ }}
        location = /bare.html {{ }}
        location / {{
            proxy_pass http://{server.address};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}""")
            url = f"http://127.0.0.1:{front.port}/"

            wire, plain, entries = page_weight(server)
            print(f"The web page, headless Chromium on loopback, medians of {trials} runs\n")
            print(f"  {'':52} {'page':>13} {'floor':>13} {'ratio':>6}  target")
            row("weight on the wire, all files (floor: uncompressed)", wire / 1024, plain / 1024, "KB", "< 30 KB")
            for name, transfer, decoded in entries:
                print(f"      {name.rsplit('/', 1)[1] or '/':24} {transfer:6} bytes on the wire, {decoded:6} bytes")

            shown = navigations(server.url + "/", trials, ROOMS_SHOWN)
            bare = navigations(url + "bare.html", trials)
            row("navigation to the room list shown (floor: nginx, empty page)", median(shown), median(bare), "ms",
                "< 300 ms")

            # A line said in one browser, until shown in another.
            with browser.Browser() as first, browser.Browser() as second:
                for tab in (first, second):
                    tab.driver.get(server.url + "/")
                    wait_until(tab, "return document.getElementById('rooms').options.length")
                    tab.driver.execute_script(
                        "const l = document.getElementById('rooms'); l.selectedIndex = [...l.options]"
                        ".findIndex(o => o.text === 'lobby'); document.getElementById('join').click();")
                    wait_until(tab, "return !document.getElementById('say').disabled")
                time.sleep(1.0)
                delays = []
                for trial in range(trials):
                    line = f"line {trial} from the first browser"
                    started = time.perf_counter()
                    first.driver.execute_script(
                        "const s = document.getElementById('say'); s.value = arguments[0];"
                        "s.form.requestSubmit();", line)
                    wait_until(second, "return document.getElementById('transcript').textContent.includes(arguments[0])",
                               line, interval=0.005)
                    delays.append((time.perf_counter() - started) * 1000)
                    time.sleep(0.2)
            poll_floor = server_poll_ms(server)
            row("a line said in one browser, shown in another (floor: a poll)", median(delays), poll_floor, "ms",
                "< 1000 ms")

            with browser.Browser() as tab:
                tab.driver.get(url)
                deadline = time.monotonic() + 30
                while not tab.driver.execute_script("return document.getElementById('rooms').options.length"):
                    if time.monotonic() > deadline:
                        raise SystemExit("no room list through nginx")
                    time.sleep(0.05)
                page_times, bare_times = [], []
                for trial in range(trials + 1):
                    tab.driver.get(url)
                    while not tab.driver.execute_script("return document.getElementById('rooms').options.length"):
                        time.sleep(0.02)
                    took = tab.driver.execute_async_script(JOIN_TIMED, "big")
                    shown_text = tab.driver.execute_script("return document.getElementById('transcript').textContent.length")
                    floor = tab.driver.execute_async_script(BARE_TIMED, "/big.txt")
                    if trial:
                        page_times.append(took)
                        bare_times.append(floor)
                assert shown_text > size // 2, shown_text
            row(f"{size / 1048576:.0f} MiB transcript shown (floor: fetch into <pre>)", median(page_times),
                median(bare_times), "ms")

            if os.access(args.layout, os.X_OK):
                environment = dict(os.environ, QT_QPA_PLATFORM="offscreen")
                desktop = {}
                for mode in ("client", "bare"):
                    times = []
                    for _ in range(max(3, trials // 2)):
                        out = subprocess.run([args.layout, mode, f"127.0.0.1:{front.port}", "big", "60", "3072"],
                                             capture_output=True, text=True, env=environment).stdout
                        times.append(float(out.strip().splitlines()[-1].split()[0]))
                    desktop[mode] = median(times)
                row("  the same file in the desktop client (floor: bare Qt)", desktop["client"], desktop["bare"], "ms")
                row("  the page next to the desktop client", median(page_times), desktop["client"], "ms")
            else:
                print(f"  (the desktop side needs {args.layout}: build it with the benchmarks)")
        finally:
            if front:
                front.stop()
            server.stop()
    return 0


if __name__ == "__main__":
    runner.run(main)
