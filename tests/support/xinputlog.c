/* Logs the keys and mouse buttons an X display receives, one line each, flushed at once:
 *
 *   xinputlog DISPLAY OUT.log
 *
 *   pointer X Y              where the pointer is when the log starts (the line before
 *                            "ready")
 *   key NAME                 a key press: the keysym the display's keymap gives it with
 *                            the modifiers and locks of the moment (as "a", "A", "at",
 *                            "eacute", "EuroSign", "Return")
 *   button N X Y             a button press at X, Y
 *   release N X Y            a button release
 *
 * It covers the whole screen with an invisible (input-only) window that holds the keyboard
 * focus, so that the screen keeps its picture. The pointer line and "ready" come once the
 * window is mapped and focused. Runs until killed. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: xinputlog DISPLAY OUT.log\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(argv[1]);
    if (!dpy) {
        fprintf(stderr, "xinputlog: cannot open display %s\n", argv[1]);
        return 1;
    }
    FILE* out = fopen(argv[2], "w");
    if (!out) return 1;
    int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    Window w = XCreateWindow(dpy, root, 0, 0, (unsigned)DisplayWidth(dpy, screen), (unsigned)DisplayHeight(dpy, screen),
                             0, 0, InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy, w);
    for (;;) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == MapNotify && e.xmap.window == w) break;
    }
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
    Window rootReturn, child;
    int px = -1, py = -1, wx, wy;
    unsigned int mask;
    XQueryPointer(dpy, root, &rootReturn, &child, &px, &py, &wx, &wy, &mask);
    fprintf(out, "pointer %d %d\nready\n", px, py);
    fflush(out);
    for (;;) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == KeyPress) {
            char text[32];
            KeySym sym = NoSymbol;
            XLookupString(&e.xkey, text, sizeof text, &sym, NULL);
            const char* name = sym != NoSymbol ? XKeysymToString(sym) : NULL;
            if (name) fprintf(out, "key %s\n", name);
            else fprintf(out, "key 0x%lx\n", (unsigned long)sym);
        } else if (e.type == ButtonPress || e.type == ButtonRelease) {
            fprintf(out, "%s %u %d %d\n", e.type == ButtonPress ? "button" : "release", e.xbutton.button, e.xbutton.x,
                    e.xbutton.y);
        } else {
            continue;
        }
        fflush(out);
    }
}
