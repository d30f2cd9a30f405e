// The chat server's four requests, spoken from the page to its own origin
// exactly as the desktop client speaks them, plus held transcript polls and
// HTTP Basic logins. Nothing here touches the document.

import { decode, percentEncode, roomNames, upToNul, utf8 } from "./transcript.js";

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

export class Connection {
  #authorization = null;

  // The credentials live in this object only: in the tab's memory, for as
  // long as the tab is open.
  logIn(name, password) {
    this.#authorization = "Basic " + base64(utf8(`${name}:${password}`));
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

  // The server's answer, as text for the user.
  async createRoom(name, pass) {
    const reply = await this.#get(
      `/newroom.php?pass=${percentEncode(utf8(pass))}&name=${percentEncode(utf8(name))}`);
    if (reply.status >= 400)
      throw Connection.#refusal(reply, "to create the room");
    return decode(upToNul(reply.body));
  }
}
