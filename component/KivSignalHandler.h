// The receiver of the signals that the signal dispatcher turns into calls:
// each signal arrives as a kind on the dispatcher's thread.
#pragma once

class KivSignalHandler {
public:
    virtual ~KivSignalHandler() = default;
    // Kinds: 2 SIGHUP, 4 SIGINT, 8 SIGTERM, 16 SIGQUIT (SIGALRM, 255, reaches
    // no handler). The result is not used.
    virtual int OnSignal(int kind) = 0;

protected:
    KivSignalHandler() = default;
    KivSignalHandler(const KivSignalHandler&) = default;
    KivSignalHandler& operator=(const KivSignalHandler&) = default;
};
