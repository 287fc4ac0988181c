// What the store server needs of a value and of a callback channel that it
// serves: the operations its commands call on their creators.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/comm/KivBasCommAssociativeMemoryParameters.h"
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"

class KivBasSeekableStream;

// One value: its parameters and content bytes, with the lock, watchers, state
// id and rights that every watched item has.
class KivBasCommAssociativeMemoryValueCreatorBase : public detail::KivBasCommWatchedItem {
public:
    virtual ~KivBasCommAssociativeMemoryValueCreatorBase() = default;

    virtual const KivBasStringBase<char>& GetName() const = 0;
    virtual int GetValueParameters(KivBasCommAssociativeMemoryValueParameters& parameters) = 0;
    virtual int ReadValueData(long long offset, unsigned char* buffer, unsigned int count, unsigned int* read) = 0;
    virtual int WriteValueData(long long offset, const unsigned char* data, unsigned int count,
                               unsigned int* written) = 0;
    virtual int GetValueDataSize(long long& size) = 0;
    virtual int SetValueDataSize(long long size) = 0;
    virtual KivBasSeekableStream* GetStream() = 0;
};

// One callback channel: the parameters that name the pipe serving it.
class KivBasCommAssociativeMemoryChannelCreatorBase {
public:
    virtual ~KivBasCommAssociativeMemoryChannelCreatorBase() = default;

    virtual const KivBasStringBase<char>& GetName() const = 0;
    virtual int GetChannelParameters(KivBasCommAssociativeMemoryChannelParameters& parameters) = 0;
};
