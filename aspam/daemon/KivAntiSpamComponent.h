// The kivspamd component at /Components/AntiSpam: it loads the engine through
// its scanner, serves the work channel, registers it in the store and runs
// until it is told to stop.
#pragma once

#include "aspam/daemon/KivAntiSpamScanner.h"
#include "aspam/daemon/KivAntiSpamWorkChannel.h"
#include "base/comm/server/KivBasCommAssociativeMemoryCreatorRegistration.h"
#include "component/KivComponent.h"

class KivAntiSpamComponent : public KivComponent {
public:
    using WorkChannel = KivAntiSpamWorkChannel;

    static constexpr const char* LOGGER_NAME = "KIV8.ASPAM";
    static constexpr const char* SCANNER_LOGGER_NAME = "KIV8.ASPAM.SCANNER";
    static constexpr const char* LOG_SOURCE = "8388D1D0-AF27-11DD-B784-DF1756D89593";

    KivAntiSpamComponent();
    ~KivAntiSpamComponent() override;

    // Undoes its own steps when it fails; KIV_E_ANTISPAM_NO_RULES whenever
    // the engine cannot be loaded (exit status 2).
    int Initialize();
    // Until the published state is 0.
    int Run() override;
    int UnInitialize() override;

private:
    // The framework's step, which Initialize calls with this component's path.
    using KivComponent::Initialize;

    // How far Initialize got, for undoing.
    enum Stage {
        StageNone = 0,
        StageComponent = 1,
        StageScanner = 2,
        StageChannel = 3,
        StageRegistered = 4,
        StageCreationRegistered = 5,
    };

    int InitializeChannel(Stage& stage);
    void Undo(Stage stage, int result);
    int Text(int level, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void Record(int level, int line, int code);

    WorkChannel workChannel;
    KivBasCommAssociativeMemoryCreatorRegistration<KivBasCommAssociativeMemoryChannelCreatorBase> channelRegistration;
    KivAntiSpamScanner scanner;
    bool running = false;
};

// The program's exit status for a result.
int KivAntiSpamExitStatus(int result);
