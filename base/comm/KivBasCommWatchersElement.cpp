// The watchers of one watched store path: which callback each watcher gets,
// stale states dropped by their state id, and losses reported from inside a
// callback deferred until that callback has returned.
#include "base/comm/KivBasCommWatchersElement.h"

#include <new>

namespace detail {

namespace {

template <class Watcher>
bool IsListed(KivBasList<Watcher*>& watchers, Watcher* watcher)
{
    return watchers.Find(watcher) != watchers.End();
}

// The list as it is now: callbacks may change the list itself.
template <class Watcher>
int Snapshot(KivBasList<Watcher*>& watchers, KivBasVector<Watcher*>& copy)
{
    for (typename KivBasList<Watcher*>::Iterator it = watchers.Begin(); it != watchers.End(); ++it) {
        const int result = copy.PushBack(*it);
        if (KIV_FAILED(result))
            return result;
    }
    return KIV_OK;
}

template <class Watcher>
int Add(KivBasList<Watcher*>& watchers, Watcher* watcher)
{
    if (IsListed(watchers, watcher))
        return KIV_E_ALREADY_REGISTERED;
    return watchers.PushBack(watcher);
}

template <class Watcher>
int Remove(KivBasList<Watcher*>& watchers, Watcher* watcher)
{
    typename KivBasList<Watcher*>::Iterator it = watchers.Find(watcher);
    if (it == watchers.End())
        return KIV_E_NOT_REGISTERED;
    watchers.Remove(it);
    return KIV_OK;
}

// A new record for a state, held by the element's smart pointer.
template <class Record>
int MakeRecord(KivBasSmartPointer<Record>& record)
{
    Record* made = new (std::nothrow) Record;
    if (made == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    return record.Attach(made);
}

}  // namespace

unsigned char KivBasCommWatchersElement::CallbackAssociativeMemoryValue::dummyPtr = 0;

KivBasCommWatchersElement::KivBasReadOnlyMemoryStream::~KivBasReadOnlyMemoryStream() = default;

int KivBasCommWatchersElement::KivBasReadOnlyMemoryStream::Write(long long, const unsigned char*, unsigned int,
                                                                 unsigned int*, KivBasAsyncStreamOperationContext*)
{
    return KIV_E_ACCESS_DENIED;
}

int KivBasCommWatchersElement::KivBasReadOnlyMemoryStream::Resize(long long) { return KIV_E_ACCESS_DENIED; }

KivBasCommWatchersElement::CallbackAssociativeMemoryValue::CallbackAssociativeMemoryValue(
    const KivBasVector<unsigned char>& bytes)
{
    // The stream never writes (every write is refused), so the buffer stays
    // as the element holds it.
    unsigned char* buffer = bytes.GetSize() == 0 ? &dummyPtr : const_cast<unsigned char*>(bytes.Data());
    m_stream.ConnectToBuffer(buffer, bytes.GetSize(), bytes.GetSize());
}

KivBasCommWatchersElement::CallbackAssociativeMemoryValue::~CallbackAssociativeMemoryValue() = default;

KivBasCommWatchersElement::KivBasCommWatchersElement(KivBasCommElementType::Type type) : m_type(type) {}

KivBasCommWatchersElement::~KivBasCommWatchersElement() = default;

int KivBasCommWatchersElement::AddWatcher(KivBasCommAssociativeMemoryKeyWatcherBase* watcher)
{
    return m_type != KivBasCommElementType::Key ? KIV_E_INVALID_ITEM_PATH : Add(m_keyWatchers, watcher);
}

int KivBasCommWatchersElement::AddWatcher(KivBasCommAssociativeMemoryValueWatcherBase* watcher)
{
    return m_type != KivBasCommElementType::Value ? KIV_E_INVALID_ITEM_PATH : Add(m_valueWatchers, watcher);
}

int KivBasCommWatchersElement::RemoveWatcher(KivBasCommAssociativeMemoryKeyWatcherBase* watcher)
{
    return m_type != KivBasCommElementType::Key ? KIV_E_INVALID_ITEM_PATH : Remove(m_keyWatchers, watcher);
}

int KivBasCommWatchersElement::RemoveWatcher(KivBasCommAssociativeMemoryValueWatcherBase* watcher)
{
    return m_type != KivBasCommElementType::Value ? KIV_E_INVALID_ITEM_PATH : Remove(m_valueWatchers, watcher);
}

bool KivBasCommWatchersElement::AlreadyReceivedWatcherEvent() const
{
    switch (m_type) {
    case KivBasCommElementType::Key:
        return !m_keyParameters.IsEmpty();
    case KivBasCommElementType::Value:
        return !m_valueParameters.IsEmpty();
    default:
        return false;
    }
}

bool KivBasCommWatchersElement::WantsToBeDestroyed() const
{
    switch (m_type) {
    case KivBasCommElementType::Key:
        return m_keyWatchers.GetCount() == 0;
    case KivBasCommElementType::Value:
        return m_valueWatchers.GetCount() == 0;
    default:
        return false;
    }
}

void KivBasCommWatchersElement::ResetState()
{
    ++m_generation;
    m_keyParameters = {};
    m_valueParameters = {};
    m_valueBytes = {};
    m_stateId.SetIgnoreStateId();
}

void KivBasCommWatchersElement::InvokeCallback(const KivBasStringBase<char>& path,
                                               KivBasCommAssociativeMemoryKeyWatcherBase* watcher)
{
    const KivBasSmartPointer<KivBasCommAssociativeMemoryKeyParameters> parameters = m_keyParameters;
    if (!parameters.IsEmpty())
        watcher->OnKeyConnected(path, *parameters);
}

void KivBasCommWatchersElement::InvokeCallback(const KivBasStringBase<char>& path,
                                               KivBasCommAssociativeMemoryValueWatcherBase* watcher)
{
    const KivBasSmartPointer<KivBasCommAssociativeMemoryValueParameters> parameters = m_valueParameters;
    const KivBasSmartPointer<Bytes> bytes = m_valueBytes;
    if (parameters.IsEmpty() || bytes.IsEmpty())
        return;
    CallbackAssociativeMemoryValue value(*bytes);
    watcher->OnValueConnected(path, *parameters, value);
}

bool KivBasCommWatchersElement::TakeStateId(const KivBasCommContentStateId& stateId)
{
    if (!m_stateId.IgnoreStateId() && !stateId.IgnoreStateId() && !(m_stateId < stateId))
        return false;
    m_stateId = stateId;
    return true;
}

template <class Watcher, class Lose>
void KivBasCommWatchersElement::TellLoss(KivBasList<Watcher*>& watchers, Lose lose)
{
    KivBasVector<Watcher*> told;
    if (KIV_FAILED(Snapshot(watchers, told)))
        return;
    for (unsigned int i = 0; i < told.GetSize(); ++i)
        if (IsListed(watchers, told[i]))
            lose(told[i]);
}

template <class Watcher, class Tell, class Lose>
void KivBasCommWatchersElement::Dispatch(KivBasList<Watcher*>& watchers, bool first, Tell tell, Lose lose)
{
    KivBasVector<Watcher*> order;
    if (KIV_FAILED(Snapshot(watchers, order)))
        return;
    const unsigned int generation = m_generation;
    ++m_dispatching;
    m_lossPending = 0;
    for (unsigned int i = 0; i < order.GetSize(); ++i) {
        if (!IsListed(watchers, order[i]))
            continue;
        tell(order[i]);
        if (m_lossPending != 0) {
            // The state is gone. Of a first state only the watchers before the
            // running one had completed their connected callback.
            m_lossPending = 0;
            ++m_generation;
            m_keyParameters = {};
            m_valueParameters = {};
            if (first) {
                for (unsigned int j = 0; j < i; ++j)
                    if (IsListed(watchers, order[j]))
                        lose(order[j]);
            } else {
                TellLoss(watchers, lose);
            }
            break;
        }
        if (m_generation != generation)
            break;
    }
    --m_dispatching;
}

void KivBasCommWatchersElement::Process(const KivBasStringBase<char>& path,
                                        KivBasCommAssociativeMemoryKeyParameters& parameters,
                                        const KivBasCommContentStateId& stateId)
{
    if (!TakeStateId(stateId))
        return;
    const bool first = m_keyParameters.IsEmpty();
    KivBasSmartPointer<KivBasCommAssociativeMemoryKeyParameters> stored;
    if (first) {
        if (KIV_FAILED(MakeRecord(stored)))
            return;
        m_keyParameters = stored;
    } else {
        stored = m_keyParameters;
    }
    ++m_generation;
    stored->Swap(parameters);
    Dispatch(
        m_keyWatchers, first,
        [&](KivBasCommAssociativeMemoryKeyWatcherBase* watcher) {
            if (first)
                watcher->OnKeyConnected(path, *stored);
            else
                watcher->OnKeyChanged(path, *stored);
        },
        [&](KivBasCommAssociativeMemoryKeyWatcherBase* watcher) { watcher->OnKeyDisconnected(path); });
}

void KivBasCommWatchersElement::Process(const KivBasStringBase<char>& path,
                                        KivBasCommAssociativeMemoryValueParameters& parameters,
                                        KivBasVector<unsigned char>& data, const KivBasCommContentStateId& stateId)
{
    if (!TakeStateId(stateId))
        return;
    const bool first = m_valueParameters.IsEmpty();
    KivBasSmartPointer<KivBasCommAssociativeMemoryValueParameters> stored;
    KivBasSmartPointer<Bytes> bytes;
    // New bytes every time: a running pass keeps reading the ones it has.
    if (KIV_FAILED(MakeRecord(bytes)))
        return;
    if (first) {
        if (KIV_FAILED(MakeRecord(stored)))
            return;
        m_valueParameters = stored;
    } else {
        stored = m_valueParameters;
    }
    ++m_generation;
    stored->Swap(parameters);
    bytes->Swap(data);
    m_valueBytes = bytes;
    CallbackAssociativeMemoryValue value(*bytes);
    Dispatch(
        m_valueWatchers, first,
        [&](KivBasCommAssociativeMemoryValueWatcherBase* watcher) {
            if (first)
                watcher->OnValueConnected(path, *stored, value);
            else
                watcher->OnValueChanged(path, *stored, value);
        },
        [&](KivBasCommAssociativeMemoryValueWatcherBase* watcher) { watcher->OnValueDisconnected(path); });
}

void KivBasCommWatchersElement::ProcessWatcherDisconnection(const KivBasStringBase<char>& path)
{
    if (m_dispatching != 0) {
        m_lossPending = 1;
        return;
    }
    ++m_dispatching;
    ++m_generation;
    if (!m_valueParameters.IsEmpty())
        TellLoss(m_valueWatchers, [&](KivBasCommAssociativeMemoryValueWatcherBase* watcher) {
            watcher->OnValueDisconnected(path);
        });
    if (!m_keyParameters.IsEmpty())
        TellLoss(m_keyWatchers,
                 [&](KivBasCommAssociativeMemoryKeyWatcherBase* watcher) { watcher->OnKeyDisconnected(path); });
    m_keyParameters = {};
    m_valueParameters = {};
    --m_dispatching;
    m_lossPending = 0;
    if (m_pathCallback != nullptr)
        m_pathCallback->WatcherConnectionDown();
}

}  // namespace detail
