/* A C11 host with names of its own that the interpreter's core once
 * exported as well: it links with the library and runs a program. */
#include <stdio.h>
#include <string.h>

#include "zorp.h"

int stack[16];
int heap = 3;
int *ip = &heap;
int lang, debuglevel;
void error(const char *msg) { fprintf(stderr, "host error: %s\n", msg); }

struct buf {
  char b[64];
  size_t n;
};

static int collect(void *ud, const void *p, size_t n) {
  struct buf *o = ud;
  if (n == 0) return 0; /* a flush: nothing is held back here */
  if (o->n + n > sizeof o->b) return 28; /* ENOSPC */
  memcpy(o->b + o->n, p, n);
  o->n += n;
  return 0;
}

int main(void) {
  struct buf out = {{0}, 0};
  zorp_State *Z = zorp_new(NULL, NULL);
  if (!Z) return 2;
  zorp_setoutput(Z, collect, &out);
  static const char prog[] = "(Hello from C)S";
  int status = zorp_run(Z, prog, sizeof prog - 1);
  zorp_free(Z);
  stack[0] = *ip;
  if (status != ZORP_OK || out.n != 12 || memcmp(out.b, "Hello from C", 12) != 0 || stack[0] != 3) {
    error("wrong output");
    return 1;
  }
  puts("ok");
  return 0;
}
