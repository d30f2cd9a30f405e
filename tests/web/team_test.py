"""A team's actions on the chat page in headless Chromium, driven from the
keyboard as a screen reader's user would, one case per run:

    scripted  a small scripted server (the page's own files, and replies
              that say each account's role) records what the page asks: a
              moderator removes a line and another page's view loses it
              within a second; a member is offered no line actions; mute,
              a private room marked in the list, its members dialog
    server    the real server (--require-login, an account made moderator
              with --set-role): a moderator removes a line and another
              page's view loses it within a second

Exits with 77 (skipped) where no browser is installed, or (server) where the
server has no roles.
"""

import argparse
import base64
import http.server
import pathlib
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request

from tests.harness import browser, runner
from tests.harness.server import QuilloServer
from tests.web.page import Page, wait_for

WEB = pathlib.Path(__file__).resolve().parents[2] / "server" / "web"
PASSWORD = "a long enough password"
SPAM = "buy cheap pills at example dot com"
# The other page's held request brings the new transcript as soon as the
# server has it.
MOST_DELAY = 1.0
TYPES = {".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".svg": "image/svg+xml"}


class TeamServer:
    """The chat server as the page meets it on a team: accounts mod
    (moderator) and bob (member), any password; rooms lobby and the private
    room secret; lobby's transcript requests are held until it changes.
    `requests` records every team request's path and decoded query."""

    ROLES = {"mod": "moderator", "bob": "member"}

    def __init__(self):
        self.lines = []
        self.version = 0
        self.changed = threading.Condition()
        self.requests = []
        self.members = ["bob", "mod"]
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                try:
                    owner.serve(self)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # a held request whose page has closed

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.http.server_address[1]}"
        self.thread = threading.Thread(target=self.http.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        with self.changed:
            self.version += 1
            self.changed.notify_all()
        self.http.shutdown()
        self.http.server_close()

    def transcript(self):
        with self.changed:
            return "".join(line + "\r\n" for line in self.lines)

    def say(self, line):
        with self.changed:
            self.lines.append(line)
            self.version += 1
            self.changed.notify_all()

    def team_requests(self, path):
        return [query for asked, query in self.requests if asked == path]

    @staticmethod
    def reply(handler, status, body, content_type="text/plain; charset=utf-8", headers=()):
        data = body if isinstance(body, bytes) else body.encode()
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(data)))
        handler.send_header("Cache-Control", "no-store")
        for name, value in headers:
            handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(data)

    def serve(self, handler):
        url = urllib.parse.urlsplit(handler.path)
        path = url.path
        if path == "/" or path.startswith("/web/"):
            file = WEB / ("index.html" if path == "/" else path.removeprefix("/web/"))
            if not file.is_file():
                return self.reply(handler, 404, "Not found.")
            return self.reply(handler, 200, file.read_bytes(), TYPES.get(file.suffix, "application/octet-stream"))
        account = None
        authorization = handler.headers.get("Authorization", "")
        if authorization.startswith("Basic "):
            account = base64.b64decode(authorization[6:]).decode().split(":", 1)[0]
        if account not in self.ROLES:
            return self.reply(handler, 401, "Log in first.")
        role = self.ROLES[account]
        answer = lambda status, body, headers=(): self.reply(handler, status, body, headers=[("Quillo-Role", role), *headers])
        query = {name: values[0] for name, values in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        if path in ("/remove.php", "/mute.php", "/members.php", "/newroom.php", "/talk.php"):
            self.requests.append((path, query))
        if path == "/rooms.txt":
            return answer(200, "secret\r\n" if query.get("private") == "1" else "lobby\r\nsecret\r\n")
        if path == "/lobby.txt":
            return self.serve_transcript(handler, answer)
        if path == "/talk.php":
            self.say(query["text"])
            return answer(200, "OK")
        if path == "/remove.php":
            if role not in ("moderator", "admin"):
                return answer(403, "Only moderators and admins may remove lines.")
            with self.changed:
                if query.get("line") not in self.lines:
                    return answer(404, "No such line.")
                at = len(self.lines) - 1 - self.lines[::-1].index(query["line"])
                self.lines[at] = f"[line removed by {account}]"
                self.version += 1
                self.changed.notify_all()
            return answer(200, "Line removed.")
        if path == "/mute.php":
            return answer(200, f"{query['name']} may not speak until 14:05 UTC.")
        if path == "/members.php":
            if "add" in query:
                self.members = sorted(set(self.members) | {query["add"]})
                return answer(200, f"{query['add']} added to secret.")
            if "remove" in query:
                self.members.remove(query["remove"])
                return answer(200, f"{query['remove']} removed from secret.")
            return answer(200, "".join(name + "\r\n" for name in self.members))
        return answer(404, "Not found.")

    def serve_transcript(self, handler, answer):
        tag = handler.headers.get("If-None-Match")
        wait = handler.headers.get("Prefer", "").removeprefix("wait=")
        with self.changed:
            if tag == f'"{self.version}"' and wait.isdigit():
                self.changed.wait_for(lambda: tag != f'"{self.version}"', timeout=int(wait))
            version, body = self.version, "".join(line + "\r\n" for line in self.lines)
        headers = [("ETag", f'"{version}"'), ("Quillo-Hold", "30")]
        if tag == f'"{version}"':
            return answer(304, "", headers)
        return answer(200, body, headers)


def logged_in(url, account):
    """A page at `url`, logged in as `account` through its form, in lobby."""
    tab = browser.Browser()
    page = Page.__new__(Page)
    page.browser, page.driver = tab, tab.driver
    page.driver.get(url + "/")
    wait_for("the login form", lambda: page.element("login").is_displayed())
    page.element("login-name").send_keys(account)
    page.element("login-password").send_keys(PASSWORD)
    page.element("login-submit").click()
    page.wait_for_rooms()
    page.join("lobby")
    return page


def keys(page, *sent):
    from selenium.webdriver.common.action_chains import ActionChains
    chain = ActionChains(page.driver)
    for key in sent:
        chain.send_keys(key)
    chain.perform()


def focused(page):
    return page.js("return document.activeElement.id || document.activeElement.textContent")


def remove_spam(moderator, other, gone_from_server, out):
    """Bob's spam, removed by the moderator from the keyboard; returns how
    long after the server lost it the other page's view did."""
    from selenium.webdriver.common.keys import Keys
    line = f"<bob> {SPAM}"
    other.say(SPAM)
    for page in (moderator, other):
        wait_for("bob's line in a page", lambda: page.sees(line))
    # The transcript's last line, the spam, is one Up away; Enter opens its
    # actions with Remove line focused.
    moderator.element("transcript").click()
    keys(moderator, Keys.ARROW_UP)
    assert focused(moderator) == line + "\n", focused(moderator)
    keys(moderator, Keys.ENTER)
    wait_for("the line actions", lambda: moderator.element("line-actions").is_displayed())
    assert moderator.element("line-actions-line").text == line
    assert moderator.element("mute-speaker").text == "Mute bob\u2026"
    assert focused(moderator) == "remove-line", focused(moderator)
    moderator.driver.save_screenshot(str(out / "web_team_line_actions.png"))
    keys(moderator, Keys.ENTER)
    removed_at = wait_for("the line gone from the server", lambda: gone_from_server(line) and time.monotonic())
    seen_at = wait_for("the line gone from the other page", lambda: not other.sees(line) and time.monotonic())
    assert other.sees("[line removed by mod]"), other.transcript()
    wait_for("the line gone from the moderator's page", lambda: not moderator.sees(line))
    return seen_at - removed_at


# Which transcript line a row of the view stands for, and whose line it is:
# [what, got, wanted], run in the page. Bytes are strings of Latin-1 code
# points.
LINE_CASES = r"""
const m = await import('/web/transcript.js');
const c = await import('/web/chat.js');
const bytes = (text) => Uint8Array.from(text, (ch) => ch.charCodeAt(0));
const line = (text, start, row) => { const found = m.lineAt(bytes(text), start, row); return found && m.decode(found); };
const check = [];
const same = (what, got, wanted) => check.push([what, JSON.stringify(got), JSON.stringify(wanted)]);
const text = 'a\r\nb\r\nc\r\n';
same('first row', line(text, 0, 0), 'a');
same('last line', line(text, 0, 2), 'c');
same('the empty row after the last break', line(text, 0, 3), null);
same('a last line without a break', line('a\r\nb', 0, 1), 'b');
same('the mark row of a view that starts later', line(text, 3, 0), null);
same('the row under the mark', line(text, 3, 1), 'b');
same('a lone CR breaks the line, as in the view', line('a\rb\n', 0, 1), 'b');
same('an empty line', line('a\r\n\r\nb\r\n', 0, 1), '');
same('a said line', c.speakerOf('<bob> hi'), 'bob');
same('text that looks like a name', c.speakerOf('<bob> <eve> hi'), 'bob');
same('a removal mark', c.speakerOf('[line removed by mod]'), null);
same('an empty name', c.speakerOf('<> hi'), null);
same('roles that moderate', ['member', 'moderator', 'admin', null].map(c.moderates), [false, true, true, false]);
return check;
"""


def check_line_cases(page):
    failed = [case for case in page.driver.execute_async_script(
        "const done = arguments[arguments.length - 1]; (async () => {" + LINE_CASES + "})().then(done);")
        if case[1] != case[2]]
    assert not failed, "\n".join(f"{what}: got {got}, wanted {wanted}" for what, got, wanted in failed)


def scripted_case(args, work, out):
    from selenium.webdriver.common.keys import Keys
    server = TeamServer()
    server.say("<mod> morning")
    tabs = []
    try:
        moderator = logged_in(server.url, "mod")
        tabs.append(moderator.browser)
        bob = logged_in(server.url, "bob")
        tabs.append(bob.browser)
        check_line_cases(bob)

        delay = remove_spam(moderator, bob, lambda line: line not in server.transcript(), out)
        print(f"the other page lost the line {delay:.3f} s after the server did")
        assert delay < MOST_DELAY, f"the other page lost the line only after {delay:.3f} s"
        removal = server.team_requests("/remove.php")
        assert removal == [{"room": "lobby", "line": f"<bob> {SPAM}"}], removal

        # A member is offered no line actions: Enter on a line does nothing.
        bob.element("transcript").click()
        keys(bob, Keys.ARROW_UP, Keys.ENTER)
        time.sleep(0.3)
        assert not bob.element("line-actions").is_displayed()
        assert bob.element("transcript-keys").get_attribute("hidden") is not None

        # Mute, from the same line actions, through its own dialog.
        moderator.element("transcript").click()
        keys(moderator, Keys.ARROW_UP, Keys.ARROW_UP, Keys.ENTER)
        wait_for("the line actions", lambda: moderator.element("line-actions").is_displayed())
        keys(moderator, Keys.TAB, Keys.ENTER)
        wait_for("the mute dialog", lambda: moderator.element("mute").is_displayed())
        assert focused(moderator) == "mute-minutes", focused(moderator)
        keys(moderator, "30", Keys.ENTER)
        wait_for("the server's answer", lambda: "may not speak" in moderator.status())
        assert server.team_requests("/mute.php") == [{"name": "mod", "minutes": "30"}], server.requests

        # The private room, marked by its text, which a screen reader reads.
        rooms = moderator.rooms()
        assert rooms == ["lobby", "secret (private room)"], rooms
        moderator.js("""const list = document.getElementById('rooms');
                        list.selectedIndex = 1; list.dispatchEvent(new Event('change'));""")
        assert moderator.element("members").is_enabled()
        moderator.element("members").click()
        wait_for("the members", lambda: moderator.js(
            "return [...document.getElementById('member-list').options].map(o => o.text)") == ["bob", "mod"])
        moderator.element("member-name").send_keys("carol", Keys.ENTER)
        wait_for("the new member", lambda: "carol" in moderator.js(
            "return [...document.getElementById('member-list').options].map(o => o.text).join()"))
        moderator.driver.save_screenshot(str(out / "web_team_members.png"))
        moderator.element("leave-room").click()
        wait_for("the dialog closed", lambda: not moderator.element("members-dialog").is_displayed())
        asked = [sorted(query.items()) for query in server.team_requests("/members.php")]
        assert asked == [[("room", "secret")], [("add", "carol"), ("room", "secret")], [("room", "secret")],
                         [("remove", "mod"), ("room", "secret")]], asked
    finally:
        for tab in tabs:
            tab.close()
        server.stop()
    print("a team's actions on the page passed; screenshots in", out)


def server_case(args, work, out):
    help_text = subprocess.run([args.server, "--help"], capture_output=True, text=True).stdout
    if "--set-role" not in help_text:
        runner.skip("this server has no roles (--set-role)")
    data = work / "data"
    for account in ("mod", "bob"):
        subprocess.run([args.server, "--data", data, "--add-account", account], input=PASSWORD + "\n",
                       text=True, check=True, capture_output=True)
    subprocess.run([args.server, "--data", data, "--set-role", "mod", "moderator"], check=True, capture_output=True)
    server = QuilloServer(args.server, "--data", data, "--require-login")
    token = base64.b64encode(f"bob:{PASSWORD}".encode()).decode()

    def gone_from_server(line):
        request = urllib.request.Request(f"{server.url}/lobby.txt?random={time.monotonic_ns()}",
                                         headers={"Authorization": f"Basic {token}"})
        with urllib.request.urlopen(request, timeout=30) as reply:
            return line.encode() not in reply.read()

    tabs = []
    try:
        moderator = logged_in(server.url, "mod")
        tabs.append(moderator.browser)
        bob = logged_in(server.url, "bob")
        tabs.append(bob.browser)
        delay = remove_spam(moderator, bob, gone_from_server, out)
        print(f"the other page lost the line {delay:.3f} s after the server did")
        assert delay < MOST_DELAY, f"the other page lost the line only after {delay:.3f} s"
    finally:
        for tab in tabs:
            tab.close()
        status = server.stop()
    assert status == 0, f"the server exited with status {status}"


CASES = {"scripted": scripted_case, "server": server_case}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", choices=CASES, required=True)
    parser.add_argument("--server")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if reason := browser.missing():
        runner.skip(reason)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="quillo-web-team-") as work:
        CASES[args.case](args, pathlib.Path(work), out)
    return 0


if __name__ == "__main__":
    runner.run(main)
