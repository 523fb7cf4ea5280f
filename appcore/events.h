#pragma once

// Lets the window handle its pending messages in the middle of long work. Does nothing
// when there is no application object (the headless join command).
void YieldToEventLoop();

// Waits the given time while still handling window messages.
void WaitProcessingEvents(int milliseconds);

// Yields as YieldToEventLoop does, but at most every few dozen milliseconds: for loops that
// take a step per file, where a window repainted every 20 ms shows the same as one repainted
// at every step, at a fraction of the cost.
void YieldToEventLoopNowAndThen();
