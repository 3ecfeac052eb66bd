// SPDX-License-Identifier: MIT
#include "DescriptorIdentity.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tamsu_process {
namespace {

// Set once statx has been refused (ENOSYS where the kernel lacks it, EPERM
// where a host's system-call filter or a container's profile refuses it,
// before or after the library started): from then on the process asks
// fstat or stat, and a refusal costs no second system call per question.
std::atomic<bool> g_statxRefused{false};

// The type and the inode (and the link count when asked): asking for a
// file's times would make the kernel stamp its next write with a
// fine-grained time, which costs more than the question. path "" with
// AT_EMPTY_PATH asks about fd itself.
bool Query(int fd, const char* path, int flags, unsigned mask, uint32_t& major, uint32_t& minor,
           uint64_t& inode, uint32_t& type, uint64_t& links) noexcept
{
    if (!g_statxRefused.load(std::memory_order_relaxed)) {
        struct statx answer;
        if (::statx(fd, path, flags, STATX_TYPE | STATX_INO | mask, &answer) == 0) {
            major = answer.stx_dev_major;
            minor = answer.stx_dev_minor;
            inode = answer.stx_ino;
            type = answer.stx_mode & S_IFMT;
            links = answer.stx_nlink;
            return true;
        }
        if (errno != ENOSYS && errno != EPERM) {
            return false;
        }
        g_statxRefused.store(true, std::memory_order_relaxed);
    }
    struct stat plain {};
    if ((*path == '\0' ? ::fstat(fd, &plain) : ::stat(path, &plain)) != 0) {
        return false;
    }
    major = static_cast<uint32_t>(major(plain.st_dev));
    minor = static_cast<uint32_t>(minor(plain.st_dev));
    inode = plain.st_ino;
    type = plain.st_mode & S_IFMT;
    links = plain.st_nlink;
    return true;
}

}  // namespace

bool DescriptorIdentity::Of(int fd, DescriptorIdentity& identity) noexcept
{
    DescriptorIdentity found;
    uint64_t links = 0;
    if (fd < 0 || !Query(fd, "", AT_EMPTY_PATH, 0, found.m_deviceMajor, found.m_deviceMinor,
                         found.m_inode, found.m_type, links)) {
        return false;
    }
    identity = found;
    return true;
}

bool DescriptorIdentity::OfNamedFile(int fd, DescriptorIdentity& identity) noexcept
{
    DescriptorIdentity found;
    uint64_t links = 0;
    if (fd < 0 ||
        !Query(fd, "", AT_EMPTY_PATH, STATX_NLINK, found.m_deviceMajor, found.m_deviceMinor,
               found.m_inode, found.m_type, links) ||
        links == 0) {
        return false;
    }
    identity = found;
    return true;
}

bool DescriptorIdentity::OfName(const char* path, DescriptorIdentity& identity) noexcept
{
    DescriptorIdentity found;
    uint64_t links = 0;
    if (path == nullptr || *path == '\0' ||
        !Query(AT_FDCWD, path, 0, 0, found.m_deviceMajor, found.m_deviceMinor, found.m_inode,
               found.m_type, links)) {
        return false;
    }
    identity = found;
    return true;
}

bool DescriptorIdentity::IsDistinct() const noexcept { return m_type != 0; }

bool DescriptorIdentity::IsPipe() const noexcept { return m_type == S_IFIFO; }

bool DescriptorIdentity::IsHeldBy(int fd) const noexcept
{
    DescriptorIdentity now;
    return IsDistinct() && Of(fd, now) && now == *this;
}

bool DescriptorIdentity::operator==(const DescriptorIdentity& other) const noexcept
{
    return m_deviceMajor == other.m_deviceMajor && m_deviceMinor == other.m_deviceMinor &&
           m_inode == other.m_inode && m_type == other.m_type;
}

}  // namespace tamsu_process
