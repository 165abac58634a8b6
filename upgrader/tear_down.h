// The UI notifier the program owns for its life, and the tear-down of the
// early exits that asks for it.
#pragma once

class CBasicUI;

// Creates the program's UI notifier; null when it cannot be had.
CBasicUI *create_ui_notifier();

// Unregisters from IPC, closes the log and destroys the UI notifier.
void tear_down();
