// The page's window: the controls of the desktop client's main window and
// its dialogs. The view alone touches the document: it shows what the
// session tells, and turns what the user does into events for the wiring:
//   connect  the Connect button
//   join     a room picked and joined; detail: {bytes}, its name as the server's bytes
//   say      a line typed; detail: {nickname, text}
//   create   a new room asked for; detail: {name, pass}
//   login    a login given; detail: {name, password}
// Text from the server only ever goes in as text.

import { MOST_SHOWN, earlierNotShownMark, shownFrom, shownText, startsWith } from "./transcript.js";

const CONNECTION_ERROR = "Cannot connect to the server!\nProbably you are not connected to internet or the server is down.";

// The transcript is laid out in blocks of about this many characters, each
// skipped by the browser's layout while it is out of sight, so that a long
// transcript costs about what the visible part costs. Each line is an
// element of its own, so that its wrapped rest hangs indented (app.css)
// and never starts where lines start, whatever a say carries.
const BLOCK_CHARS = 32 * 1024;
const LINE_PX = 18;

function scrollToEnd(element) {
  element.scrollTop = element.scrollHeight;
  // Blocks coming into sight take their real height: look again once laid out.
  requestAnimationFrame(() => { element.scrollTop = element.scrollHeight; });
}

function atBottom(element) {
  return element.scrollHeight - element.scrollTop - element.clientHeight < 4;
}

export class View extends EventTarget {
  #document;
  #controls;
  #roomBytes = new Map(); // option element -> the room's name as the server's bytes
  #body = null;           // the transcript bytes the view was laid out from; null after a Join
  #shownStart = 0;        // where in #body the laid-out part starts

  constructor(document) {
    super();
    this.#document = document;
    const $ = (id) => document.getElementById(id);
    const c = this.#controls = {
      nickname: $("nickname"), connect: $("connect"), rooms: $("rooms"), join: $("join"),
      createNew: $("create-new"), roomName: $("room-name"), transcript: $("transcript"),
      sayForm: $("say-form"), say: $("say"), report: $("report"), reportText: $("report-text"),
      reportOk: $("report-ok"), status: $("status"), newRoom: $("new-room"), newRoomForm: $("new-room-form"),
      newRoomName: $("new-room-name"), newRoomPass: $("new-room-pass"), cancel: $("cancel"),
      login: $("login"), loginForm: $("login-form"), loginName: $("login-name"),
      loginPassword: $("login-password"), loginProblem: $("login-problem"),
    };
    c.connect.addEventListener("click", () => this.#emit("connect"));
    c.join.addEventListener("click", () => this.#join());
    c.rooms.addEventListener("dblclick", () => this.#join());
    c.rooms.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        this.#join();
      }
    });
    c.createNew.addEventListener("click", () => this.#openNewRoom());
    c.newRoomForm.addEventListener("submit", (event) => this.#createRoom(event));
    c.cancel.addEventListener("click", () => c.newRoom.close());
    c.sayForm.addEventListener("submit", (event) => this.#say(event));
    c.reportOk.addEventListener("click", () => this.clearReport());
    c.loginForm.addEventListener("submit", (event) => this.#logIn(event));
    // The login is the way on: Escape does not leave the page without one.
    c.login.addEventListener("cancel", (event) => event.preventDefault());
  }

  set nickname(name) {
    this.#controls.nickname.value = name;
  }

  showRooms(rooms) {
    const c = this.#controls;
    this.#roomBytes.clear();
    const options = rooms.map(({ bytes, text }) => {
      const option = new Option(text);
      this.#roomBytes.set(option, bytes);
      return option;
    });
    c.rooms.replaceChildren(...options);
    if (options.length > 0)
      c.rooms.selectedIndex = 0;
    c.join.disabled = false;
    c.createNew.disabled = false;
    c.rooms.dataset.loaded = "true";
    this.clearReport();
  }

  // A poll of the joined room succeeded; `body`: its transcript, or null
  // when unchanged.
  showPolled(body) {
    if (body !== null)
      this.#showTranscript(body);
    this.#controls.say.disabled = false;
    this.clearReport();
  }

  report(reason) {
    this.#controls.reportText.textContent = `${CONNECTION_ERROR}\n${reason}`;
    this.#controls.report.hidden = false;
  }

  clearReport() {
    this.#controls.report.hidden = true;
    this.#controls.reportText.textContent = "";
  }

  tell(text) {
    this.#controls.status.textContent = text;
  }

  // Asks for a login, unless the form is open already; `again`: the one
  // given was refused.
  askForLogin(again) {
    const c = this.#controls;
    if (!c.login.open) {
      c.loginProblem.textContent = again ? "Wrong user name or password." : "";
      c.loginPassword.value = "";
      c.login.showModal();
    }
  }

  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  #join() {
    const c = this.#controls;
    const option = c.rooms.selectedOptions[0];
    if (!option) {
      this.tell("Pick a room in the list first.");
      return;
    }
    this.#body = null;
    c.roomName.textContent = `Room Name: [${option.text}]`;
    c.transcript.textContent = "Loading...";
    this.#emit("join", { bytes: this.#roomBytes.get(option) });
  }

  #say(event) {
    event.preventDefault();
    const c = this.#controls;
    const text = c.say.value;
    c.say.value = "";
    this.#emit("say", { nickname: c.nickname.value, text });
  }

  #openNewRoom() {
    const c = this.#controls;
    c.newRoomName.value = "";
    c.newRoomPass.value = "";
    c.newRoom.showModal();
  }

  #createRoom(event) {
    event.preventDefault();
    const c = this.#controls;
    const name = c.newRoomName.value;
    const pass = c.newRoomPass.value;
    c.newRoomPass.value = "";
    c.newRoom.close();
    this.#emit("create", { name, pass });
  }

  #logIn(event) {
    event.preventDefault();
    const c = this.#controls;
    const name = c.loginName.value;
    const password = c.loginPassword.value;
    // The server says every line under the account's name.
    c.nickname.value = name;
    c.loginPassword.value = "";
    c.login.close();
    this.#emit("login", { name, password });
  }

  // The lines of `piece`, each ending in its LF (the last one may have none).
  #lineElements(piece) {
    const made = [];
    let start = 0;
    while (start < piece.length) {
      const lf = piece.indexOf("\n", start);
      const end = lf < 0 ? piece.length : lf + 1;
      const line = this.#document.createElement("div");
      line.textContent = piece.slice(start, end);
      made.push(line);
      start = end;
    }
    return made;
  }

  #blocks(text) {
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
      const block = this.#document.createElement("div");
      const lines = this.#lineElements(text.slice(start, end));
      block.append(...lines);
      block.style.containIntrinsicBlockSize = `auto ${lines.length * LINE_PX}px`;
      made.push(block);
      start = end;
    }
    return made;
  }

  // Lays out the transcript: lines said since the last poll are added below
  // what is shown; anything else, or growing a quarter past the bound, lays
  // out the latest part again.
  #showTranscript(body) {
    const element = this.#controls.transcript;
    const follow = atBottom(element) || this.#body === null;
    const old = this.#body;
    const appendable = old !== null && old.length > 0 && old[old.length - 1] === 10 && startsWith(body, old) &&
      body.length - this.#shownStart <= MOST_SHOWN * 1.25;
    if (appendable) {
      if (body.length > old.length)
        element.append(...this.#blocks(shownText(body.subarray(old.length))));
    } else {
      this.#shownStart = shownFrom(body, MOST_SHOWN);
      const text = shownText(body.subarray(this.#shownStart));
      element.replaceChildren(...this.#blocks(this.#shownStart > 0 ? earlierNotShownMark(this.#shownStart) + text : text));
    }
    this.#body = body;
    if (follow)
      scrollToEnd(element);
  }
}
