#pragma once

// What the scheduler did with this process's threads over one recognition, from the kernel's
// own accounting (/proc/self/task/*/schedstat: nanoseconds on a processor, nanoseconds
// runnable but waiting for one) and the machine's (/proc/stat). Unlike wall times these
// tell, on a machine busy with other work, whether a pass lost time to waiting for
// processors and which of the process's own threads ran beside it.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace murmurline::endtoend {

struct ThreadTimes {
    std::uint64_t runNs = 0, waitNs = 0, slices = 0;
};

struct ScheduleSnapshot {
    std::map<int, ThreadTimes> threads;  // by thread id
    // The machine's processor time in clock ticks: all of it, idle (with I/O wait) and stolen
    // by the hypervisor.
    std::uint64_t machineTotal = 0, machineIdle = 0, machineSteal = 0;
};

inline ScheduleSnapshot scheduleSnapshot() {
    ScheduleSnapshot snapshot;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
            ThreadTimes times;
            if (file >> times.runNs >> times.waitNs >> times.slices)
                snapshot.threads[std::stoi(entry->d_name)] = times;
        }
        ::closedir(tasks);
    }
    std::ifstream stat("/proc/stat");
    std::string cpu;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) {
        snapshot.machineTotal = user + nice + system + idle + iowait + irq + softirq + steal;
        snapshot.machineIdle = idle + iowait;
        snapshot.machineSteal = steal;
    }
    return snapshot;
}

// Between two snapshots taken around a pass on `threads` threads (the compute pool and its
// caller): the threads that ran the most are the pass's own; every other thread of the
// process ran beside it.
struct PassSchedule {
    int passThreads = 0;
    double passRunMs = 0;   // the pass's threads on a processor, summed
    double passWaitMs = 0;  // the pass's threads runnable but without a processor, summed
    // Times the pass's threads were put on a processor, summed: each wake-up from a sleep and
    // each return after a preemption counts one.
    std::uint64_t passSlices = 0;
    double otherRunMs = 0;                                // the process's other threads on a processor, summed
    int otherThreads = 0;                                 // of them, those that ran at all
    double machineBusyCores = 0, machineStolenCores = 0;  // the whole machine, over the pass

    nlohmann::json json() const {
        return {{"passThreads", passThreads},
                {"passRunMs", passRunMs},
                {"passWaitMs", passWaitMs},
                {"passSlices", passSlices},
                {"otherRunMs", otherRunMs},
                {"otherThreads", otherThreads},
                {"machineBusyCores", machineBusyCores},
                {"machineStolenCores", machineStolenCores}};
    }
    static PassSchedule from(const nlohmann::json& record) {
        PassSchedule s;
        s.passThreads = record.value("passThreads", 0);
        s.passRunMs = record.value("passRunMs", 0.0);
        s.passWaitMs = record.value("passWaitMs", 0.0);
        s.passSlices = record.value("passSlices", std::uint64_t{0});
        s.otherRunMs = record.value("otherRunMs", 0.0);
        s.otherThreads = record.value("otherThreads", 0);
        s.machineBusyCores = record.value("machineBusyCores", 0.0);
        s.machineStolenCores = record.value("machineStolenCores", 0.0);
        return s;
    }
};

inline PassSchedule passSchedule(const ScheduleSnapshot& before, const ScheduleSnapshot& after, unsigned threads) {
    PassSchedule pass;
    std::vector<ThreadTimes> deltas;
    for (const auto& [id, now] : after.threads) {
        const auto earlier = before.threads.find(id);
        const ThreadTimes then = earlier != before.threads.end() ? earlier->second : ThreadTimes{};
        deltas.push_back({now.runNs - then.runNs, now.waitNs - then.waitNs, now.slices - then.slices});
    }
    std::sort(deltas.begin(), deltas.end(), [](const auto& a, const auto& b) { return a.runNs > b.runNs; });
    for (std::size_t index = 0; index < deltas.size(); ++index) {
        const ThreadTimes& delta = deltas[index];
        if (index < threads) {
            ++pass.passThreads;
            pass.passRunMs += double(delta.runNs) / 1e6;
            pass.passWaitMs += double(delta.waitNs) / 1e6;
            pass.passSlices += delta.slices;
        } else if (delta.runNs > 0) {
            ++pass.otherThreads;
            pass.otherRunMs += double(delta.runNs) / 1e6;
        }
    }
    const double total = double(after.machineTotal - before.machineTotal);
    if (total > 0) {
        const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
        pass.machineBusyCores = double(processors) * (total - double(after.machineIdle - before.machineIdle)) /
                                total;
        pass.machineStolenCores = double(processors) * double(after.machineSteal - before.machineSteal) / total;
    }
    return pass;
}

}  // namespace murmurline::endtoend
