// A process of its own that watches for interruptions as the tool does, for
// tests of what an interruption at a chosen instant leaves behind.
#pragma once

#ifndef _WIN32
#include <chrono>
#include <functional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "support/interrupt.h"
#include "support/misc.h"
#include "test_support.h"

// A process of its own, which has never watched for interruptions, that
// starts watching and runs body; body calls ready() at the moment the
// interruption is to come. Returns once it has, with the process's id.
inline pid_t watching_process(const std::function<void(const std::function<void()>& ready)>& body) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        interrupt_watch(console_before_interrupted_end);
        body([&] {
            if (write(pipe_ends[1], "r", 1) != 1) _exit(2);
        });
        std::this_thread::sleep_for(std::chrono::seconds(20));
        _exit(0);
    }
    close(pipe_ends[1]);
    char byte = 0;
    const bool said = read(pipe_ends[0], &byte, 1) == 1;
    close(pipe_ends[0]);
    return said ? pid : -1;
}

// How the process ended, as exit_status tells it.
inline int ending(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? exit_status(status) : -1;
}
#endif
