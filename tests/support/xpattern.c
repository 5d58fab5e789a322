/* Paints a fixed, busy test picture as the root window background of an X display,
 * reads the screen back and saves what the server holds as a binary PPM (P6).
 *
 *   xpattern DISPLAY OUT.ppm
 *
 * The picture depends only on the screen size, so every run gives the same pixels. It
 * has regions that exercise different encoders: smooth gradients (many colours), solid
 * blocks of odd sizes (RRE/Hextile subrectangles, ZRLE solid tiles), two- and few-colour
 * tiles (palettes, packed pixels), long horizontal runs (run-length coding) and noise
 * (raw fallbacks). Exits non-zero unless the read-back equals what was drawn. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static uint32_t mix(uint32_t x, uint32_t y) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

static const uint32_t kPalette[8] = {0xFFFFFF, 0x000000, 0xE03030, 0x30C040,
                                     0x2050E0, 0xF0D020, 0x8040A0, 0x20B0B0};

/* 0xRRGGBB of pixel (x, y) on a w x h screen. */
static uint32_t pattern(int x, int y, int w, int h) {
    int band = y * 5 / h; /* five horizontal bands */
    int by = y - band * h / 5;
    int bh = (band + 1) * h / 5 - band * h / 5;
    switch (band) {
    case 0: { /* gradients: left half smooth RGB, right half grey ramp with a sine-free wave */
        if (x < w / 2) {
            uint32_t r = (uint32_t)(x * 255 / (w / 2 - 1));
            uint32_t g = (uint32_t)(by * 255 / (bh - 1));
            uint32_t b = (uint32_t)((x + by) & 255);
            return r << 16 | g << 8 | b;
        }
        uint32_t v = (uint32_t)(((x - w / 2) * 3 + by) & 255);
        return v << 16 | v << 8 | (255 - v);
    }
    case 1: { /* solid blocks of odd sizes, not aligned to 16-pixel tiles */
        int bx = x / 37, byy = by / 23;
        return kPalette[mix((uint32_t)bx + 500, (uint32_t)byy) & 7];
    }
    case 2: { /* two-colour 16x16 tiles (glyph-like) beside 3..8-colour tiles */
        int tx = x / 16, ty = by / 16;
        uint32_t t = mix((uint32_t)tx, (uint32_t)ty + 1000);
        if (tx % 2 == 0) {
            uint32_t fg = kPalette[t & 7], bg = kPalette[((t >> 3) & 7) ^ 1];
            return (mix((uint32_t)x, (uint32_t)by) & 3) == 0 ? fg : bg;
        }
        int n = 3 + (int)(t % 6);
        return kPalette[(mix((uint32_t)x / 2, (uint32_t)by / 2) % (uint32_t)n)];
    }
    case 3: { /* long horizontal runs of varying length */
        uint32_t row = mix(0, (uint32_t)by + 2000);
        int run = 1 + (int)(row % 97);
        int k = (x + (int)(row >> 8) % 53) / run;
        return kPalette[(k + by / 7) & 7] ^ (uint32_t)((by & 3) * 0x010101);
    }
    default: /* noise */
        return mix((uint32_t)x, (uint32_t)by + 3000) & 0xFFFFFF;
    }
}

static int shift_of(unsigned long mask) {
    int s = 0;
    if (!mask) return 0;
    while (!(mask & 1)) {
        mask >>= 1;
        s++;
    }
    return s;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: xpattern DISPLAY OUT.ppm\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(argv[1]);
    if (!dpy) {
        fprintf(stderr, "xpattern: cannot open display %s\n", argv[1]);
        return 1;
    }
    int scr = DefaultScreen(dpy);
    Window root = RootWindow(dpy, scr);
    int w = DisplayWidth(dpy, scr), h = DisplayHeight(dpy, scr);
    Visual* vis = DefaultVisual(dpy, scr);
    int depth = DefaultDepth(dpy, scr);
    if (vis->class != TrueColor || depth != 24 || vis->red_mask != 0xFF0000 ||
        vis->green_mask != 0xFF00 || vis->blue_mask != 0xFF) {
        fprintf(stderr, "xpattern: needs a 24-bit TrueColor screen (depth %d)\n", depth);
        return 1;
    }
    XImage* img = XCreateImage(dpy, vis, (unsigned)depth, ZPixmap, 0, NULL, (unsigned)w,
                               (unsigned)h, 32, 0);
    if (!img) return 1;
    img->data = malloc((size_t)img->bytes_per_line * (size_t)h);
    if (!img->data) return 1;
    int rs = shift_of(vis->red_mask), gs = shift_of(vis->green_mask), bs = shift_of(vis->blue_mask);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t c = pattern(x, y, w, h);
            unsigned long px = ((unsigned long)(c >> 16 & 255) << rs) |
                               ((unsigned long)(c >> 8 & 255) << gs) |
                               ((unsigned long)(c & 255) << bs);
            XPutPixel(img, x, y, px);
        }
    Pixmap pm = XCreatePixmap(dpy, root, (unsigned)w, (unsigned)h, (unsigned)depth);
    GC gc = XCreateGC(dpy, pm, 0, NULL);
    XPutImage(dpy, pm, gc, img, 0, 0, 0, 0, (unsigned)w, (unsigned)h);
    XSetWindowBackgroundPixmap(dpy, root, pm);
    XClearWindow(dpy, root);
    XFreeGC(dpy, gc);
    XFreePixmap(dpy, pm); /* the root window keeps its own reference */
    XSync(dpy, False);

    XImage* back = XGetImage(dpy, root, 0, 0, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
    if (!back) {
        fprintf(stderr, "xpattern: cannot read the screen back\n");
        return 1;
    }
    FILE* out = fopen(argv[2], "wb");
    if (!out) {
        perror(argv[2]);
        return 1;
    }
    fprintf(out, "P6\n%d %d\n255\n", w, h);
    long wrong = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned long px = XGetPixel(back, x, y);
            unsigned char rgb[3] = {(unsigned char)(px >> rs), (unsigned char)(px >> gs),
                                    (unsigned char)(px >> bs)};
            fwrite(rgb, 1, 3, out);
            uint32_t c = (uint32_t)rgb[0] << 16 | (uint32_t)rgb[1] << 8 | rgb[2];
            if (c != pattern(x, y, w, h)) wrong++;
        }
    if (fclose(out) != 0) {
        perror(argv[2]);
        return 1;
    }
    XDestroyImage(back);
    XDestroyImage(img);
    XCloseDisplay(dpy);
    if (wrong) {
        fprintf(stderr, "xpattern: %ld pixels differ after drawing\n", wrong);
        return 1;
    }
    return 0;
}
