/* A screenshot of one window of an X display, read with the X server's own image request
 * on a connection of its own:
 *
 *   xshot DISPLAY WINDOW [OUT.png]
 *   xshot --at-rest NUMBER SECONDS DISPLAY WINDOW [OUT.png]
 *
 * WINDOW is a window id (decimal or 0x hex) or "root". The picture, the window's size, goes
 * to standard output as a binary PPM (P6, 8 bits), or to OUT.png. The parts of the window
 * outside the screen are black. Exits 1, having written nothing, when the display cannot be
 * opened or the window cannot be read (gone, not shown); it never grabs the server, so
 * that the display goes on answering its other clients meanwhile.
 *
 * With --at-rest the window is the application's, started with QUENLO_TELL_REST set
 * (src/platform/sdl/X11Rest.h): xshot asks it, under NUMBER, to say when it is at rest, and
 * reads the window once it has said so for that number. The answer comes after every event
 * the X server had sent the application before the question, and after every picture the
 * application sent before the answer. Exits 3 when the window goes meanwhile (the
 * application ended), 4 when no answer came within SECONDS (it may be asked again under the
 * same number). */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

/* Waiting for an application's rest, a window that is not there (any more) has gone. */
static int waitingForRest = 0;

static int onError(Display* dpy, XErrorEvent* e) {
    char text[256];
    XGetErrorText(dpy, e->error_code, text, sizeof text);
    fprintf(stderr, "xshot: %s (request %d)\n", text, e->request_code);
    /* (At once: no Xlib call is allowed here, and a leak checker that finds the display
     * still open must not change the status.) */
    _exit(waitingForRest && e->error_code == BadWindow ? 3 : 1);
}

/* A channel of a pixel, from its mask, as 8 bits. */
static unsigned channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return (unsigned)((((pixel >> shift) & mask) * 255 + mask / 2) / mask);
}

static void put32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

static int chunk(FILE* f, const char* type, const unsigned char* data, uint32_t n) {
    unsigned char head[8];
    put32(head, n);
    memcpy(head + 4, type, 4);
    uLong crc = crc32(crc32(0, NULL, 0), (const Bytef*)type, 4);
    if (n) crc = crc32(crc, data, n);
    unsigned char tail[4];
    put32(tail, (uint32_t)crc);
    return fwrite(head, 1, 8, f) == 8 && (!n || fwrite(data, 1, n, f) == n) && fwrite(tail, 1, 4, f) == 4;
}

static int writePng(const char* path, const unsigned char* rgb, int w, int h) {
    size_t row = (size_t)w * 3 + 1, raw = row * (size_t)h;
    unsigned char* rows = malloc(raw);
    uLongf packed = compressBound(raw);
    unsigned char* z = malloc(packed);
    if (!rows || !z) {
        free(rows);
        free(z);
        return 0;
    }
    for (int y = 0; y < h; ++y) {
        rows[row * y] = 0; /* no filter */
        memcpy(rows + row * y + 1, rgb + (size_t)w * 3 * y, row - 1);
    }
    int ok = compress2(z, &packed, rows, raw, 6) == Z_OK;
    free(rows);
    unsigned char ihdr[13] = {0};
    put32(ihdr, (uint32_t)w);
    put32(ihdr + 4, (uint32_t)h);
    ihdr[8] = 8; /* bits per channel */
    ihdr[9] = 2; /* RGB */
    FILE* f = ok ? fopen(path, "wb") : NULL;
    ok = f && fwrite("\x89PNG\r\n\x1a\n", 1, 8, f) == 8 && chunk(f, "IHDR", ihdr, 13) &&
         chunk(f, "IDAT", z, (uint32_t)packed) && chunk(f, "IEND", NULL, 0);
    if (f) ok = fclose(f) == 0 && ok;
    free(z);
    return ok;
}

/* The number in the window's property `atom` (CARDINAL, 32 bits); -1 when it has none. */
static long cardinal(Display* dpy, Window win, Atom atom) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = NULL;
    long value = -1;
    if (XGetWindowProperty(dpy, win, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data) ==
            Success &&
        data && type == XA_CARDINAL && format == 32 && count == 1)
        value = *(long*)data;
    if (data) XFree(data);
    return value;
}

static double monotonic(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Asks the application whose window `win` is to say when it is at rest, under `number`, and
 * waits at most `seconds` for its answer: 0 once it came, 3 when the window went, 4 when
 * the time is up. */
static int waitForRest(Display* dpy, Window win, long number, double seconds) {
    Atom asked = XInternAtom(dpy, "QUENLO_REST_ASKED", False);
    Atom atRest = XInternAtom(dpy, "QUENLO_AT_REST", False);
    /* The answer's change, and the window's end, come to this connection too. */
    XSelectInput(dpy, win, PropertyChangeMask | StructureNotifyMask);
    XChangeProperty(dpy, win, asked, XA_CARDINAL, 32, PropModeReplace, (unsigned char*)&number, 1);
    /* (Asked before under the same number, it may have answered already.) */
    if (cardinal(dpy, win, atRest) == number) return 0;
    const double end = monotonic() + seconds;
    for (;;) {
        while (XPending(dpy)) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == DestroyNotify && e.xdestroywindow.window == win) return 3;
            if (e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == atRest &&
                e.xproperty.state == PropertyNewValue && cardinal(dpy, win, atRest) == number)
                return 0;
        }
        double left = end - monotonic();
        if (left <= 0) return 4;
        struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, left > 1 ? 1000 : (int)(left * 1000) + 1);
    }
}

int main(int argc, char** argv) {
    long number = 0;
    double seconds = 0;
    int atRest = argc > 1 && strcmp(argv[1], "--at-rest") == 0;
    if (atRest) {
        if (argc < 4) argc = 0;
        else {
            number = strtol(argv[2], NULL, 10);
            seconds = strtod(argv[3], NULL);
            argv += 3;
            argc -= 3;
        }
    }
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: xshot [--at-rest NUMBER SECONDS] DISPLAY WINDOW [OUT.png]\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(argv[1]);
    if (!dpy) {
        fprintf(stderr, "xshot: cannot open display %s\n", argv[1]);
        return 1;
    }
    XSetErrorHandler(onError);
    Window win = strcmp(argv[2], "root") == 0 ? DefaultRootWindow(dpy) : (Window)strtoul(argv[2], NULL, 0);
    if (atRest) {
        waitingForRest = 1;
        int waited = waitForRest(dpy, win, number, seconds);
        if (waited) {
            XCloseDisplay(dpy);
            return waited;
        }
        waitingForRest = 0;
    }
    XWindowAttributes a, ra;
    if (!XGetWindowAttributes(dpy, win, &a) || !XGetWindowAttributes(dpy, a.root, &ra) || a.width <= 0 ||
        a.height <= 0) {
        XCloseDisplay(dpy);
        return 1;
    }
    /* The part of the window on the screen, in the window's coordinates. */
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy, win, a.root, 0, 0, &rx, &ry, &child);
    int x0 = rx < 0 ? -rx : 0, y0 = ry < 0 ? -ry : 0;
    int x1 = rx + a.width > ra.width ? ra.width - rx : a.width;
    int y1 = ry + a.height > ra.height ? ra.height - ry : a.height;
    unsigned char* rgb = calloc((size_t)a.width * (size_t)a.height, 3);
    if (!rgb) {
        XCloseDisplay(dpy);
        return 1;
    }
    if (x1 > x0 && y1 > y0) {
        XImage* im = XGetImage(dpy, win, x0, y0, (unsigned)(x1 - x0), (unsigned)(y1 - y0), AllPlanes, ZPixmap);
        if (!im) {
            XCloseDisplay(dpy);
            free(rgb);
            return 1;
        }
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                unsigned long p = XGetPixel(im, x - x0, y - y0);
                unsigned char* o = rgb + ((size_t)y * (size_t)a.width + (size_t)x) * 3;
                o[0] = (unsigned char)channel(p, im->red_mask);
                o[1] = (unsigned char)channel(p, im->green_mask);
                o[2] = (unsigned char)channel(p, im->blue_mask);
            }
        XDestroyImage(im);
    }
    XCloseDisplay(dpy);
    int ok;
    if (argc == 4) {
        ok = writePng(argv[3], rgb, a.width, a.height);
    } else {
        size_t n = (size_t)a.width * (size_t)a.height;
        ok = printf("P6\n%d %d\n255\n", a.width, a.height) > 0 && fwrite(rgb, 3, n, stdout) == n && fflush(stdout) == 0;
    }
    free(rgb);
    return ok ? 0 : 1;
}
