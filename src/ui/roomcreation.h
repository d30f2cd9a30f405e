#pragma once

class QDialog;

namespace quillo::net {
class ChatSession;
}

namespace quillo::ui {

// Accepts `dialog` once the session's request to create a room has ended
// and the box that tells its outcome (the server's answer, a refusal or a
// failure) has been closed. The room dialogs close so whatever the outcome,
// as after a handler that waited for it all.
void closeWhenRoomCreated(QDialog *dialog, net::ChatSession &session);

} // namespace quillo::ui
