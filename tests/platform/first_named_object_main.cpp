// A new process whose only calls are named calls: opening an event that does not exist, until its named
// calls have looked at every name in /dev/shm (they do so a slice at a time). The tests of what a process
// leaves behind start it after another process died, to see what those calls remove.
// Exit code 0 when the look was finished.

#include "SweepFinished.h"

int main() { return platformtest::sweepToTheEnd() ? 0 : 1; }
