/* A C application of the shared library: it makes a headset against the runtime service its configuration
   names, reads what an application reads and checks the handle rules on the way. Every failed check is
   printed to standard error; the exit code is 0 only when all of them held.

   run_c_client.sh runs it against the fake runtime service and compares the printed "runtime version:"
   and "hardware ...:" lines, and the log lines of the two zirk_logText calls, with what it expects. No
   compositor runs: the compositor client made from the headset is checked as far as it goes without one. */
#define _POSIX_C_SOURCE 200809L

#include "api/ZirkApi.h"
#include "api/ZirkLayout.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define C_CLIENT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define C_CLIENT_TSAN 1
#endif
#endif

#ifdef C_CLIENT_TSAN
/* libzmq (and libpgm, which it loads) is not built with the thread sanitizer, so the hand-offs between a
   socket's user and the library's I/O thread are invisible to it; the test programs carry the same list. */
const char* __tsan_default_suppressions(void);
const char* __tsan_default_suppressions(void) {
    return "race:libzmq.so.5\n"
           "called_from_lib:libzmq.so.5\n"
           "called_from_lib:libpgm-5.3.so.0\n";
}
#endif

/* An exchange with the service may miss its deadline on a loaded machine, and mappings come some time after
   the headset is made: every read is repeated until it gives 0 or this much time has passed. */
static const double kPatienceSeconds = 30.0;

static const char kLoggedText[] = "c_client: this line comes through zirk_logText";
static const char kUnloggedText[] = "c_client: this line must not be written";

static int failures = 0;

/* In one write, so that the library's console lines on other threads cannot split it. */
static void fail(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    fprintf(stderr, "FAILED: %s\n", text);
    ++failures;
}

static void expectCode(const char* call, Zirk_ErrorCode got, Zirk_ErrorCode expected) {
    if (got != expected) fail("%s returned %d, expected %d", call, (int)got, (int)expected);
}

static double nowSeconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void pauseBriefly(void) {
    const struct timespec tenMilliseconds = {0, 10 * 1000 * 1000};
    nanosleep(&tenMilliseconds, NULL);
}

/* Runs `call` until it gives 0 or the patience is used up; `code` holds the last result. */
#define REPEAT_UNTIL_ZERO(code, call)                                                                          \
    do {                                                                                                       \
        const double giveUpAt = nowSeconds() + kPatienceSeconds;                                               \
        while (((code) = (call)) != Zirk_ErrorCode_None && nowSeconds() < giveUpAt) pauseBriefly();            \
    } while (0)

static int nearlyOne(float value) { return value > 0.999f && value < 1.001f; }

static void checkText(const char* what, const char* field, size_t size) {
    if (memchr(field, '\0', size) == NULL)
        fail("%s has no terminating zero", what);
    else if (field[0] == '\0')
        fail("%s is empty", what);
}

static void checkHandleRulesWithoutHeadset(void) {
    Zirk_GazeVector left;
    Zirk_GazeVector right;
    Zirk_Pose pose;
    expectCode("zirk_Headset_getGazeVectors(NULL)", zirk_Headset_getGazeVectors(NULL, &left, &right),
               Zirk_ErrorCode_API_InvalidArgument);
    expectCode("zirk_Headset_getLatestPose(NULL)", zirk_Headset_getLatestPose(NULL, &pose),
               Zirk_ErrorCode_API_InvalidArgument);
    expectCode("zirk_Headset_destroy(NULL)", zirk_Headset_destroy(NULL), Zirk_ErrorCode_API_InvalidArgument);
    expectCode("zirk_createHeadset with a null output", zirk_createHeadset(Zirk_ClientCapabilities_Gaze, NULL),
               Zirk_ErrorCode_API_NullOutPointersOnly);

    expectCode("zirk_logText(3)", zirk_logText((Zirk_LogLevel)3, kUnloggedText), Zirk_ErrorCode_API_InvalidEnumValue);
    expectCode("zirk_logText(Error)", zirk_logText(Zirk_LogLevel_Error, kLoggedText), Zirk_ErrorCode_None);
    expectCode("zirk_logText(NULL)", zirk_logText(Zirk_LogLevel_Debug, NULL), Zirk_ErrorCode_API_InvalidArgument);
}

static void readGaze(Zirk_Headset* headset) {
    Zirk_GazeVector eyes[2];
    Zirk_ErrorCode code;
    REPEAT_UNTIL_ZERO(code, zirk_Headset_getGazeVectors(headset, &eyes[0], &eyes[1]));
    if (code != Zirk_ErrorCode_None) {
        fail("zirk_Headset_getGazeVectors still returned %d after %.0f s", (int)code, kPatienceSeconds);
        return;
    }
    for (int i = 0; i < 2; ++i) {
        const char* eye = i == 0 ? "left" : "right";
        const Zirk_Vec3 v = eyes[i].vector;
        printf("gaze %s: id %" PRIu64 ", timestamp %" PRIu64 ", direction (%f, %f, %f)\n", eye, eyes[i].id,
               eyes[i].timestamp, v.x, v.y, v.z);
        if (!nearlyOne(v.x * v.x + v.y * v.y + v.z * v.z)) fail("the %s gaze direction is not a unit vector", eye);
        if (eyes[i].id == 0 || eyes[i].timestamp == 0) fail("the %s gaze has no id or no time stamp", eye);
    }
    /* Both eyes come from one gaze record. */
    if (eyes[0].id != eyes[1].id || eyes[0].timestamp != eyes[1].timestamp)
        fail("the two eyes' gaze vectors differ in id or time stamp");
}

static void readPose(Zirk_Headset* headset) {
    Zirk_Pose pose;
    Zirk_ErrorCode code;
    REPEAT_UNTIL_ZERO(code, zirk_Headset_getLatestPose(headset, &pose));
    if (code != Zirk_ErrorCode_None) {
        fail("zirk_Headset_getLatestPose still returned %d after %.0f s", (int)code, kPatienceSeconds);
        return;
    }
    const Zirk_Quaternion q = pose.orientation;
    printf("pose: id %" PRIu64 ", timestamp %" PRIu64 ", orientation (%f, %f, %f, %f), position (%f, %f, %f), "
           "standing position (%f, %f, %f)\n",
           pose.id, pose.timestamp, q.x, q.y, q.z, q.w, pose.position.x, pose.position.y, pose.position.z,
           pose.standingPosition.x, pose.standingPosition.y, pose.standingPosition.z);
    if (!nearlyOne(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w))
        fail("the pose's orientation is not a unit quaternion");
}

static void readVersions(Zirk_Headset* headset) {
    Zirk_Versions versions;
    Zirk_ErrorCode code;
    REPEAT_UNTIL_ZERO(code, zirk_Headset_getSoftwareVersions(headset, &versions));
    if (code != Zirk_ErrorCode_None) {
        fail("zirk_Headset_getSoftwareVersions still returned %d after %.0f s", (int)code, kPatienceSeconds);
        return;
    }
    printf("client version: %d.%d.%d, protocol %d\n", versions.clientMajor, versions.clientMinor,
           versions.clientBuild, versions.clientProtocol);
    printf("runtime version: %d.%d.%d\n", versions.runtimeMajor, versions.runtimeMinor, versions.runtimeBuild);
    printf("firmware: %d, supported %d to %d, too old: %s\n", versions.firmware, versions.minFirmware,
           versions.maxFirmware, versions.tooOldHeadsetConnected ? "yes" : "no");
    /* A negative value is one the library could not get; with the result 0 every one of them arrived. */
    const struct {
        const char* name;
        int32_t value;
    } fields[] = {{"clientMajor", versions.clientMajor},   {"clientMinor", versions.clientMinor},
                  {"clientBuild", versions.clientBuild},   {"clientProtocol", versions.clientProtocol},
                  {"runtimeMajor", versions.runtimeMajor}, {"runtimeMinor", versions.runtimeMinor},
                  {"runtimeBuild", versions.runtimeBuild}, {"firmware", versions.firmware},
                  {"maxFirmware", versions.maxFirmware},   {"minFirmware", versions.minFirmware}};
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i)
        if (fields[i].value < 0) fail("the software versions' %s is %d", fields[i].name, (int)fields[i].value);
    if (versions.minFirmware > versions.maxFirmware) fail("the supported firmware range is empty");
}

static void readHardwareInfo(Zirk_Headset* headset) {
    Zirk_HeadsetHardwareInfo info;
    Zirk_ErrorCode code;
    memset(&info, 0xFF, sizeof info);
    REPEAT_UNTIL_ZERO(code, zirk_Headset_getHardwareInfo(headset, &info));
    if (code != Zirk_ErrorCode_None) {
        fail("zirk_Headset_getHardwareInfo still returned %d after %.0f s", (int)code, kPatienceSeconds);
        return;
    }
    checkText("the serial number", info.serialNumber, sizeof info.serialNumber);
    checkText("the manufacturer", info.manufacturer, sizeof info.manufacturer);
    checkText("the model name", info.modelName, sizeof info.modelName);
    printf("hardware serial number: %.*s\n", (int)sizeof info.serialNumber, info.serialNumber);
    printf("hardware manufacturer: %.*s\n", (int)sizeof info.manufacturer, info.manufacturer);
    printf("hardware model: %.*s\n", (int)sizeof info.modelName, info.modelName);
}

/* The research view of the headset; NULL when the call failed. */
static Zirk_ResearchHeadset* researchViewOf(Zirk_Headset* headset) {
    Zirk_ResearchHeadset* research = NULL;
    Zirk_ResearchHeadset* again = NULL;
    expectCode("zirk_Headset_getResearchHeadset",
               zirk_Headset_getResearchHeadset(headset, Zirk_ResearchCapabilities_EyeImage, &research),
               Zirk_ErrorCode_None);
    expectCode("zirk_Headset_getResearchHeadset, the second time",
               zirk_Headset_getResearchHeadset(headset, Zirk_ResearchCapabilities_None, &again), Zirk_ErrorCode_None);
    if ((void*)research != (void*)headset) fail("the research handle is not the headset's own value");
    if (again != research) fail("a second zirk_Headset_getResearchHeadset gave another value");
    if (research == NULL) return NULL;

    Zirk_ResearchGaze gaze;
    Zirk_ErrorCode code;
    REPEAT_UNTIL_ZERO(code, zirk_ResearchHeadset_getGaze(research, &gaze));
    expectCode("zirk_ResearchHeadset_getGaze on the live research handle", code, Zirk_ErrorCode_None);
    return research;
}

/* The compositor client connects to the port its configuration names, where nothing may answer. A socket
   bound to a free port and never listening makes every connection to it refused, and keeps the port from
   any other program while this one runs. Its line goes into the configuration before the library reads it.
   Returns the socket, -1 (after a failed check) when there is none. */
static int reserveCompositorPort(void) {
    const char* folder = getenv("PROGRAMDATA");
    if (folder == NULL) {
        fail("PROGRAMDATA is not set");
        return -1;
    }
    const int reserved = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (reserved < 0 || bind(reserved, (struct sockaddr*)&address, sizeof address) != 0 ||
        getsockname(reserved, (struct sockaddr*)&address, &length) != 0) {
        fail("no port could be reserved for the compositor");
        if (reserved >= 0) close(reserved);
        return -1;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/ZIRK/ZirkVR.config", folder);
    FILE* config = fopen(path, "a");
    if (config == NULL || fprintf(config, "COMPOSITOR_CLIENT_PORT=%u\n", (unsigned)ntohs(address.sin_port)) < 0) {
        fail("the compositor's port could not be added to %s", path);
    }
    if (config != NULL) fclose(config);
    return reserved;
}

/* A compositor client of the headset with no compositor to connect to: never ready, no render pose yet. */
static void checkCompositorWithoutCompositor(Zirk_Headset* headset) {
    expectCode("zirk_Headset_createCompositor with a null output", zirk_Headset_createCompositor(headset, NULL),
               Zirk_ErrorCode_API_NullOutPointersOnly);
    Zirk_Compositor* compositor = NULL;
    expectCode("zirk_Headset_createCompositor", zirk_Headset_createCompositor(headset, &compositor),
               Zirk_ErrorCode_None);
    if (compositor == NULL) {
        fail("zirk_Headset_createCompositor gave no handle");
        return;
    }
    bool ready = true;
    expectCode("zirk_Compositor_isReady", zirk_Compositor_isReady(compositor, &ready), Zirk_ErrorCode_None);
    if (ready) fail("the compositor client is ready with no compositor running");
    Zirk_Pose pose;
    Zirk_Pose zero;
    memset(&pose, 0xA5, sizeof pose);
    memset(&zero, 0, sizeof zero);
    expectCode("zirk_Compositor_getLastRenderPose", zirk_Compositor_getLastRenderPose(compositor, &pose),
               Zirk_ErrorCode_None);
    if (memcmp(&pose, &zero, sizeof pose) != 0) fail("the last render pose before any frame is not all zero");

    expectCode("zirk_Compositor_destroy", zirk_Compositor_destroy(compositor), Zirk_ErrorCode_None);
    expectCode("zirk_Compositor_destroy, the second time", zirk_Compositor_destroy(compositor),
               Zirk_ErrorCode_API_InvalidArgument);
    expectCode("zirk_Compositor_isReady after the destroy", zirk_Compositor_isReady(compositor, &ready),
               Zirk_ErrorCode_API_InvalidArgument);
    expectCode("zirk_Compositor_getLastRenderPose(NULL)", zirk_Compositor_getLastRenderPose(NULL, &pose),
               Zirk_ErrorCode_API_InvalidArgument);
    expectCode("zirk_Compositor_isReady with the headset's handle",
               zirk_Compositor_isReady((Zirk_Compositor*)(void*)headset, &ready), Zirk_ErrorCode_API_InvalidArgument);
    printf("compositor client without a compositor: checked\n");
}

int main(void) {
    /* Line by line, so that these lines and the library's own console lines come out in order. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    const int compositorPort = reserveCompositorPort();
    checkHandleRulesWithoutHeadset();

    Zirk_Headset* headset = NULL;
    const Zirk_ClientCapabilities everything =
        Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Orientation | Zirk_ClientCapabilities_Position;
    const Zirk_ErrorCode created = zirk_createHeadset(everything, &headset);
    if (created != Zirk_ErrorCode_None || headset == NULL) {
        fail("zirk_createHeadset returned %d and handle %p", (int)created, (void*)headset);
        return 1;
    }

    readGaze(headset);
    readPose(headset);
    readVersions(headset);
    readHardwareInfo(headset);
    Zirk_ResearchHeadset* research = researchViewOf(headset);
    checkCompositorWithoutCompositor(headset);

    expectCode("zirk_Headset_destroy", zirk_Headset_destroy(headset), Zirk_ErrorCode_None);
    expectCode("zirk_Headset_destroy, the second time", zirk_Headset_destroy(headset),
               Zirk_ErrorCode_API_InvalidArgument);
    Zirk_GazeVector left;
    expectCode("zirk_Headset_getGazeVectors after the destroy", zirk_Headset_getGazeVectors(headset, &left, NULL),
               Zirk_ErrorCode_API_InvalidArgument);
    if (research != NULL) {
        Zirk_ResearchGaze gaze;
        expectCode("zirk_ResearchHeadset_getGaze after the destroy", zirk_ResearchHeadset_getGaze(research, &gaze),
                   Zirk_ErrorCode_API_InvalidArgument);
    }

    if (compositorPort >= 0) close(compositorPort);
    if (failures != 0) {
        fprintf(stderr, "c_client: %d check(s) failed\n", failures);
        return 1;
    }
    printf("c_client: every check held\n");
    return 0;
}
