/* The entry/exit trace of the binding's JavaScript functions and engine
 * callbacks, written to standard output. */
#ifndef BINDING_TRACE_H
#define BINDING_TRACE_H

#include <atomic>

/* Indentation depth, shared by every thread that traces; it only
 * indents, so interleaved traces of two threads carry no meaning. */
extern std::atomic<int> trace_depth;

void binding_trace_enter(const char *name);
void binding_trace_leave(const char *name);

/* Writes the entry line now and the exit line on every path out of the
 * enclosing scope. */
struct binding_trace
{
    const char *name;
    explicit binding_trace(const char *trace_name) : name(trace_name)
    {
        binding_trace_enter(name);
    }
    ~binding_trace() { binding_trace_leave(name); }
    binding_trace(const binding_trace &) = delete;
    binding_trace &operator=(const binding_trace &) = delete;
};

#endif
