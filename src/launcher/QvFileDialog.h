#pragma once
// SDL2 has no file dialog; this opens the desktop's own chooser (zenity or
// kdialog) on a thread and hands the choice to the callback, as SDL's
// asynchronous dialog would. Without one, the callback gets no list at all.

using QvFileDialogCallback = void (*)(void* userdata, const char* const* fileList, int filter);

void qvShowOpenFileDialog(QvFileDialogCallback callback, void* userdata);
