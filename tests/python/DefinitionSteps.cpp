// A test's library whose function the ulum module calls after each step of its definition, once the test
// has handed it to the module (ulumTestingSetDefinitionStepHook): it counts the steps and sends the process
// SIGINT, once, after the step a test chose, as a Ctrl-C at that moment would.
#include <csignal>

extern "C" {

// The step after which SIGINT comes (-1: none); set by the test, cleared once sent.
__attribute__((visibility("default"))) int ulumTestingInterruptAfterStep = -1;
// How many steps the last definition ran.
__attribute__((visibility("default"))) int ulumTestingStepsRun = 0;

__attribute__((visibility("default"))) void ulumTestingAfterDefinitionStep(int step) {
    ulumTestingStepsRun = step + 1;
    if (step == ulumTestingInterruptAfterStep) {
        ulumTestingInterruptAfterStep = -1;
        std::raise(SIGINT);
    }
}

}  // extern "C"
