// The watchers of one watched store path and the last state they were told:
// decides which watcher gets the connected, changed or disconnected callback,
// drops stale states by their state id and defers a loss reported from inside
// a callback until that callback has returned.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasMemoryStream.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasVector.h"
#include "base/comm/KivBasCommAssociativeMemoryCallbacks.h"
#include "base/comm/KivBasCommContentStateId.h"
#include "base/comm/KivBasCommElementType.h"
#include "base/comm/KivBasCommPhysicalConnections.h"

namespace detail {

// No lock of its own: the watch server calls it with the client mutex held, and
// the callbacks run on that thread. A watcher may unregister watchers of the
// path, or make the path lose its connection, from inside its callback.
class KivBasCommWatchersElement {
public:
    // A memory stream over the element's bytes that refuses every write.
    class KivBasReadOnlyMemoryStream : public KivBasMemoryStream {
    public:
        KivBasReadOnlyMemoryStream() = default;
        ~KivBasReadOnlyMemoryStream() override;
        bool CanWrite() const override { return false; }
        using KivBasMemoryStream::Write;
        // KIV_E_ACCESS_DENIED, nothing written.
        int Write(long long offset, const unsigned char* data, unsigned int size, unsigned int* written = nullptr,
                  KivBasAsyncStreamOperationContext* context = nullptr) override;
        int Resize(long long size) override;
    };

    // The value handed to value watchers; valid only inside the callback.
    class CallbackAssociativeMemoryValue : public IKivBasCommAssociativeMemoryValue {
    public:
        explicit CallbackAssociativeMemoryValue(const KivBasVector<unsigned char>& bytes);
        KivBasSeekableStream& GetStream() override { return m_stream; }
        virtual ~CallbackAssociativeMemoryValue();

        // Gives the stream a valid address when the value has no bytes.
        static unsigned char dummyPtr;

    private:
        KivBasReadOnlyMemoryStream m_stream;
    };

    explicit KivBasCommWatchersElement(KivBasCommElementType::Type type);
    ~KivBasCommWatchersElement();
    KivBasCommWatchersElement(const KivBasCommWatchersElement&) = delete;
    KivBasCommWatchersElement& operator=(const KivBasCommWatchersElement&) = delete;

    // KIV_E_INVALID_ITEM_PATH on a type mismatch, KIV_E_ALREADY_REGISTERED for
    // a watcher already in the list.
    int AddWatcher(KivBasCommAssociativeMemoryKeyWatcherBase* watcher);
    int AddWatcher(KivBasCommAssociativeMemoryValueWatcherBase* watcher);
    // KIV_E_INVALID_ITEM_PATH on a type mismatch, KIV_E_NOT_REGISTERED for a
    // watcher not in the list.
    int RemoveWatcher(KivBasCommAssociativeMemoryKeyWatcherBase* watcher);
    int RemoveWatcher(KivBasCommAssociativeMemoryValueWatcherBase* watcher);

    bool AlreadyReceivedWatcherEvent() const;
    bool WantsToBeDestroyed() const;
    void ResetState();

    // Tells one watcher the stored state; the element must have one.
    void InvokeCallback(const KivBasStringBase<char>& path, KivBasCommAssociativeMemoryKeyWatcherBase* watcher);
    void InvokeCallback(const KivBasStringBase<char>& path, KivBasCommAssociativeMemoryValueWatcherBase* watcher);
    // Takes a new state unless it is stale and tells the watchers; the records
    // are swapped, so the caller gets back the previous content.
    void Process(const KivBasStringBase<char>& path, KivBasCommAssociativeMemoryKeyParameters& parameters,
                 const KivBasCommContentStateId& stateId);
    void Process(const KivBasStringBase<char>& path, KivBasCommAssociativeMemoryValueParameters& parameters,
                 KivBasVector<unsigned char>& data, const KivBasCommContentStateId& stateId);
    // The state is lost: watchers that were told it get their disconnected
    // callback, then the path callback hears WatcherConnectionDown.
    void ProcessWatcherDisconnection(const KivBasStringBase<char>& path);

    KivBasCommElementType::Type GetType() const { return m_type; }
    const KivBasCommContentStateId& GetStateId() const { return m_stateId; }

    // Set and cleared directly by the watch server.
    KivBasSmartPointer<KivBasCommPhysicalConnectionBase> m_connection;
    KivBasCommPathConnectionCallback* m_pathCallback = nullptr;

private:
    using Bytes = KivBasVector<unsigned char>;

    // False (and the state id taken over) unless the state is to be applied.
    bool TakeStateId(const KivBasCommContentStateId& stateId);
    // Calls tell for each watcher, in list order, that is still registered
    // when its turn comes. A loss reported meanwhile ends the pass after the
    // running callback; a newer state or a reset reported meanwhile ends it
    // too, since its own pass has told the watchers.
    template <class Watcher, class Tell, class Lose>
    void Dispatch(KivBasList<Watcher*>& watchers, bool first, Tell tell, Lose lose);
    template <class Watcher, class Lose>
    void TellLoss(KivBasList<Watcher*>& watchers, Lose lose);

    // Held by smart pointer so that a pass keeps the records it hands out
    // alive while a callback resets or replaces the state.
    KivBasSmartPointer<KivBasCommAssociativeMemoryValueParameters> m_valueParameters;
    KivBasSmartPointer<Bytes> m_valueBytes;
    KivBasSmartPointer<KivBasCommAssociativeMemoryKeyParameters> m_keyParameters;
    KivBasList<KivBasCommAssociativeMemoryKeyWatcherBase*> m_keyWatchers;
    KivBasList<KivBasCommAssociativeMemoryValueWatcherBase*> m_valueWatchers;
    KivBasCommElementType::Type m_type;
    KivBasCommContentStateId m_stateId;
    // Passes running on this thread (a callback may start another).
    unsigned char m_dispatching = 0;
    unsigned char m_lossPending = 0;
    // Moves with every state taken, reset and loss.
    unsigned int m_generation = 0;
};

}  // namespace detail
