#pragma once

class QWidget;

namespace quillo::ui {

// SIGTERM and SIGINT close `window` as its close box would: the running
// request ends, the window and its session go, their temporary files with
// them, and the program ends through the event loop instead of dying where
// the signal found it. Installed once, for the main window.
void closeOnStopSignals(QWidget *window);

} // namespace quillo::ui
