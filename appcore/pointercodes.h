#pragma once

// The window's mouse-pointer codes. Long work owns the hourglass; while it shows, the
// window counts as busy and the handlers that change the list leave it alone.
enum MousePointerCode : int {
    PointerDefault = 0,
    PointerHourglass = 11,
    PointerCustom = 99,
};
