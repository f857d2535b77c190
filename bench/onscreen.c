/* Starts a program in a session of its own and reports when a colour fills four sample points of
 * the X screen, the moment the user sees the page rather than the moment it reports its load.
 *
 *   onscreen RRGGBB TIMEOUT_MS -- PROGRAM [ARGS...]
 *
 * Standard output, one line each: "pid N", "start MS", then "onscreen MS" (or "onscreen never"
 * after the time-out, or "onscreen exited" when the program ended first); MS are wall-clock
 * milliseconds, the clock the page's own load report uses. It then stays until the program
 * ends and exits with its status, so the caller ends the run by signalling the program. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static unsigned channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  while (!(mask & 1)) {
    mask >>= 1;
    pixel >>= 1;
  }
  return (unsigned)((pixel & mask) * 255 / mask);
}

/* The colour at (x, y) of the screen as 0xRRGGBB, or -1 when it cannot be read. */
static long colour_at(Display* dpy, Window root, Visual* visual, int x, int y) {
  XImage* image = XGetImage(dpy, root, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return -1;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return (long)(channel(pixel, visual->red_mask) << 16 | channel(pixel, visual->green_mask) << 8 |
                channel(pixel, visual->blue_mask));
}

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: onscreen RRGGBB TIMEOUT_MS -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const long want = strtol(argv[1], NULL, 16);
  const long long timeout = atoll(argv[2]);
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "onscreen: cannot open display\n");
    return 2;
  }
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  Visual* visual = DefaultVisual(dpy, screen);
  /* Inside a centred window of 1280x860 on any screen it fits, clear of the page's centred text. */
  const int cx = DisplayWidth(dpy, screen) / 2, cy = DisplayHeight(dpy, screen) / 2;
  const int points[4][2] = {
      {cx - 320, cy - 215}, {cx + 320, cy - 215}, {cx - 320, cy + 215}, {cx + 320, cy + 215}};

  const long long start = now_ms();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    close(ConnectionNumber(dpy));
    setsid(); /* the caller finds the whole tree, double-forked helpers too, by this session */
    execvp(argv[4], argv + 4);
    perror(argv[4]);
    _exit(127);
  }
  printf("pid %d\nstart %lld\n", (int)pid, start);
  fflush(stdout);

  const struct timespec pause = {0, 5 * 1000 * 1000};
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      printf("onscreen exited\n");
      return 1;
    }
    int hits = 0;
    for (int i = 0; i < 4; ++i) hits += colour_at(dpy, root, visual, points[i][0], points[i][1]) == want;
    const long long t = now_ms();
    if (hits == 4) {
      printf("onscreen %lld\n", t);
      break;
    }
    if (t - start > timeout) {
      printf("onscreen never\n");
      break;
    }
    nanosleep(&pause, NULL);
  }
  fflush(stdout);
  XCloseDisplay(dpy);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
