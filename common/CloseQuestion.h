// The exit question, asked by the installer window on a close request and by the banner's
// close glyph: one text, one caption, Yes and No, no icon.
#pragma once

class QWidget;

// Shows the question owned by `owner` and returns true on Yes. When the window that `owner`
// belongs to ends while the question is open (the download finished, an error arrived), the
// question closes with it and counts as No.
bool AskCloseQuestion(QWidget* owner);
