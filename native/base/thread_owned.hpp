// Per-thread objects that are freed when their thread ends, made on first
// use, without a C++ thread_local destructor.
//
// The C library registers a thread_local's destructor on the thread's first
// touch with an allocation it cannot fail: when memory has run out by then,
// it ends the process. An object here is made on the heap instead and owned
// by a thread-specific key, whose destructor frees it as the thread ends; a
// thread whose object cannot be made (memory is out) goes without it, and
// the caller does without the cache. The thread-local pointer has no
// destructor and lives in the static thread-local block (the code is built
// with the initial-exec model, cmake/toolchain.cmake), which the C library
// sets up as it makes the thread: its touch allocates nothing.
#pragma once

#include <pthread.h>

#include <new>

namespace tarnwick {

template <class T>
class ThreadOwned {
public:
    // The calling thread's T, made on first use; null when it could not be.
    static T* get() noexcept {
        if (T* p = t_object) [[likely]]
            return p;
        return make();
    }

private:
    [[gnu::noinline]] static T* make() noexcept {
        if (!s_key.made) return nullptr;
        T* p = nullptr;
        try {
            p = new T();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        // Below 32 keys a process holds, the value has its place in the
        // thread's descriptor; above, the C library allocates it and may fail.
        if (::pthread_setspecific(s_key.key, p) != 0) {
            delete p;
            return nullptr;
        }
        t_object = p;
        return p;
    }
    static void release(void* p) noexcept {
        t_object = nullptr;
        delete static_cast<T*>(p);
    }

    struct Key {
        pthread_key_t key{};
        bool made = false;
        // At load, where no memory is short; without a key no thread keeps a T.
        Key() noexcept { made = ::pthread_key_create(&key, &ThreadOwned::release) == 0; }
    };
    static inline Key s_key;
    static inline constinit thread_local T* t_object = nullptr;
};

}  // namespace tarnwick
