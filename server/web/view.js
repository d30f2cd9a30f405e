// The page's window: the controls of the desktop client's main window and
// its dialogs. The view alone touches the document: it shows what the
// session tells, and turns what the user does into events for the wiring:
//   connect  the Connect button
//   join     a room picked and joined; detail: {bytes}, its name as the server's bytes
//   say      a line typed; detail: {nickname, text}
//   create   a new room asked for; detail: {name, pass, isPrivate}
//   login    a login given; detail: {name, password}
//   remove   a moderator removes a transcript line; detail: {line}, its bytes
//   mute     a moderator mutes an account; detail: {name, minutes}
//   members  a private room's members wanted; detail: {room}, its bytes
//   add-member / remove-member  detail: {room, name}
//   leave    the account leaves a private room; detail: {room}
// Text from the server only ever goes in as text.

import { moderates, speakerOf } from "./chat.js";
import { MOST_SHOWN, decode, earlierNotShownMark, lineAt, shownFrom, shownText, startsWith } from "./transcript.js";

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

function sameBytes(a, b) {
  return a !== null && b !== null && a.length === b.length && a.every((byte, i) => byte === b[i]);
}

export class View extends EventTarget {
  #document;
  #controls;
  #roomBytes = new Map(); // option element -> the room's name as the server's bytes
  #body = null;           // the transcript bytes the view was laid out from; null after a Join
  #shownStart = 0;        // where in #body the laid-out part starts
  #roomText = new Map();  // option element -> the room's name as shown
  #privateRooms = new Set(); // option elements of private rooms
  #role = null;           // the account's role, as the server last said
  #picked = null;         // the line the line actions are for: {line, speaker}
  #membersRoom = null;    // the bytes of the room whose members are shown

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
      newPrivateRoom: $("new-private-room"), members: $("members"), newRoomTitle: $("new-room-title"),
      newRoomPrivate: $("new-room-private"), transcriptKeys: $("transcript-keys"),
      lineActions: $("line-actions"), lineActionsLine: $("line-actions-line"), removeLine: $("remove-line"),
      muteSpeaker: $("mute-speaker"), mute: $("mute"), muteForm: $("mute-form"), muteTitle: $("mute-title"),
      muteMinutesLabel: $("mute-minutes-label"), muteMinutes: $("mute-minutes"), muteCancel: $("mute-cancel"),
      membersDialog: $("members-dialog"), membersForm: $("members-form"), membersTitle: $("members-title"),
      memberList: $("member-list"), membersProblem: $("members-problem"), removeMember: $("remove-member"),
      leaveRoom: $("leave-room"), memberName: $("member-name"), membersClose: $("members-close"),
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
    c.createNew.addEventListener("click", () => this.#openNewRoom(false));
    c.newPrivateRoom.addEventListener("click", () => this.#openNewRoom(true));
    c.newRoomForm.addEventListener("submit", (event) => this.#createRoom(event));
    c.cancel.addEventListener("click", () => c.newRoom.close());
    c.sayForm.addEventListener("submit", (event) => this.#say(event));
    c.reportOk.addEventListener("click", () => this.clearReport());
    c.loginForm.addEventListener("submit", (event) => this.#logIn(event));
    // The login is the way on: Escape does not leave the page without one.
    c.login.addEventListener("cancel", (event) => event.preventDefault());
    this.#wireTeamActions();
  }

  set nickname(name) {
    this.#controls.nickname.value = name;
  }

  showRooms(rooms) {
    const c = this.#controls;
    this.#roomBytes.clear();
    this.#roomText.clear();
    this.#privateRooms.clear();
    const options = rooms.map(({ bytes, text, isPrivate }) => {
      // The mark is part of the option's text, so a screen reader names it.
      const option = new Option(isPrivate ? `${text} (private room)` : text);
      this.#roomBytes.set(option, bytes);
      this.#roomText.set(option, text);
      if (isPrivate)
        this.#privateRooms.add(option);
      return option;
    });
    c.rooms.replaceChildren(...options);
    if (options.length > 0)
      c.rooms.selectedIndex = 0;
    c.join.disabled = false;
    c.createNew.disabled = false;
    c.newPrivateRoom.disabled = this.#role === null;
    this.#roomPicked();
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
    // Behind an open dialog the status line is out of reach.
    if (this.#controls.membersDialog.open)
      this.#controls.membersProblem.textContent = text;
  }

  // What the server said the account may do: moderators and admins get the
  // transcript's line actions; any account on a team's server, private rooms.
  showRole(role) {
    const c = this.#controls;
    this.#role = role;
    // A server without accounts has no private rooms to offer.
    c.newPrivateRoom.hidden = c.members.hidden = role === null;
    c.newPrivateRoom.disabled = role === null || c.rooms.dataset.loaded !== "true";
    c.transcriptKeys.hidden = !moderates(role);
  }

  // The members of `room`, when its dialog is open.
  showMembers(room, names) {
    const c = this.#controls;
    if (!c.membersDialog.open || !sameBytes(room, this.#membersRoom))
      return;
    c.memberList.replaceChildren(...names.map((name) => new Option(name)));
    c.removeMember.disabled = true;
    c.membersProblem.textContent = "";
  }

  // The account left `room`: its dialog closes.
  roomLeft(room) {
    if (sameBytes(room, this.#membersRoom))
      this.#controls.membersDialog.close();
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
    c.roomName.textContent = `Room Name: [${this.#roomText.get(option) ?? option.text}]`;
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

  #openNewRoom(isPrivate) {
    const c = this.#controls;
    c.newRoomName.value = "";
    c.newRoomPass.value = "";
    c.newRoomPrivate.checked = isPrivate;
    c.newRoomTitle.textContent = isPrivate ? "Create New Private Room" : "Create New Room";
    c.newRoom.showModal();
  }

  #createRoom(event) {
    event.preventDefault();
    const c = this.#controls;
    const name = c.newRoomName.value;
    const pass = c.newRoomPass.value;
    const isPrivate = c.newRoomPrivate.checked;
    c.newRoomPass.value = "";
    c.newRoom.close();
    this.#emit("create", { name, pass, isPrivate });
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

  #wireTeamActions() {
    const c = this.#controls;
    c.rooms.addEventListener("change", () => this.#roomPicked());
    c.members.addEventListener("click", () => this.#openMembers());
    c.transcript.addEventListener("keydown", (event) => this.#transcriptKey(event));
    c.transcript.addEventListener("contextmenu", (event) => {
      const line = this.#lineElement(event.target);
      if (!moderates(this.#role) || !line)
        return;
      event.preventDefault();
      line.tabIndex = -1;
      line.focus();
      this.#openLineActions(line);
    });
    c.removeLine.addEventListener("click", () => {
      c.lineActions.close();
      c.transcript.focus();
      this.#emit("remove", { line: this.#picked.line });
    });
    c.muteSpeaker.addEventListener("click", () => {
      c.lineActions.close();
      this.#openMute(this.#picked.speaker);
    });
    c.muteForm.addEventListener("submit", (event) => {
      event.preventDefault();
      c.mute.close();
      this.#emit("mute", { name: this.#picked.speaker, minutes: Number(c.muteMinutes.value) });
    });
    c.muteCancel.addEventListener("click", () => c.mute.close());
    c.memberList.addEventListener("change", () => { c.removeMember.disabled = c.memberList.selectedIndex < 0; });
    c.membersForm.addEventListener("submit", (event) => {
      event.preventDefault();
      const name = c.memberName.value.trim();
      c.memberName.value = "";
      if (name)
        this.#emit("add-member", { room: this.#membersRoom, name });
    });
    c.removeMember.addEventListener("click", () => {
      const option = c.memberList.selectedOptions[0];
      if (option)
        this.#emit("remove-member", { room: this.#membersRoom, name: option.text });
    });
    c.leaveRoom.addEventListener("click", () => this.#emit("leave", { room: this.#membersRoom }));
    c.membersClose.addEventListener("click", () => c.membersDialog.close());
  }

  #roomPicked() {
    const option = this.#controls.rooms.selectedOptions[0];
    this.#controls.members.disabled = !option || !this.#privateRooms.has(option);
  }

  #openMembers() {
    const c = this.#controls;
    const option = c.rooms.selectedOptions[0];
    if (!option || !this.#privateRooms.has(option))
      return;
    this.#membersRoom = this.#roomBytes.get(option);
    c.membersTitle.textContent = `Members of ${this.#roomText.get(option)}`;
    c.memberList.replaceChildren();
    c.memberName.value = "";
    c.membersProblem.textContent = "";
    c.removeMember.disabled = true;
    c.membersDialog.showModal();
    this.#emit("members", { room: this.#membersRoom });
  }

  // The transcript's line element that `node` is in, if any.
  #lineElement(node) {
    const transcript = this.#controls.transcript;
    const line = node instanceof Element ? node.closest("#transcript > div > div") : null;
    return line && transcript.contains(line) ? line : null;
  }

  // Up and Down move the focus from line to line, so that a screen reader
  // reads each; Enter or the Menu key (Shift+F10) opens the focused line's
  // actions, for moderators and admins.
  #transcriptKey(event) {
    const c = this.#controls;
    if (!moderates(this.#role))
      return;
    const lines = c.transcript.querySelectorAll(":scope > div > div");
    if (lines.length === 0)
      return;
    const current = this.#lineElement(this.#document.activeElement);
    let next = null;
    if (event.key === "ArrowUp" || event.key === "ArrowDown") {
      const at = current ? [...lines].indexOf(current) : lines.length;
      next = lines[Math.max(0, Math.min(lines.length - 1, at + (event.key === "ArrowUp" ? -1 : 1)))];
    } else if (event.key === "Enter" && current) {
      event.preventDefault();
      this.#openLineActions(current);
      return;
    }
    if (!next)
      return;
    event.preventDefault();
    current?.removeAttribute("tabindex");
    next.tabIndex = -1;
    next.focus();
  }

  #openLineActions(lineElement) {
    const c = this.#controls;
    const row = [...c.transcript.querySelectorAll(":scope > div > div")].indexOf(lineElement);
    const line = this.#body === null ? null : lineAt(this.#body, this.#shownStart, row);
    if (line === null)
      return;
    const text = decode(line);
    const speaker = speakerOf(text);
    this.#picked = { line, speaker };
    c.lineActionsLine.textContent = text;
    c.muteSpeaker.hidden = speaker === null;
    c.muteSpeaker.textContent = `Mute ${speaker}\u2026`;
    c.lineActions.showModal();
    c.removeLine.focus();
  }

  #openMute(speaker) {
    const c = this.#controls;
    c.muteTitle.textContent = `Mute ${speaker}`;
    c.muteMinutesLabel.textContent = `Minutes ${speaker} may not speak:`;
    c.muteMinutes.value = "10";
    c.mute.showModal();
    c.muteMinutes.select();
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
