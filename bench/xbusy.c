/* Busy desktop content for recording real server streams: a terminal-like window whose
 * text scrolls, a photo-like picture (generated here) in a window that keeps moving, and a
 * small animated strip, all redrawn about 30 times a second.
 *
 *   xbusy DISPLAY SECONDS [--wait]
 *     --wait  show the first frame and hold it still until SIGUSR1, then animate
 */
#include <X11/Xlib.h>
#include <signal.h>
#include <X11/Xutil.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
    /* The monotonic clock doesn't jump when the wall time is set, so the run length and frame loop
       stay right. */
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* Deterministic value noise in [0, 1). */
static double hash2(int x, int y) {
    /* The casts to unsigned make the products wrap modulo 2^32, which is well defined, so negative
       coordinates work too. Dividing the 32-bit result by 2^32 keeps it below 1. */
    uint32_t h = (uint32_t)x * 374761393u + (uint32_t)y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return (h ^ (h >> 16)) / 4294967296.0;
}
static double smooth_noise(double x, double y) {
    /* floor, not truncation, picks the cell: x = -0.25 gives cell -1 and fx = 0.75, so the noise
       runs on evenly across zero. */
    int xi = (int)floor(x), yi = (int)floor(y);
    double fx = x - xi, fy = y - yi;
    /* Smoothstep has zero slope at both ends of a cell, which hides the grid lines that linear
       blending would show: 0.25 becomes 0.15625, and 0.5 stays 0.5. */
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    double a = hash2(xi, yi), b = hash2(xi + 1, yi), c = hash2(xi, yi + 1), d = hash2(xi + 1, yi + 1);
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
}
static double fractal(double x, double y) {
    double v = 0, amp = 0.5, f = 1;
    /* Six layers, each with half the weight and twice the frequency of the one before. The weights
       1/2 to 1/64 add up to 63/64, so the sum stays below 1. */
    for (int o = 0; o < 6; ++o, amp *= 0.5, f *= 2) v += amp * smooth_noise(x * f, y * f);
    return v;
}

/* A landscape-like picture: sky gradient, hills with fractal texture, fine grain. */
static XImage* make_photo(Display* dpy, Visual* vis, int w, int h) {
    /* The image takes over this buffer and both stay in use until the process ends. With a row
       length of 0, Xlib works it out from the width and the 32-bit padding. */
    char* data = malloc((size_t)w * h * 4);
    XImage* img = XCreateImage(dpy, vis, 24, ZPixmap, 0, data, w, h, 32, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double u = (double)x / w, v = (double)y / h;
            /* The skyline for this column, as a share of the height from the top. The sine gives
               broad hills and the noise, read along a fixed row, roughens them; it stays between
               0.40 and 0.80. */
            double hill = 0.55 + 0.15 * sin(u * 7.0) + 0.1 * fractal(u * 4, 1.5);
            double r, g, b;
            if (v < hill) {
                double c = fractal(u * 6, v * 6);
                r = 90 + 120 * v + 40 * c;
                g = 140 + 90 * v + 30 * c;
                b = 230 - 40 * v + 20 * c;
            } else {
                /* The ground samples the noise at 20 cells across against 6 for the sky, which
                   gives it a much finer texture. */
                double c = fractal(u * 20, v * 20);
                r = 60 + 90 * c + 40 * (v - hill);
                g = 100 + 110 * c;
                b = 40 + 60 * c;
            }
            /* Between -9 and 9, and the same for the three channels, so the grain changes
               brightness and not hue. It depends on the position alone, so equal sizes give equal
               pictures. */
            double grain = (hash2(x, y) - 0.5) * 18;
            /* Clamped before packing, since a value above 255 would spill into the bits of the
               next channel. */
            int R = (int)fmin(255, fmax(0, r + grain)), G = (int)fmin(255, fmax(0, g + grain)),
                B = (int)fmin(255, fmax(0, b + grain));
            XPutPixel(img, x, y, (unsigned long)(R << 16 | G << 8 | B));
        }
    return img;
}

static const char* kWords[] = {"render", "buffer", "socket", "thread", "update", "pixel", "stream",
                               "window", "decode", "frame", "server", "client", "vector", "queue"};

/* Set in a signal handler and read in main's loop, which this type allows and which volatile keeps
   the compiler from caching. */
static volatile sig_atomic_t go = 0;
static void start_moving(int sig) {
    (void)sig;
    go = 1;
}

int main(int argc, char** argv) {
    const int wait = argc == 4 && strcmp(argv[3], "--wait") == 0;
    if (argc != 3 && !wait) {
        fprintf(stderr, "usage: xbusy DISPLAY SECONDS [--wait]\n");
        return 2;
    }
    if (wait) {
        /* Blocked until the wait, so that a signal sent early is not lost. */
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, NULL);
        signal(SIGUSR1, start_moving);
    }
    Display* dpy = XOpenDisplay(argv[1]);
    if (!dpy) {
        fprintf(stderr, "xbusy: cannot open display %s\n", argv[1]);
        return 1;
    }
    const double seconds = atof(argv[2]);
    int scr = DefaultScreen(dpy);
    Window root = RootWindow(dpy, scr);
    Visual* vis = DefaultVisual(dpy, scr);
    const int sw = DisplayWidth(dpy, scr), sh = DisplayHeight(dpy, scr);
    XSetWindowBackground(dpy, root, 0x30506a);
    XClearWindow(dpy, root);

    /* Terminal-like window. */
    const int tw = sw * 45 / 100, th = sh * 80 / 100;
    Window term = XCreateSimpleWindow(dpy, root, 30, 40, tw, th, 2, 0xc0c0c0, 0x101418);
    GC tgc = XCreateGC(dpy, term, 0, NULL);
    /* Null when the server has no such font; the text is then drawn in the context's default font
       with a line height of 14. */
    XFontStruct* font = XLoadQueryFont(dpy, "fixed");
    if (font) XSetFont(dpy, tgc, font->fid);
    const int lineH = font ? font->ascent + font->descent + 1 : 14;

    /* Photo window with its picture as background, so the server redraws it on moves. */
    const int pw = sw * 35 / 100, ph = sh * 45 / 100;
    XImage* photo = make_photo(dpy, vis, pw, ph);
    /* The picture crosses the connection once. Its depth of 24 must match that of the window it
       becomes the background of, which is inherited from the root. */
    Pixmap pix = XCreatePixmap(dpy, root, pw, ph, 24);
    GC pgc = XCreateGC(dpy, pix, 0, NULL);
    XPutImage(dpy, pix, pgc, photo, 0, 0, 0, 0, pw, ph);
    Window pwin = XCreateSimpleWindow(dpy, root, sw / 2, sh / 4, pw, ph, 0, 0, 0);
    XSetWindowBackgroundPixmap(dpy, pwin, pix);

    /* Animated strip. */
    Window strip = XCreateSimpleWindow(dpy, root, sw / 2, sh - 120, sw / 2 - 40, 60, 1, 0xffffff, 0x202020);
    GC sgc = XCreateGC(dpy, strip, 0, NULL);

    XMapWindow(dpy, term);
    XMapWindow(dpy, pwin);
    XMapWindow(dpy, strip);
    XSync(dpy, False);

    if (wait) {
        /* Printed after the XSync above, so whoever reads it knows the windows were created and
           mapped. The flush matters because output to a pipe is buffered. */
        printf("ready\n");
        fflush(stdout);
        sigset_t none;
        /* sigsuspend unblocks SIGUSR1 and sleeps in one step, so a signal can't slip in between
           the test of go and the sleep. */
        sigemptyset(&none);
        while (!go) sigsuspend(&none);
    }
    unsigned line = 0;
    /* Taken after the wait, so the time spent holding still doesn't count towards SECONDS. */
    const double start = now();
    for (int frame = 0; now() - start < seconds; ++frame) {
        /* Scroll the text two lines and write two new ones. */
        for (int k = 0; k < 2; ++k, ++line) {
            XCopyArea(dpy, term, term, tgc, 0, lineH, tw, th - lineH, 0, 0);
            /* The copy leaves the old text in the bottom line, so that line is painted over in the
               background colour before the new text. */
            XSetForeground(dpy, tgc, 0x101418);
            XFillRectangle(dpy, term, tgc, 0, th - lineH, tw, lineH);
            char text[256];
            int n = snprintf(text, sizeof text, "%06u  ", line);
            for (int w = 0; w < 9 && n < 200; ++w)
                n += snprintf(text + n, sizeof text - n, "%s%s ", kWords[(line * 7 + w * 3) % 14],
                              (line + w) % 5 == 0 ? "()" : "");
            XSetForeground(dpy, tgc, (line % 4 == 0) ? 0x80ff80 : 0xe0e0e0);
            XDrawString(dpy, term, tgc, 4, th - (font ? font->descent : 3) - 1, text, n);
        }
        /* Move the photo along an ellipse. */
        const double a = frame * 0.05;
        /* The vertical angle runs 1.3 times as fast, so one turn doesn't retrace the one before.
           The left edge swings between 33% and 57% of the width, the top between 8% and 32% of the
           height. */
        XMoveWindow(dpy, pwin, (int)(sw * 0.45 + sw * 0.12 * cos(a)), (int)(sh * 0.2 + sh * 0.12 * sin(a * 1.3)));
        /* Strip: moving bars. */
        const int stw = sw / 2 - 40;
        /* Bars start a twelfth of the strip apart, move 7 pixels a frame and wrap at its end: with
           stw = 920, bar 3 starts at 230 and is at 300 in frame 10. The strip isn't cleared, so
           bars paint over earlier ones. */
        for (int b = 0; b < 12; ++b) {
            XSetForeground(dpy, sgc, (unsigned long)((b * 40 + frame * 5) % 256) << 16 | (unsigned long)((b * 90) % 256) << 8 | 0x80);
            XFillRectangle(dpy, strip, sgc, (b * stw / 12 + frame * 7) % stw, 0, stw / 24, 60);
        }
        /* Waits until the server has handled this frame's requests, so frames can't pile up in the
           connection faster than they are drawn. */
        XSync(dpy, False);
        struct timespec d = {0, 33 * 1000 * 1000};
        nanosleep(&d, NULL);
    }
    XCloseDisplay(dpy);
    return 0;
}
