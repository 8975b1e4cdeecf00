// Quitting on a signal without cutting transfers: the first Ctrl-C or SIGTERM
// closes the listeners and lets the running sessions finish for a few
// seconds; the last session ending, the time running out or a second signal
// quits.
#pragma once

// How long running sessions may go on after the first request.
inline constexpr int kDrainSeconds = 5;

// Asks the running server to quit: at once when no session runs or when
// asked before, else once the sessions are done or the time is up.
void QuitAfterSessions();
// Forgets a drain in progress (after the loop has ended).
void ResetQuitDrain();
