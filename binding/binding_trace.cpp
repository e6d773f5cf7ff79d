/*
 * Prints a pair of indented lines for each traced scope, both taking their indentation from one
 * atomic counter.
 */
#include "binding_trace.h"

#include <stdio.h>

std::atomic<int> trace_depth{0};

/* One write per line, so lines of two tracing threads do not mix. */
static void write_trace_line(int depth, const char *mark, const char *name,
                             const char *what)
{
    if (depth < 0)
        depth = 0;
    if (depth > 64)
        depth = 64;
    // The depth limit of 64 needs 128 spaces plus the terminator.
    char indent[129];
    for (int i = 0; i < depth * 2; ++i)
        indent[i] = ' ';
    indent[depth * 2] = '\0';
    fprintf(stdout, "%s%s Function [%s] %s\n", indent, mark, name, what);
    fflush(stdout);
}

void binding_trace_enter(const char *name)
{
    int depth = trace_depth.fetch_add(1);
    write_trace_line(depth, ">>", name, "entered");
}

void binding_trace_leave(const char *name)
{
    // fetch_sub returns the old value: after an enter at depth 0, leave reads 1 and prints at 0.
    int depth = trace_depth.fetch_sub(1) - 1;
    write_trace_line(depth, "<<", name, "exited");
}
