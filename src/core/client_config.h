// The window's settings in config.dat: the language, the port count and the window handle that a
// second copy reads to show this one. A write that fails (a full disk, a folder that cannot be
// written) leaves the old file as it was, is logged, and returns false so that the caller can say
// the choice was not kept.
#pragma once

namespace tarvel::core::config {

// [ChineseAndEnglish] id: 1 Chinese, 0 English; -1 when nothing is saved.
int SavedLanguage();
bool SaveLanguage(int value);
// [PortNumber] n; 0 when nothing is saved.
int SavedPortCount();
bool SavePortCount(int count);
// [LOGIN] H: the main window's handle (0 is written as 1: a window exists).
bool SaveWindowHandle(unsigned handle);

}  // namespace tarvel::core::config
