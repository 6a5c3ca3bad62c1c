// Concurrently.h - independent tasks of a report run at once, their parallel loops sharing the worker pool
//
// A task runs on a thread of its own and its loops take helpers from the
// shared pool as any caller's do, so tasks that each keep a few threads busy
// fill the cores that one task's short loops would leave idle between them.
// A thread that the system refuses only makes its task wait for the calling
// thread; every thread is joined before the first failure (in task order) is
// passed on.
#pragma once

#include <functional>
#include <span>

// Runs every task to its end, the first on the calling thread.
void RunConcurrently(std::span<const std::function<void()>> tasks);

// Threads each of `tasks` concurrent tasks may ask for out of `threads`
// (0: every core the process may use), at least 1.
int ThreadsPerTask(int threads, int tasks) noexcept;
