// SPDX-License-Identifier: MIT
// NetLogRecord: one record for the servers, made in one block: its level,
// then its stamp, module, function and message, each terminated. The
// servers whose level it reaches each queue a SharedNetLogItem of the same
// record; nothing of it changes after it is made, and the last reference
// frees the block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

class SharedNetLogItem;
class RecordSpare;

class NetLogRecord {
public:
    // A record of the texts, copied; the stamp is written into it by
    // writeStamp(char* out), which returns its length, at most stampMax.
    // With a spare, in the block it keeps when that is large enough.
    // Throws std::bad_alloc.
    template <typename WriteStamp>
    static SharedNetLogItem Make(int level, std::size_t stampMax, WriteStamp writeStamp,
                                 std::string_view module, std::string_view function,
                                 std::string_view message, RecordSpare* spare = nullptr);
    static SharedNetLogItem Make(int level, std::string_view stamp, std::string_view module,
                                 std::string_view function, std::string_view message);

    NetLogRecord(const NetLogRecord&) = delete;
    NetLogRecord& operator=(const NetLogRecord&) = delete;

    int Level() const { return m_level; }
    // Each text ends with a NUL outside its length.
    std::string_view BeginTime() const { return Text(kStamp); }
    std::string_view ModuleName() const { return Text(kModule); }
    std::string_view Funcinfo() const { return Text(kFunction); }
    std::string_view Log() const { return Text(kMessage); }

private:
    friend class SharedNetLogItem;
    friend class RecordSpare;
    enum Part : std::size_t { kStamp, kModule, kFunction, kMessage, kParts };

    NetLogRecord(int level, std::size_t capacity)
        : m_level(level), m_capacity(static_cast<uint32_t>(capacity))
    {
    }
    ~NetLogRecord() = default;

    // A block with room for the texts' bytes and their terminators, the
    // stamp's part sized stampMax: the spare's block when it is large
    // enough; the texts are set by the caller.
    static NetLogRecord* Allocate(int level, std::size_t stampMax, std::string_view module,
                                  std::string_view function, std::string_view message,
                                  RecordSpare* spare);
    static void Free(NetLogRecord* record) noexcept;
    // The texts after the stamp, stampLength long, which is written already.
    void SetTexts(std::size_t stampLength, std::string_view module, std::string_view function,
                  std::string_view message) noexcept;
    char* Bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* Bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    std::string_view Text(Part part) const
    {
        return std::string_view(Bytes() + m_offset[part], m_length[part]);
    }
    void AddReference() const noexcept { m_references.fetch_add(1, std::memory_order_relaxed); }
    // Frees the block with the last reference.
    void DropReference() const noexcept;

    mutable std::atomic<uint32_t> m_references{1};
    int m_level;
    uint32_t m_capacity;  // bytes after the header
    uint32_t m_offset[kParts] = {};
    uint32_t m_length[kParts] = {};
};

// A counted reference to a record, or none; the copies share the record.
class SharedNetLogItem {
public:
    SharedNetLogItem() noexcept = default;
    SharedNetLogItem(const SharedNetLogItem& other) noexcept : m_record(other.m_record)
    {
        if (m_record != nullptr) {
            m_record->AddReference();
        }
    }
    SharedNetLogItem(SharedNetLogItem&& other) noexcept
        : m_record(std::exchange(other.m_record, nullptr))
    {
    }
    SharedNetLogItem& operator=(SharedNetLogItem other) noexcept
    {
        std::swap(m_record, other.m_record);
        return *this;
    }
    ~SharedNetLogItem() { reset(); }

    void reset() noexcept
    {
        if (m_record != nullptr) {
            std::exchange(m_record, nullptr)->DropReference();
        }
    }

    const NetLogRecord& operator*() const noexcept { return *m_record; }
    const NetLogRecord* operator->() const noexcept { return m_record; }
    const NetLogRecord* get() const noexcept { return m_record; }
    explicit operator bool() const noexcept { return m_record != nullptr; }

private:
    friend class NetLogRecord;
    friend class RecordSpare;
    explicit SharedNetLogItem(NetLogRecord* record) noexcept : m_record(record) {}

    const NetLogRecord* m_record = nullptr;
};

// One block kept for the next record: the last reference to a record that
// a full queue dropped gives its block here instead of freeing it, and the
// next record made with the spare takes it, so that a flood that fills the
// queues costs no allocation and no free per record. Thread-safe.
class RecordSpare {
public:
    RecordSpare() = default;
    ~RecordSpare() { Clear(); }
    RecordSpare(const RecordSpare&) = delete;
    RecordSpare& operator=(const RecordSpare&) = delete;

    // Keeps record's block when record was its last reference; else only
    // drops the reference. Leaves record empty.
    void Keep(SharedNetLogItem& record) noexcept;
    // Frees the block kept.
    void Clear() noexcept;

private:
    friend class NetLogRecord;
    // The block kept, now the caller's; null when there is none.
    NetLogRecord* Take() noexcept { return m_block.exchange(nullptr, std::memory_order_acquire); }

    std::atomic<NetLogRecord*> m_block{nullptr};
};

template <typename WriteStamp>
SharedNetLogItem NetLogRecord::Make(int level, std::size_t stampMax, WriteStamp writeStamp,
                                    std::string_view module, std::string_view function,
                                    std::string_view message, RecordSpare* spare)
{
    NetLogRecord* const record = Allocate(level, stampMax, module, function, message, spare);
    SharedNetLogItem shared(record);  // frees it should the stamp throw
    const std::size_t stampLength = writeStamp(record->Bytes());
    record->SetTexts(stampLength, module, function, message);
    return shared;
}
