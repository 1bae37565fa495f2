#pragma once

class QWidget;

// Lifts `window`, a badge that takes neither keys nor clicks, over the screen
// locker's own window and keeps it there for the rest of the window's life,
// whichever locker covers the screen when it is shown. Call once per window,
// on the main thread, after the window is made and before it is first shown.
// True only where the badge really stays visible over the locker now on the
// screen (or over the desktop when none is); false where the desktop offers
// no way above it, and the badge then shows beneath the locker.
bool moveAboveLockScreen(QWidget& window);
