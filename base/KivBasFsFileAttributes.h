// Attributes of a file-system item. On this platform the value carries the Unix
// file mode (type and permission bits) in its low 16 bits; the Windows-only
// attribute tests answer false.
#pragma once

class KivBasFsFileAttributes {
public:
    // All bits set: no attributes known yet.
    static constexpr unsigned long long UNSET = ~0ULL;

    KivBasFsFileAttributes() = default;

    void InitializeFileAttributes(unsigned long long value) { Store(value); }
    unsigned long long GetAttributes() const { return Load(); }

    bool IsDirectory() const { return FileType() == 0x4000u; }
    bool IsRegularFile() const { return FileType() == 0x8000u; }
    bool IsLink() const { return FileType() == 0xA000u; }
    // Character (0x2000) or block (0x6000) device.
    bool IsDeviceFile() const { return FileType() == 0x2000u || FileType() == 0x6000u; }

    bool IsCompressed() const { return false; }
    bool IsEncrypted() const { return false; }
    bool IsHidden() const { return false; }
    bool IsOffline() const { return false; }
    bool IsReadOnly() const { return false; }
    bool IsSparseFile() const { return false; }
    bool IsSystem() const { return false; }
    bool IsTemporary() const { return false; }

    // On an unset value the mask (on) or 0 (off) becomes the value; otherwise the
    // mask's bits are set or cleared.
    void SetAttribute(unsigned long long mask, bool on);

    // There are no separate attribute bits here: each of these sets or clears
    // every bit of the value.
    void SetCompressed(bool on) { SetAttribute(UNSET, on); }
    void SetDirectory(bool on) { SetAttribute(UNSET, on); }
    void SetEncrypted(bool on) { SetAttribute(UNSET, on); }
    void SetHidden(bool on) { SetAttribute(UNSET, on); }
    void SetOffline(bool on) { SetAttribute(UNSET, on); }
    void SetReadOnly(bool on) { SetAttribute(UNSET, on); }
    void SetSparseFile(bool on) { SetAttribute(UNSET, on); }
    void SetSystem(bool on) { SetAttribute(UNSET, on); }
    void SetTemporary(bool on) { SetAttribute(UNSET, on); }

private:
    unsigned int FileType() const { return m_low & 0xF000u; }
    unsigned long long Load() const { return (static_cast<unsigned long long>(m_high) << 32) | m_low; }
    void Store(unsigned long long value)
    {
        m_low = static_cast<unsigned int>(value);
        m_high = static_cast<unsigned int>(value >> 32);
    }

    // The value is kept as two 32-bit words, low word first.
    unsigned int m_low = 0xFFFFFFFFu;
    unsigned int m_high = 0xFFFFFFFFu;
};
