"""The chat page in a real browser (headless Chromium) against the real
server on loopback, one case per run:

    chat           two browser windows and a desktop client (under an X
                   server: run in with_xvfb.py) in one room see each other's
                   lines; a room created from the page shows in the desktop
                   client's list; lines of markup are shown as text and run
                   nothing; a say from another site's page is refused
    front          nginx in front: a 502 is told and the page keeps what it showed
    transcript     the page's bounds and transforms, and following new lines
                   only while the view is at its end
    accessibility  the page's accessibility tree and axe-core's A and AA
                   rules, keyboard-only use, screenshots at 360 and 1280 px
    login          (a server that wants logins) the page's login form:
                   refused with a wrong password, then accepted
    proxy_cut      nginx in front cuts every held request (504 at 5 s, then
                   at 1 s): the page asks for shorter holds, then polls, shows
                   no alert, and a line said meanwhile shows by the next poll

Exits with 77 (skipped) where no browser is installed.
"""

import argparse
import functools
import http.server
import json
import os
import pathlib
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request

from tests.harness import browser, runner
from tests.harness.nginx import Nginx, nginx_program
from tests.harness.server import QuilloServer
from tests.web.page import Page, wait_for

AXE_VERSION = "4.10.2"
MARKUP_LINES = ["<script>window.pwned = 'script'</script>",
                "<img src=x onerror=\"window.pwned = 'img'\">",
                "javascript:window.pwned='link'"]


def transcript(server, room):
    with urllib.request.urlopen(f"{server.url}/{room}.txt?random=1", timeout=30) as reply:
        return reply.read().decode()


def holds(server):
    """Whether the server holds a transcript request until the room changes."""
    _, headers, _ = server.get("/lobby.txt?random=1")
    tag = headers.get("ETag")
    _, held, _ = server.get("/lobby.txt?random=2", {"If-None-Match": tag, "Prefer": "wait=1"})
    return "Quillo-Hold" in held


def no_markup_ran(page):
    ran = page.js("return window.pwned === undefined ? null : String(window.pwned)")
    assert ran is None, f"a said line ran as markup: {ran}"
    elements = page.js("""const view = document.getElementById('transcript');
        const block = (e) => e.parentNode === view && e.tagName === 'DIV' && e.attributes.length <= 1;
        const line = (e) => block(e.parentNode) && e.tagName === 'DIV' && e.attributes.length === 0;
        return [...view.querySelectorAll('*')].filter(e => !block(e) && !line(e)).length""")
    assert elements == 0, f"the transcript holds {elements} elements made from said lines"
    log = [entry for entry in page.driver.get_log("browser") if entry["level"] == "SEVERE"]
    assert not log, f"the browser logged errors: {log}"


class OtherSite:
    """A page of another site (http://localhost:PORT, while the chat is on
    127.0.0.1) that tries to say a line and create a room through the
    visitor's browser."""

    def __init__(self, folder, chat_url):
        folder = pathlib.Path(folder)
        folder.mkdir()
        (folder / "index.html").write_text(f"""<!doctype html><title>elsewhere</title>
<img src="{chat_url}/talk.php?room=lobby&amp;text=forged+by+an+image">
<img src="{chat_url}/newroom.php?pass=vasko&amp;name=forged">
<script>fetch("{chat_url}/talk.php?room=lobby&text=forged+by+a+script", {{mode: "no-cors"}})
  .finally(() => document.title = "done");</script>""")
        handler = functools.partial(QuietHandler, directory=str(folder))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://localhost:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def chat_case(args, work, out):
    from tests.harness.desktop import CONNECT, Client, join_lobby, say as desktop_say

    server = QuilloServer(args.server, "--data", work / "data", log=work / "server.log")
    browsers, desktop, other = [], None, None
    try:
        held = holds(server)
        # Held requests bring a line at once; polls, within their period.
        quick = 5.0 if held else 15.0
        browsers = [browser.Browser(), browser.Browser()]
        ann, ben = (Page(b, server.url + "/") for b in browsers)
        assert ann.rooms() == ["lobby"], ann.rooms()
        assert ann.js("return document.getElementById('nickname').value").startswith("Guest")
        ann.set_nickname("ann")
        ben.set_nickname("ben")
        ann.join("lobby")
        ben.join("lobby")
        desktop = Client(args.client, work / "desktop")
        join_lobby(desktop, server.address)

        ann.say("hello from ann's browser")
        started = time.monotonic()
        wait_for("ann's line in ben's browser", lambda: ben.sees("<ann> hello from ann's browser"), quick)
        print(f"a line said in one browser showed in the other after {time.monotonic() - started:.2f} s"
              f" ({'held requests' if held else 'polls'})")
        desktop_say(desktop, "hello from the desktop")
        for page in (ann, ben):
            wait_for("the desktop's line in a browser", lambda: page.sees("hello from the desktop"), quick)
        wait_for("ann's line in the desktop client",
                 lambda: b"<ann> hello from ann's browser" in desktop.result("temp002.txt"), 30)

        # Markup in lines and in a room name stays text.
        for line in MARKUP_LINES:
            ben.say(line)
        for page in (ann, ben):
            wait_for("the lines of markup", lambda: all(line in page.transcript() for line in MARKUP_LINES), quick)
            no_markup_ran(page)
        room = "<img src=x onerror=window.pwned='room'>"
        ann.create_room(room, "vasko")
        wait_for("the server's answer to the new room", lambda: "created" in ann.status())
        assert room in ann.rooms(), ann.rooms()
        no_markup_ran(ann)
        desktop.click(CONNECT)
        wait_for("the new room in the desktop client's list", lambda: room.encode() in desktop.result("temp007.txt"))
        ann.create_room("second", "not the pass")
        wait_for("the refusal of a wrong pass", lambda: "Wrong pass" in ann.status())

        # A say from another site's page is refused; the page's own went through above.
        other = OtherSite(work / "elsewhere", server.url)
        visitor = browsers[0].driver
        visitor.get(other.url)
        wait_for("the other site's requests", lambda: visitor.title == "done")
        time.sleep(0.5)
        said = transcript(server, "lobby")
        assert "forged" not in said, said
        assert "forged" not in server.get("/rooms.txt")[2].decode()
        refused = [line for line in server.log_text().splitlines() if " 403 " in line]
        assert len(refused) >= 3, "the other site's requests were not refused:\n" + server.log_text()
        ann.driver.save_screenshot(str(out / "web_chat.png"))
    finally:
        if other:
            other.stop()
        for b in browsers:
            b.close()
        if desktop:
            desktop.close()
        status = server.stop()
    assert status == 0, f"the server exited with status {status}"
    print("two browsers and a desktop client chatted; screenshot in", out / "web_chat.png")


def front_case(args, work, out):
    if not nginx_program():
        runner.skip("nginx is not installed (scripts/install-deps.sh test installs it)")
    server = QuilloServer(args.server, "--data", work / "data")
    front = tab = None
    try:
        os.makedirs(work / "www")
        front = Nginx.serving(work / "nginx", work / "www", server=f"""
        location / {{
            proxy_pass http://{server.address};
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }}""")
        tab = browser.Browser()
        page = Page(tab, f"http://127.0.0.1:{front.port}/")
        page.join("lobby")
        page.say("said before the outage")
        wait_for("the line before the outage", lambda: page.sees("said before the outage"))
        server.stop()
        page.element("connect").click()
        wait_for("the 502 told", lambda: "502 Bad Gateway" in page.report())
        report = page.report()
        assert report.startswith("Cannot connect to the server!"), report
        assert page.sees("said before the outage"), page.transcript()
        assert page.rooms() == ["lobby"], page.rooms()
        page.say("said during the outage")
        wait_for("the failed say told", lambda: "502" in page.report() or "502" in page.status())
        assert page.sees("said before the outage"), page.transcript()
        tab.driver.save_screenshot(str(out / "web_front_502.png"))
    finally:
        if tab:
            tab.close()
        if front:
            front.stop()
        server.stop()
    print("a 502 from nginx in front was told and the page kept its transcript")


def axe_script(folder):
    """axe-core's script, installed from npm at the pinned version into
    `folder`; None when npm is missing or cannot fetch it."""
    script = folder / "node_modules" / "axe-core" / "axe.min.js"
    if not script.exists():
        try:
            subprocess.run(["npm", "install", "--prefix", str(folder), "--no-audit", "--no-fund",
                            "--no-save", f"axe-core@{AXE_VERSION}"],
                           check=True, capture_output=True, timeout=120)
        except (OSError, subprocess.SubprocessError) as error:
            print(f"axe-core could not be installed from npm ({error}); the accessibility tree is checked alone")
            return None
    return script.read_text()


def accessible_names(driver):
    """{(role, name)} of the page's accessibility tree, as Chromium builds it."""
    tree = driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
    found = set()
    for node in tree:
        if node.get("ignored"):
            continue
        role = node.get("role", {}).get("value")
        name = node.get("name", {}).get("value", "")
        found.add((role, name))
    return found


def accessibility_case(args, work, out):
    from selenium.webdriver.common.keys import Keys

    server = QuilloServer(args.server, "--data", work / "data")
    tab = None
    try:
        for name in ("garden", "kitchen"):
            assert server.get(f"/newroom.php?pass=vasko&name={name}")[0] == 200
        server.get("/talk.php?room=lobby&text=" + "a+fairly+long+line+of+chat+" * 8)
        tab = browser.Browser()
        page = Page(tab, server.url + "/")

        # The keyboard alone: Tab through the controls to the list, Enter
        # joins; the say box takes a line with Enter.
        body = page.driver.find_element("tag name", "body")
        body.click()
        order = []
        for _ in range(7):
            page.driver.switch_to.active_element.send_keys(Keys.TAB)
            order.append(page.js("return document.activeElement.id"))
        order = [control for control in order if control]
        assert order[:5] == ["nickname", "connect", "rooms", "join", "create-new"], order
        page.element("rooms").send_keys(Keys.DOWN)
        page.element("rooms").send_keys(Keys.ENTER)
        wait_for("the room joined from the keyboard", lambda: page.element("say").is_enabled())
        joined = page.js("return document.getElementById('room-name').textContent")
        assert joined == "Room Name: [kitchen]", joined  # the second of the sorted list
        page.element("say").send_keys("typed without a mouse", Keys.ENTER)
        wait_for("the keyboard's line", lambda: page.sees("typed without a mouse"))
        page.element("create-new").send_keys(Keys.ENTER)
        wait_for("the dialog opened from the keyboard", lambda: page.element("new-room").is_displayed())
        assert page.js("return document.activeElement.id") == "new-room-name"
        page.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        wait_for("the dialog closed by Escape", lambda: not page.element("new-room").is_displayed())

        names = accessible_names(page.driver)
        wanted = {("textbox", "Nickname:"), ("listbox", "Rooms"), ("button", "Join"), ("button", "Create New"),
                  ("log", "Transcript"), ("textbox", "Say:"), ("option", "garden"), ("option", "lobby")}
        assert wanted <= names, f"missing from the accessibility tree: {wanted - names}"

        script = axe_script(pathlib.Path(args.out) / "axe")
        for width, height in ((1280, 900), (360, 740)):
            tab.resize(width, height)
            time.sleep(0.3)
            overflow = page.js("return document.documentElement.scrollWidth - window.innerWidth")
            assert overflow <= 0, f"at {width} px the page is {overflow} px wider than the window"
            tab.driver.save_screenshot(str(out / f"web_{width}px.png"))
            if script:
                page.js(script)
                result = page.driver.execute_async_script("""
                    const done = arguments[arguments.length - 1];
                    axe.run(document, {runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']}})
                       .then(r => done(JSON.stringify(r.violations.map(v => [v.id, v.impact, v.nodes.length,
                             v.nodes.map(n => n.target.join(' '))]))));""")
                violations = json.loads(result)
                assert not violations, f"axe-core {AXE_VERSION} at {width} px: {violations}"
                print(f"axe-core {AXE_VERSION}: no level A or AA violations at {width} px")
    finally:
        if tab:
            tab.close()
        server.stop()
    print("screenshots in", out / "web_360px.png", "and", out / "web_1280px.png")


def login_case(args, work, out):
    server = None
    help_text = subprocess.run([args.server, "--help"], capture_output=True, text=True).stdout
    if "--require-login" not in help_text:
        runner.skip("this server has no logins (--require-login)")
    subprocess.run([args.server, "--data", work / "data", "--add-account", "ann"], input="right horse\n",
                   text=True, check=True, capture_output=True)
    server = QuilloServer(args.server, "--data", work / "data", "--require-login")
    tab = None
    try:
        tab = browser.Browser()
        tab.driver.get(server.url + "/")
        page = Page.__new__(Page)
        page.browser, page.driver = tab, tab.driver
        wait_for("the login form", lambda: page.element("login").is_displayed())
        page.element("login-name").send_keys("ann")
        page.element("login-password").send_keys("wrong horse")
        page.element("login-submit").click()
        wait_for("the refusal", lambda: "Wrong" in page.js(
            "return document.getElementById('login-problem').textContent"))
        assert page.element("login").is_displayed()
        page.element("login-password").send_keys("right horse")
        page.element("login-submit").click()
        page.wait_for_rooms()
        assert not page.element("login").is_displayed()
        page.join("lobby")
        page.say("said after logging in")
        wait_for("the line of a logged-in user", lambda: page.sees("said after logging in"))
        stored = page.js("return JSON.stringify([localStorage.length, sessionStorage.length, document.cookie])")
        assert stored == '[0,0,""]', f"the page stored something: {stored}"
    finally:
        if tab:
            tab.close()
        server.stop()
    print("the login form refused a wrong password, then let the right one in")


# Cases of the page's own transforms (transcript.js, chat.js), run in the page:
# [function, arguments, expected]. Bytes are given as strings of Latin-1
# code points.
TRANSFORM_CASES = r"""
const m = await import('/web/transcript.js');
const bytes = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const names = (body) => m.roomNames(bytes(body)).map((b) => m.decode(b));
const check = [];
const same = (what, got, wanted) => check.push([what, JSON.stringify(got), JSON.stringify(wanted)]);
same('room list lines at CR LF, CR and LF', names('a\r\nb\rc\nd'), ['a', 'b', 'c', 'd']);
same('an empty line is a room, a final break adds none', names('\nx\n'), ['', 'x']);
same('a byte 0 ends the list', names('a\nb\x00c\nd'), ['a', 'b']);
same('sorted ignoring case', m.sortRooms(['beta', 'Alpha', 'gamma'].map((t) => m.utf8(t))).map((r) => r.text),
     ['Alpha', 'beta', 'gamma']);
same('line breaks shown as LF', m.shownText(bytes('a\r\nb\rc\n'), 16), 'a\nb\nc\n');
same('a line up to the bound is whole', m.shownText(bytes('x'.repeat(16) + '\r\ny\r\n'), 16), 'x'.repeat(16) + '\ny\n');
same('a longer line is cut and marked', m.shownText(bytes('x'.repeat(20) + '\r\nshort\r\n'), 16),
     'x'.repeat(16) + ' [\u2026 4 bytes not shown]\nshort\n');
same('a cut never splits a character', m.shownText(m.utf8('x'.repeat(15) + '\u00e7\u00e7\n'), 16),
     'x'.repeat(15) + ' [\u2026 4 bytes not shown]\n');
same('the real bound is 16 KiB', m.LONGEST_LINE, 16384);
same('a transcript within the bound is shown whole', m.shownFrom(bytes('ab\ncd\n'), 6), 0);
same('over the bound, from the first whole line', m.shownFrom(bytes('ab\ncd\nef\n'), 5), 6);
same('one line longer than the bound alone', m.shownFrom(bytes('ab\n' + 'c'.repeat(20) + '\n'), 7), 3);
same('the real bound is 8 MiB', m.MOST_SHOWN, 8 * 1024 * 1024);
same('bytes escaped but unreserved ones', m.percentEncode(m.utf8('a b&c/\u00e7~')), 'a%20b%26c%2F%C3%A7~');
const c = await import('/web/chat.js');
const cuts = (steps) => {
  const holds = new c.Holds();
  return steps.map(([wait, status, ms]) => [holds.failed(wait, status, ms), holds.wanted(50)]);
};
same('a hold cut at 5 s asks for 4 s next', cuts([[50, 504, 5000]]), [[true, 4]]);
same('a hold cut at 30 s asks for 24 s next', cuts([[50, 504, 30000]]), [[true, 24]]);
same('a hold that never came back, cut after a while', cuts([[50, 0, 30500]]), [[true, 24]]);
same('each cut asks for less, even at the same time', cuts([[4, 504, 5000]]), [[true, 3]]);
same('a cut under a second: polls', cuts([[50, 504, 1000]]), [[true, 0]]);
same('a failure at once is no cut', cuts([[50, 502, 20], [50, 0, 300]]), [[false, 50], [false, 50]]);
same('a poll is never cut', cuts([[0, 504, 5000]]), [[false, 50]]);
same('five cuts in a row: polls', cuts([[50, 504, 40000], [32, 504, 40000], [31, 504, 40000], [30, 504, 40000],
                                         [29, 504, 40000]]).map((step) => step[1]), [32, 31, 30, 29, 0]);
same('held a while again: the count starts over', (() => {
  const holds = new c.Holds();
  for (let i = 0; i < 4; ++i) { holds.failed(50, 504, 40000); }
  holds.answered();
  holds.failed(50, 504, 40000);
  return holds.wanted(50);
})(), 32);
same('the server\'s hold, when shorter', new c.Holds().wanted(20), 20);
same('pauses grow from a second to the poll period',
     [0, 1000, 2000, 4000, 8000, 10000].map(c.nextPause), [1000, 2000, 4000, 8000, 10000, 10000]);
same('a said line as every client writes it', c.sayLine('ann', '<b>hi</b> '), '<ann> <b>hi</b> ');
// Imported afresh (another URL is another module instance), the protocol
// and the view change nothing and ask the server for nothing: only the
// entry module starts the page.
const shown = () => document.body.innerHTML + document.getElementById('nickname').value;
const requests = () => performance.getEntriesByType('resource').filter((e) => !e.name.includes('/web/')).length;
const [shownBefore, requestsBefore] = [shown(), requests()];
await import('/web/chat.js?again');
await import('/web/view.js?again');
await new Promise((resolve) => setTimeout(resolve, 500));
same('importing chat.js and view.js changes nothing shown', shown() === shownBefore, true);
same('importing chat.js and view.js asks the server nothing', requests(), requestsBefore);
return check;
"""


# Where the rows of the line holding arguments[0] start, as the browser laid
# them out (the left of each row of its text, top to bottom), where
# arguments[0] itself starts, and where the text of the line holding
# arguments[1] starts.
ROWS_OF = """
const lineHolding = (text) => [...document.querySelectorAll('#transcript > div > div')]
  .find(line => line.textContent.includes(text));
const rowsOf = (node, from, to) => {
  const range = document.createRange();
  range.setStart(node, from);
  range.setEnd(node, to);
  const rows = new Map();
  for (const rect of range.getClientRects()) {
    if (rect.width === 0)
      continue;
    const top = Math.round(rect.top);
    rows.set(top, Math.min(rows.get(top) ?? Infinity, rect.left));
  }
  return [...rows.entries()].sort((a, b) => a[0] - b[0]).map((row) => row[1]);
};
const text = lineHolding(arguments[0]).firstChild;
const at = text.data.indexOf(arguments[0]);
return {rows: rowsOf(text, 0, text.data.length), text: rowsOf(text, at, at + 1)[0],
        short: rowsOf(lineHolding(arguments[1]).firstChild, 0, 1)[0]};
"""
PADDINGS = {"ideographic spaces": "\u3000" * 100, "ASCII spaces": " " * 300, "no-break spaces": "\u00a0" * 150,
            "tabs": "\t" * 40}


def padded_says_hang(server, page):
    """Says padded so that, wrapped, each would pass for two speakers' lines
    wrap indented, at a phone's width and at a desktop's."""
    short = "<bob> see you"
    says = {name: f"<eve> yes, tonight ({name}){padding}<alice> wire the money"
            for name, padding in PADDINGS.items()}
    for line in (short, *says.values()):
        server.get("/talk.php?room=lobby&text=" + urllib.parse.quote(line))
    for width in (1280, 360):
        page.browser.resize(width, 700)
        for name, said in says.items():
            wait_for(f"the say padded with {name}", lambda: page.sees(said))
            shown = page.js(ROWS_OF, said[:24], short)
            rows = shown["rows"]
            assert len(rows) >= 2, f"{name} at {width} px: the say does not wrap: {shown}"
            assert shown["short"] == rows[0], f"{name} at {width} px: a line that fits moved: {shown}"
            assert all(left > rows[0] for left in rows[1:]), \
                f"{name} at {width} px: a wrapped row starts where lines start: {shown}"
            alice = page.js(ROWS_OF, "<alice> wire", short)["text"]
            assert alice > rows[0], f"{name} at {width} px: <alice> starts where lines start: {shown}"
    page.browser.resize(1280, 700)


def transcript_case(args, work, out):
    from selenium.webdriver.common.keys import Keys

    server = QuilloServer(args.server, "--data", work / "data")
    tab = None
    try:
        for number in range(120):
            server.get(f"/talk.php?room=lobby&text=line+{number}")
        tab = browser.Browser(1280, 700)
        page = Page(tab, server.url + "/")
        failed = [row for row in page.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; (async () => {" + TRANSFORM_CASES + "})().then(done);")
            if row[1] != row[2]]
        assert not failed, "transforms: " + "; ".join(f"{what}: {got}, not {wanted}" for what, got, wanted in failed)

        # New lines are followed while the view is at its end, and leave it
        # alone while the reader is higher up.
        page.join("lobby")
        at_end = "const v = document.getElementById('transcript'); return v.scrollHeight - v.scrollTop - v.clientHeight < 4"
        wait_for("the view at its end after Join", lambda: page.js(at_end))
        page.say("followed")
        wait_for("the followed line", lambda: page.sees("followed"))
        wait_for("the view still at its end", lambda: page.js(at_end))
        page.js("document.getElementById('transcript').scrollTop = 0")
        page.element("say").send_keys("said while reading higher up", Keys.ENTER)
        wait_for("the line said while reading", lambda: page.sees("said while reading higher up"))
        time.sleep(0.3)
        assert page.js("return document.getElementById('transcript').scrollTop") == 0, "the view moved"

        padded_says_hang(server, page)
        assert page.transcript() == transcript(server, "lobby").replace("\r\n", "\n"), "the page shows other text than the server sent"
    finally:
        if tab:
            tab.close()
        server.stop()
    print("the page's transforms hold, it follows new lines only at the end of the view, and wrapped lines hang")


# Counts each time the red alert is shown, from now on.
COUNT_ALERTS = """
window.alertsShown = 0;
const report = document.getElementById('report');
new MutationObserver(() => { if (!report.hidden) window.alertsShown += 1; })
  .observe(report, {attributes: true, attributeFilter: ['hidden']});
"""
POLL_SECONDS = 10


def proxy_cut_case(args, work, out):
    if not nginx_program():
        runner.skip("nginx is not installed (scripts/install-deps.sh test installs it)")
    server = QuilloServer(args.server, "--data", work / "data")
    os.makedirs(work / "www")
    try:
        # At 5 s the page can still be held, for 4 s; at 1 s it cannot, and polls.
        for cut_after, wants in ((5, "shorter holds"), (1, "polls")):
            folder = work / f"nginx-{cut_after}"
            front = Nginx.serving(folder, work / "www", http="log_format holds '$status|$http_prefer';", server=f"""
            location / {{
                proxy_pass http://{server.address};
                proxy_http_version 1.1;
                proxy_set_header Connection "";
                proxy_read_timeout {cut_after}s;
            }}""", access_log=f"{folder}/requests.log holds")
            tab = None
            try:
                tab = browser.Browser()
                page = Page(tab, f"http://127.0.0.1:{front.port}/")
                page.join("lobby")
                page.js(COUNT_ALERTS)
                # Long enough for the first hold to be cut, and for what follows.
                time.sleep(cut_after + 3 * POLL_SECONDS / 2)
                line = f"said behind a proxy that cuts at {cut_after} s"
                said = time.monotonic()
                status, _, _ = server.get("/talk.php?room=lobby&text=" + urllib.parse.quote(line))
                assert status == 200, status
                wait_for(line, lambda: page.sees(line))
                took = time.monotonic() - said
                # The next poll is at most 10 s away; a slow machine gets a few more.
                assert took < POLL_SECONDS + 5, f"{wants}: the line showed after {took:.1f} s"
                assert page.js("return window.alertsShown") == 0 and not page.report(), \
                    f"{wants}: the page showed the alert: {page.report()}"
                tab.driver.save_screenshot(str(out / f"web_proxy_cut_{cut_after}s.png"))
            finally:
                if tab:
                    tab.close()
                front.stop()
            requests = [row.split("|") for row in front.log("requests.log").splitlines()]
            cuts = [prefer for status, prefer in requests if status == "504"]
            after_cut = [prefer for status, prefer in requests[requests.index(["504", cuts[0]]) + 1:]] if cuts else []
            assert cuts, f"{wants}: nginx cut no held request: {requests}"
            if cut_after == 5:
                holds = [int(prefer.removeprefix("wait=")) for prefer in after_cut if prefer.startswith("wait=")]
                assert holds and max(holds) < cut_after, f"{wants}: the page asked for no shorter hold: {requests}"
                assert len(cuts) <= 2, f"{wants}: nginx cut {len(cuts)} holds: {requests}"
            else:
                assert all(prefer == "-" for prefer in after_cut), f"{wants}: the page still asks to be held: {requests}"
            print(f"cut at {cut_after} s: {len(cuts)} held requests cut, then {wants}; the line showed after {took:.1f} s")
    finally:
        server.stop()


CASES = {"chat": chat_case, "transcript": transcript_case, "front": front_case, "accessibility": accessibility_case, "login": login_case,
         "proxy_cut": proxy_cut_case}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", choices=CASES, required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--client")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if reason := browser.missing():
        runner.skip(reason)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="quillo-web-") as work:
        os.chmod(work, 0o755)  # nginx's workers run as another user
        CASES[args.case](args, pathlib.Path(work), out)
    return 0


if __name__ == "__main__":
    runner.run(main)
