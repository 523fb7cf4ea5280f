#pragma once

// Lets the window handle its pending messages in the middle of long work. Does nothing
// when there is no application object (the headless join command).
void YieldToEventLoop();

// Waits the given time while still handling window messages.
void WaitProcessingEvents(int milliseconds);
