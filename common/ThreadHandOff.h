// Marks where one thread hands data to another through Qt's event queue.
//
// Qt is not built with ThreadSanitizer, so the ordering its posted events and queued calls give
// is invisible to it, and everything handed over that way would read as a race. The sender
// releases a token just before it posts; the receiver acquires the same token before it reads
// anything handed over. Outside a ThreadSanitizer build both calls are empty.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define VANTORA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTORA_THREAD_SANITIZER 1
#endif
#endif

#ifdef VANTORA_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

inline void HandOffRelease([[maybe_unused]] const void* token)
{
#ifdef VANTORA_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(token));
#endif
}

inline void HandOffAcquire([[maybe_unused]] const void* token)
{
#ifdef VANTORA_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(token));
#endif
}

// Runs `call` on `context`'s thread through its event queue, after everything the calling thread
// did before. Qt copies the call into a queued object of its own; that copy is left out of the
// race check, and the call's first act is to take the hand-off.
template <class Call>
void InvokeQueued(QObject* context, Call call)
{
    static const char token = 0;
    HandOffRelease(&token);
#ifdef VANTORA_THREAD_SANITIZER
    __tsan_ignore_thread_begin();
#endif
    QMetaObject::invokeMethod(
        context,
        [call = std::move(call)]() mutable {
            HandOffAcquire(&token);
            call();
        },
        Qt::QueuedConnection);
#ifdef VANTORA_THREAD_SANITIZER
    __tsan_ignore_thread_end();
#endif
}
