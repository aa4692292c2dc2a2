/* A C application of the shared library whose threads use it in every way while its main thread forks
   children, each of which does one thing (its "mode") and must end as told within a bound.

     fork_storm MODE CHILDREN

   The threads: one reads gaze and pose from a headset of its own; one makes, reads and destroys headsets in
   a loop; one writes log lines; one draws frames in an OpenGL context of its own (EGL, Mesa's surfaceless
   platform) and submits them to a compositor of its own.

   The modes of a child:
     exit, _exit, return   end at once: exit(0), _exit(0), or by returning from main;
     own                   make a headset and a compositor of its own, read gaze until it gives 0, wait until
                           the compositor is ready, make a layer and wait for a render pose, destroy both,
                           return from main;
     inherited             calls with the headset and compositor it inherited give 103 at once, and their
                           destroys give 0; then returns from main.
   Each child is waited for at most kChildSeconds; one that hangs is killed and counted as failed. After the
   children the parent checks that its own threads still read and submit, and ends them. Exit code 0 when
   every check held; each failure is one "FAILED: " line on standard error.

   A child does not draw with OpenGL, and one that ends through exit needs the driver's shader cache off
   (MESA_SHADER_CACHE_DISABLE=true): Mesa does not survive a fork (README, "A child made by fork"). */
#define _GNU_SOURCE

#include "api/ZirkApi.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define FORK_STORM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FORK_STORM_TSAN 1
#endif
#endif

#ifdef FORK_STORM_TSAN
/* libzmq (and libpgm, which it loads) and Mesa's driver are not built with the thread sanitizer; the test
   programs carry the same list (tests/support/SanitizerSettings.cpp). */
const char* __tsan_default_suppressions(void);
const char* __tsan_default_suppressions(void) {
    return "race:libzmq.so.5\n"
           "called_from_lib:libzmq.so.5\n"
           "called_from_lib:libpgm-5.3.so.0\n"
           "race:swrast_dri.so\n";
}
#endif

/* Generous: only a hang reaches them. */
static const double kChildSeconds = 60.0;
static const double kPatienceSeconds = 30.0;

enum { kEyeSize = 64 };

static int failures = 0;

/* In one write, so that the library's console lines from other threads cannot split it. */
static void fail(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    int n = vsnprintf(text, sizeof text - 1, format, arguments);
    va_end(arguments);
    if (n < 0) n = 0;
    if (n > (int)sizeof text - 2) n = (int)sizeof text - 2;
    char line[600];
    const int length = snprintf(line, sizeof line, "FAILED: %.*s\n", n, text);
    if (write(2, line, (size_t)length) < 0) abort();
    ++failures;
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* ---- OpenGL, through EGL ------------------------------------------------------------------------------ */

#define GL_COLOR_BUFFER_BIT 0x00004000
#define GL_TEXTURE_2D 0x0DE1
#define GL_RGBA 0x1908
#define GL_RGBA8 0x8058
#define GL_UNSIGNED_BYTE 0x1401
#define GL_FRAMEBUFFER 0x8D40
#define GL_COLOR_ATTACHMENT0 0x8CE0
#define GL_TEXTURE_MIN_FILTER 0x2801
#define GL_NEAREST 0x2600

struct Gl {
    EGLDisplay display;
    EGLContext context;
    EGLSurface surface;
    void (*GenTextures)(int, unsigned*);
    void (*BindTexture)(unsigned, unsigned);
    void (*TexParameteri)(unsigned, unsigned, int);
    void (*TexImage2D)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*);
    void (*GenFramebuffers)(int, unsigned*);
    void (*BindFramebuffer)(unsigned, unsigned);
    void (*FramebufferTexture2D)(unsigned, unsigned, unsigned, unsigned, int);
    void (*Viewport)(int, int, int, int);
    void (*ClearColor)(float, float, float, float);
    void (*Clear)(unsigned);
    void (*Finish)(void);
    unsigned textures[2];
    unsigned framebuffers[2];
};

/* Function pointer to function pointer, through their bytes. */
static int look_up(void* slot, size_t size, const char* name) {
    const __eglMustCastToProperFunctionPointerType found = eglGetProcAddress(name);
    if (found == NULL || size != sizeof found) return 0;
    memcpy(slot, &found, sizeof found);
    return 1;
}

#define LOOK_UP(gl, name) look_up(&(gl)->name, sizeof (gl)->name, "gl" #name)

/* A context of its own, current on the calling thread, with a texture and framebuffer per eye. */
static int make_gl(struct Gl* gl) {
    PFNEGLGETPLATFORMDISPLAYEXTPROC platformDisplay =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (platformDisplay == NULL) return 0;
    gl->display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, NULL);
    if (gl->display == EGL_NO_DISPLAY || !eglInitialize(gl->display, NULL, NULL)) return 0;
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_RED_SIZE, 8,
                             EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
    EGLConfig config;
    EGLint count = 0;
    if (!eglChooseConfig(gl->display, wanted, &config, 1, &count) || count != 1) return 0;
    if (!eglBindAPI(EGL_OPENGL_API)) return 0;
    gl->context = eglCreateContext(gl->display, config, EGL_NO_CONTEXT, NULL);
    const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    gl->surface = eglCreatePbufferSurface(gl->display, config, size);
    if (gl->context == EGL_NO_CONTEXT || gl->surface == EGL_NO_SURFACE) return 0;
    if (!eglMakeCurrent(gl->display, gl->surface, gl->surface, gl->context)) return 0;
    if (!(LOOK_UP(gl, GenTextures) && LOOK_UP(gl, BindTexture) && LOOK_UP(gl, TexParameteri) &&
          LOOK_UP(gl, TexImage2D) && LOOK_UP(gl, GenFramebuffers) && LOOK_UP(gl, BindFramebuffer) &&
          LOOK_UP(gl, FramebufferTexture2D) && LOOK_UP(gl, Viewport) && LOOK_UP(gl, ClearColor) &&
          LOOK_UP(gl, Clear) && LOOK_UP(gl, Finish)))
        return 0;
    gl->GenTextures(2, gl->textures);
    gl->GenFramebuffers(2, gl->framebuffers);
    for (int eye = 0; eye < 2; ++eye) {
        gl->BindTexture(GL_TEXTURE_2D, gl->textures[eye]);
        gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl->TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kEyeSize, kEyeSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, NULL);
        gl->BindFramebuffer(GL_FRAMEBUFFER, gl->framebuffers[eye]);
        gl->FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, gl->textures[eye], 0);
    }
    gl->BindFramebuffer(GL_FRAMEBUFFER, 0);
    return 1;
}

static void drop_gl(struct Gl* gl) {
    eglMakeCurrent(gl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroySurface(gl->display, gl->surface);
    eglDestroyContext(gl->display, gl->context);
}

/* Both eyes in one colour, bytes red, green, blue, alpha. */
static void draw_eyes(struct Gl* gl, const unsigned char rgba[4]) {
    for (int eye = 0; eye < 2; ++eye) {
        gl->BindFramebuffer(GL_FRAMEBUFFER, gl->framebuffers[eye]);
        gl->Viewport(0, 0, kEyeSize, kEyeSize);
        gl->ClearColor(rgba[0] / 255.0f, rgba[1] / 255.0f, rgba[2] / 255.0f, rgba[3] / 255.0f);
        gl->Clear(GL_COLOR_BUFFER_BIT);
    }
    gl->BindFramebuffer(GL_FRAMEBUFFER, 0);
}

static Zirk_ErrorCode submit_eyes(Zirk_Compositor* compositor, int32_t layer, struct Gl* gl) {
    Zirk_GLTexture textures[2];
    memset(textures, 0, sizeof textures);
    Zirk_CompositorLayerSubmitInfo info;
    memset(&info, 0, sizeof info);
    info.layerId = layer;
    for (int eye = 0; eye < 2; ++eye) {
        textures[eye].parent.graphicsAPI = Zirk_GraphicsAPI_OpenGL;
        textures[eye].textureId = gl->textures[eye];
    }
    const Zirk_TextureBounds whole = {0.0f, 0.0f, 1.0f, 1.0f};
    info.left.texInfo = &textures[0].parent;
    info.left.bounds = whole;
    info.right.texInfo = &textures[1].parent;
    info.right.bounds = whole;
    return zirk_Compositor_submit(compositor, &info, 1);
}

/* ---- The parent's threads ----------------------------------------------------------------------------- */

static atomic_int stopping;
static atomic_long reads_done, frames_done, headsets_made, lines_written;
static Zirk_Headset* reader_headset;
static Zirk_Compositor* submitter_compositor;
static atomic_int submitter_ready;

static void* read_gaze_and_pose(void* unused) {
    (void)unused;
    while (!atomic_load(&stopping)) {
        Zirk_GazeVector left, right;
        Zirk_Pose pose;
        if (zirk_Headset_getGazeVectors(reader_headset, &left, &right) == Zirk_ErrorCode_None &&
            zirk_Headset_getLatestPose(reader_headset, &pose) == Zirk_ErrorCode_None)
            atomic_fetch_add(&reads_done, 1);
        pause_ms(1);
    }
    return NULL;
}

static void* make_headsets(void* unused) {
    (void)unused;
    while (!atomic_load(&stopping)) {
        Zirk_Headset* headset = NULL;
        if (zirk_createHeadset(Zirk_ClientCapabilities_Gaze, &headset) == Zirk_ErrorCode_None) {
            Zirk_GazeVector left, right;
            zirk_Headset_getGazeVectors(headset, &left, &right);
            zirk_Headset_destroy(headset);
            atomic_fetch_add(&headsets_made, 1);
        }
        pause_ms(5);
    }
    return NULL;
}

static void* write_lines(void* unused) {
    (void)unused;
    while (!atomic_load(&stopping)) {
        zirk_logText(Zirk_LogLevel_Debug, "fork_storm: a line from the parent's log thread");
        atomic_fetch_add(&lines_written, 1);
        pause_ms(1);
    }
    return NULL;
}

/* Waits until `compositor` is ready and makes a layer; 0 when it cannot within the patience. */
static int ready_layer(Zirk_Compositor* compositor, int32_t* layer) {
    const double limit = now() + kPatienceSeconds;
    bool ready = false;
    while (zirk_Compositor_isReady(compositor, &ready) == Zirk_ErrorCode_None && !ready && now() < limit) pause_ms(10);
    if (!ready) return 0;
    Zirk_CompositorLayerCreateInfo info;
    memset(&info, 0, sizeof info);
    Zirk_CompositorLayer made;
    if (zirk_Compositor_createLayer(compositor, &info, &made) != Zirk_ErrorCode_None) return 0;
    *layer = made.layerId;
    return 1;
}

static void* submit_frames(void* unused) {
    (void)unused;
    struct Gl gl;
    Zirk_Headset* headset = NULL;
    int32_t layer = 0;
    if (!make_gl(&gl)) {
        fail("the submitting thread could not make its OpenGL context");
        atomic_store(&submitter_ready, -1);
        return NULL;
    }
    if (zirk_createHeadset(Zirk_ClientCapabilities_Orientation, &headset) != Zirk_ErrorCode_None ||
        zirk_Headset_createCompositor(headset, &submitter_compositor) != Zirk_ErrorCode_None ||
        !ready_layer(submitter_compositor, &layer)) {
        fail("the submitting thread could not make its headset, compositor and layer");
        atomic_store(&submitter_ready, -1);
        return NULL;
    }
    atomic_store(&submitter_ready, 1);
    unsigned frame = 0;
    while (!atomic_load(&stopping)) {
        Zirk_Pose pose;
        if (zirk_Compositor_waitForRenderPose(submitter_compositor, &pose) != Zirk_ErrorCode_None) {
            pause_ms(5);
            continue;
        }
        const unsigned char rgba[4] = {(unsigned char)(frame++ % 200), 10, 20, 255};
        draw_eyes(&gl, rgba);
        if (submit_eyes(submitter_compositor, layer, &gl) == Zirk_ErrorCode_None) atomic_fetch_add(&frames_done, 1);
    }
    zirk_Compositor_destroy(submitter_compositor);
    zirk_Headset_destroy(headset);
    drop_gl(&gl);
    return NULL;
}

/* ---- The children ------------------------------------------------------------------------------------- */

static int own_headset_and_compositor(int index) {
    Zirk_Headset* headset = NULL;
    Zirk_ErrorCode code = zirk_createHeadset(Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Orientation, &headset);
    if (code != Zirk_ErrorCode_None) {
        fail("child %d: zirk_createHeadset gave %d", index, (int)code);
        return 1;
    }
    const double limit = now() + kPatienceSeconds;
    Zirk_GazeVector left, right;
    while ((code = zirk_Headset_getGazeVectors(headset, &left, &right)) != Zirk_ErrorCode_None && now() < limit)
        pause_ms(10);
    if (code != Zirk_ErrorCode_None) fail("child %d: its own headset reads %d", index, (int)code);
    Zirk_Compositor* compositor = NULL;
    int32_t layer = 0;
    code = zirk_Headset_createCompositor(headset, &compositor);
    if (code != Zirk_ErrorCode_None) {
        fail("child %d: zirk_Headset_createCompositor gave %d", index, (int)code);
    } else if (!ready_layer(compositor, &layer)) {
        fail("child %d: its compositor gave no layer", index);
    } else {
        Zirk_Pose pose;
        const double poseLimit = now() + kPatienceSeconds;
        while ((code = zirk_Compositor_waitForRenderPose(compositor, &pose)) != Zirk_ErrorCode_None &&
               now() < poseLimit)
            pause_ms(5);
        if (code != Zirk_ErrorCode_None) fail("child %d: its compositor's render pose gave %d", index, (int)code);
    }
    zirk_logText(Zirk_LogLevel_Debug, "fork_storm: a line from a child");
    if (compositor != NULL && (code = zirk_Compositor_destroy(compositor)) != Zirk_ErrorCode_None)
        fail("child %d: zirk_Compositor_destroy gave %d", index, (int)code);
    if ((code = zirk_Headset_destroy(headset)) != Zirk_ErrorCode_None)
        fail("child %d: zirk_Headset_destroy gave %d", index, (int)code);
    return failures == 0 ? 0 : 1;
}

static int use_inherited(int index) {
    Zirk_GazeVector left, right;
    bool ready = false;
    Zirk_ErrorCode code = zirk_Headset_getGazeVectors(reader_headset, &left, &right);
    if (code != Zirk_ErrorCode_API_InvalidArgument) fail("child %d: the inherited headset reads %d", index, (int)code);
    code = zirk_Compositor_isReady(submitter_compositor, &ready);
    if (code != Zirk_ErrorCode_API_InvalidArgument)
        fail("child %d: the inherited compositor answers %d", index, (int)code);
    if ((code = zirk_Compositor_destroy(submitter_compositor)) != Zirk_ErrorCode_None)
        fail("child %d: destroying the inherited compositor gave %d", index, (int)code);
    if ((code = zirk_Headset_destroy(reader_headset)) != Zirk_ErrorCode_None)
        fail("child %d: destroying the inherited headset gave %d", index, (int)code);
    if ((code = zirk_Headset_destroy(reader_headset)) != Zirk_ErrorCode_API_InvalidArgument)
        fail("child %d: destroying it again gave %d", index, (int)code);
    zirk_logText(Zirk_LogLevel_Debug, "fork_storm: a line from a child");
    return failures == 0 ? 0 : 1;
}

/* The child's work; what it returns, main returns. */
static int child(const char* mode, int index) {
    if (strcmp(mode, "exit") == 0) exit(0);
    if (strcmp(mode, "_exit") == 0) _exit(0);
    if (strcmp(mode, "return") == 0) return 0;
    if (strcmp(mode, "own") == 0) return own_headset_and_compositor(index);
    if (strcmp(mode, "inherited") == 0) return use_inherited(index);
    fail("child %d: no mode %s", index, mode);
    return 2;
}

/* 1 when the child ended with exit code 0 within the bound. */
static int wait_for_child(pid_t pid, int index) {
    const double limit = now() + kChildSeconds;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            fail("child %d: waitpid: %s", index, strerror(errno));
            return 0;
        }
        if (now() > limit) {
            fail("child %d (pid %d) hung: killed after %.0f s", index, (int)pid, kChildSeconds);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return 0;
        }
        pause_ms(2);
    }
    if (WIFSIGNALED(status)) {
        fail("child %d ended by signal %d", index, WTERMSIG(status));
        return 0;
    }
    if (WEXITSTATUS(status) != 0) {
        fail("child %d exited with %d", index, WEXITSTATUS(status));
        return 0;
    }
    return 1;
}

/* Waits until `counter` has moved past `from`; 0 when it does not within the patience. */
static int moves(atomic_long* counter, long from) {
    const double limit = now() + kPatienceSeconds;
    while (atomic_load(counter) <= from && now() < limit) pause_ms(5);
    return atomic_load(counter) > from;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s MODE CHILDREN\n", argv[0]);
        return 2;
    }
    const char* mode = argv[1];
    const int children = atoi(argv[2]);

    if (zirk_createHeadset(Zirk_ClientCapabilities_Gaze | Zirk_ClientCapabilities_Orientation, &reader_headset) !=
        Zirk_ErrorCode_None) {
        fail("the parent could not make its headset");
        return 1;
    }
    pthread_t threads[4];
    void* (*mains[4])(void*) = {read_gaze_and_pose, make_headsets, write_lines, submit_frames};
    for (int i = 0; i < 4; ++i)
        if (pthread_create(&threads[i], NULL, mains[i], NULL) != 0) return 2;
    const double limit = now() + kPatienceSeconds;
    while (atomic_load(&submitter_ready) == 0 && now() < limit) pause_ms(10);
    if (atomic_load(&submitter_ready) != 1 || !moves(&reads_done, 0) || !moves(&frames_done, 0) ||
        !moves(&headsets_made, 0)) {
        fail("the parent's threads did not get going (reads %ld, frames %ld, headsets %ld)", atomic_load(&reads_done),
             atomic_load(&frames_done), atomic_load(&headsets_made));
        atomic_store(&stopping, 1);
        return 1;
    }

    int passed = 0;
    for (int i = 0; i < children; ++i) {
        /* At any moment of the threads' calls. */
        pause_ms(rand() % 20);
        fflush(NULL);
        const pid_t pid = fork();
        if (pid < 0) {
            fail("fork: %s", strerror(errno));
            break;
        }
        if (pid == 0) {
            failures = 0;
            return child(mode, i);
        }
        passed += wait_for_child(pid, i);
    }

    /* The parent is unaffected. */
    const long reads = atomic_load(&reads_done), frames = atomic_load(&frames_done);
    const long made = atomic_load(&headsets_made), lines = atomic_load(&lines_written);
    if (!moves(&reads_done, reads)) fail("the parent's reads stopped after the children");
    if (!moves(&frames_done, frames)) fail("the parent's frames stopped after the children");
    if (!moves(&headsets_made, made)) fail("the parent's headsets stopped after the children");
    if (!moves(&lines_written, lines)) fail("the parent's log lines stopped after the children");
    atomic_store(&stopping, 1);
    for (int i = 0; i < 4; ++i) pthread_join(threads[i], NULL);
    zirk_Headset_destroy(reader_headset);
    printf("fork_storm: %s: %d of %d children passed\n", mode, passed, children);
    return failures == 0 && passed == children ? 0 : 1;
}
