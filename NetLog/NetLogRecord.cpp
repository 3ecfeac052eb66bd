// SPDX-License-Identifier: MIT
#include "NetLogRecord.h"

#include <cstring>
#include <limits>
#include <new>

namespace {

// Blocks are sized in these steps, so that records of about the same size
// fit each other's block.
constexpr std::size_t kBlockStep = 64;

// Every part is measured in 32 bits; the texts are cut far below that.
void CheckSize(std::size_t size)
{
    if (size > std::numeric_limits<uint32_t>::max() - kBlockStep) {
        throw std::bad_alloc();
    }
}

}  // namespace

NetLogRecord* NetLogRecord::Allocate(int level, std::size_t stampMax, std::string_view module,
                                     std::string_view function, std::string_view message,
                                     RecordSpare* spare)
{
    const std::size_t bytes = stampMax + module.size() + function.size() + message.size() + kParts;
    CheckSize(bytes);
    NetLogRecord* const kept = spare != nullptr ? spare->Take() : nullptr;
    if (kept != nullptr && kept->m_capacity >= bytes) {
        const std::size_t capacity = kept->m_capacity;
        kept->~NetLogRecord();
        return new (kept) NetLogRecord(level, capacity);
    }
    Free(kept);
    const std::size_t capacity = (bytes + kBlockStep - 1) / kBlockStep * kBlockStep;
    void* const block = ::operator new(sizeof(NetLogRecord) + capacity);
    return new (block) NetLogRecord(level, capacity);
}

void NetLogRecord::Free(NetLogRecord* record) noexcept
{
    if (record != nullptr) {
        record->~NetLogRecord();
        ::operator delete(static_cast<void*>(record));
    }
}

void NetLogRecord::SetTexts(std::size_t stampLength, std::string_view module,
                            std::string_view function, std::string_view message) noexcept
{
    char* const bytes = Bytes();
    std::size_t at = 0;
    const std::string_view texts[kParts] = {std::string_view(bytes, stampLength), module, function,
                                            message};
    for (std::size_t part = 0; part < kParts; ++part) {
        const std::string_view text = texts[part];
        if (part != kStamp && !text.empty()) {
            std::memcpy(bytes + at, text.data(), text.size());
        }
        bytes[at + text.size()] = '\0';
        m_offset[part] = static_cast<uint32_t>(at);
        m_length[part] = static_cast<uint32_t>(text.size());
        at += text.size() + 1;
    }
}

SharedNetLogItem NetLogRecord::Make(int level, std::string_view stamp, std::string_view module,
                                    std::string_view function, std::string_view message)
{
    return Make(
        level, stamp.size(),
        [stamp](char* out) {
            if (!stamp.empty()) {
                std::memcpy(out, stamp.data(), stamp.size());
            }
            return stamp.size();
        },
        module, function, message);
}

void NetLogRecord::DropReference() const noexcept
{
    // The sole owner, as a record queued for one server mostly is, needs no
    // atomic write: nobody else can add a reference to it.
    if (m_references.load(std::memory_order_acquire) != 1 &&
        m_references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    Free(const_cast<NetLogRecord*>(this));
}

void RecordSpare::Keep(SharedNetLogItem& record) noexcept
{
    const NetLogRecord* const block = record.get();
    if (block == nullptr || block->m_references.load(std::memory_order_acquire) != 1) {
        record.reset();  // another queue still holds it
        return;
    }
    // The last reference: nobody else can reach the block any more.
    record.m_record = nullptr;
    NetLogRecord::Free(
        m_block.exchange(const_cast<NetLogRecord*>(block), std::memory_order_acq_rel));
}

void RecordSpare::Clear() noexcept { NetLogRecord::Free(Take()); }
