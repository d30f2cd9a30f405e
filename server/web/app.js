// The page's entry: wires the view (view.js, the document) to the session
// (chat.js, the chat server), and starts by listing the rooms.

import { Session, guestNickname } from "./chat.js";
import { View } from "./view.js";

const view = new View(document);
const session = new Session();

view.addEventListener("connect", () => session.connect());
view.addEventListener("join", ({ detail }) => session.join(detail.bytes));
view.addEventListener("say", ({ detail }) => session.say(detail.nickname, detail.text));
view.addEventListener("create", ({ detail }) => session.createRoom(detail.name, detail.pass, detail));
view.addEventListener("login", ({ detail }) => session.logIn(detail.name, detail.password));
view.addEventListener("remove", ({ detail }) => session.removeLine(detail.line));
view.addEventListener("mute", ({ detail }) => session.mute(detail.name, detail.minutes));
view.addEventListener("members", ({ detail }) => session.members(detail.room));
view.addEventListener("add-member", ({ detail }) => session.addMember(detail.room, detail.name));
view.addEventListener("remove-member", ({ detail }) => session.removeMember(detail.room, detail.name));
view.addEventListener("leave", ({ detail }) => session.leave(detail.room));

session.addEventListener("rooms", ({ detail }) => view.showRooms(detail));
session.addEventListener("transcript", ({ detail }) => view.showPolled(detail.body));
session.addEventListener("failure", ({ detail }) => view.report(detail));
session.addEventListener("refused", ({ detail }) => view.tell(detail));
session.addEventListener("login", ({ detail }) => view.askForLogin(detail.again));
session.addEventListener("notice", ({ detail }) => view.tell(detail));
session.addEventListener("role", ({ detail }) => view.showRole(detail));
session.addEventListener("members", ({ detail }) => view.showMembers(detail.room, detail.names));
session.addEventListener("left", ({ detail }) => view.roomLeft(detail.room));

view.nickname = guestNickname();
session.connect();
