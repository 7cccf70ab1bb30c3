// Runs a parse on a thread with the stack of the library's module threads
// (64 KiB), where the parsers of network input run, so that input nesting
// past that stack crashes here as it would in the library. The size is the
// uninstrumented one even in sanitizer builds: the deep recursion to guard
// against is the JSON library's, which is not instrumented.
#pragma once

#include <pthread.h>
#include <stdlib.h>

#include "zep/util/zep_thread.h"

template <typename Fn> void zep_fuzz_on_module_stack(const Fn &fn) {
    pthread_attr_t attr;
    pthread_t t;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, ZEP_THREAD_STACK_DEFAULT) != 0) abort();
    auto run = [](void *arg) -> void * {
        (*static_cast<const Fn *>(arg))();
        return nullptr;
    };
    if (pthread_create(&t, &attr, run, const_cast<Fn *>(&fn)) != 0) abort();
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}
