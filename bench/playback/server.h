// Playback through a private PulseAudio daemon (a null sink, its monitor
// recorded), next to `mpg123 -o pulse` on the same file in the same run.
#pragma once

#include <string>

struct ServerBenchOptions {
    std::string minute;      // a minute of 440 Hz
    std::string tone440;     // a few seconds of 440 Hz, for the latency trials
    std::string tone880;     // the same at 880 Hz: the track switched to
    double cpuSeconds = 30;  // played for the CPU figures, no load
    double loadSeconds = 60; // played under load for the gap count
    int trials = 10;         // latency trials
};

// Prints its sections; false when the server or a player did not run.
bool runServerBench(const ServerBenchOptions& options);
