// Short-lived worker threads for one call: start W workers in order, join every one, then
// hand back (or re-raise) the error of the lowest-numbered worker that stored one.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {

// work(w, slot) runs the share of worker w. An exception escaping it is stored in the
// worker's own slot; a worker that handles several units may also store into `slot` itself
// and carry on (a later error replaces an earlier one). No Python object may be touched in
// `work` unless it takes the interpreter lock itself. If a worker cannot be started,
// start_failed() runs before the workers already started are joined, so that none of them
// waits for the share of a worker that will never run.
template <class Work, class StartFailed>
std::exception_ptr join_worker_pool(std::size_t n_workers, Work&& work,
                                    StartFailed&& start_failed) {
    std::vector<std::exception_ptr> slots(n_workers);
    std::vector<std::thread> threads;
    threads.reserve(n_workers);
    try {
        for (std::size_t w = 0; w < n_workers; ++w) {
            threads.emplace_back([&work, &slots, w] {
                try {
                    work(w, slots[w]);
                } catch (...) {
                    slots[w] = std::current_exception();
                }
            });
        }
    } catch (...) {
        // A thread could not be started (std::system_error, a RuntimeError in Python): let
        // those already running finish their share so none outlives the call.
        start_failed();
        for (auto& t : threads) t.join();
        throw;
    }
    for (auto& t : threads) t.join();
    for (auto& slot : slots)
        if (slot) return slot;
    return nullptr;
}

template <class Work>
std::exception_ptr join_worker_pool(std::size_t n_workers, Work&& work) {
    return join_worker_pool(n_workers, std::forward<Work>(work), [] {});
}

// As join_worker_pool, rethrowing the first stored error at once.
template <class Work>
void run_worker_pool(std::size_t n_workers, Work&& work) {
    if (auto err = join_worker_pool(n_workers, std::forward<Work>(work)))
        std::rethrow_exception(err);
}

}  // namespace corvane
