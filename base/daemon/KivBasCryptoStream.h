// A stream adaptor that passes bytes through a block transform: in encoding
// mode written bytes are collected into whole blocks, transformed and written
// to the target; in decoding mode bytes read from the source are transformed
// and handed out. Neither the stream nor the algorithm is owned.
#pragma once

#include "base/KivBasStream.h"
#include "base/KivBasVector.h"
#include "base/daemon/KivBasCryptoAlgorithm.h"

class KivBasCryptoStream : public KivBasStream {
public:
    KivBasCryptoStream() = default;
    KivBasCryptoStream(KivBasStream* stream, KivBasCryptoAlgorithm* algorithm, bool encoding);
    ~KivBasCryptoStream() override = default;

    // Takes the new pair and mode and forgets all buffered bytes.
    void Attach(KivBasStream* stream, KivBasCryptoAlgorithm* algorithm, bool encoding);

    bool Initialized() const override { return m_stream != nullptr && m_algorithm != nullptr; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override;
    bool CanWrite() const override;

    // Encoding mode only (else KIV_E_NOT_SUPPORTED). Whole blocks are
    // transformed and written at once; the rest waits for more bytes or Finish.
    int Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
              KivBasAsyncStreamOperationContext* context = nullptr) override;
    // Decoding mode only (else KIV_E_NOT_SUPPORTED). With a count, the last
    // short run comes with KIV_I_END_OF_STREAM; without one a read that cannot
    // be filled fails with KIV_E_END_OF_STREAM and keeps the bytes. The final
    // transform runs once, at the source's end.
    int Read(unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override;

    // Ends an encoding run: transforms and writes the bytes that make no whole
    // block. With nothing buffered it does nothing and the run stays open.
    int Finish();

private:
    // Transforms the whole blocks of the input buffer: when encoding they are
    // written to the target, when decoding added to the output buffer.
    int TransformBlocks();
    // The final transform of everything in the input buffer.
    int TransformFinal(KivBasVector<unsigned char>& transformed);

    KivBasStream* m_stream = nullptr;
    KivBasCryptoAlgorithm* m_algorithm = nullptr;
    KivBasVector<unsigned char> m_input;
    // Decoded bytes not yet handed out; encoded bytes never wait here.
    KivBasVector<unsigned char> m_output;
    // Encoding: Finish has completed. Decoding: the final transform has run.
    bool m_finished = false;
    bool m_encoding = false;
};
