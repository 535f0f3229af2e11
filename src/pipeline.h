// pipeline.h - a bounded queue between the threads of a job.
//
// One side pushes, the other pops; a full queue makes the pusher wait (the
// back-pressure that bounds a job's memory), an empty one the popper. Items
// count 1 each against the capacity, or what `weight` says (an item heavier
// than the capacity still passes, alone).
// close() ends the stream: the popper still gets what is held, then false.
// abort() stops both sides at once: every waiting and later push or pop
// returns false, and what the queue held is released.
//
//   zv_queue<zv_frame> q(4);
//   producer:  while (...) if (!q.push(std::move(f))) break;   q.close();
//   consumer:  zv_frame f; while (q.pop(&f)) use(f);  if (q.aborted()) ...
//   on failure anywhere:  q.abort();
#ifndef ZV_PIPELINE_H
#define ZV_PIPELINE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

template <typename T>
struct zv_queue {
    explicit zv_queue(size_t capacity, size_t (*weight)(const T &) = nullptr)
        : cap(capacity ? capacity : 1), weigh(weight) {}
    zv_queue(const zv_queue &) = delete;
    zv_queue &operator=(const zv_queue &) = delete;

    // Waits while full. false when the queue was closed or aborted: the item
    // is then dropped (released by its destructor).
    bool push(T &&item) {
        const size_t w = weigh ? weigh(item) : 1;
        std::unique_lock<std::mutex> g(lock);
        not_full.wait(g, [&] { return load + w <= cap || items.empty() || closed || stopped; });
        if (closed || stopped) return false;
        items.push_back(std::move(item));
        load += w;
        not_empty.notify_one();
        return true;
    }

    // Waits until an item of weight `w` would be taken at once (or the
    // queue holds nothing), so that a producer whose items are costly to
    // make and hold need not make one only to wait with it in hand. false
    // when the queue was closed or aborted.
    bool wait_room(size_t w) {
        std::unique_lock<std::mutex> g(lock);
        not_full.wait(g, [&] { return load + w <= cap || items.empty() || closed || stopped; });
        return !(closed || stopped);
    }

    // Waits while empty and open. false at the end (closed and drained) or
    // when aborted.
    bool pop(T *out) {
        std::unique_lock<std::mutex> g(lock);
        not_empty.wait(g, [&] { return !items.empty() || closed || stopped; });
        if (stopped || items.empty()) return false;
        *out = std::move(items.front());
        items.pop_front();
        load -= weigh ? weigh(*out) : 1;
        not_full.notify_all();  // a lighter item may fit where a heavier one waits
        return true;
    }

    void close() {
        std::lock_guard<std::mutex> g(lock);
        closed = true;
        not_empty.notify_all();
        not_full.notify_all();
    }

    void abort() {
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> g(lock);
            stopped = true;
            dropped.swap(items);
            load = 0;
            not_empty.notify_all();
            not_full.notify_all();
        }
    }  // released outside the lock

    bool aborted() const {
        std::lock_guard<std::mutex> g(lock);
        return stopped;
    }

    size_t size() const {
        std::lock_guard<std::mutex> g(lock);
        return items.size();
    }

  private:
    const size_t cap;
    size_t (*const weigh)(const T &);
    size_t load = 0;  // weight of the items held
    mutable std::mutex lock;
    std::condition_variable not_empty, not_full;
    std::deque<T> items;
    bool closed = false;
    bool stopped = false;
};

// A thread joined when it goes out of scope, on every path out.
struct zv_joined_thread {
    std::thread t;
    zv_joined_thread() = default;
    zv_joined_thread(const zv_joined_thread &) = delete;
    zv_joined_thread &operator=(const zv_joined_thread &) = delete;
    ~zv_joined_thread() { join(); }
    void join() {
        if (t.joinable()) t.join();
    }
};

#endif  // ZV_PIPELINE_H
