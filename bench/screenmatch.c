/* Waits until a viewer's X display shows what a server's X display shows, and prints how
 * long that took: a viewer's "first full frame". The screens are compared by the mean
 * colour of 16x16 blocks within a tolerance, since a viewer shows JPEG-coded parts with
 * their coding error; the server's screen is read once, so it must hold still.
 *
 *   screenmatch SERVER_DISPLAY VIEWER_DISPLAY TIMEOUT_SECONDS [TOP]
 *
 * Prints the seconds from its start until the screens match (the server's screen against
 * the part of the viewer's largest window on its display at its left edge, TOP pixels
 * down: a bar above the picture); exit status 1 on time-out.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kBlock = 16, kTolerance = 12 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int shift_of(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++s;
    return s;
}

/* Where the largest mapped top-level window of a display is, when it holds w x h. */
static int largest_window(Display* dpy, int w, int h, int* x, int* y) {
    Window root = DefaultRootWindow(dpy), parent, *children = NULL;
    unsigned n = 0;
    long best = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
        if (a.width < w || a.height < h || (long)a.width * a.height <= best) continue;
        best = (long)a.width * a.height;
        *x = a.x + a.border_width;
        *y = a.y + a.border_width;
    }
    if (children) XFree(children);
    return best > 0;
}

/* Block means (r, g, b per block) of the w x h area at x, y of a display's root window. */
static int block_means(Display* dpy, int x, int y, int w, int h, int* out) {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
    if (!img) return 0;
    const int bw = (w + kBlock - 1) / kBlock, bh = (h + kBlock - 1) / kBlock;
    const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
    memset(out, 0, sizeof(int) * 3 * (size_t)bw * bh);
    for (int y = 0; y < h; ++y) {
        int* row = out + 3 * (size_t)(y / kBlock) * bw;
        for (int x = 0; x < w; ++x) {
            unsigned long p = img->bits_per_pixel == 32 ? ((unsigned*)(img->data + (size_t)y * img->bytes_per_line))[x]
                                                        : XGetPixel(img, x, y);
            int* b = row + 3 * (x / kBlock);
            b[0] += (int)((p & img->red_mask) >> rs);
            b[1] += (int)((p & img->green_mask) >> gs);
            b[2] += (int)((p & img->blue_mask) >> bs);
        }
    }
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            int n = (bx == bw - 1 ? w - bx * kBlock : kBlock) * (by == bh - 1 ? h - by * kBlock : kBlock);
            for (int c = 0; c < 3; ++c) out[3 * ((size_t)by * bw + bx) + c] /= n;
        }
    XDestroyImage(img);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: screenmatch SERVER_DISPLAY VIEWER_DISPLAY TIMEOUT_SECONDS [TOP]\n");
        return 2;
    }
    const double start = now(), timeout = atof(argv[3]);
    const int top = argc == 5 ? atoi(argv[4]) : 0;
    Display* server = XOpenDisplay(argv[1]);
    Display* viewer = XOpenDisplay(argv[2]);
    if (!server || !viewer) {
        fprintf(stderr, "screenmatch: cannot open %s\n", server ? argv[2] : argv[1]);
        return 2;
    }
    const int w = DisplayWidth(server, DefaultScreen(server)), h = DisplayHeight(server, DefaultScreen(server));
    const size_t blocks = (size_t)((w + kBlock - 1) / kBlock) * ((h + kBlock - 1) / kBlock);
    int* want = malloc(sizeof(int) * 3 * blocks);
    int* got = malloc(sizeof(int) * 3 * blocks);
    if (!want || !got || !block_means(server, 0, 0, w, h, want)) return 2;
    while (now() - start < timeout) {
        int x = 0, y = 0;
        if (largest_window(viewer, w, h + top, &x, &y) && block_means(viewer, x, y + top, w, h, got)) {
            size_t off = 0;
            for (size_t i = 0; i < 3 * blocks && !off; ++i) off = abs(want[i] - got[i]) > kTolerance;
            if (!off) {
                printf("%.3f\n", now() - start);
                return 0;
            }
        }
        struct timespec d = {0, 20 * 1000 * 1000};
        nanosleep(&d, NULL);
    }
    return 1;
}
