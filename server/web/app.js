// The page's window: the controls of the desktop client's main window, wired
// to the requests in chat.js. Text from the server only ever goes in as text.

import { Connection, Holds, LoginNeeded, POLL_MS, Refused, RequestFailed, nextPause } from "./chat.js";
import { MOST_SHOWN, earlierNotShownMark, shownFrom, shownText, sortRooms, startsWith } from "./transcript.js";

const CONNECTION_ERROR = "Cannot connect to the server!\nProbably you are not connected to internet or the server is down.";

const $ = (id) => document.getElementById(id);
const controls = {
  nickname: $("nickname"), connect: $("connect"), rooms: $("rooms"), join: $("join"),
  createNew: $("create-new"), roomName: $("room-name"), transcript: $("transcript"),
  sayForm: $("say-form"), say: $("say"), report: $("report"), reportText: $("report-text"),
  reportOk: $("report-ok"), status: $("status"), newRoom: $("new-room"), newRoomForm: $("new-room-form"),
  newRoomName: $("new-room-name"), newRoomPass: $("new-room-pass"), cancel: $("cancel"),
  login: $("login"), loginForm: $("login-form"), loginName: $("login-name"),
  loginPassword: $("login-password"), loginProblem: $("login-problem"),
};

const connection = new Connection();
const roomBytes = new Map(); // option element -> the room's name as the server's bytes

// The joined room and what its view shows.
const view = {
  room: null,      // bytes; null before the first Join
  etag: null,      // the tag of the shown transcript
  hold: 0,         // the seconds the server lets a transcript request wait; 0: it polls
  body: null,      // the bytes the view was laid out from
  shownStart: 0,   // where in `body` the laid-out part starts
  timer: 0,
  poll: null,      // the AbortController of the poll under way
  generation: 0,   // bumped by every Join, so that a late reply of an earlier room is dropped
  loaded: false,   // whether a poll of the joined room has succeeded
  failures: 0,     // transcript requests failed in a row, cut holds aside
  pause: 0,        // the pause before the next request after a failure or a cut, in ms
};

// What the proxy in front lets a held request wait: it outlives a Join.
const holds = new Holds();
// Failed transcript requests in a row that are told; a single one is not,
// as the next poll may well succeed.
const FAILURES_TOLD = 3;

// The seconds the next transcript request asks the server to hold it; 0: a poll.
function holdWanted() {
  return view.etag !== null ? holds.wanted(view.hold) : 0;
}

function report(reason) {
  controls.reportText.textContent = `${CONNECTION_ERROR}\n${reason}`;
  controls.report.hidden = false;
}

function clearReport() {
  controls.report.hidden = true;
  controls.reportText.textContent = "";
}

function tell(text) {
  controls.status.textContent = text;
}

// Runs a request step; a failure is reported (or, with `quiet`, left to
// the caller), a login asked for, and whatever the page showed stays.
// Returns null when the step succeeded, else what failed.
async function attempt(step, { quiet = false } = {}) {
  try {
    await step();
    return null;
  } catch (error) {
    if (error instanceof LoginNeeded)
      askForLogin();
    else if (error instanceof Refused)
      tell(error.message);
    else if (!quiet && error?.name !== "AbortError")
      report(error instanceof RequestFailed ? error.message : String(error?.message ?? error));
    return error ?? new Error("failed");
  }
}

// Runs a request step; a failure is reported. Returns whether it succeeded.
async function guarded(step) {
  return await attempt(step) === null;
}

async function connect() {
  await guarded(async () => {
    const names = await connection.roomList();
    roomBytes.clear();
    const options = sortRooms(names).map(({ bytes, text }) => {
      const option = new Option(text);
      roomBytes.set(option, bytes);
      return option;
    });
    controls.rooms.replaceChildren(...options);
    if (options.length > 0)
      controls.rooms.selectedIndex = 0;
    controls.join.disabled = false;
    controls.createNew.disabled = false;
    controls.rooms.dataset.loaded = "true";
    clearReport();
  });
}

function join() {
  const option = controls.rooms.selectedOptions[0];
  if (!option) {
    tell("Pick a room in the list first.");
    return;
  }
  view.room = roomBytes.get(option);
  view.etag = null;
  view.body = null;
  view.generation += 1;
  view.loaded = false;
  view.failures = 0;
  view.pause = 0;
  controls.roomName.textContent = `Room Name: [${option.text}]`;
  controls.transcript.textContent = "Loading...";
  pollNow();
}

// The transcript is laid out in blocks of about this many characters, each
// skipped by the browser's layout while it is out of sight, so that a long
// transcript costs about what the visible part costs. Each line is an
// element of its own, so that its wrapped rest hangs indented (app.css)
// and never starts where lines start, whatever a say carries.
const BLOCK_CHARS = 32 * 1024;
const LINE_PX = 18;

// The lines of `piece`, each ending in its LF (the last one may have none).
function lineElements(piece) {
  const made = [];
  let start = 0;
  while (start < piece.length) {
    const lf = piece.indexOf("\n", start);
    const end = lf < 0 ? piece.length : lf + 1;
    const line = document.createElement("div");
    line.textContent = piece.slice(start, end);
    made.push(line);
    start = end;
  }
  return made;
}

function blocks(text) {
  const made = [];
  let start = 0;
  while (start < text.length) {
    let end = start + BLOCK_CHARS;
    if (end < text.length) {
      const lf = text.indexOf("\n", end);
      end = lf < 0 ? text.length : lf + 1;
    } else {
      end = text.length;
    }
    const block = document.createElement("div");
    const lines = lineElements(text.slice(start, end));
    block.append(...lines);
    block.style.containIntrinsicBlockSize = `auto ${lines.length * LINE_PX}px`;
    made.push(block);
    start = end;
  }
  return made;
}

function scrollToEnd(element) {
  element.scrollTop = element.scrollHeight;
  // Blocks coming into sight take their real height: look again once laid out.
  requestAnimationFrame(() => { element.scrollTop = element.scrollHeight; });
}

function atBottom(element) {
  return element.scrollHeight - element.scrollTop - element.clientHeight < 4;
}

// Lays out the transcript: lines said since the last poll are added below
// what is shown; anything else, or growing a quarter past the bound, lays
// out the latest part again.
function showTranscript(body) {
  const element = controls.transcript;
  const follow = atBottom(element) || view.body === null;
  const old = view.body;
  const appendable = old !== null && old.length > 0 && old[old.length - 1] === 10 && startsWith(body, old) &&
    body.length - view.shownStart <= MOST_SHOWN * 1.25;
  if (appendable) {
    if (body.length > old.length)
      element.append(...blocks(shownText(body.subarray(old.length))));
  } else {
    view.shownStart = shownFrom(body, MOST_SHOWN);
    const text = shownText(body.subarray(view.shownStart));
    element.replaceChildren(...blocks(view.shownStart > 0 ? earlierNotShownMark(view.shownStart) + text : text));
  }
  view.body = body;
  if (follow)
    scrollToEnd(element);
}

function schedule(ms) {
  clearTimeout(view.timer);
  view.timer = setTimeout(pollNow, ms);
}

// One poll of the joined room, then the next: at once when the server held
// the request until something changed, else after the 10 s period. A held
// request that a proxy cut is asked again quietly (see Holds); other
// failures are told once they go on, or when the room never loaded.
async function pollNow() {
  if (view.room === null)
    return;
  clearTimeout(view.timer);
  view.poll?.abort();
  const controller = new AbortController();
  view.poll = controller;
  const generation = view.generation;
  const asked = performance.now();
  const wait = holdWanted();
  let again = false;
  const failed = await attempt(async () => {
    const reply = await connection.transcript(view.room, { etag: view.etag, hold: wait, signal: controller.signal });
    if (generation !== view.generation)
      return;
    view.hold = reply.hold;
    const held = wait > 0 && performance.now() - asked > 1000;
    if (reply.changed || held)
      holds.answered();
    // Asked at once again only while the server really holds: an unchanged
    // reply that came straight back (a proxy that answers for it) waits for
    // the period, as a poll does.
    again = view.hold > 0 && !holds.polling && (reply.changed || wait === 0 || held);
    if (reply.changed) {
      showTranscript(reply.body);
      view.etag = reply.etag;
    }
    controls.say.disabled = false;
    view.loaded = true;
    view.failures = 0;
    view.pause = 0;
    clearReport();
  }, { quiet: true });
  if (controller.signal.aborted || view.poll !== controller)
    return;
  view.poll = null;
  if (failed === null) {
    schedule(again ? 0 : POLL_MS);
    return;
  }
  if (!(failed instanceof RequestFailed)) {
    if (!(failed instanceof LoginNeeded || failed instanceof Refused || failed?.name === "AbortError"))
      report(String(failed?.message ?? failed));
    schedule(POLL_MS);
    return;
  }
  // A held request that a proxy cut is asked again quietly.
  if (!holds.failed(wait, failed.status, performance.now() - asked)) {
    view.failures += 1;
    if (!view.loaded || view.failures >= FAILURES_TOLD)
      report(failed.message);
  }
  view.pause = nextPause(view.pause);
  schedule(view.pause);
}

async function say(event) {
  event.preventDefault();
  if (view.room === null)
    return;
  const line = `<${controls.nickname.value}> ${controls.say.value}`;
  controls.say.value = "";
  const room = view.room;
  if (await guarded(() => connection.say(room, line))) {
    tell("");
    // A request the server holds comes back with the line by itself.
    if (!(view.poll && holdWanted() > 0))
      pollNow();
  }
}

function openNewRoom() {
  controls.newRoomName.value = "";
  controls.newRoomPass.value = "";
  controls.newRoom.showModal();
}

async function createRoom(event) {
  event.preventDefault();
  const name = controls.newRoomName.value;
  const pass = controls.newRoomPass.value;
  controls.newRoomPass.value = "";
  controls.newRoom.close();
  let answer = null;
  if (await guarded(async () => { answer = await connection.createRoom(name, pass); })) {
    await connect();
    tell(answer.replace(/\r\n?/g, "\n"));
  }
}

function askForLogin() {
  if (!controls.login.open) {
    controls.loginProblem.textContent = connection.loggedIn ? "Wrong user name or password." : "";
    controls.loginPassword.value = "";
    controls.login.showModal();
  }
}

async function logIn(event) {
  event.preventDefault();
  connection.logIn(controls.loginName.value, controls.loginPassword.value);
  // The server says every line under the account's name.
  controls.nickname.value = controls.loginName.value;
  controls.loginPassword.value = "";
  controls.login.close();
  await connect();
  pollNow();
}

function joinOnEnter(event) {
  if (event.key === "Enter") {
    event.preventDefault();
    join();
  }
}

controls.nickname.value = `Guest${Math.floor(Math.random() * 10000)}`;
controls.connect.addEventListener("click", connect);
controls.join.addEventListener("click", join);
controls.rooms.addEventListener("dblclick", join);
controls.rooms.addEventListener("keydown", joinOnEnter);
controls.createNew.addEventListener("click", openNewRoom);
controls.newRoomForm.addEventListener("submit", createRoom);
controls.cancel.addEventListener("click", () => controls.newRoom.close());
controls.sayForm.addEventListener("submit", say);
controls.reportOk.addEventListener("click", clearReport);
controls.loginForm.addEventListener("submit", logIn);
// The login is the way on: Escape does not leave the page without one.
controls.login.addEventListener("cancel", (event) => event.preventDefault());
connect();
