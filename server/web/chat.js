// The chat as the page speaks it: the server's four requests, sent to the
// page's own origin exactly as the desktop client sends them, plus held
// transcript polls and HTTP Basic logins (Connection); the said line's
// format; and the session that polls the joined room and tells what changed
// by events (Session). Nothing here touches the document.

import { decode, percentEncode, roomNames, sortRooms, upToNul, utf8 } from "./transcript.js";

// The longest the page asks the server to hold a transcript request.
export const HOLD_SECONDS = 50;
const REQUEST_TIMEOUT_MS = 30000;
// The poll's period, also the longest pause before asking again.
export const POLL_MS = 10000;

// How long to ask the server to hold a transcript request, as learnt from
// the proxy in front. A proxy may end a held request before the server
// answers it (nginx's proxy_read_timeout, haproxy's timeout server): a 504,
// or a reply that never comes. Such a cut is no failure of the server: the
// next request asks for a hold that ends before the cut came, and none (a
// poll every 10 s) once that would be under a second or the cuts go on.
export class Holds {
  static MOST_CUTS = 5;   // cut holds in a row after which holds are given up
  static CUT_AFTER_MS = 1000; // a held request that failed after this long was cut

  most = HOLD_SECONDS; // the longest hold to ask for now
  cuts = 0;            // held requests cut in a row
  polling = false;     // holds given up on

  // The seconds to ask for, where the server lets a request wait `serverHold`.
  wanted(serverHold) {
    return this.polling ? 0 : Math.min(serverHold, this.most);
  }

  // Whether a held request of `wait` seconds that failed with `status` (0:
  // no reply) after `heldMs` was cut by a proxy; if so, the next is shorter.
  failed(wait, status, heldMs) {
    if (wait <= 0 || (status !== 504 && heldMs < Holds.CUT_AFTER_MS))
      return false;
    this.cuts += 1;
    this.most = Math.min(wait - 1, Math.floor(heldMs * 0.8 / 1000));
    if (this.most < 1 || this.cuts >= Holds.MOST_CUTS)
      this.polling = true;
    return true;
  }

  // A held request came back from the server.
  answered() {
    this.cuts = 0;
  }
}

// The pause before asking again after `pause` ms, a cut or a failure: from
// a second, doubling, never past the poll's period, so that a line said
// meanwhile shows by the next poll.
export function nextPause(pause) {
  return Math.min(Math.max(pause * 2, 1000), POLL_MS);
}
const REFUSAL_TEXT_LENGTH = 200;

const REASONS = {
  400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
  409: "Conflict", 429: "Too Many Requests", 500: "Internal Server Error", 502: "Bad Gateway",
  503: "Service Unavailable", 504: "Gateway Timeout",
};

function statusText(reply) {
  const reason = (reply.statusText || REASONS[reply.status] || "").trim();
  return reason ? `${reply.status} ${reason}` : String(reply.status);
}

// A request that failed: the text says why, as one line for the user;
// `status` is the HTTP status that said so (0: no reply).
export class RequestFailed extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

// A say or new room that the server refused (status 400 or more).
export class Refused extends Error {}

// The server wants a login (401) before it answers.
export class LoginNeeded extends Error {}

function base64(bytes) {
  let binary = "";
  for (const byte of bytes)
    binary += String.fromCharCode(byte);
  return btoa(binary);
}

export function randomNumber() {
  return Math.floor(Math.random() * 1000000);
}

// The roles a team's server gives its accounts, as its "Quillo-Role" says.
const ROLES = new Set(["member", "moderator", "admin"]);

// Moderators and admins remove lines and mute accounts.
export function moderates(role) {
  return role === "moderator" || role === "admin";
}

export class Connection {
  #authorization = null;
  #account = null;
  // What the last reply said the logged-in account may do; null when none
  // said (an open server, or no login yet).
  #role = null;

  // The credentials live in this object only: in the tab's memory, for as
  // long as the tab is open.
  logIn(name, password) {
    this.#authorization = "Basic " + base64(utf8(`${name}:${password}`));
    this.#account = name;
  }

  get account() {
    return this.#account;
  }

  get role() {
    return this.#role;
  }

  get loggedIn() {
    return this.#authorization !== null;
  }

  async #get(path, { headers = {}, signal = null, timeoutMs = REQUEST_TIMEOUT_MS } = {}) {
    // The page says it is the page, so that a server wanting a login leaves
    // out its challenge and the browser shows no prompt of its own.
    const sent = { "X-Requested-With": "quillo-web", ...headers };
    if (this.#authorization)
      sent.Authorization = this.#authorization;
    const timeout = AbortSignal.timeout(timeoutMs);
    let reply;
    try {
      reply = await fetch(path, {
        cache: "no-store",
        credentials: "same-origin",
        headers: sent,
        signal: signal ? AbortSignal.any([signal, timeout]) : timeout,
      });
    } catch (error) {
      if (signal?.aborted)
        throw error;
      if (timeout.aborted)
        throw new RequestFailed(`The server did not answer within ${timeoutMs / 1000} seconds.`);
      throw new RequestFailed("The request did not reach the server (the network or the server is down).");
    }
    const role = (reply.headers.get("Quillo-Role") ?? "").trim().toLowerCase();
    if (role)
      this.#role = ROLES.has(role) ? role : null;
    if (reply.status === 401) {
      await reply.arrayBuffer().catch(() => null);
      throw new LoginNeeded("The server wants a login.");
    }
    let body;
    try {
      body = new Uint8Array(await reply.arrayBuffer());
    } catch {
      throw new RequestFailed("The reply was cut off before its end.");
    }
    return { status: reply.status, reason: statusText(reply), headers: reply.headers, body };
  }

  // A room list or transcript answered with 500 or more, or a "not
  // modified" that was not asked for, is a failure: what was shown stays.
  static #checkRead(reply, askedToCompare) {
    if (reply.status >= 500)
      throw new RequestFailed(`The server answered with an error: HTTP ${reply.reason}.`, reply.status);
    if (reply.status === 304 && !askedToCompare)
      throw new RequestFailed('The server answered "not modified" (HTTP 304) to a request that asked for no comparison.',
        reply.status);
  }

  static #refusal(reply, what) {
    const type = (reply.headers.get("Content-Type") || "").split(";")[0].trim().toLowerCase();
    if (type === "text/plain") {
      for (const line of decode(upToNul(reply.body)).split(/\r\n|\r|\n/)) {
        if (line.trim())
          return new Refused(line.trim().slice(0, REFUSAL_TEXT_LENGTH));
      }
    }
    return new Refused(`The server refused ${what} (HTTP ${reply.reason}).`);
  }

  // The room names as bytes, in the server's order.
  async roomList() {
    const reply = await this.#get(`/rooms.txt?random=${randomNumber()}`);
    Connection.#checkRead(reply, false);
    return roomNames(reply.body);
  }

  // One transcript poll. With the tag of what is shown, the server answers
  // 304 while nothing changed; asked to hold, it keeps the request open until
  // something is said (and says so with Quillo-Hold).
  // `hold`: the seconds the server said it lets a request wait (0: none).
  async transcript(room, { etag = null, hold = 0, signal = null } = {}) {
    const headers = {};
    const wait = etag ? Math.min(hold, HOLD_SECONDS) : 0;
    if (etag)
      headers["If-None-Match"] = etag;
    if (wait > 0)
      headers.Prefer = `wait=${wait}`;
    const timeoutMs = wait * 1000 + REQUEST_TIMEOUT_MS;
    const reply = await this.#get(`/${percentEncode(room)}.txt?random=${randomNumber()}`,
      { headers, signal, timeoutMs });
    Connection.#checkRead(reply, Boolean(etag));
    return {
      changed: reply.status !== 304,
      body: upToNul(reply.body),
      etag: reply.headers.get("ETag"),
      hold: Math.max(0, Number.parseInt(reply.headers.get("Quillo-Hold") ?? "0", 10) || 0),
    };
  }

  async say(room, line) {
    const reply = await this.#get(`/talk.php?room=${percentEncode(room)}&text=${percentEncode(utf8(line))}`);
    if (reply.status >= 400)
      throw Connection.#refusal(reply, "the line");
  }

  // The server's answer, as text for the user. A private room is seen by
  // its members only, its maker first.
  async createRoom(name, pass, { isPrivate = false } = {}) {
    const reply = await this.#get(
      `/newroom.php?pass=${percentEncode(utf8(pass))}&name=${percentEncode(utf8(name))}${isPrivate ? "&private=1" : ""}`);
    if (reply.status >= 400)
      throw Connection.#refusal(reply, "to create the room");
    return decode(upToNul(reply.body));
  }

  // The private rooms among those rooms.txt lists to the account, as bytes.
  async privateRooms() {
    const reply = await this.#get(`/rooms.txt?private=1&random=${randomNumber()}`);
    Connection.#checkRead(reply, false);
    if (reply.status >= 400)
      throw Connection.#refusal(reply, "the private rooms");
    return roomNames(reply.body);
  }

  // A team's request whose answer is a few lines of text for the user.
  async #ask(path, what) {
    const reply = await this.#get(path);
    if (reply.status >= 400)
      throw Connection.#refusal(reply, what);
    return decode(upToNul(reply.body));
  }

  // `line`: the transcript's bytes of the line, without its line break.
  removeLine(room, line) {
    return this.#ask(`/remove.php?room=${percentEncode(room)}&line=${percentEncode(line)}`, "to remove the line");
  }

  // 0 minutes lets `name` speak again.
  mute(name, minutes) {
    return this.#ask(`/mute.php?name=${percentEncode(utf8(name))}&minutes=${minutes}`, "the mute");
  }

  // The private room's members, one name each.
  async members(room) {
    const text = await this.#ask(`/members.php?room=${percentEncode(room)}`, "the member list");
    return text.split(/\r\n|\r|\n/).filter((name) => name !== "");
  }

  addMember(room, name) {
    return this.#ask(`/members.php?room=${percentEncode(room)}&add=${percentEncode(utf8(name))}`, "the member");
  }

  removeMember(room, name) {
    return this.#ask(`/members.php?room=${percentEncode(room)}&remove=${percentEncode(utf8(name))}`,
      "to remove the member");
  }
}

// The line a say sends, as every client of the chat writes it: the
// speaker's nickname in angle brackets, a space, the text.
export function sayLine(nickname, text) {
  return `<${nickname}> ${text}`;
}

// The speaker of a said line "<NAME> text": NAME; null for any other line.
export function speakerOf(line) {
  const close = line.indexOf("> ");
  return line.startsWith("<") && close > 1 ? line.slice(1, close) : null;
}

// The nickname of someone who has not chosen one.
export function guestNickname() {
  return `Guest${Math.floor(Math.random() * 10000)}`;
}

// Failed transcript requests in a row that are told; a single one is not,
// as the next poll may well succeed.
const FAILURES_TOLD = 3;

// The chat of one page: the room list, the joined room and its polls, says,
// new rooms and logins. It tells what happened by events, which the view
// shows:
//   rooms       the room list; detail: [{bytes, text}], sorted as shown
//   transcript  a poll of the joined room succeeded; detail: {body}, the
//               transcript's bytes, or null when it is unchanged
//   failure     a request failed; detail: the reason, one line
//   refused     the server refused a say or a new room; detail: its text
//   login       the server wants a login; detail: {again}, true when the
//               one given was refused
//   notice      a line for the status bar; detail: the text ("" clears it)
//   role        the account's role changed; detail: "member", "moderator",
//               "admin", or null
//   members     a private room's members; detail: {room, names}
//   left        the account left a private room; detail: {room}
export class Session extends EventTarget {
  #connection;
  // What the proxy in front lets a held request wait: it outlives a Join.
  #holds = new Holds();
  #room = null;       // bytes; null before the first Join
  #etag = null;       // the tag of the transcript last shown
  #hold = 0;          // the seconds the server lets a transcript request wait; 0: it polls
  #timer = 0;
  #poll = null;       // the AbortController of the poll under way
  #generation = 0;    // bumped by every Join, so that a late reply of an earlier room is dropped
  #loaded = false;    // whether a poll of the joined room has succeeded
  #failures = 0;      // transcript requests failed in a row, cut holds aside
  #pause = 0;         // the pause before the next request after a failure or a cut, in ms

  constructor(connection = new Connection()) {
    super();
    this.#connection = connection;
  }

  // The room list; on a server that tells roles, each room says whether it
  // is private (a server that tells none knows no private rooms, and would
  // list every room again).
  async connect() {
    return this.#guarded(async () => {
      const names = await this.#connection.roomList();
      const privateNames = this.#connection.role ? await this.#connection.privateRooms() : [];
      const isPrivate = new Set(privateNames.map((bytes) => bytes.join(",")));
      this.#emit("rooms", sortRooms(names).map((room) => ({ ...room, isPrivate: isPrivate.has(room.bytes.join(",")) })));
    });
  }

  get role() {
    return this.#connection.role;
  }

  // Has the newest line of the joined room equal to `line` (its bytes)
  // replaced by a mark, then shows the transcript without it.
  async removeLine(line) {
    const room = this.#room;
    if (room !== null && await this.#guarded(() => this.#connection.removeLine(room, line)))
      this.#pollNow();
  }

  async mute(name, minutes) {
    let answer = null;
    if (await this.#guarded(async () => { answer = await this.#connection.mute(name, minutes); }))
      this.#emit("notice", answer.replace(/\r\n?/g, "\n").trim());
  }

  async members(room) {
    let names = null;
    if (await this.#guarded(async () => { names = await this.#connection.members(room); }))
      this.#emit("members", { room, names });
  }

  async addMember(room, name) {
    if (await this.#guarded(() => this.#connection.addMember(room, name)))
      await this.members(room);
  }

  // Removing one's own account leaves the room, which the list then loses.
  async removeMember(room, name) {
    const leaving = name === this.#connection.account;
    if (!await this.#guarded(() => this.#connection.removeMember(room, name)))
      return;
    if (!leaving) {
      await this.members(room);
      return;
    }
    await this.connect();
    this.#emit("left", { room });
  }

  leave(room) {
    return this.removeMember(room, this.#connection.account);
  }

  // Joins the room named by `room` (the server's bytes) and polls it.
  join(room) {
    this.#room = room;
    this.#etag = null;
    this.#generation += 1;
    this.#loaded = false;
    this.#failures = 0;
    this.#pause = 0;
    this.#pollNow();
  }

  async say(nickname, text) {
    const room = this.#room;
    if (room === null)
      return;
    if (await this.#guarded(() => this.#connection.say(room, sayLine(nickname, text)))) {
      this.#emit("notice", "");
      // A request the server holds comes back with the line by itself.
      if (!(this.#poll && this.#holdWanted() > 0))
        this.#pollNow();
    }
  }

  async createRoom(name, pass, { isPrivate = false } = {}) {
    let answer = null;
    if (await this.#guarded(async () => { answer = await this.#connection.createRoom(name, pass, { isPrivate }); })) {
      await this.connect();
      this.#emit("notice", answer.replace(/\r\n?/g, "\n"));
    }
  }

  async logIn(name, password) {
    this.#connection.logIn(name, password);
    await this.connect();
    this.#pollNow();
  }

  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  // The seconds the next transcript request asks the server to hold it; 0: a poll.
  #holdWanted() {
    return this.#etag !== null ? this.#holds.wanted(this.#hold) : 0;
  }

  // Runs a request step; a failure is told (or, with `quiet`, left to the
  // caller), a login asked for, and whatever the page showed stays.
  // Returns null when the step succeeded, else what failed.
  async #attempt(step, { quiet = false } = {}) {
    const role = this.#connection.role;
    try {
      await step();
      return null;
    } catch (error) {
      if (error instanceof LoginNeeded)
        this.#emit("login", { again: this.#connection.loggedIn });
      else if (error instanceof Refused)
        this.#emit("refused", error.message);
      else if (!quiet && error?.name !== "AbortError")
        this.#emit("failure", error instanceof RequestFailed ? error.message : String(error?.message ?? error));
      return error ?? new Error("failed");
    } finally {
      if (this.#connection.role !== role)
        this.#emit("role", this.#connection.role);
    }
  }

  // Runs a request step; a failure is told. Returns whether it succeeded.
  async #guarded(step) {
    return await this.#attempt(step) === null;
  }

  #schedule(ms) {
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => this.#pollNow(), ms);
  }

  // One poll of the joined room, then the next: at once when the server held
  // the request until something changed, else after the 10 s period. A held
  // request that a proxy cut is asked again quietly (see Holds); other
  // failures are told once they go on, or when the room never loaded.
  async #pollNow() {
    if (this.#room === null)
      return;
    clearTimeout(this.#timer);
    this.#poll?.abort();
    const controller = new AbortController();
    this.#poll = controller;
    const generation = this.#generation;
    const asked = performance.now();
    const wait = this.#holdWanted();
    let again = false;
    const failed = await this.#attempt(async () => {
      const reply = await this.#connection.transcript(this.#room,
        { etag: this.#etag, hold: wait, signal: controller.signal });
      if (generation !== this.#generation)
        return;
      this.#hold = reply.hold;
      const held = wait > 0 && performance.now() - asked > 1000;
      if (reply.changed || held)
        this.#holds.answered();
      // Asked at once again only while the server really holds: an unchanged
      // reply that came straight back (a proxy that answers for it) waits for
      // the period, as a poll does.
      again = this.#hold > 0 && !this.#holds.polling && (reply.changed || wait === 0 || held);
      if (reply.changed)
        this.#etag = reply.etag;
      this.#loaded = true;
      this.#failures = 0;
      this.#pause = 0;
      this.#emit("transcript", { body: reply.changed ? reply.body : null });
    }, { quiet: true });
    if (controller.signal.aborted || this.#poll !== controller)
      return;
    this.#poll = null;
    if (failed === null) {
      this.#schedule(again ? 0 : POLL_MS);
      return;
    }
    if (!(failed instanceof RequestFailed)) {
      if (!(failed instanceof LoginNeeded || failed instanceof Refused || failed?.name === "AbortError"))
        this.#emit("failure", String(failed?.message ?? failed));
      this.#schedule(POLL_MS);
      return;
    }
    // A held request that a proxy cut is asked again quietly.
    if (!this.#holds.failed(wait, failed.status, performance.now() - asked)) {
      this.#failures += 1;
      if (!this.#loaded || this.#failures >= FAILURES_TOLD)
        this.#emit("failure", failed.message);
    }
    this.#pause = nextPause(this.#pause);
    this.#schedule(this.#pause);
  }
}
