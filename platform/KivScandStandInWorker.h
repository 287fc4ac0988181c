// The worker process of the scan-daemon stand-in: the main process registers
// the channel and keeps it, a worker (the same program started again) listens
// on the channel's pipe and serves every connection. A worker that dies drops
// its connections; the main process starts the next one on the same pipe.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/KivBasSecurityDescriptor.h"
#include "base/comm/KivBasCommAssociativeMemoryParameters.h"
#include "base/comm/server/KivBasCommAssociativeMemoryValueCreatorBase.h"
#include "platform/KivScandStandInRecord.h"

// Whom the channel admits: the product's own user and group.
int KivScandStandInChannelSecurity(KivBasSecurityDescriptor& security);

// The channel as the main process publishes it: the parameters name the pipe
// that the current worker listens on.
class KivScandStandInForwardedChannel : public KivBasCommAssociativeMemoryChannelCreatorBase {
public:
    int Initialize(const char* name, const KivBasSecurityDescriptor& security, const char* pipeName,
                   KivBasCommAssociativeMemoryChannelType type);

    const KivBasStringBase<char>& GetName() const override { return m_name; }
    int GetChannelParameters(KivBasCommAssociativeMemoryChannelParameters& parameters) override
    {
        return parameters.Assign(m_parameters);
    }

private:
    KivBasStringBase<char> m_name;
    KivBasCommAssociativeMemoryChannelParameters m_parameters;
};

// The main process's side: starts, reaps and stops the worker. Each worker
// that is ready records "WORKER <pid>".
class KivScandStandInWorker {
public:
    explicit KivScandStandInWorker(KivScandStandInRecord& record) : m_record(record) {}
    ~KivScandStandInWorker() { Stop(); }
    KivScandStandInWorker(const KivScandStandInWorker&) = delete;
    KivScandStandInWorker& operator=(const KivScandStandInWorker&) = delete;

    // Starts a worker on the pipe and waits until it listens.
    int Start(const std::string& pipeName);
    // After SIGCHLD: a worker that has ended is replaced by a new one.
    int Restart();
    // Ends the worker and waits for it.
    void Stop();

    // In the worker process: whether this process was started as a worker, and
    // serving until SIGTERM or SIGINT; the exit status.
    static bool IsWorker();
    static int Serve(const std::string& controlPath, const std::string& recordPath);

private:
    KivScandStandInRecord& m_record;
    std::string m_pipeName;
    pid_t m_pid = -1;
};
