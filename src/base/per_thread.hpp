#pragma once

// One object per thread, for scratch state a thread keeps between calls.

#include <pthread.h>

namespace nuvex::base {

// This thread's own `T`, value-initialised by the thread's first call and
// destroyed when the thread ends: a function-local `thread_local T` that
// never waits for the dynamic loader. The first use of a `thread_local` whose
// type has a destructor registers that destructor with the C library, which
// takes the loader's lock to do it, and a library loading on another thread
// holds that lock for the whole load (libcurl and its thirty dependencies:
// ten milliseconds at start-up, while the session is being set up). Here the
// thread-local is a plain pointer, and the object is handed to a pthread key,
// whose destructor runs once the thread's `thread_local` destructors are done.
//
// The process's initial thread never runs key destructors, so its objects
// stay until the process ends, reachable through the pointer.
template <class T>
T& per_thread() {
  thread_local T* mine = nullptr;
  if (mine) [[likely]]
    return *mine;
  struct Key {
    pthread_key_t key{};
    bool made = false;
  };
  static const Key key = [] {
    Key k;
    k.made = ::pthread_key_create(&k.key, [](void* object) {
               delete static_cast<T*>(object);
               mine = nullptr;
             }) == 0;
    return k;
  }();
  mine = new T();
  // Without a key (the process ran out of them) the object outlives its
  // thread instead of going with it.
  if (key.made) ::pthread_setspecific(key.key, mine);
  return *mine;
}

}  // namespace nuvex::base
