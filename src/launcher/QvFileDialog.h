#pragma once
// SDL2 has no file dialog; this opens the desktop's own chooser (zenity or
// kdialog) on a thread and hands the choice to the callback, as SDL's
// asynchronous dialog would. Without one, the callback gets no list at all.

#include <string>

using QvFileDialogCallback = void (*)(void* userdata, const char* const* fileList, int filter);

void qvShowOpenFileDialog(QvFileDialogCallback callback, void* userdata);
// Ends the choosers still open, once their callbacks have run (with an empty
// list): a chooser outliving its launcher would answer nobody.
void qvEndFileDialogs();

// Opens a file with the desktop's opener (xdg-open) on a thread; the callback
// gets null once it opened, else why it did not.
using QvOpenFileCallback = void (*)(void* userdata, const char* failure);
void qvOpenWithDesktop(const std::string& path, QvOpenFileCallback callback, void* userdata);
