/* The global allocation functions, wrapped for a test program linked with
 * ko_wrap_allocations() (tests/CMakeLists.txt): every call of them in the
 * program and its static libraries comes here first. A replacement
 * operator new would not link beside the sanitizers' own, a linker wrap
 * does. Include it in exactly one file of the program, after defining
 * heap::pass(): true lets the allocation through, false refuses it (the
 * throwing forms throw std::bad_alloc, the nothrow forms give NULL). */
#ifndef KO_HEAP_WRAP_H
#define KO_HEAP_WRAP_H

#include <cstddef>
#include <new>
#include <type_traits>

static_assert(std::is_same<std::size_t, unsigned long>::value,
              "the wrapped names mangle size_t as m");

namespace heap {
bool pass();
}

extern "C" {
void *__real__Znwm(std::size_t n);
void *__real__Znam(std::size_t n);
void *__real__ZnwmRKSt9nothrow_t(std::size_t n, const std::nothrow_t &);
void *__real__ZnamRKSt9nothrow_t(std::size_t n, const std::nothrow_t &);
void *__real__ZnwmSt11align_val_t(std::size_t n, std::align_val_t a);
void *__real__ZnamSt11align_val_t(std::size_t n, std::align_val_t a);

void *__wrap__Znwm(std::size_t n)
{
    if (!heap::pass())
        throw std::bad_alloc();
    return __real__Znwm(n);
}
void *__wrap__Znam(std::size_t n)
{
    if (!heap::pass())
        throw std::bad_alloc();
    return __real__Znam(n);
}
void *__wrap__ZnwmRKSt9nothrow_t(std::size_t n, const std::nothrow_t &t)
{
    return heap::pass() ? __real__ZnwmRKSt9nothrow_t(n, t) : nullptr;
}
void *__wrap__ZnamRKSt9nothrow_t(std::size_t n, const std::nothrow_t &t)
{
    return heap::pass() ? __real__ZnamRKSt9nothrow_t(n, t) : nullptr;
}
void *__wrap__ZnwmSt11align_val_t(std::size_t n, std::align_val_t a)
{
    if (!heap::pass())
        throw std::bad_alloc();
    return __real__ZnwmSt11align_val_t(n, a);
}
void *__wrap__ZnamSt11align_val_t(std::size_t n, std::align_val_t a)
{
    if (!heap::pass())
        throw std::bad_alloc();
    return __real__ZnamSt11align_val_t(n, a);
}
}

#endif /* KO_HEAP_WRAP_H */
